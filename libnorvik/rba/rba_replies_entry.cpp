/*
 * Splits the bodies of entry replies into parts without copying, so every view returned points
 * into the body passed and lives only as long as it does. PIN replies are cut into block and KSN
 * by position from the end. Signature-variable replies are matched by fixed prefixes and read with
 * a saturating decimal count. Entry and selection replies are read from their first characters.
 */
#include "libnorvik/rba/rba_replies_entry.h"

#include <algorithm>

namespace {

// The KSN is the last 20 characters of a DUKPT PIN reply; the block is whatever comes before them.
constexpr std::size_t kKsnChars = 20;
constexpr std::size_t kMaxFieldChars = 31;
// pad_prefix compares this without regard to case, so "FFFF" and "ffff" both match.
constexpr std::string_view kKsnPad = "ffff";

bool pad_prefix(std::string_view ksn) {
  if (ksn.size() < kKsnPad.size()) return false;
  for (std::size_t i = 0; i < kKsnPad.size(); ++i) {
    // OR-ing 0x20 turns 'F' (0x46) into 'f' (0x66) and leaves 'f' alone; no other byte becomes 'f'
    // this way.
    if ((ksn[i] | 0x20) != kKsnPad[i]) return false;
  }
  return true;
}

}  // namespace

KD_rba_entry_reply_t KD_rba_entry_reply(std::string_view body) {
  if (body.empty()) return {};
  return {body[0], body.substr(1)};
}

bool KD_rba_all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

KD_rba_pin_block_t KD_rba_pin_block(std::string_view text, bool dukpt) {
  KD_rba_pin_block_t block;
  if (!dukpt) {
    if (text.empty() || text.size() > kMaxFieldChars) block.error = "Could not parse pin";
    else block.pin = text;
    return block;
  }
  // At least one character of PIN block before the KSN.
  if (text.size() <= kKsnChars) {
    block.error = "Could not parse pin";
    return block;
  }
  // Example: 36 characters give a 16-character block and a 20-character KSN; 21 characters give a
  // 1-character block.
  const std::string_view pin = text.substr(0, text.size() - kKsnChars);
  std::string_view ksn = text.substr(text.size() - kKsnChars);
  if (pin.size() > kMaxFieldChars) {
    block.error = "Could not parse pin";
    return block;
  }
  // Only the KSN's first four characters are inspected; when they are stripped, 16 characters
  // remain.
  if (pad_prefix(ksn)) ksn.remove_prefix(kKsnPad.size());
  block.pin = pin;
  block.ksn = ksn;
  return block;
}

KD_rba_selection_reply_t KD_rba_selection_reply(std::string_view body) {
  KD_rba_selection_reply_t reply;
  if (body.empty() || body[0] < '0' || body[0] > '9') return reply;
  reply.status = static_cast<unsigned>(body[0] - '0');
  // Only the second character is the selection; anything after it is ignored.
  if (body.size() > 1) reply.selection = body[1];
  return reply;
}

namespace {
constexpr std::string_view kSigCountPrefix = "20000712";
// KD_rba_sig_block_reply completes this with the decimal index.
constexpr std::string_view kSigBlockPrefix = "2000070";
}  // namespace

std::optional<std::uint64_t> KD_rba_sig_count_reply(std::string_view body) {
  if (!body.starts_with(kSigCountPrefix)) return std::nullopt;
  const std::string_view digits = body.substr(kSigCountPrefix.size());
  std::uint64_t count = 0;
  std::size_t n = 0;
  // Reading stops at the first non-digit, and any text after it is ignored.
  for (; n < digits.size() && digits[n] >= '0' && digits[n] <= '9'; ++n) {
    const auto digit = static_cast<std::uint64_t>(digits[n] - '0');
    // Saturates: any count this large is refused alike.
    count = count > (UINT64_MAX - digit) / 10 ? UINT64_MAX : count * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return count;
}

KD_rba_sig_block_reply_t KD_rba_sig_block_reply(std::string_view body, std::uint64_t index) {
  using R = KD_rba_sig_block_reply_t;
  if (body.empty()) return {R::empty, {}};
  switch (body[0]) {
    case '2': {
      // The index is not padded: index 3 gives "20000703", and index 12 gives "200007012".
      const std::string prefix = std::string(kSigBlockPrefix) + std::to_string(index);
      if (!body.starts_with(prefix)) return {R::other, {}};
      return {R::block, body.substr(prefix.size())};
    }
    case '6':
      return {R::no_data, {}};
    default:
      return {R::error, {}};
  }
}
