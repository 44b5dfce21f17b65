/*
 * Tests the layers that turn a terminal's signature bytes into geometry and pixels. A bitstream
 * reads bits most significant first and keeps its position when a read cannot be satisfied. The
 * Ingenico decoder reads stroke bytes and point bytes from it into a sigcap of line strips. A
 * sigcap reports its bounding box and can be normalized into a target box, and a bitmap stores one
 * bit per pixel and draws thick lines. Each layer is checked on hand-traced byte patterns and edge
 * cases.
 */
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/core/tests/sigimage_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strips = std::vector<std::vector<std::pair<int, int>>>;

// Flattens each strip's vertices into (x, y) pairs, so a whole decoding compares with a single ==.
Strips strips_of(const sigcap& sc) {
  Strips out;
  for (const auto& ls : sc.strips) {
    out.emplace_back();
    linestrip_visit_vertices(ls, [&out](const vertex& v) { out.back().emplace_back(v.x, v.y); });
  }
  return out;
}

// Runs the bytes through a bitstream into the decoder. std::nullopt means the decoder rejected the
// input.
std::optional<sigcap> decode(const base::Bytes& data) {
  bitstream bs = bitstream_from_bytes(data);
  return ingenico_read_sigcap_from_bitstream(bs);
}

// The three bytes are 1010 0101 0000 1111 1111 1111. After 13 bits are read, the 11 that remain
// are all ones, which is why only the all-ones check and match succeed below.
TEST(Bitstream, ReadsFailWithoutMovingWhenBitsAreMissing) {
  const base::Bytes data = {0xA5, 0x0F, 0xFF};
  bitstream bs = bitstream_from_bytes(data);
  EXPECT_EQ(bitstream_remaining(bs), 24u);
  EXPECT_EQ(bitstream_peek_word(bs, 4), 0xAu);
  EXPECT_EQ(bitstream_read_word(bs, 3), 0x5u);  // 101
  EXPECT_EQ(bitstream_read(bs), false);         // 0
  EXPECT_EQ(bitstream_read_word(bs, 9), 0x0A1u);  // 0101 0000 1
  EXPECT_EQ(bitstream_remaining(bs), 11u);
  // A 12-bit read with 11 bits left, a zero-width peek and a 12-bit skip all fail, and the count
  // that follows shows none of them moved the position.
  EXPECT_FALSE(bitstream_read_word(bs, 12));
  EXPECT_FALSE(bitstream_peek_word(bs, 0));
  EXPECT_FALSE(bitstream_skip(bs, 12));
  EXPECT_EQ(bitstream_remaining(bs), 11u);
  // Counting shows which calls consume bits. With 11 bits left, both checks and the failed match
  // move nothing, while the successful 4-bit match takes 4. That leaves exactly 7 for the skip,
  // after which the next read fails.
  EXPECT_FALSE(bitstream_check_word(bs, 3, 0x3));
  EXPECT_TRUE(bitstream_check_word(bs, 3, 0x7));
  EXPECT_FALSE(bitstream_match_word(bs, 4, 0x0));
  EXPECT_TRUE(bitstream_match_word(bs, 4, 0xF));
  EXPECT_EQ(bitstream_peek(bs), true);
  EXPECT_TRUE(bitstream_skip(bs, 7));
  EXPECT_FALSE(bitstream_read(bs));
  EXPECT_FALSE(bitstream_match_word(bs, 1, 0));

  // Skipping 4 bits makes the 64-bit read straddle all nine bytes, from the low nibble of 1 to the
  // high nibble of 9. The last nibble, 9, is what remains.
  const base::Bytes nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  bitstream wide = bitstream_from_bytes(nine);
  EXPECT_TRUE(bitstream_skip(wide, 4));
  EXPECT_EQ(bitstream_read_word(wide, 64), 0x1020304050607080u);
  EXPECT_EQ(bitstream_read_word(wide, 4), 0x9u);
}

// Points: b0 b1 b2 with x = (b0 - 0x20) * 8 + (((b2 + 0x20) >> 3) & 7) and
// y = (b1 - 0x20) * 8 + (b2 & 7).
TEST(IngenicoDecoder, StrokeBytes) {
  // A case without strips expects the decoder to fail. Tracing the first case, 0x21 0x22 0x2B
  // gives x = 1 * 8 + ((0x4B >> 3) & 7) = 9 and y = 2 * 8 + 3 = 19, which is stored as 1023 - 19.
  struct Case {
    const char* what;
    base::Bytes data;
    std::optional<Strips> strips;
  } cases[] = {
      {"0x60 then a point starts a strip at (x, 1023 - y)", {0x60, 0x21, 0x22, 0x2B}, Strips{{{8 + 1, 1023 - (16 + 3)}}}},
      {"0x6F sets the high bits 0x600 of both", {0x6F, 0x20, 0x20, 0x20}, Strips{{{0x600, 1023 - 0x600}}}},
      {"0x66: x 0x200, y 0x400", {0x66, 0x20, 0x20, 0x20}, Strips{{{0x200, 1023 - 0x400}}}},
      {"a first point without a stroke byte is absolute", {0x20, 0x20, 0x20}, Strips{{{0, 1023}}}},
      {"0x70 between points of a stroke is skipped",
       {0x60, 0x30, 0x30, 0x20, 0x70, 0x20, 0x20, 0x28},
       Strips{{{128, 1023 - 128}, {129, 1023 - 128}}}},
      {"0x1FF moves one unit left, y 0x1FF one unit down",
       {0x60, 0x30, 0x30, 0x20, 0x5F, 0x5F, 0x5F},
       Strips{{{128, 895}, {127, 896}}}},
      {"0x100 is the largest move left", {0x60, 0x30, 0x30, 0x20, 0x40, 0x20, 0x20}, Strips{{{128, 895}, {-128, 895}}}},
      {"a stroke byte starts the next strip", {0x60, 0x20, 0x20, 0x20, 0x60, 0x20, 0x21, 0x20},
       Strips{{{0, 1023}}, {{0, 1015}}}},
      {"0x70 alone", {0x70, 0x70}, Strips{}},
      {"nothing", {}, Strips{}},
      {"0x7F", {0x60, 0x20, 0x20, 0x20, 0x7F}, std::nullopt},
      {"0x71", {0x71}, std::nullopt},
      {"0x1F", {0x1F}, std::nullopt},
      {"a point cut after two bytes", {0x60, 0x20, 0x20, 0x20, 0x21, 0x21}, std::nullopt},
      {"a point cut after one byte", {0x60, 0x20}, std::nullopt},
  };
  // After a strip's first point, each point is a 9-bit signed move. The bytes 0x5F 0x5F 0x5F give
  // 63 * 8 + 7 = 511 = 0x1FF on both axes, read as -1, so x goes from 128 to 127 and the flipped y
  // from 895 to 896. The bytes 0x40 0x20 0x20 give 0x100, a move of -256.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sc = decode(c.data);
    ASSERT_EQ(sc.has_value(), c.strips.has_value());
    if (sc) {
      EXPECT_EQ(strips_of(*sc), *c.strips);
      // Every successful decoding in these cases reports width 2047.
      EXPECT_EQ(sc->width, 2047u);
    }
  }
}

// The test-side encoder's strokes, high bits and negative y included, come back as they went.
TEST(IngenicoDecoder, PointStreamFixture) {
  // Round trip through the test encoder, once with each setting of its filler flag. The decoded
  // strips must equal the strokes point for point.
  const std::vector<sigfix::Stroke> strokes = {
      {{100, 200}, {355, 200}, {355, -55}, {100, 0}},
      {{1800, -900}, {1700, -700}, {1500, -600}},  // x above 1023, raw y above 1023
      {{2047, 1023}, {1791, 1023}},
      {{600, 500}},
  };
  for (const bool filler : {false, true}) {
    const auto sc = decode(sigfix::encode_points(strokes, filler));
    ASSERT_TRUE(sc);
    Strips expected;
    for (const auto& s : strokes) {
      expected.emplace_back();
      for (const auto& p : s) expected.back().emplace_back(p.x, p.y);
    }
    EXPECT_EQ(strips_of(*sc), expected);
  }
}

// Adding a vertex, taking a box or normalizing all fail before any strip begins. The relative
// vertex lands at (5 - 10, -3 + 20) = (-5, 17), which sets the box's min x and max y.
TEST(Sigcap, StripsAndBox) {
  sigcap sc = sigcap_create(10, 10);
  EXPECT_FALSE(sigcap_linestrip_add_vertex(sc, 1, 1));
  EXPECT_FALSE(sigcap_linestrip_add_relative_vertex(sc, 1, 1));
  EXPECT_FALSE(sigcap_bounding_box(sc));
  EXPECT_FALSE(sigcap_normalize(sc, 100, 100));
  sigcap_linestrip_begin(sc, 5, -3);
  sigcap_linestrip_add_relative_vertex(sc, -10, 20);
  sigcap_linestrip_begin(sc, 7, 7);
  sigcap_linestrip_add_vertex(sc, 8, 9);
  EXPECT_EQ(sigcap_num_strips(sc), 2u);
  EXPECT_EQ(linestrip_num_vertices(sc.strips[0]), 2u);
  const auto box = sigcap_bounding_box(sc);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->min_x, -5);
  EXPECT_EQ(box->max_x, 8);
  EXPECT_EQ(box->min_y, -3);
  EXPECT_EQ(box->max_y, 17);
  std::vector<std::string> lines;
  // The visitor receives consecutive vertex pairs within a strip, never one strip's last vertex
  // paired with the next strip's first. So two strips of two vertices give two segments.
  sigcap_visit_linestrips(sc, [&lines](const vertex& a, const vertex& b) {
    lines.push_back(std::to_string(a.x) + "," + std::to_string(a.y) + "-" + std::to_string(b.x) + "," +
                    std::to_string(b.y));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"5,-3--5,17", "7,7-8,9"}));
  // Moves stop at the edge of the 32-bit range.
  linestrip ls = linestrip_create(INT32_MAX - 1, INT32_MIN + 1);
  // INT32_MAX - 1 + 100 and INT32_MIN + 1 - 100 saturate at the limits instead of wrapping.
  linestrip_add_relative_vertex(ls, 100, -100);
  EXPECT_EQ(ls.vertices[1].x, INT32_MAX);
  EXPECT_EQ(ls.vertices[1].y, INT32_MIN);
}

// The box goes to the origin, scaled by min(1024 / w, 768 / h); a box that does not fit is
// scaled down to fit.
TEST(Sigcap, NormalizeScaleFactors) {
  // Factors are whole numbers. For 300 x 100, min(1024 / 300, 768 / 100) = 3, so (309, 119) lands
  // at (299 * 3, 99 * 3) = (897, 297). A box that is too wide or too tall is shrunk instead: 2047
  // / 2 = 1023 and 99 / 2 = 49.
  struct Case {
    const char* what;
    std::int32_t x0, y0, x1, y1;
    std::int32_t nx1, ny1;  // where (x1, y1) lands; (x0, y0) lands at the origin
  } cases[] = {
      {"300 x 100: factor 3", 10, 20, 309, 119, 897, 297},
      {"340 x 100: factor 3", 0, 0, 339, 99, 1017, 297},
      {"1 x 1: factor 768", 5, 5, 5, 5, 0, 0},
      {"1024 x 768: factor 1", 0, 0, 1023, 767, 1023, 767},
      {"mixed signs, 1024 x 768: factor 1", -500, -400, 523, 367, 1023, 767},
      {"2048 x 100: halved", 0, 0, 2047, 99, 1023, 49},
      {"100 x 1536 across 0: halved", 0, -768, 99, 767, 49, 767},
      {"the whole 32-bit range", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 767, 767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sigcap sc = sigcap_create(2047, 2047);
    sigcap_linestrip_begin(sc, c.x0, c.y0);
    sigcap_linestrip_add_vertex(sc, c.x1, c.y1);
    ASSERT_TRUE(sigcap_normalize(sc, 1024, 768));
    EXPECT_EQ(strips_of(sc), (Strips{{{0, 0}, {c.nx1, c.ny1}}}));
  }
}

// Pixels are packed row after row without padding, most significant bit first. (11, 0) is bit 11
// and (0, 1) is bit 12, both in byte 1, which gives 0001 1000 = 0x18.
TEST(Bitmap, PixelsAndBounds) {
  auto bm = bitmap_new(12, 3);
  ASSERT_TRUE(bm);
  EXPECT_EQ(bm->bits.size(), 5u);  // 36 bits, rows not padded
  EXPECT_TRUE(bitmap_put_pixel(*bm, 11, 0, true));
  EXPECT_TRUE(bitmap_put_pixel(*bm, 0, 1, true));
  EXPECT_EQ(bm->bits[1], 0x18);  // x 11 of row 0, x 0 of row 1
  EXPECT_TRUE(bitmap_get_pixel(*bm, 0, 1));
  EXPECT_TRUE(bitmap_put_pixel(*bm, 0, 1, false));
  EXPECT_FALSE(bitmap_get_pixel(*bm, 0, 1));
  // Each coordinate just past an edge is rejected by both contains and put_pixel.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{12, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
    EXPECT_FALSE(bitmap_contains(*bm, x, y));
    EXPECT_FALSE(bitmap_put_pixel(*bm, x, y, true));
  }
  // 65536 x 524296 bits is past the size limit, so no bitmap is made.
  EXPECT_FALSE(bitmap_new(65536, 65536 * 8 + 8));  // above 64 MiB
}

// Produces one string per row, '#' for ink and '.' for blank, so the expected pictures read as
// text.
std::vector<std::string> rows_of(const bitmap& bm) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < bm.height; ++y) {
    rows.emplace_back();
    for (std::uint32_t x = 0; x < bm.width; ++x) rows.back() += bitmap_get_pixel(bm, x, y) ? '#' : '.';
  }
  return rows;
}

// Thick lines: copies shifted down for flat lines, right for steep ones; the first copy that
// leaves the bitmap ends the drawing.
TEST(Bitmap, ThickLines) {
  // Thickness 4 along the bottom row y = 3 draws copies at y 3 and y 4. The copy at y 5 would
  // leave the 5-row bitmap, so drawing stops there and still reports success. An end point outside
  // the bitmap, or thickness 0, draws nothing and returns false.
  struct Case {
    const char* what;
    int x0, y0, x1, y1;
    std::uint32_t thickness;
    bool drawn;
    std::vector<std::string> rows;
  } cases[] = {
      {"flat, all copies", 0, 0, 5, 1, 3, true, {"###...", "######", "######", "...###", "......"}},
      {"flat at the bottom edge: two copies", 1, 3, 4, 3, 4, true, {"......", "......", "......", ".####.", ".####."}},
      {"steep at the right edge: one copy", 5, 0, 5, 2, 4, true, {".....#", ".....#", ".....#", "......", "......"}},
      {"steep, all copies", 0, 0, 1, 3, 2, true, {"##....", "##....", ".##...", ".##...", "......"}},
      {"a point", 2, 2, 2, 2, 1, true, {"......", "......", "..#...", "......", "......"}},
      {"end point past the width", 0, 0, 6, 0, 4, false, {"......", "......", "......", "......", "......"}},
      {"end point past the height", 0, 0, 0, 5, 4, false, {"......", "......", "......", "......", "......"}},
      {"negative x", -1, 0, 3, 0, 4, false, {"......", "......", "......", "......", "......"}},
      {"negative y", 0, -2, 3, 2, 4, false, {"......", "......", "......", "......", "......"}},
      {"thickness 0", 0, 0, 3, 0, 0, false, {"......", "......", "......", "......", "......"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bm = bitmap_new(6, 5);
    EXPECT_EQ(bitmap_draw_line(*bm, c.x0, c.y0, c.x1, c.y1, c.thickness), c.drawn);
    EXPECT_EQ(rows_of(*bm), c.rows);
  }
}

}  // namespace
