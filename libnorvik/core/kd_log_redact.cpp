#include "libnorvik/core/kd_log_redact.h"

#include <cstddef>
#include <utility>

namespace {

constexpr std::size_t kMinTextDigits = 12;  // shorter than any card number
constexpr std::size_t kMaxCardDigits = 19;
constexpr std::size_t kMinGroupDigits = 4, kMaxFirstGroupDigits = 6;
constexpr std::size_t kKeepFirst = 6, kKeepLast = 4;
constexpr std::size_t kMinPackedBytes = 6;  // 12 digits
constexpr std::size_t kKeepPackedBytes = 3;
constexpr std::size_t kMinTaggedBytes = 4, kMaxTaggedBytes = 19;  // a tagged card number or track 2

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
// 'D' (and 'd') separates the card number from the rest in track 2 written as hex text.
bool is_track_separator(std::uint8_t b) { return b == '=' || b == '^' || b == 'D' || b == 'd'; }
bool is_group_separator(std::uint8_t b) { return b == ' ' || b == '-'; }
bool is_printable(std::uint8_t b) { return b >= 0x20 && b < 0x7f; }
bool ends_track(std::uint8_t b) { return b == '?' || !is_printable(b); }

// A byte of packed digits: each nibble a digit, or the track 2 separator D, or the pad F.
bool is_packed(std::uint8_t b) {
  auto ok = [](unsigned nibble) { return nibble <= 9 || nibble == 0xD || nibble == 0xF; };
  return ok(b >> 4) && ok(b & 0x0F) && b != 0xFF;
}

std::size_t digits_end(const std::vector<std::uint8_t>& out, std::size_t i) {
  while (i < out.size() && is_digit(out[i])) ++i;
  return i;
}

// A card number as people write it comes in groups: "4111 1111 1111 1111", "3782-822463-10005".
// From a first group of 4 to 6 digits, the groups that follow one space or dash each, with 4 or
// more digits, join it while the whole stays a card number's length.
std::size_t join_groups(const std::vector<std::uint8_t>& out, std::size_t begin, std::size_t end) {
  std::size_t digits = end - begin;
  if (digits < kMinGroupDigits || digits > kMaxFirstGroupDigits) return end;
  while (end + 1 < out.size() && is_group_separator(out[end])) {
    const std::size_t next = digits_end(out, end + 1);
    const std::size_t group = next - (end + 1);
    if (group < kMinGroupDigits || digits + group > kMaxCardDigits) break;
    digits += group;
    end = next;
  }
  return end;
}

void mask_text(std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    if (!is_digit(out[i])) {
      ++i;
      continue;
    }
    std::size_t end = digits_end(out, i);
    if (end - i < kMinTextDigits) end = join_groups(out, i, end);
    std::size_t digits = 0;
    for (std::size_t k = i; k < end; ++k) digits += is_digit(out[k]) ? 1 : 0;
    if (digits >= kMinTextDigits) {
      std::size_t seen = 0;
      for (std::size_t k = i; k < end; ++k) {
        if (!is_digit(out[k])) continue;
        if (seen >= kKeepFirst && seen < digits - kKeepLast) out[k] = '*';
        ++seen;
      }
      if (end < out.size() && is_track_separator(out[end])) {
        ++end;
        while (end < out.size() && !ends_track(out[end])) out[end++] = '*';
      }
    }
    i = end;
  }
}

void mask_packed(std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    if (!is_packed(out[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool binary = false;
    while (end < out.size() && is_packed(out[end])) {
      binary = binary || !is_printable(out[end]);
      ++end;
    }
    if (end - i >= kMinPackedBytes && binary) {
      for (std::size_t k = i + kKeepPackedBytes; k < end; ++k) out[k] = 0xFF;
    }
    i = end;
  }
}

// The value of a tag that holds a card number or track 2, when `at` starts one: its offset and
// length, else 0 length.
std::pair<std::size_t, std::size_t> card_tag_value(const std::vector<std::uint8_t>& out, std::size_t at) {
  std::size_t length_at = 0;
  if (out[at] == 0x5A || out[at] == 0x57) {
    length_at = at + 1;
  } else if (out[at] == 0x9F && at + 1 < out.size() && out[at + 1] == 0x6B) {
    length_at = at + 2;
  } else {
    return {0, 0};
  }
  if (length_at >= out.size()) return {0, 0};
  const std::size_t length = out[length_at];
  const std::size_t begin = length_at + 1;
  if (length < kMinTaggedBytes || length > kMaxTaggedBytes || out.size() - begin < length) return {0, 0};
  for (std::size_t k = begin; k < begin + length; ++k) {
    if (!is_packed(out[k]) && out[k] != 0xFF) return {0, 0};
  }
  return {begin, length};
}

void mask_tagged(std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const auto [begin, length] = card_tag_value(out, i);
    if (length == 0) {
      ++i;
      continue;
    }
    for (std::size_t k = begin + kKeepPackedBytes; k < begin + length; ++k) out[k] = 0xFF;
    i = begin + length;
  }
}

}  // namespace

std::vector<std::uint8_t> KD_log_redact_card_data_tagged(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(frame.begin(), frame.end());
  mask_text(out);
  mask_tagged(out);
  return out;
}

std::vector<std::uint8_t> KD_log_redact_card_data(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(frame.begin(), frame.end());
  mask_text(out);
  mask_packed(out);
  return out;
}
