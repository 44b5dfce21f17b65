// Read cursor over bytes someone else owns: device replies, received frames, files.
//
// Every read checks the bytes left first: a read that cannot be satisfied returns nothing
// and leaves the position where it was, so a caller can try again once more bytes came, or
// rewind to a mark and try another reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/codec.h"

namespace base {

// How read_uint reads its `n` bytes.
enum class UintKind : std::uint8_t {
  ascii = 0,          // n decimal digits '0'-'9'
  big_endian = 1,     // n binary bytes, most significant first
  little_endian = 2,  // n binary bytes, least significant first
};

class Cursor {
public:
  // A saved position to rewind to.
  struct Mark {
    std::size_t pos = 0;
  };

  Cursor() = default;
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
  explicit Cursor(std::string_view text) : data_(as_bytes(text)) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  // The unread bytes.
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
  std::string_view rest_text() const { return to_text(rest()); }

  // The byte `ahead` places past the position, without moving.
  std::optional<std::uint8_t> peek(std::size_t ahead = 0) const;
  // Offset from the position of the next `byte`, without moving.
  std::optional<std::size_t> find(std::uint8_t byte) const;

  std::optional<std::uint8_t> read_byte();
  // Exactly `count` bytes, or nothing.
  std::optional<std::span<const std::uint8_t>> read_bytes(std::size_t count);
  std::optional<std::string_view> read_text(std::size_t count);
  // As many as are left, up to `count`.
  std::span<const std::uint8_t> read_up_to(std::size_t count);
  std::string_view read_text_up_to(std::size_t count);
  // The bytes before the next `delim`, which is consumed too; nothing (and no move) when
  // there is no `delim` ahead.
  std::optional<std::span<const std::uint8_t>> read_until(std::uint8_t delim);
  std::optional<std::string_view> read_text_until(char delim);
  // An unsigned number in `count` bytes: 1 to 20 digits for ascii, 1 to 8 bytes for the
  // binary kinds. Fails on too few bytes, a non-digit, or a value above 2^64-1.
  std::optional<std::uint64_t> read_uint(std::size_t count, UintKind kind);

  // Moves past `count` bytes; false (and no move) when fewer are left.
  bool skip(std::size_t count);
  // Moves past the next `delim`; false (and no move) when there is none.
  bool skip_past(std::uint8_t delim);

  Mark mark() const { return {pos_}; }
  // Back (or forward) to a saved position; one past the end is taken as the end.
  void rewind(Mark mark) { pos_ = mark.pos < data_.size() ? mark.pos : data_.size(); }
  void rewind() { pos_ = 0; }

private:
  static std::string_view to_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace base
