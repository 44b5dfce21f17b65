/*
 * Parses the bodies of RBA replies (the text after "NN.") without a device: unit data fields,
 * configuration lookups, the encryption type, settings lists, status codes, variable values and
 * the card flag. Parsers take the body as a string_view and most return views into it, so their
 * results live only as long as the message's payload. Fields at fixed positions are read with the
 * local digits helper, which gives nothing for short text or a non-digit. Free decimal fields go
 * through KD_rba_decimal, which rejects text that is empty, outside the int64 range or followed by
 * other characters.
 */
#include "libnorvik/rba/rba_replies.h"

#include "base/text.h"
#include "libnorvik/rba/rba_message.h"

#include <charconv>

namespace {

constexpr std::size_t kUnitFieldChars = 127;
// Shorter serials are padded on the left with '0': "1234" becomes "00001234"; longer ones are kept
// whole.
constexpr std::size_t kStoredSerialChars = 8;
constexpr std::size_t kVariableIdDigits = 6;
// The flag is the 11th character, so a body of 10 characters or fewer has none.
constexpr std::size_t kCardFlagAt = 10;  // characters before the card flag
constexpr std::string_view kHexDigits = "abcdefABCDEF0123456789";
constexpr std::string_view kBlanks = " \t\r\n";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view up_to_fs(std::string_view text) { return text.substr(0, text.find(rba::kFs)); }

using base::split;

// `count` decimal digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The length is checked before any character is read, so asking for 2 digits of a 1-character
  // body gives nothing.
  if (text.size() < at + count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

std::vector<std::string_view> KD_rba_unit_fields(std::string_view body) { return split(body, rba::kFs); }

std::string_view KD_rba_unit_field_text(std::string_view field) {
  // The field is cut to 127 characters before trimming; an all-blank field gives an empty view.
  field = field.substr(0, kUnitFieldChars);
  const std::size_t first = field.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here, because a non-blank character was already found.
  return field.substr(first, field.find_last_not_of(kBlanks) - first + 1);
}

std::string KD_rba_stored_serial(std::string_view serial) {
  std::string stored;
  if (serial.size() < kStoredSerialChars) stored.assign(kStoredSerialChars - serial.size(), '0');
  stored += serial;
  return stored;
}

std::optional<std::string_view> KD_rba_config_value(std::string_view body, std::string_view group,
                                                    std::string_view index) {
  // "2", group, GS, index, GS.
  if (body.empty() || body[0] != '2') return std::nullopt;
  body.remove_prefix(1);
  // The group must be followed at once by GS, so group "14" does not match a body whose group is
  // "140".
  if (!body.starts_with(group) || body.size() < group.size() + 1 || body[group.size()] != rba::kGs) {
    return std::nullopt;
  }
  body.remove_prefix(group.size() + 1);
  if (!body.starts_with(index) || body.size() < index.size() + 1 || body[index.size()] != rba::kGs) {
    return std::nullopt;
  }
  return up_to_fs(body.substr(index.size() + 1));
}

std::string_view KD_rba_loadid(std::string_view body) {
  const auto value = KD_rba_config_value(body, "14", "3");
  if (!value) return {};
  // Only leading hex digits are kept; the min covers npos when every character is hex, so "0A1B "
  // gives "0A1B".
  return value->substr(0, std::min(value->size(), value->find_first_not_of(kHexDigits)));
}

std::optional<std::int64_t> KD_rba_decimal(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // at != end rejects "12x"; from_chars takes a leading '-' but neither '+' nor blanks.
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

KD_rba_encryption_reply_t KD_rba_encryption(std::string_view body) {
  // "2", the group in 2 digits, one separator, the index in 1 digit, one separator, the value.
  const auto status = digits(body, 0, 1);
  if (!status || *status != 2) return {std::nullopt, "Encryption type lookup failed"};
  const auto group = digits(body, 1, 2);
  if (!group) return {std::nullopt, "Group parse failed"};
  if (*group != 91) return {std::nullopt, "Incorrect group returned"};
  // Positions 3 and 5 hold the separators and are skipped without being read; the value starts at
  // 6.
  const auto index = digits(body, 4, 1);
  if (!index) return {std::nullopt, "Index parse failed"};
  if (*index != 1) return {std::nullopt, "Incorrect index returned"};
  // The min keeps substr from throwing on a short body, which then gives an empty value and
  // "Encryption value parse failed".
  const auto value = KD_rba_decimal(up_to_fs(body.substr(std::min(body.size(), std::size_t{6}))));
  if (!value) return {std::nullopt, "Encryption value parse failed"};
  return {*value, nullptr};
}

KD_rba_settings_reply_t KD_rba_settings(std::string_view body) {
  KD_rba_settings_reply_t reply;
  reply.status = digits(body, 0, 1);
  // A body without a leading digit gives a reply with no status and no entries.
  if (!reply.status) return reply;
  body.remove_prefix(1);
  for (const std::string_view piece : split(body, rba::kFs)) {
    if (piece.empty()) continue;
    // Every non-empty piece is counted, parsed or not, so pieces larger than entries.size() shows
    // malformed pieces.
    ++reply.pieces;
    const auto parts = split(piece, rba::kGs);
    // Only pieces of exactly group, index and value are kept.
    if (parts.size() != 3) continue;
    const auto group = KD_rba_decimal(parts[0]);
    const auto index = KD_rba_decimal(parts[1]);
    if (!group || !index) continue;
    reply.entries.push_back({*group, *index, parts[2]});
  }
  return reply;
}

std::optional<unsigned> KD_rba_status(std::string_view body) { return digits(body, 0, 2); }

std::optional<std::string_view> KD_rba_variable_value(std::string_view body) {
  // The value follows the first 8 characters: the '2', one more character and the six-digit id;
  // only the '2' is compared.
  if (body.size() < 2 + kVariableIdDigits || body[0] != '2') return std::nullopt;
  return body.substr(2 + kVariableIdDigits);
}

std::optional<char> KD_rba_card_flag(std::string_view body) {
  if (body.size() <= kCardFlagAt) return std::nullopt;
  return body[kCardFlagAt];
}
