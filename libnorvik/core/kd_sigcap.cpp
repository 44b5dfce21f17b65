// The bit stream, the stroke model and the Ingenico point-stream decoder.
#include "libnorvik/core/kd_sigcap.h"

#include <algorithm>
#include <limits>

namespace {

// Keeps a coordinate that moved out of the 32-bit range at its edge.
std::int32_t clamp32(std::int64_t v) {
  // Clamping in 64 bits before the cast means the value is never cut down to its low 32 bits:
  // 2147483648 becomes 2147483647 rather than a negative number.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// ---- Ingenico point stream ----
//
// Byte 0x20-0x5F starts a point of three bytes, 0x60-0x6F lifts the pen and sets the high bits
// of the next absolute point, 0x70 is filler. The first point of a stroke is absolute (y grows
// upwards from 1023), the others are 9-bit two's-complement moves.
constexpr std::uint8_t kPointFirst = 0x20;
constexpr std::uint8_t kPointLast = 0x5F;
constexpr std::uint8_t kStrokeFirst = 0x60;
constexpr std::uint8_t kStrokeLast = 0x6F;
constexpr std::uint8_t kFiller = 0x70;
// Width and height given to every decoded signature.
constexpr std::uint32_t kCanvas = 2047;
// An absolute point's y is stored as 1023 minus its value with the high bits added: 0 gives 1023,
// 1023 gives 0, and 2047 gives -1024.
constexpr std::int32_t kFlipY = 1023;

// Values 0x100-0x1FF are negative moves: 0x1FF is -1 and 0x100 is -256, while 0xFF stays 255.
std::int32_t signed9(std::int32_t v) { return v >= 0x100 ? v - 0x200 : v; }

}  // namespace

// ---- Bit stream ----

bitstream bitstream_from_bytes(std::span<const std::uint8_t> bytes) { return bitstream{bytes, 0}; }

// Returns 0 rather than wrapping when the position is already past the last bit.
std::uint64_t bitstream_remaining(const bitstream& bs) {
  const std::uint64_t total = std::uint64_t{bs.data.size()} * 8;
  return bs.pos < total ? total - bs.pos : 0;
}

// Bits are taken most significant first, at most one byte's worth per step. With bytes AB CD,
// position 4 and 8 bits, the low nibble B comes first, then the high nibble C, giving 0xBC. Asking
// for 0 bits, more than 64, or more than remain gives nothing.
std::optional<std::uint64_t> bitstream_peek_word(const bitstream& bs, unsigned nbits) {
  if (nbits == 0 || nbits > 64 || bitstream_remaining(bs) < nbits) return std::nullopt;
  std::uint64_t word = 0;
  std::uint64_t pos = bs.pos;
  unsigned left = nbits;
  while (left > 0) {
    const unsigned in_byte = 8 - (pos & 7);
    const unsigned take = std::min(in_byte, left);
    const unsigned bits = (bs.data[pos >> 3] >> (in_byte - take)) & ((1u << take) - 1);
    word = word << take | bits;
    pos += take;
    left -= take;
  }
  return word;
}

// The position moves only when the whole word could be read.
std::optional<std::uint64_t> bitstream_read_word(bitstream& bs, unsigned nbits) {
  const auto word = bitstream_peek_word(bs, nbits);
  if (word) bs.pos += nbits;
  return word;
}

std::optional<bool> bitstream_peek(const bitstream& bs) {
  const auto word = bitstream_peek_word(bs, 1);
  if (!word) return std::nullopt;
  return *word != 0;
}

std::optional<bool> bitstream_read(bitstream& bs) {
  const auto word = bitstream_read_word(bs, 1);
  if (!word) return std::nullopt;
  return *word != 0;
}

// Either all of the bits are skipped or none, and false means none.
bool bitstream_skip(bitstream& bs, std::uint64_t nbits) {
  if (bitstream_remaining(bs) < nbits) return false;
  bs.pos += nbits;
  return true;
}

bool bitstream_check_word(const bitstream& bs, unsigned nbits, std::uint64_t word) {
  const auto next = bitstream_peek_word(bs, nbits);
  return next && *next == word;
}

// Consumes the bits only when they equal `word`; check_word above compares without moving.
bool bitstream_match_word(bitstream& bs, unsigned nbits, std::uint64_t word) {
  if (!bitstream_check_word(bs, nbits, word)) return false;
  bs.pos += nbits;
  return true;
}

// ---- Line strips ----

linestrip linestrip_create(std::int32_t x, std::int32_t y) {
  linestrip ls;
  ls.vertices.reserve(8);
  ls.vertices.push_back({x, y});
  return ls;
}

void linestrip_add_vertex(linestrip& ls, std::int32_t x, std::int32_t y) { ls.vertices.push_back({x, y}); }

void linestrip_add_relative_vertex(linestrip& ls, std::int32_t dx, std::int32_t dy) {
  // A relative vertex on an empty strip starts from 0,0. The sum is formed in 64 bits and then
  // clamped.
  const vertex last = ls.vertices.empty() ? vertex{} : ls.vertices.back();
  ls.vertices.push_back({clamp32(std::int64_t{last.x} + dx), clamp32(std::int64_t{last.y} + dy)});
}

std::size_t linestrip_num_vertices(const linestrip& ls) { return ls.vertices.size(); }

void linestrip_visit_vertices(const linestrip& ls, const vertex_visitor& visit) {
  for (const auto& v : ls.vertices) visit(v);
}

void linestrip_visit_lines(const linestrip& ls, const line_visitor& visit) {
  // A strip of n vertices gives n-1 segments, so a single-point strip visits nothing.
  for (std::size_t i = 1; i < ls.vertices.size(); ++i) visit(ls.vertices[i - 1], ls.vertices[i]);
}

// ---- Signatures ----

sigcap sigcap_create(std::uint32_t width, std::uint32_t height) {
  sigcap sc;
  sc.width = width;
  sc.height = height;
  sc.strips.reserve(2);
  return sc;
}

bool sigcap_linestrip_begin(sigcap& sc, std::int32_t x, std::int32_t y) {
  sc.strips.push_back(linestrip_create(x, y));
  return true;
}

// Fails, and adds nothing, until a strip has been begun.
bool sigcap_linestrip_add_vertex(sigcap& sc, std::int32_t x, std::int32_t y) {
  if (sc.strips.empty()) return false;
  linestrip_add_vertex(sc.strips.back(), x, y);
  return true;
}

bool sigcap_linestrip_add_relative_vertex(sigcap& sc, std::int32_t dx, std::int32_t dy) {
  if (sc.strips.empty()) return false;
  linestrip_add_relative_vertex(sc.strips.back(), dx, dy);
  return true;
}

std::size_t sigcap_num_strips(const sigcap& sc) { return sc.strips.size(); }

bool sigcap_visit_linestrips(const sigcap& sc, const line_visitor& visit) {
  for (const auto& ls : sc.strips) linestrip_visit_lines(ls, visit);
  return true;
}

std::optional<bounds> sigcap_bounding_box(const sigcap& sc) {
  bounds box = BOUNDS_INFINITY;
  for (const auto& ls : sc.strips) {
    for (const auto& v : ls.vertices) {
      box.min_x = std::min<std::int64_t>(box.min_x, v.x);
      box.max_x = std::max<std::int64_t>(box.max_x, v.x);
      box.min_y = std::min<std::int64_t>(box.min_y, v.y);
      box.max_y = std::max<std::int64_t>(box.max_y, v.y);
    }
  }
  // With no vertex seen, the box keeps its starting values; this comparison turns that case into
  // an empty answer.
  if (box.min_x > box.max_x) return std::nullopt;
  return box;
}

// Subtracting the box minimum moves its corner to 0,0. Results outside 32 bits stay at the edge.
void sigcap_translate(sigcap& sc, std::int64_t x, std::int64_t y) {
  for (auto& ls : sc.strips)
    for (auto& v : ls.vertices) v = {clamp32(v.x - x), clamp32(v.y - y)};
}

bool sigcap_normalize(sigcap& sc, std::uint32_t width, std::uint32_t height) {
  const auto box = sigcap_bounding_box(sc);
  if (!box) return false;
  // The cast to unsigned keeps the extent exact even when the box spans both signs.
  const std::uint64_t w = static_cast<std::uint64_t>(box->max_x - box->min_x) + 1;
  const std::uint64_t h = static_cast<std::uint64_t>(box->max_y - box->min_y) + 1;
  // The whole factor that fits; 0 when the box is larger than width x height. Such a box is
  // scaled down by the smaller of width / w and height / h as a fraction instead, so that
  // (w - 1) x num / den stays inside. 128 bits: w reaches 2^32 with coordinates of both signs.
  using u128 = unsigned __int128;
  // Box 0..99 x 0..49 into 400 x 400: factor min(4, 8) = 4, so x 99 becomes 396.
  const std::uint64_t factor = std::min(width / w, height / h);
  // Compares width / w with height / h by cross-multiplying. Box 0..999 x 0..499 into 500 x 500:
  // factor 0, by_width true, num 500 / den 1000, so x 999 becomes 499 and y 499 becomes 249.
  const bool by_width = u128{width} * h <= u128{height} * w;
  const u128 num = factor >= 1 ? factor : by_width ? width : height;
  const u128 den = factor >= 1 ? 1 : by_width ? w : h;
  auto scale = [&](std::int64_t v, std::int64_t min) {
    return clamp32(static_cast<std::int64_t>(u128(static_cast<std::uint64_t>(v - min)) * num / den));
  };
  for (auto& ls : sc.strips)
    for (auto& v : ls.vertices) v = {scale(v.x, box->min_x), scale(v.y, box->min_y)};
  return true;
}

// Works one byte at a time while a whole byte remains; fewer than 8 trailing bits are ignored. A
// truncated point or a byte of no known kind makes the whole result empty.
std::optional<sigcap> ingenico_read_sigcap_from_bitstream(bitstream& bs) {
  sigcap sc = sigcap_create(kCanvas, kCanvas);
  std::int32_t hx = 0;
  std::int32_t hy = 0;
  bool new_stroke = true;
  while (bitstream_remaining(bs) >= 8) {
    // Dereferencing is safe because the loop condition guarantees 8 bits.
    const auto b = static_cast<std::uint8_t>(*bitstream_peek_word(bs, 8));
    if (b >= kPointFirst && b <= kPointLast) {
      const auto point = bitstream_read_word(bs, 24);
      if (!point) return std::nullopt;
      const std::int32_t b0 = static_cast<std::int32_t>(*point >> 16);
      const std::int32_t b1 = static_cast<std::int32_t>(*point >> 8 & 0xFF);
      const std::int32_t b2 = static_cast<std::int32_t>(*point & 0xFF);
      // 9 bits each; the mask only matters for a second byte below 0x20 or above 0x5F.
      const std::int32_t x = ((b0 - 0x20) * 8 + (((b2 + 0x20) >> 3) & 7)) & 0x1FF;
      const std::int32_t y = ((b1 - 0x20) * 8 + (b2 & 7)) & 0x1FF;
      // Only the first point after a pen lift adds the high bits. For example, x 9 with hx 512
      // starts the strip at 521.
      if (new_stroke)
        sigcap_linestrip_begin(sc, x | hx, kFlipY - (y | hy));
      else
        sigcap_linestrip_add_relative_vertex(sc, signed9(x), -signed9(y));
      new_stroke = false;
    } else if (b >= kStrokeFirst && b <= kStrokeLast) {
      bitstream_skip(bs, 8);
      new_stroke = true;
      // Byte 0x65 gives hx = 1 << 9 = 512 and hy = 512. These values last until the next pen-lift
      // byte.
      hx = ((b >> 2) & 3) << 9;
      hy = (b & 3) << 9;
    } else if (b == kFiller) {
      bitstream_skip(bs, 8);
    } else {
      return std::nullopt;
    }
  }
  // An input of only filler or pen lifts yields a signature with no strips.
  return sc;
}
