// Signature images: the pen-point stream an Ingenico RBA terminal returns is decoded into
// strokes (line strips), normalised into a 1024 x 768 box, drawn with thick lines into a 1-bit
// bitmap and handed out as a Group 4 compressed TIFF file. Two conversions give the TIFF step on
// its own: a raw bitmap to a TIFF file and back.
//
// Bitmaps hold one bit a pixel, 1 = ink (black), most significant bit first in each byte.
// Everything here is synchronous and keeps no state between calls.
#pragma once

#include "base/codec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// ---- Bit stream: a reader over the caller's bytes, most significant bit first ----
//
// A read or peek of more bits than remain fails and leaves the position where it was.

struct bitstream {
  std::span<const std::uint8_t> data;
  std::uint64_t pos = 0;  // in bits
};

bitstream bitstream_from_bytes(std::span<const std::uint8_t> bytes);
std::uint64_t bitstream_remaining(const bitstream& bs);
// The next `nbits` (1 to 64) bits as a number.
std::optional<std::uint64_t> bitstream_peek_word(const bitstream& bs, unsigned nbits);
std::optional<std::uint64_t> bitstream_read_word(bitstream& bs, unsigned nbits);
std::optional<bool> bitstream_peek(const bitstream& bs);
std::optional<bool> bitstream_read(bitstream& bs);
bool bitstream_skip(bitstream& bs, std::uint64_t nbits);
// Whether the next `nbits` bits are `word`; match_word also consumes them when they are.
bool bitstream_check_word(const bitstream& bs, unsigned nbits, std::uint64_t word);
bool bitstream_match_word(bitstream& bs, unsigned nbits, std::uint64_t word);

// ---- Strokes ----
//
// Coordinates are signed: points of the stream can land left of or above the origin.

struct vertex {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Box of a signature; the empty box (BOUNDS_INFINITY) has min above max.
struct bounds {
  std::int64_t min_x;
  std::int64_t max_x;
  std::int64_t min_y;
  std::int64_t max_y;
};
constexpr bounds BOUNDS_INFINITY = {INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};

using line_visitor = std::function<void(const vertex& from, const vertex& to)>;
using vertex_visitor = std::function<void(const vertex& v)>;

// One pen-down stroke: consecutive vertices are joined by straight lines. A strip always holds
// its start vertex.
struct linestrip {
  std::vector<vertex> vertices;
};

linestrip linestrip_create(std::int32_t x, std::int32_t y);
void linestrip_add_vertex(linestrip& ls, std::int32_t x, std::int32_t y);
// The last vertex moved by (dx, dy); a move past the 32-bit range stops at its edge.
void linestrip_add_relative_vertex(linestrip& ls, std::int32_t dx, std::int32_t dy);
std::size_t linestrip_num_vertices(const linestrip& ls);
void linestrip_visit_vertices(const linestrip& ls, const vertex_visitor& visit);
// Every pair of consecutive vertices, in order.
void linestrip_visit_lines(const linestrip& ls, const line_visitor& visit);

// A signature: its strokes in order, on a canvas of the given size.
struct sigcap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<linestrip> strips;
};

sigcap sigcap_create(std::uint32_t width, std::uint32_t height);
// Starts a new strip at the absolute point.
bool sigcap_linestrip_begin(sigcap& sc, std::int32_t x, std::int32_t y);
// Add to the last strip; false when there is none yet.
bool sigcap_linestrip_add_vertex(sigcap& sc, std::int32_t x, std::int32_t y);
bool sigcap_linestrip_add_relative_vertex(sigcap& sc, std::int32_t dx, std::int32_t dy);
std::size_t sigcap_num_strips(const sigcap& sc);
// Every line of every strip, in order.
bool sigcap_visit_linestrips(const sigcap& sc, const line_visitor& visit);
// Nothing for a signature without vertices.
std::optional<bounds> sigcap_bounding_box(const sigcap& sc);
// Subtracts (x, y) from every vertex.
void sigcap_translate(sigcap& sc, std::int64_t x, std::int64_t y);
// Moves the box to the origin and scales it by the largest whole factor that keeps it within
// width x height. A box larger than that is scaled down to fit. False without vertices.
bool sigcap_normalize(sigcap& sc, std::uint32_t width, std::uint32_t height);

// Decodes an Ingenico point stream (11-bit canvas, 2047 x 2047). Nothing on a byte that is no
// point, stroke or filler byte, or on a point cut short by the end of the data.
std::optional<sigcap> ingenico_read_sigcap_from_bitstream(bitstream& bs);

// ---- Bitmaps: width x height bits, row after row ----

// The largest bitmap made or read here.
constexpr std::uint64_t SIGCAP_MAX_BITMAP_BYTES = 64u << 20;

struct bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes bits;
};

// All white; nothing above SIGCAP_MAX_BITMAP_BYTES.
std::optional<bitmap> bitmap_new(std::uint32_t width, std::uint32_t height);
std::uint32_t bitmap_width(const bitmap& bm);
std::uint32_t bitmap_height(const bitmap& bm);
bool bitmap_contains(const bitmap& bm, std::int64_t x, std::int64_t y);
// Both answer false outside the bitmap.
bool bitmap_put_pixel(bitmap& bm, std::int64_t x, std::int64_t y, bool ink);
bool bitmap_get_pixel(const bitmap& bm, std::int64_t x, std::int64_t y);
// A one-pixel Bresenham line. The end points are not checked; pixels outside are skipped.
void bitmap_unsafe_draw_line(bitmap& bm, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
// A line `thickness` pixels wide: copies shifted down (a flat line) or right (a steep one) by
// 0 .. thickness - 1. The first copy with an end point outside the bitmap ends the drawing;
// true when at least one copy was drawn.
bool bitmap_draw_line(bitmap& bm, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                      std::uint32_t thickness);
// Hands out the packed bits.
base::Bytes bitmap_unpack(bitmap&& bm);

// ---- Conversions ----

// Input and output formats of sigcaputil_sigcap_to_image.
enum sigcap_format_t : std::uint32_t {
  SIGCAP_IN_INGENICO = 0,  // RBA point stream
  SIGCAP_OUT_TIFF = 0,     // Group 4 TIFF file
};

// The image of a captured signature; nothing for other formats, data that does not decode or a
// signature without vertices.
std::optional<base::Bytes> sigcaputil_sigcap_to_image(std::uint32_t in_format, std::span<const std::uint8_t> data,
                                                      std::uint32_t out_format);
// Normalises to 1024 x 768, renders, compresses and appends the TIFF file to `out`.
bool sigcaputil_write_tiff(sigcap& sc, base::Bytes& out);

// A Group 4 TIFF file of a bitmap whose width is a multiple of 8 and whose size is
// width / 8 x height bytes; nothing otherwise.
std::optional<base::Bytes> sigcaputil_bitstring_to_tiffimage(std::span<const std::uint8_t> bits, std::uint32_t width,
                                                             std::uint32_t height);
// The bitmap of the first image of a Group 4 or Deflate TIFF file, each row starting on a byte
// ((width + 7) / 8 bytes a row), and its width and height. Deflate data that inflates short
// gives the bytes produced. Nothing (width and height 0) for another compression, a width or
// height above 65535, a bitmap above SIGCAP_MAX_BITMAP_BYTES, or data that does not decode.
std::optional<base::Bytes> sigcaputil_tiffimage_to_bitstring(std::span<const std::uint8_t> tiff,
                                                             std::uint32_t& width, std::uint32_t& height);
