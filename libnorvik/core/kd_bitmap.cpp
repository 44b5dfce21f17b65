// 1-bit bitmaps and the lines drawn into them.
#include "libnorvik/core/kd_sigcap.h"

#include <cstdlib>

std::optional<bitmap> bitmap_new(std::uint32_t width, std::uint32_t height) {
  // Pixels are packed row after row with no row padding, rounded up to whole bytes. For example, 3
  // x 3 is 9 bits, which gives 2 bytes, and 1024 x 768 gives 98304 bytes. The product is taken in
  // 64 bits so that large dimensions cannot wrap before the limit check.
  const std::uint64_t bytes = (std::uint64_t{width} * height + 7) / 8;
  if (bytes > SIGCAP_MAX_BITMAP_BYTES) return std::nullopt;
  bitmap bm;
  bm.width = width;
  bm.height = height;
  bm.bits.assign(bytes, 0);
  return bm;
}

std::uint32_t bitmap_width(const bitmap& bm) { return bm.width; }
std::uint32_t bitmap_height(const bitmap& bm) { return bm.height; }

bool bitmap_contains(const bitmap& bm, std::int64_t x, std::int64_t y) {
  // Negative and out-of-range coordinates fail here, so the put and get functions ignore them.
  return x >= 0 && y >= 0 && x < bm.width && y < bm.height;
}

bool bitmap_put_pixel(bitmap& bm, std::int64_t x, std::int64_t y, bool ink) {
  if (!bitmap_contains(bm, x, y)) return false;
  // Row-major bit index with the most significant bit first. For example, at width 16, (9, 0)
  // gives i = 9, byte 1 and mask 0x40.
  const std::uint64_t i = static_cast<std::uint64_t>(y) * bm.width + static_cast<std::uint64_t>(x);
  const auto mask = static_cast<std::uint8_t>(0x80 >> (i & 7));
  if (ink)
    bm.bits[i >> 3] |= mask;
  else
    bm.bits[i >> 3] &= static_cast<std::uint8_t>(~mask);
  return true;
}

bool bitmap_get_pixel(const bitmap& bm, std::int64_t x, std::int64_t y) {
  if (!bitmap_contains(bm, x, y)) return false;
  const std::uint64_t i = static_cast<std::uint64_t>(y) * bm.width + static_cast<std::uint64_t>(x);
  return (bm.bits[i >> 3] & (0x80 >> (i & 7))) != 0;
}

// Bresenham's line, both endpoints included. For example, (0,0) to (3,1) sets (0,0), (1,0), (2,1)
// and (3,1). Points off the bitmap are dropped by bitmap_put_pixel.
void bitmap_unsafe_draw_line(bitmap& bm, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  const std::int64_t dx = std::llabs(x1 - x0);
  const std::int64_t dy = std::llabs(y1 - y0);
  const std::int64_t sx = x0 < x1 ? 1 : -1;
  const std::int64_t sy = y0 < y1 ? 1 : -1;
  std::int64_t err = dx - dy;
  for (;;) {
    bitmap_put_pixel(bm, x0, y0, true);
    if (x0 == x1 && y0 == y1) return;
    const std::int64_t e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x0 += sx;
    }
    if (e2 < dx) {
      err += dx;
      y0 += sy;
    }
  }
}

bool bitmap_draw_line(bitmap& bm, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                      std::uint32_t thickness) {
  // Thickness comes from parallel copies shifted by i, downward for flat lines and rightward for
  // steep ones. Drawing stops at the first copy with an endpoint off the bitmap, so thickness 0 or
  // an off-image start returns false.
  const bool flat = std::llabs(x1 - x0) > std::llabs(y1 - y0);
  bool drawn = false;
  for (std::int64_t i = 0; i < thickness; ++i) {
    const std::int64_t ax = flat ? x0 : x0 + i;
    const std::int64_t ay = flat ? y0 + i : y0;
    const std::int64_t bx = flat ? x1 : x1 + i;
    const std::int64_t by = flat ? y1 + i : y1;
    if (!bitmap_contains(bm, ax, ay) || !bitmap_contains(bm, bx, by)) break;
    bitmap_unsafe_draw_line(bm, ax, ay, bx, by);
    drawn = true;
  }
  return drawn;
}

base::Bytes bitmap_unpack(bitmap&& bm) {
  base::Bytes bits = std::move(bm.bits);
  // Resets the moved-from bitmap, so it no longer claims a width and height without bits.
  bm = bitmap{};
  return bits;
}
