/*
 * Out-of-line BER helpers: exact-tag checks, minimal length fields written as upper-case hex,
 * printf into a std::string and scoped wiping, plus exported wrappers over the inline tag reader.
 * length_digits and append_length must agree, because the codec sizes its output with one and
 * writes it with the other.
 */
#include "libtagwise/ber.h"

#include "base/text.h"
#include "libtagwise/tlv.h"

#include <cstdarg>
#include <cstdio>

namespace tagwise {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::optional<Tag> whole_tag(std::string_view text) {
  auto tag = read_tag(text);
  // Rejects trailing text: for "9F02AB", read_tag reads four of the six digits, so the result is
  // nullopt.
  if (!tag || tag->digits != text.size()) return std::nullopt;
  return tag;
}

// Value 300 (0x12C) needs k = 2 bytes, so it is written as 82 01 2C, which is six digits. The cap
// of 8 keeps every shift below 64 bits.
std::size_t length_digits(std::uint64_t bytes) {
  if (bytes < 0x80) return 2;
  std::size_t k = 1;
  while (k < 8 && (bytes >> (8 * k)) != 0) ++k;
  return 2 + 2 * k;
}

bool append_length(std::string& out, std::uint64_t bytes) {
  const std::size_t digits = length_digits(bytes);
  const std::size_t k = digits / 2 - 1;
  if (k > kMaxLengthBytes) return false;
  const auto put = [&out](std::uint64_t b) {
    out.push_back(kUpperHex[(b >> 4) & 0x0F]);
    out.push_back(kUpperHex[b & 0x0F]);
  };
  if (k == 0) {
    put(bytes);
    return true;
  }
  put(0x80 | k);
  // Writes the most significant byte first. put keeps only the low byte of each shifted value.
  for (std::size_t i = k; i-- > 0;) put(bytes >> (8 * i));
  return true;
}

std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // Only a caller's text (a tag list item) can make an error this long.
  std::string out(static_cast<std::size_t>(n), '\0');
  // The first vsnprintf call consumed ap, so it must be restarted. The extra 1 counts the
  // terminator.
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

WipeOnExit::~WipeOnExit() { base::secure_wipe(s_); }

}  // namespace tagwise

// ---- exported BER helpers ----

unsigned K_tlv_hexval(char c) {
  const int v = tagwise::hex_digit(c);
  return v < 0 ? 0u : static_cast<unsigned>(v);
}

std::uint32_t K_tlv_read_tag(std::string_view& text) {
  const auto tag = tagwise::read_tag(text);
  if (!tag) return 0;
  text.remove_prefix(tag->digits);
  return tag->number;
}

std::uint32_t K_tlv_tag_from_str(std::string_view text) {
  // Checks only the digit count, not the tag structure. Bad or empty text gives 0, a number
  // read_tag never accepts as a tag.
  if (text.size() > 2 * tagwise::kMaxTagBytes) return 0;
  std::uint32_t n = 0;
  for (char c : text) {
    const int v = tagwise::hex_digit(c);
    if (v < 0) return 0;
    n = n << 4 | static_cast<std::uint32_t>(v);
  }
  return n;
}
