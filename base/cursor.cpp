/*
 * Reads bounds-checked pieces from a borrowed byte span: each read compares its need against
 * remaining() before touching data_ and advances pos_ only after it fully succeeds, so a failed
 * read leaves the position unchanged. The text and skip forms reuse the byte reads, and read_until
 * builds on find.
 */
#include "base/cursor.h"

#include <cstring>

namespace base {

std::optional<std::uint8_t> Cursor::peek(std::size_t ahead) const {
  // Comparing against remaining() rather than adding to pos_ cannot overflow for a huge `ahead`.
  if (ahead >= remaining()) return std::nullopt;
  return data_[pos_ + ahead];
}

std::optional<std::size_t> Cursor::find(std::uint8_t byte) const {
  if (at_end()) return std::nullopt;
  const void* hit = std::memchr(data_.data() + pos_, byte, remaining());
  if (hit == nullptr) return std::nullopt;
  // The offset is counted from pos_, not from the start of the data.
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - (data_.data() + pos_));
}

std::optional<std::uint8_t> Cursor::read_byte() {
  if (at_end()) return std::nullopt;
  return data_[pos_++];
}

std::optional<std::span<const std::uint8_t>> Cursor::read_bytes(std::size_t count) {
  if (count > remaining()) return std::nullopt;
  auto out = data_.subspan(pos_, count);
  pos_ += count;
  return out;
}

std::optional<std::string_view> Cursor::read_text(std::size_t count) {
  auto bytes = read_bytes(count);
  if (!bytes) return std::nullopt;
  return to_text(*bytes);
}

std::span<const std::uint8_t> Cursor::read_up_to(std::size_t count) {
  // The count is clamped to what is left, so read_bytes cannot fail and the dereference holds.
  return *read_bytes(count < remaining() ? count : remaining());
}

std::string_view Cursor::read_text_up_to(std::size_t count) { return to_text(read_up_to(count)); }

std::optional<std::span<const std::uint8_t>> Cursor::read_until(std::uint8_t delim) {
  auto at = find(delim);
  if (!at) return std::nullopt;
  auto out = data_.subspan(pos_, *at);
  // The extra 1 consumes the delimiter: "ab,c" from 0 with ',' returns "ab" and leaves pos_ at 3.
  pos_ += *at + 1;
  return out;
}

std::optional<std::string_view> Cursor::read_text_until(char delim) {
  auto bytes = read_until(static_cast<std::uint8_t>(delim));
  if (!bytes) return std::nullopt;
  return to_text(*bytes);
}

std::optional<std::uint64_t> Cursor::read_uint(std::size_t count, UintKind kind) {
  if (count == 0 || count > remaining()) return std::nullopt;
  const std::uint8_t* p = data_.data() + pos_;
  std::uint64_t value = 0;
  switch (kind) {
    case UintKind::ascii:
      // 2^64-1 has 20 decimal digits, so more digits could not fit.
      if (count > 20) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return std::nullopt;
        const unsigned digit = p[i] - '0';
        // Rejects before multiplying: value*10+digit fits only if value <= (UINT64_MAX-digit)/10.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      break;
    case UintKind::big_endian:
      if (count > 8) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) value = (value << 8) | p[i];
      break;
    case UintKind::little_endian:
      if (count > 8) return std::nullopt;
      // Walks from the last byte back, so bytes 01 02 give 0x0201 = 513; big-endian gives 0x0102 =
      // 258.
      for (std::size_t i = count; i-- > 0;) value = (value << 8) | p[i];
      break;
    default:
      return std::nullopt;
  }
  pos_ += count;
  return value;
}

bool Cursor::skip(std::size_t count) {
  if (count > remaining()) return false;
  pos_ += count;
  return true;
}

bool Cursor::skip_past(std::uint8_t delim) { return read_until(delim).has_value(); }

}  // namespace base
