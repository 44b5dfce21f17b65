/*
 * Turns the card data of an RBA card reply into the result keys described in the header.
 * KD_rba_card_reply splits a reply body into status, entry mode and data. KD_rba_card_data then
 * picks a layout by encryption type: On-Guard data go to KD_rba_parse_enc_onguard, plain tracks
 * are rebuilt in place, and the three-field encrypted layouts go to KD_rba_parse_enc, which joins
 * the masked parts with the encrypted tail. The encrypted parsers gather their keys in a scratch
 * dictionary and merge it into the result only as their last step, and secure text buffers are
 * wiped once copied into a dictionary.
 */
#include "libnorvik/rba/rba_card.h"

#include "base/cursor.h"
#include "base/text.h"
#include "base/wiping_allocator.h"
#include "libnorvik/rba/rba_message.h"

#include <cstdio>
#include <vector>

namespace {

using Text = base::SecureString;

// Encryption types of the private record.
constexpr std::uint32_t kVexora = 2;
constexpr std::uint32_t kTransArmor = 3;
constexpr std::uint32_t kOnGuard = 4;
constexpr std::uint32_t kIngenicoDukpt = 5;
// Type 1 carries clear tracks; KD_rba_parse_enc refuses it together with 0.
constexpr std::uint32_t kNone = 1;

// Shared failure texts, so every layout error in the encrypted parsers reads the same.
constexpr const char* kEncryptedParseFailure = "Failed to parse data: Encrypted parse failure";
constexpr const char* kTrackSplitting = "Track splitting failure";

// On-Guard: clear swipes are at most this long; encrypted ones carry a '=' past kOnGuardEqualsFrom.
constexpr std::size_t kOnGuardClearMax = 48;
// The search for '=' starts at this index, so a '=' in the first 49 characters does not by itself
// mark a swipe as encrypted.
constexpr std::size_t kOnGuardEqualsFrom = 49;
constexpr std::size_t kOnGuardKeyedMarkAt = 22;  // 'B' here marks an encrypted keyed account
constexpr std::size_t kMaskedChars = 21;
constexpr std::size_t kKsnChars = 24;
constexpr std::size_t kMinPan = 10;  // a masked account shows 6 + 4 digits of a PAN this long or longer
constexpr std::size_t kMaxPan = 19;
constexpr std::string_view kTrack1Block = "00000000";  // the block of a masked track 1

// Sets the reason and answers false, so each failure path is a single `return fail(...)`.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// A 2-digit decimal length.
std::optional<std::size_t> read_length(base::Cursor& c) {
  // Two ASCII digits, e.g. "07" gives 7; nothing when two digits cannot be read.
  const auto n = c.read_uint(2, base::UintKind::ascii);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

// A length-prefixed piece; nothing when either part is missing.
std::optional<std::string_view> read_piece(base::Cursor& c) {
  // The mark lets a short piece leave the cursor where it was: for "05ab" the length 5 is read,
  // only two characters follow, and the cursor goes back before "05".
  const base::Cursor::Mark mark = c.mark();
  const auto length = read_length(c);
  const auto piece = length ? c.read_text(*length) : std::nullopt;
  if (!piece) c.rewind(mark);
  return piece;
}

// Always at least one part, and n separators give n + 1 parts: "A<FS>" gives "A" and "", and text
// without a separator gives itself.
std::vector<std::string_view> split_fs(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(rba::kFs);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The buffer is wiped once copied, so `value` is empty afterwards and must not be reused.
void set(base::Dict& out, std::string_view key, Text& value) {
  out.set(key, std::string_view(value.data(), value.size()));
  base::wipe(value);
}

// The masked parts a track indicator keeps: 1 track 1 only; 2 track 2 only, the name coming
// from track 1.
void apply_track_indicator(char indicator, std::string_view& first, std::string_view& second, base::Dict& out) {
  // Any other indicator digit keeps both masked parts.
  if (indicator == '1') second = {};
  if (indicator == '2') {
    KD_rba_extract_cardholdername(first, out);
    first = {};
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> KD_rba_join_masked(std::string_view first, std::string_view second, std::string_view tail) {
  if ((first.empty() && second.empty()) || tail.empty()) return std::nullopt;
  std::string joined;
  // The extra byte is for the "|": "4111", "" and "abc" give "4111|abc".
  joined.reserve(first.size() + second.size() + tail.size() + 1);
  joined.append(first).append(second).append("|").append(tail);
  return joined;
}

void KD_rba_extract_cardholdername(std::string_view track1, base::Dict& result) {
  // "%B4111^DOE/JOHN^2512" gives "DOE/JOHN"; a missing closing '^' or an empty name "^^" sets
  // nothing.
  const std::size_t start = track1.find('^');
  if (start == std::string_view::npos) return;
  const std::size_t end = track1.find('^', start + 1);
  if (end == std::string_view::npos || end == start + 1) return;
  result.set("cardholdername", track1.substr(start + 1, end - start - 1));
}

bool KD_rba_parse_enc(std::uint32_t encryption, std::string_view data, std::string_view first,
                      std::string_view second, base::Dict& result, std::string& error) {
  if (encryption == 0 || encryption == kNone) return fail(error, "Failed to parse data: Unsupported encryption type");
  base::Dict out(true);
  base::Cursor c(data);
  std::optional<std::string> joined;
  std::string_view prefix, id;
  switch (encryption) {
    case kVexora: {
      // Vexora: the masked tail is the text before the first ':', and whatever follows is the key
      // identifier.
      const auto tail = c.read_text_until(':');
      if (!tail) return fail(error, kEncryptedParseFailure);
      joined = KD_rba_join_masked(first, second, *tail);
      prefix = "Vexora|";
      id = c.rest_text();
      break;
    }
    case kTransArmor: {
      const auto tail = c.read_text_until(':');
      // TransArmor: after the tail comes one indicator digit, then one skipped byte, then the
      // identifier; a non-digit indicator fails before any masked part is touched.
      const auto indicator = tail ? c.read_byte() : std::nullopt;
      if (!indicator || !is_digit(static_cast<char>(*indicator))) return fail(error, kEncryptedParseFailure);
      apply_track_indicator(static_cast<char>(*indicator), first, second, out);
      joined = KD_rba_join_masked(first, second, *tail);
      c.skip(1);
      prefix = "TransArmor|";
      id = c.rest_text();
      break;
    }
    case kIngenicoDukpt: {
      // IngenicoDUKPT: the KSN comes first and becomes the identifier; after the indicator digit
      // two more ':' are passed, and the rest of the data is the encrypted tail.
      const auto ksn = c.read_text_until(':');
      const auto indicator = ksn ? c.read_byte() : std::nullopt;
      if (!indicator || !is_digit(static_cast<char>(*indicator)) || !c.skip_past(':') || !c.skip_past(':')) {
        return fail(error, kEncryptedParseFailure);
      }
      apply_track_indicator(static_cast<char>(*indicator), first, second, out);
      prefix = "IngenicoDUKPT|";
      id = *ksn;
      joined = KD_rba_join_masked(first, second, c.rest_text());
      break;
    }
    default:
      return fail(error, kEncryptedParseFailure);
  }
  // No joined text when both masked parts are empty, which can follow from the track indicator
  // blanking one of them, or when the tail is empty.
  if (!joined) return fail(error, "Missing e_trackdata as part of encrypted data");
  if (id.empty()) {
    base::secure_wipe(*joined);
    return fail(error, "Missing e_id as part of encrypted data");
  }
  out.set("e_trackdata", *joined);
  base::secure_wipe(*joined);
  // The identifier is prefixed with its scheme, e.g. "TransArmor|" followed by the identifier
  // text.
  out.set("e_id", std::string(prefix).append(id));
  result.merge(out);
  return true;
}

bool KD_rba_parse_unenc_swipe(std::string_view data, base::Dict& result, std::string& error) {
  if (data.empty()) return fail(error, "Could not read trackdata");
  // Data "4111=2512" give the track ";4111=2512?".
  Text track(";");
  track.append(data).append("?");
  set(result, "trackdata", track);
  return true;
}

bool KD_rba_parse_enc_onguard(std::string_view data, bool track, base::Dict& result, std::string& error) {
  if (data.empty()) return true;
  base::Dict out(true);
  if (track) {
    // Encrypted only when longer than 48 characters and holding a '=' at index 49 or later; a
    // 40-character swipe is always treated as clear.
    const bool encrypted = data.size() > kOnGuardClearMax && data.find('=', kOnGuardEqualsFrom) != std::string_view::npos;
    if (!encrypted) {
      // A long clear swipe whose last 'B' is followed only by '0's is refused rather than passed
      // on as a track.
      const std::size_t b = data.rfind('B');
      if (data.size() > kOnGuardClearMax && b != std::string_view::npos &&
          data.find_first_not_of('0', b + 1) == std::string_view::npos) {
        return fail(error, "Invalid data returned (all 0's). Possible track 1 only read");
      }
      return KD_rba_parse_unenc_swipe(data, result, error);
    }
  } else if (data.size() <= kOnGuardKeyedMarkAt || data[kOnGuardKeyedMarkAt] != 'B') {
    base::Cursor c(data);
    const auto account = c.read_text_until('=');
    if (!account) return fail(error, "Could not read account");
    const auto expiry = c.read_text(4);  // year first
    if (!expiry) return fail(error, "Could not read expdate");
    out.set("account", *account);
    Text expdate(expiry->substr(2, 2));
    expdate.append(expiry->substr(0, 2));
    set(out, "expdate", expdate);
    result.merge(out);
    return true;
  }

  base::Cursor c(data);
  // The 21 masked characters hold the first six account digits, the last four at 6 to 9, the PAN
  // length at 10 to 11 and an eight-character block from 13 (for keyed data the expiry sits in
  // that block).
  const auto masked = c.read_text(kMaskedChars);
  if (!masked) return fail(error, "failed to read masked data");
  // The PAN's length decides how many hidden digits the masked account stands for; outside
  // the lengths a PAN can have there is no account to show.
  const std::string_view length = masked->substr(10, 2);
  // A non-digit length becomes 0 and fails the range check below.
  const std::size_t pan = is_digit(length[0]) && is_digit(length[1])
                              ? static_cast<std::size_t>((length[0] - '0') * 10 + (length[1] - '0'))
                              : 0;
  if (pan < kMinPan || pan > kMaxPan) return fail(error, "failed to determine PAN length");
  const std::string_view block = masked->substr(13, 8);
  Text account(masked->substr(0, 6));
  // The hidden middle is filled with zeros: for a 16-digit PAN, 6 shown digits, 6 zeros and 4
  // shown digits give 16 characters.
  account.append(pan - kMinPan, '0').append(masked->substr(6, 4));

  Text text;
  if (track) {
    // A block of eight '0's marks a track 1 read, written "%B<account>^<name>^<block>?"; otherwise
    // the text is ";<account>=<block>?" and a non-empty name goes to "cardholdername".
    const bool track1 = block == kTrack1Block;
    text = track1 ? "%B" : ";";
    text += account;
    const auto name = read_piece(c);
    if (!name) return fail(error, "failed to read masked data");
    if (track1) {
      text.append("^").append(name->empty() ? "/" : *name).append("^");
    } else {
      if (!name->empty()) out.set("cardholdername", *name);
      text += "=";
    }
    text.append(block).append("?");
  } else {
    text = account;
    // Keyed expiry from masked characters 15 to 16 then 13 to 14, month first.
    Text expdate(masked->substr(15, 2));
    expdate.append(masked->substr(13, 2));
    set(out, "expdate", expdate);
  }
  base::wipe(account);

  // Indicator '1' means an encrypted record follows: format byte 'B', a 24-character KSN, the
  // encrypted piece, then two more pieces that are read past.
  const auto indicator = c.read_byte();
  if (!indicator) return fail(error, "Failed to read encryption indicator");
  if (*indicator == '1') {
    const auto format = c.read_byte();
    if (format != 'B') {
      char why[48];
      std::snprintf(why, sizeof why, "Invalid IC data format: %c", format ? static_cast<char>(*format) : ' ');
      return fail(error, why);
    }
    const auto ksn = c.read_text(kKsnChars);
    if (!ksn) return fail(error, "Failed to read KSN: invalid length");
    const auto encrypted = read_piece(c);
    if (!encrypted || encrypted->empty()) return fail(error, "Failed to read encrypted card data: empty");
    read_piece(c);
    read_piece(c);
    out.set("e_id", std::string("OnGuard|").append(*ksn));
    text.append("|").append(*encrypted);
    set(out, track ? "e_trackdata" : "e_account", text);
    result.merge(out);
    return true;
  }

  // Any other indicator means clear data follow, so the masked text is dropped.
  base::wipe(text);
  if (!track) {
    const auto clear = read_piece(c);
    if (!clear || clear->empty()) return fail(error, "Missing unencrypted On-Guard account");
    out.set("account", *clear);
    result.merge(out);
    return true;
  }
  // Missing or empty track pieces are left out; only when both are empty does the parse fail.
  const auto track1 = read_piece(c);
  const auto track2 = read_piece(c);
  Text tracks;
  if (track1 && !track1->empty()) tracks.append("%B").append(*track1).append("?");
  if (track2 && !track2->empty()) tracks.append(";").append(*track2).append("?");
  if (tracks.empty()) return fail(error, "Trackdata not returned");
  set(out, "trackdata", tracks);
  result.merge(out);
  return true;
}

KD_rba_card_reply_t KD_rba_card_reply(std::string_view body) {
  KD_rba_card_reply_t reply;
  // Each part is set only when the body is long enough: "E3abc" gives 'E', '3' and "abc", and an
  // empty body leaves all three empty.
  if (!body.empty()) reply.status = body[0];
  if (body.size() > 1) reply.entry = body[1];
  if (body.size() > 2) reply.data = body.substr(2);
  return reply;
}

bool KD_rba_card_data(std::uint32_t encryption, std::string_view data, base::Dict& result, std::string& error) {
  // On-Guard data are parsed whole, with no FS splitting.
  if (encryption == kOnGuard) return KD_rba_parse_enc_onguard(data, true, result, error);
  const std::vector<std::string_view> fields = split_fs(data);
  // Data without any ':' are read as plain tracks even when the encryption type names a scheme.
  if (encryption == kNone || data.find(':') == std::string_view::npos) {
    if (fields.size() != 2) return fail(error, kTrackSplitting);
    Text tracks;
    if (!fields[0].empty()) tracks.append("%").append(fields[0]).append("?");
    if (!fields[1].empty()) tracks.append(";").append(fields[1]).append("?");
    if (tracks.empty()) return fail(error, "Trackdata is empty");
    set(result, "trackdata", tracks);
    return true;
  }
  // Type 4 never reaches here, so any type other than 2, 3 and 5 is refused with its number in the
  // reason.
  if (encryption != kVexora && encryption != kTransArmor && encryption != kIngenicoDukpt) {
    char why[48];
    std::snprintf(why, sizeof why, "track encryption failure (%u)", static_cast<unsigned>(encryption));
    return fail(error, why);
  }
  // The encrypted layout needs exactly three fields, the third being the encrypted block.
  if (fields.size() != 3) return fail(error, kTrackSplitting);
  if (fields[2].empty()) return fail(error, "Encrypted track empty");
  return KD_rba_parse_enc(encryption, fields[2], fields[0], fields[1], result, error);
}
