// BER tag and length rules over hex text, shared by the codec and the typed values.
// Internal to libtagwise.
#pragma once

#include "libtagwise/tags.h"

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

// Reads the tag at the front of `text` without advancing. Fails when the text runs out, holds a
// non-hex character, the tag needs a fifth byte, or the tag number is 0.
std::optional<Tag> read_tag(std::string_view text);

// The tag text as its key when it is exactly one valid tag.
std::optional<Tag> whole_tag(std::string_view text);

// -1 for a character that is not a hex digit. Inline: the parser calls it for every character.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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
