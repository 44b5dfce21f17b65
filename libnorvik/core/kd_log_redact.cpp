#include "libnorvik/core/kd_log_redact.h"

#include <cstddef>

namespace {

constexpr std::size_t kMinTextDigits = 12;  // shorter than any card number
constexpr std::size_t kKeepFirst = 6, kKeepLast = 4;
constexpr std::size_t kMinPackedBytes = 6;  // 12 digits
constexpr std::size_t kKeepPackedBytes = 3;

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_track_separator(std::uint8_t b) { return b == '=' || b == '^' || b == 'D'; }
bool is_printable(std::uint8_t b) { return b >= 0x20 && b < 0x7f; }
bool ends_track(std::uint8_t b) { return b == '?' || !is_printable(b); }

// A byte of packed digits: each nibble a digit, or the track 2 separator D, or the pad F.
bool is_packed(std::uint8_t b) {
  auto ok = [](unsigned nibble) { return nibble <= 9 || nibble == 0xD || nibble == 0xF; };
  return ok(b >> 4) && ok(b & 0x0F) && b != 0xFF;
}

void mask_text(std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    if (!is_digit(out[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < out.size() && is_digit(out[end])) ++end;
    if (end - i >= kMinTextDigits) {
      for (std::size_t k = i + kKeepFirst; k < end - kKeepLast; ++k) out[k] = '*';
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

}  // namespace

std::vector<std::uint8_t> KD_log_redact_card_data(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(frame.begin(), frame.end());
  mask_text(out);
  mask_packed(out);
  return out;
}
