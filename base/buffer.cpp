/*
 * Implements Buffer as a byte queue over a vector, whose live bytes run from head_ to the vector's
 * end. Writers add bytes through extend(), which returns room at the back. consume() and take()
 * move head_ past bytes at the front. Bytes the buffer gives up are wiped with secure_zero first:
 * consumed bytes at once, the stale tail after compaction, the old block when growing, and the
 * live bytes on clear, assignment and destruction. The fixed-format writers check that a value
 * fits before calling extend, so a failed write leaves the buffer unchanged.
 */
#include "base/buffer.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace base {

// Skips the call for an empty span, whose data() may be null.
void secure_zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// Leaves the source at zero size with head_ reset, so its destructor and any later use see a
// consistent empty buffer.
Buffer::Buffer(Buffer&& other) noexcept : data_(std::move(other.data_)), head_(other.head_) {
  other.data_.clear();
  other.head_ = 0;
}

// Self-assignment is skipped because clear() would wipe the very bytes about to be copied;
// otherwise the old content is wiped before the copy.
Buffer& Buffer::operator=(const Buffer& other) {
  if (this != &other) {
    clear();
    append(other.bytes());
  }
  return *this;
}

// The old content is wiped by clear() before the source's block is taken over.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    head_ = other.head_;
    other.data_.clear();
    other.head_ = 0;
  }
  return *this;
}

Buffer::~Buffer() { clear(); }

// Compaction is chosen when the live bytes plus count fit in the current capacity. Example:
// capacity 64, size 64, head_ 40, count 10 gives live 24, and 24 + 10 fits, so 24 bytes slide to
// the front and the 40 stale bytes behind them are zeroed. With head_ 10 and count 20, live 54 +
// 20 does not fit, so a block of max(74, 128, 64) = 128 is reserved.
std::uint8_t* Buffer::extend(std::size_t count) {
  const std::size_t live = size();
  if (data_.size() + count > data_.capacity()) {
    if (live + count <= data_.capacity()) {
      // Enough room once the consumed front is reclaimed: slide the live bytes down and
      // wipe the stale copies the slide leaves behind.
      const std::size_t old_size = data_.size();
      std::memmove(data_.data(), data_.data() + head_, live);
      secure_zero({data_.data() + live, old_size - live});
      data_.resize(live);
    } else {
      // std::vector would free its old block unwiped, so grow by hand.
      Bytes bigger;
      bigger.reserve(std::max({live + count, data_.capacity() * 2, std::size_t{64}}));
      bigger.assign(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
      secure_zero(data_);
      data_.swap(bigger);
    }
    // Both branches leave the live bytes at the front of data_.
    head_ = 0;
  }
  const std::size_t at = data_.size();
  // The new bytes start as zeros until the caller overwrites them; the returned pointer holds only
  // until the buffer next changes.
  data_.resize(at + count);
  return data_.data() + at;
}

void Buffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

void Buffer::push_back(std::uint8_t byte) { *extend(1) = byte; }

void Buffer::append_fill(std::size_t count, std::uint8_t fill) {
  if (count == 0) return;
  std::memset(extend(count), fill, count);
}

// The width < 8 guard keeps the shift below 64 bits; a value that needs more than width bytes
// fails. Example: 0x1234 in width 2 writes 0x12 then 0x34 big endian, or 0x34 then 0x12 little
// endian.
bool Buffer::add_uintbin(std::uint64_t value, std::size_t width, Endian endian) {
  if (width == 0 || width > 8) return false;
  if (width < 8 && (value >> (8 * width)) != 0) return false;
  std::uint8_t* out = extend(width);
  for (std::size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    out[endian == Endian::big ? width - 1 - i : i] = byte;
  }
  return true;
}

// Digit pairs are packed from the least significant up, then placed right-aligned. Example: 12345
// in width 3 gives pairs 45, 23, 01, written as 0x01 0x23 0x45. Zero writes width zero bytes, and
// a value needing more bytes fails before anything is written.
bool Buffer::add_uintbcd(std::uint64_t value, std::size_t width) {
  if (width == 0) return false;
  std::uint8_t digits[10] = {};  // u64 has at most 20 decimal digits
  std::size_t used = 0;
  for (std::uint64_t v = value; v != 0; v /= 100) {
    if (used == width || used == sizeof digits) return false;
    const auto pair = static_cast<unsigned>(v % 100);
    digits[used++] = static_cast<std::uint8_t>(((pair / 10) << 4) | (pair % 10));
  }
  std::uint8_t* out = extend(width);
  std::memset(out, 0, width);
  for (std::size_t i = 0; i < used; ++i) out[width - 1 - i] = digits[i];
  return true;
}

// The do-while writes at least one digit, so zero becomes a padded "0". Example: 42 with digits 5
// writes "00042"; 123456 with digits 5 fails.
bool Buffer::add_uint_dec(std::uint64_t value, std::size_t digits) {
  if (digits == 0) return false;
  char text[20];
  std::size_t used = 0;
  do {
    text[used++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (used > digits) return false;
  std::uint8_t* out = extend(digits);
  std::memset(out, '0', digits);
  for (std::size_t i = 0; i < used; ++i) out[digits - 1 - i] = static_cast<std::uint8_t>(text[i]);
  return true;
}

bool Buffer::add_str_just(std::string_view text, std::size_t width, Justify mode, char fill) {
  return add_bytes_just(as_bytes(text), width, mode, static_cast<std::uint8_t>(fill));
}

// Overlong input is cut or rejected before the padding is worked out, so pad cannot underflow.
// Example: 3 bytes centred in width 8 give pad 5 and before 2, so two fill bytes lead and three
// trail. Width 0 writes nothing and succeeds, unless exact_left has bytes to place.
bool Buffer::add_bytes_just(std::span<const std::uint8_t> bytes, std::size_t width, Justify mode,
                            std::uint8_t fill) {
  if (bytes.size() > width) {
    if (mode == Justify::exact_left) return false;
    bytes = mode == Justify::right ? bytes.last(width) : bytes.first(width);
  }
  if (width == 0) return true;
  const std::size_t pad = width - bytes.size();
  std::size_t before = 0;
  if (mode == Justify::right) before = pad;
  if (mode == Justify::center) before = pad / 2;
  std::uint8_t* out = extend(width);
  std::memset(out, fill, width);
  if (!bytes.empty()) std::memcpy(out + before, bytes.data(), bytes.size());
  return true;
}

void Buffer::add_hex(std::span<const std::uint8_t> bytes, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  // Room for both digits of every byte is taken once before the loop, so out stays inside it.
  std::uint8_t* out = extend(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    *out++ = static_cast<std::uint8_t>(digits[b >> 4]);
    *out++ = static_cast<std::uint8_t>(digits[b & 0x0F]);
  }
}

// The decoded copy is wiped once appended, so the plain bytes remain only in the buffer.
bool Buffer::add_hex_decoded(std::string_view hex) {
  auto decoded = hex_decode(hex);
  if (!decoded) return false;
  append(*decoded);
  secure_zero(*decoded);
  return true;
}

// The bytes are copied out before consume() wipes them here.
Buffer Buffer::take(std::size_t count) {
  count = std::min(count, size());
  Buffer out(bytes().first(count));
  consume(count);
  return out;
}

// Once the front reaches the end, the vector is emptied and head_ reset, so later appends start at
// the front without compaction.
std::size_t Buffer::consume(std::size_t count) {
  count = std::min(count, size());
  secure_zero({data_.data() + head_, count});
  head_ += count;
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  }
  return count;
}

// Only the live part is wiped here; consumed bytes were wiped when consumed.
void Buffer::clear() {
  secure_zero({data_.data() + head_, size()});
  data_.clear();
  head_ = 0;
}

// capacity counts live bytes only, and room before head_ counts as free because extend reclaims
// it. Extending by the shortfall always makes extend compact or grow. The resize then drops the
// zero-filled room it added, keeping only the live bytes.
void Buffer::reserve(std::size_t capacity) {
  if (capacity <= data_.capacity() - head_) return;
  const std::size_t live = size();
  extend(capacity - live);
  data_.resize(head_ + live);
}

// Compares the sizes and bytes of the live parts only; where each head_ sits does not matter.
bool Buffer::operator==(const Buffer& other) const { return view() == other.view(); }

}  // namespace base
