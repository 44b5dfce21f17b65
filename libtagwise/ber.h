// BER tag and length rules over hex text, shared by the codec and the typed values.
// Internal to libtagwise.
#pragma once

#include "libtagwise/tags.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tagwise {

// EMV tags are at most four bytes, so a key is at most eight hex digits.
inline constexpr std::size_t kMaxTagBytes = 4;
// A length field carries at most four length bytes; larger lengths cannot be real EMV data.
inline constexpr std::size_t kMaxLengthBytes = 4;

// A tag read from hex text: its number and its key (upper-case hex of the bytes read).
struct Tag {
  std::uint32_t number = 0;
  std::uint32_t digits = 0;  // hex characters consumed
  // The key's characters, first in the lowest byte. One word rather than a char array, so a Tag
  // is built and copied in registers (byte stores then a word copy stalled the output loop).
  std::uint64_t key_chars = 0;

  std::string_view key() const { return {reinterpret_cast<const char*>(&key_chars), digits}; }
};
static_assert(std::endian::native == std::endian::little, "Tag::key_chars keeps the first character lowest");

// The value of each character as a hex digit, -1 for one that is not.
inline constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                                     : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                     : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                                                            : std::int8_t{-1};
  }
  return t;
}();

// -1 for a character that is not a hex digit. Inline: the parser calls it for every character.
constexpr int hex_digit(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// The byte of the two hex characters at p, or a negative number when either is not hex.
inline int hex_byte(const char* p) { return hex_digit(p[0]) * 16 | hex_digit(p[1]); }

// Reads the tag at the front of `text` without advancing. Fails when the text runs out, holds a
// non-hex character, the tag needs a fifth byte, or the tag number is 0. Inline: the parser
// reads one per item.
inline std::optional<Tag> read_tag(std::string_view text) {
  Tag tag;
  const char* p = text.data();
  for (std::size_t i = 0;; ++i) {
    if (i == kMaxTagBytes || text.size() < 2 * i + 2) return std::nullopt;
    const int b = hex_byte(p + 2 * i);
    if (b < 0) return std::nullopt;
    tag.number = tag.number << 8 | static_cast<std::uint32_t>(b);
    tag.digits = static_cast<std::uint32_t>(2 * i + 2);
    // A first byte with all five low bits set announces more tag bytes; each following byte
    // with bit 8 set announces another.
    const bool more = i == 0 ? (b & 0x1F) == 0x1F : (b & 0x80) != 0;
    if (!more) break;
  }
  if (tag.number == 0) return std::nullopt;  // 00 is padding, never a tag
  // The key is the text read, its letters made upper-case: every character is a hex digit, and
  // clearing bit 0x20 of those with bit 0x40 set (the letters) makes a letter upper-case.
  std::uint64_t chars = 0;
  for (std::size_t i = tag.digits; i-- > 0;) chars = chars << 8 | static_cast<unsigned char>(p[i]);
  tag.key_chars = chars & ~((chars & 0x4040404040404040u) >> 1);
  return tag;
}

// The tag text as its key when it is exactly one valid tag.
std::optional<Tag> whole_tag(std::string_view text);

// Appends the minimal BER length field for a value of `bytes` bytes; false when it needs more
// than four length bytes.
bool append_length(std::string& out, std::uint64_t bytes);
// The number of hex characters append_length writes.
std::size_t length_digits(std::uint64_t bytes);

// The value decoded by type, or nothing when it does not decode.
std::optional<std::string> decode_value(ValueType type, std::string_view hex);

// printf into a std::string, for error texts.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Wipes a string holding value data when it goes out of scope.
class WipeOnExit {
public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit();
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
  std::string& s_;
};

}  // namespace tagwise
