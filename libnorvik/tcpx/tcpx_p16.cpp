// P1.6: binary payloads as characters of six bits plus 0x40, so that they pass a line of seven
// data bits.
#include "libnorvik/tcpx/tcpx_message.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint8_t kBias = 0x40;

// Collects output on the stack and appends it a block at a time: one append per byte would cost
// more than the packing itself. The block may hold card data, so it is wiped when done.
class Staged {
public:
  explicit Staged(base::Buffer& out) : out_(out) {}
  ~Staged() {
    flush();
    base::secure_zero(block_);
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  void put(std::uint8_t byte) {
    if (used_ == block_.size()) flush();
    block_[used_++] = byte;
  }

private:
  void flush() {
    out_.append(std::span<const std::uint8_t>(block_.data(), used_));
    used_ = 0;
  }

  base::Buffer& out_;
  std::array<std::uint8_t, 192> block_{};
  std::size_t used_ = 0;
};

}  // namespace

void KD_tcpx_p16_pack(std::span<const std::uint8_t> in, base::Buffer& out) {
  out.reserve(out.size() + in.size() / 3 * 4 + 4);
  Staged s(out);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    s.put(static_cast<std::uint8_t>((b0 >> 2) | kBias));
    s.put(static_cast<std::uint8_t>(((b0 << 4) & 0x30) | (b1 >> 4) | kBias));
    s.put(static_cast<std::uint8_t>(((b1 << 2) & 0x3C) | (b2 >> 6) | kBias));
    s.put(static_cast<std::uint8_t>((b2 & 0x3F) | kBias));
  }
  const std::size_t left = in.size() - i;
  if (left == 0) {
    // A whole last group is marked by one more character; an empty payload stays empty.
    if (!in.empty()) s.put(kBias);
    return;
  }
  // The missing bytes count as 0; the group ends with the character that holds the last real bits.
  const std::uint8_t b0 = in[i];
  const std::uint8_t b1 = left == 2 ? in[i + 1] : 0;
  s.put(static_cast<std::uint8_t>((b0 >> 2) | kBias));
  s.put(static_cast<std::uint8_t>(((b0 << 4) & 0x30) | (b1 >> 4) | kBias));
  if (left == 2) s.put(static_cast<std::uint8_t>(((b1 << 2) & 0x3C) | kBias));
}

void KD_tcpx_p16_unpack(std::span<const std::uint8_t> in, base::Buffer& out) {
  if (in.size() <= 1) return;
  out.reserve(out.size() + in.size() / 4 * 3 + 3);
  Staged s(out);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, in.size() - i);
    // A group stops at its first missing character: n characters give n - 1 bytes.
    if (n >= 2) s.put(static_cast<std::uint8_t>((in[i] << 2) | ((in[i + 1] >> 4) & 3)));
    if (n >= 3) s.put(static_cast<std::uint8_t>((in[i + 1] << 4) | ((in[i + 2] >> 2) & 15)));
    if (n >= 4) s.put(static_cast<std::uint8_t>((in[i + 2] << 6) | (in[i + 3] & 63)));
  }
}
