// Parse and output of BER-TLV hex text, merge, and the length and remove helpers.
#include "libtagwise/tlv.h"

#include "base/codec.h"
#include "libtagwise/ber.h"

#include <cstdint>
#include <cstring>

namespace tagwise {
namespace {

// Reads the length field at `pos` and advances past it. Lengths are carried in 64 bits so that
// a four-byte length times two hex characters cannot wrap. Fails on a missing or non-hex length
// byte, on more than four length bytes and on 80, the indefinite form: BER forbids it on a
// primitive, EMV never uses it, and read as length 0 it would let the value bytes parse as
// further items.
std::optional<std::uint64_t> read_length(std::string_view hex, std::size_t& pos) {
  const auto next_byte = [&]() -> int {
    if (hex.size() - pos < 2) return -1;
    const int b = hex_byte(hex.data() + pos);
    pos += 2;
    return b;
  };
  const int first = next_byte();
  if (first < 0) return std::nullopt;
  if (first < 0x80) return static_cast<std::uint64_t>(first);
  const std::size_t count = static_cast<std::size_t>(first & 0x7F);
  if (count == 0 || count > kMaxLengthBytes) return std::nullopt;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int b = next_byte();
    if (b < 0) return std::nullopt;
    length = length << 8 | static_cast<std::uint64_t>(b);
  }
  return length;
}

// Whether all eight characters of w are hex digits, tested side by side in the word: a byte
// below 0x80 plus (0x80 - lo) has its top bit set exactly when it is at least lo, and no sum
// carries into the next byte.
constexpr bool word_is_hex(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t tops = 0x80 * ones;
  const std::uint64_t low7 = w & (0x7F * ones);
  const std::uint64_t digit = (low7 + (0x80 - '0') * ones) & ~(low7 + (0x80 - '9' - 1) * ones);
  const std::uint64_t folded = low7 | 0x20 * ones;  // letters made lower-case
  const std::uint64_t letter = (folded + (0x80 - 'a') * ones) & ~(folded + (0x80 - 'f' - 1) * ones);
  return ((digit | letter) & ~w & tops) == tops;
}

bool all_hex(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n < 8) {
    // Any character that is not hex makes the sign bit stick.
    int acc = 0;
    for (char c : text) acc |= hex_digit(c);
    return acc >= 0;
  }
  const auto word = [p](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  // Eight characters a step; the last step overlaps the one before rather than go past the end.
  bool ok = word_is_hex(word(n - 8));
  for (std::size_t at = 0; at + 8 < n; at += 8) ok &= word_is_hex(word(at));
  return ok;
}

bool all_zeros(std::string_view value) { return value.find_first_not_of('0') == std::string_view::npos; }

// Walks the items an output writes, in order, calling emit(key, value) for each. Answers false
// with the error text on the first item that fails; `written` counts the items emitted.
template <class Emit>
bool each_output_item(std::string_view tag_list, const base::Dict& tlv, std::string& error, std::size_t& written,
                      Emit&& emit) {
  written = 0;
  const auto put = [&](const Tag& tag, std::string_view value) {
    // Dictionaries filled by hand may hold anything; never write a value that is not whole bytes.
    if (value.size() % 2 != 0 || !base::is_hex(value) || length_digits(value.size() / 2) > 2 + 2 * kMaxLengthBytes) {
      error = format("Tag %.*s value invalid", static_cast<int>(tag.digits), tag.key().data());
      return false;
    }
    emit(tag, value);
    ++written;
    return true;
  };

  if (tag_list.empty()) {
    for (const auto& entry : tlv) {
      const auto tag = whole_tag(entry.key);
      if (!tag) {
        error = format("Tag %s invalid", entry.key.c_str());
        return false;
      }
      if (!put(*tag, entry.value)) return false;
    }
    return true;
  }

  bool any_part = false;
  while (!tag_list.empty()) {
    const std::size_t bar = tag_list.find('|');
    const std::string_view part = tag_list.substr(0, bar);
    tag_list.remove_prefix(bar == std::string_view::npos ? tag_list.size() : bar + 1);
    if (part.empty()) continue;
    any_part = true;

    const auto tag = read_tag(part);
    const char modifier = tag && part.size() == tag->digits + 1 ? part.back() : '\0';
    if (!tag || part.size() > tag->digits + 1 || (part.size() == tag->digits + 1 && modifier != '!' && modifier != '*')) {
      error = format("Tag %.*s invalid", static_cast<int>(part.size()), part.data());
      return false;
    }
    const std::string* value = tlv.get(tag->key());
    if (!value) {
      if (modifier == '*') {
        error = format("Required tag %.*s not found", static_cast<int>(tag->digits), tag->key().data());
        return false;
      }
      continue;
    }
    if (modifier == '!' && all_zeros(*value)) continue;
    if (!put(*tag, *value)) return false;
  }
  if (!any_part) {
    error = "Invalid tag list";
    return false;
  }
  return true;
}

}  // namespace
}  // namespace tagwise

using namespace tagwise;

std::optional<base::Dict> K_tlv_parse_tlv(std::string_view hex, std::string& error) {
  static constexpr const char* kNotHex = "input must be hex-encoded";
  if (hex.empty() || hex.size() % 2 != 0) {
    error = kNotHex;
    return std::nullopt;
  }
  // The text is checked for hex as it is read. A text that is not hex anywhere fails with that
  // text whatever else went wrong first, so the check is repeated over the whole text on failure.
  const auto fail = [&](std::string text) -> std::optional<base::Dict> {
    error = base::is_hex(hex) ? std::move(text) : kNotHex;
    return std::nullopt;
  };
  base::Dict tlv(true);
  // Room for the items of a usual block (about six bytes each), so that the table grows
  // neither its entries nor its index while filling.
  tlv.reserve(hex.size() / 12 + 1);
  std::size_t pos = 0;
  while (pos < hex.size()) {
    const auto tag = read_tag(hex.substr(pos));
    if (!tag) return fail("error reading tag");
    pos += tag->digits;

    const auto length = read_length(hex, pos);
    if (!length) return fail(format("error reading length for tag %X", tag->number));
    if (*length == 0) continue;

    const std::uint64_t needed = 2 * *length;
    const std::uint64_t left = hex.size() - pos;
    if (needed > left) {
      return fail(format("error reading data for tag %X, insufficient length (%llu vs %llu)", tag->number,
                         static_cast<unsigned long long>(needed), static_cast<unsigned long long>(left)));
    }
    if (const TagRow* row = find_tag(tag->number)) {
      if (row->min_len != 0 && *length < row->min_len) {
        return fail(format("length for tag %X to short.  Required %u", tag->number, row->min_len));
      }
      if (row->max_len != 0 && *length > row->max_len) {
        return fail(format("length for tag %X to long.  Required %u", tag->number, row->max_len));
      }
    }
    const std::string_view value = hex.substr(pos, static_cast<std::size_t>(needed));
    if (!all_hex(value)) return fail(kNotHex);
    tlv.set(tag->key(), value);
    pos += static_cast<std::size_t>(needed);
  }
  return tlv;
}

std::optional<std::string> K_tlv_output_tlv(std::string_view tag_list, const base::Dict& tlv, std::string& error) {
  // Size the text first so that it is written into one buffer: a grown buffer would leave
  // copies of card data behind in freed memory.
  std::size_t size = 0;
  std::size_t written = 0;
  const bool ok = each_output_item(tag_list, tlv, error, written, [&size](const Tag& tag, std::string_view value) {
    size += tag.digits + length_digits(value.size() / 2) + value.size();
  });
  if (!ok) return std::nullopt;
  if (written == 0) {
    error = "None of the specified tags were found";
    return std::nullopt;
  }
  std::string out;
  out.reserve(size);
  each_output_item(tag_list, tlv, error, written, [&out](const Tag& tag, std::string_view value) {
    out.append(tag.key());
    append_length(out, value.size() / 2);
    out.append(value);
  });
  return out;
}

std::optional<std::string> K_tlv_merge_tlv(std::string_view a, std::string_view b, std::string& error) {
  auto merged = K_tlv_parse_tlv(a, error);
  if (!merged) return std::nullopt;
  const auto other = K_tlv_parse_tlv(b, error);
  if (!other) return std::nullopt;
  merged->merge(*other);
  return K_tlv_output_tlv({}, *merged, error);
}

std::optional<std::string> K_tlv_tag_get_data_length(const base::Dict& tlv, std::string_view tag) {
  const std::string* value = tlv.get(tag);
  if (!value) return std::nullopt;
  std::string out;
  if (!append_length(out, value->size() / 2)) return std::nullopt;
  return out;
}

bool K_tlv_tag_remove(base::Dict& tlv, std::string_view tag) { return tlv.remove(tag); }
