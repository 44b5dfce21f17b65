// Growable byte buffer: builds outgoing device messages and queues bytes read or still to
// be written (appends at the back, consumes from the front).
//
// Device messages carry card data, so no byte the buffer held is left behind in memory it
// gives up: consumed bytes are wiped, growing copies into a new block and wipes the old
// one, and clear() and the destructor wipe what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.h"

namespace base {

enum class Endian : std::uint8_t { big = 0, little = 1 };

// How a value is fitted into a fixed-width field (add_str_just, add_bytes_just). The
// numbers are the justification modes that device message layouts name.
enum class Justify : std::uint8_t {
  exact_left = 0,  // value first, fill after it; a value longer than the field fails
  left = 1,        // value first, fill after it; too long: its first `width` bytes are kept
  right = 2,       // fill first, value at the end; too long: its last `width` bytes are kept
  center = 3,      // fill on both sides, the odd fill byte after; too long: the first bytes are kept
};

class Buffer {
public:
  Buffer() = default;
  explicit Buffer(std::span<const std::uint8_t> bytes) { append(bytes); }
  explicit Buffer(std::string_view text) { append(text); }
  Buffer(const Buffer& other) : Buffer(other.bytes()) {}
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(const Buffer& other);
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  // Views of the content, valid until the buffer is next changed.
  std::span<const std::uint8_t> bytes() const { return {data_.data() + head_, size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.data() + head_), size()}; }
  std::uint8_t operator[](std::size_t i) const { return data_[head_ + i]; }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text) { append(as_bytes(text)); }
  void push_back(std::uint8_t byte);
  void append_fill(std::size_t count, std::uint8_t fill);

  // The writers below return false and write nothing when the value does not fit.

  // Unsigned integer in `width` bytes (1 to 8).
  bool add_uintbin(std::uint64_t value, std::size_t width, Endian endian = Endian::big);
  // Packed BCD, two digits a byte, most significant first, zero-padded to `width` bytes.
  bool add_uintbcd(std::uint64_t value, std::size_t width);
  // Decimal ASCII digits, zero-padded to exactly `digits` characters.
  bool add_uint_dec(std::uint64_t value, std::size_t digits);
  // `text` fitted into exactly `width` characters; only Justify::exact_left can fail.
  bool add_str_just(std::string_view text, std::size_t width, Justify mode, char fill = ' ');
  bool add_bytes_just(std::span<const std::uint8_t> bytes, std::size_t width, Justify mode,
                      std::uint8_t fill = 0);
  // Hex text of `bytes`.
  void add_hex(std::span<const std::uint8_t> bytes, bool upper = true);
  // The bytes that hex text stands for; fails on odd length or a non-hex character.
  bool add_hex_decoded(std::string_view hex);

  // Removes up to `count` bytes from the front and returns them.
  Buffer take(std::size_t count);
  // Drops up to `count` bytes from the front; returns how many were dropped.
  std::size_t consume(std::size_t count);
  void clear();
  void reserve(std::size_t capacity);

  // Compares contents (not in constant time: not for secrets).
  bool operator==(const Buffer& other) const;

private:
  // Makes room for `count` more bytes at the back and returns where they go.
  std::uint8_t* extend(std::size_t count);

  Bytes data_;            // live bytes are data_[head_, size); consumed ones are already wiped
  std::size_t head_ = 0;
};

// Overwrites the bytes with zeros in a way the compiler may not drop.
void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace base
