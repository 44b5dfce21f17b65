/*
 * Tests the conversions between packed 1-bit images and TIFF files, and the rendering of signature
 * point streams into TIFF. A file from KD_helper_bitstring_to_tiffimage must read back bit for bit
 * through libtiff. KD_helper_tiffimage_to_bitstring must read Group 4 and Deflate files that
 * libtiff writes, and must refuse anything else with width and height set to 0. The signature
 * tests push encoded strokes through sigcaputil, then inspect the pixels, the TIFF fields and the
 * output of tiffinfo and tiff2pdf. The last test writes fuzz seeds only when an environment
 * variable names a directory.
 */
#include "libnorvik/core/kd_fax4.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/core/kd_tiff.h"
#include "libnorvik/core/tests/sigimage_fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace {

using sigfix::Image;

// Wraps the reader, which reports width and height through its reference arguments, into an Image.
// Returns std::nullopt when the file is refused.
std::optional<Image> our_read(const base::Bytes& tiff) {
  Image img;
  const auto bits = KD_helper_tiffimage_to_bitstring(tiff, img.width, img.height);
  if (!bits) return std::nullopt;
  img.bits = *bits;
  return img;
}

// The output and exit status of a command.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  // Redirecting stderr into the pipe puts a failing tool's messages into the assertion output.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // A failed popen or any exit that is not normal is reported as status -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string temp_path(const std::string& name) { return testing::TempDir() + "sigimage_" + name; }

// The writer's output must read back through libtiff and through our own reader. The images are a
// rendered signature, noise, an all-black image 1728 pixels wide and an 8 x 1 white one.
TEST(BitstringToTiff, LibtiffReadsBackTheBitmap) {
  for (const auto& img : {sigfix::rendered_signature(3), sigfix::noise("noise", 64, 20, 0.4, 1),
                          sigfix::black("black", 1728, 4), sigfix::white("white", 8, 1)}) {
    SCOPED_TRACE(img.name);
    const auto tiff = KD_helper_bitstring_to_tiffimage(img.bits, img.width, img.height);
    ASSERT_TRUE(tiff);
    const auto theirs = sigfix::libtiff_read(*tiff);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->width, img.width);
    EXPECT_EQ(theirs->height, img.height);
    EXPECT_EQ(theirs->bits, img.bits);
    const auto ours = our_read(*tiff);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->bits, img.bits);
  }
}

// 16 x 12 bits make 24 bytes, and that is the only call here that is accepted. A height one off
// either way, a zero width or height, empty bits, and width 12 with 18 bytes are all refused.
TEST(BitstringToTiff, RefusesSizesThatDoNotMatch) {
  const base::Bytes bits(24, 0);
  EXPECT_FALSE(KD_helper_bitstring_to_tiffimage(base::Bytes(18, 0), 12, 12));  // width 12
  EXPECT_FALSE(KD_helper_bitstring_to_tiffimage(bits, 16, 11));
  EXPECT_FALSE(KD_helper_bitstring_to_tiffimage(bits, 16, 13));
  EXPECT_FALSE(KD_helper_bitstring_to_tiffimage(bits, 0, 12));
  EXPECT_FALSE(KD_helper_bitstring_to_tiffimage(bits, 16, 0));
  EXPECT_FALSE(KD_helper_bitstring_to_tiffimage({}, 16, 12));
  EXPECT_TRUE(KD_helper_bitstring_to_tiffimage(bits, 16, 12));
}

// Files that libtiff writes: Group 4 and Deflate, both byte orders, one strip or several (each
// strip its own code), widths that are not a multiple of 8.
TEST(TiffToBitstring, ReadsLibtiffFiles) {
  // 3 images x 2 compressions (4 Group 4, 8 Deflate) x 2 byte orders x 3 strip settings make 36
  // files, and each must decode to the original bits.
  const Image images[] = {sigfix::rendered_signature(4), sigfix::noise("noise 203", 203, 37, 0.3, 2),
                          sigfix::checkerboard("check 13", 13, 9, 2)};
  for (const auto& img : images) {
    for (const std::uint16_t compression : {4, 8}) {
      for (const auto order : {sigfix::Order::big, sigfix::Order::little}) {
        for (const std::uint32_t rows : {0u, 1u, 7u}) {
          SCOPED_TRACE(img.name + " compression " + std::to_string(compression) + " order " +
                       std::to_string(order == sigfix::Order::big) + " rows " + std::to_string(rows));
          const auto file = sigfix::libtiff_write(img, {compression, order, rows});
          const auto ours = our_read(file);
          ASSERT_TRUE(ours);
          EXPECT_EQ(ours->width, img.width);
          EXPECT_EQ(ours->height, img.height);
          EXPECT_EQ(ours->bits, img.bits);
        }
      }
    }
  }
}

// A one-directory file of our own making with the given fields and image.
base::Bytes model_file(std::uint32_t width, std::uint32_t height, std::uint16_t compression, const base::Bytes& image,
                       std::optional<std::uint32_t> rows_per_strip = std::nullopt) {
  // Builds the file through the K_TIFF model, so field values of the test's choosing, such as
  // compression 0 or width 2^31, go into the file. RowsPerStrip is written only when one is given.
  auto file = K_TIFF_New();
  K_TIFF_Directory* dir = K_TIFF_AddDirectory(file.get());
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, K_TIFF_TAG_IMAGEWIDTH, K_TIFF_LONG, &width);
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, K_TIFF_TAG_IMAGELENGTH, K_TIFF_LONG, &height);
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, K_TIFF_TAG_COMPRESSION, K_TIFF_SHORT, &compression);
  if (rows_per_strip) K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, K_TIFF_TAG_ROWSPERSTRIP, K_TIFF_LONG, &*rows_per_strip);
  K_TIFF_Directory_AddImage(dir, image);
  return *K_TIFF_Write(file.get());
}

// Sizes the buffer with compressBound, runs zlib compress, then cuts the buffer to the length
// compress reports.
base::Bytes deflate(const base::Bytes& data) {
  uLongf len = compressBound(data.size());
  base::Bytes out(len);
  compress(out.data(), &len, data.data(), data.size());
  out.resize(len);
  return out;
}

// Each refused file must also leave width and height at 0. They start at 99 so that a reader which
// leaves them alone is caught. Deflate of 17 zero bytes is one byte more than 16 x 8 bits = 16
// bytes. 16 x 65536 is refused even though its 131072 bytes match the size.
TEST(TiffToBitstring, RefusesWhatItCannotRead) {
  const Image img = sigfix::noise("noise", 16, 8, 0.5, 3);
  const base::Bytes g4 = *KD_encode_image_fax4(img.bits, 16, 8, true);
  base::Bytes corrupt = g4;
  // Flipping every bit of the first code byte makes the Group 4 data fail to decode.
  corrupt[0] ^= 0xFF;
  struct Case {
    const char* what;
    base::Bytes file;
  } cases[] = {
      {"Compression 1", sigfix::libtiff_write(img, {1, sigfix::Order::big, 0})},
      {"Compression 3", model_file(16, 8, 3, g4)},
      {"Compression 0", model_file(16, 8, 0, g4)},
      {"width 0", model_file(0, 8, 4, g4)},
      {"height 0", model_file(16, 0, 4, g4)},
      {"width 2^31", model_file(0x80000000u, 1, 4, g4)},
      {"height 65536", model_file(16, 65536, 8, deflate(base::Bytes(2 * 65536, 0)))},
      {"65535 x 65535: above 64 MiB", model_file(65535, 65535, 4, g4)},
      {"Group 4 code that does not decode", model_file(16, 8, 4, corrupt)},
      {"Deflate data that does not inflate", model_file(16, 8, 8, g4)},
      {"Deflate data larger than the image", model_file(16, 8, 8, deflate(base::Bytes(17, 0)))},
      {"not a TIFF", base::Bytes{'X', 'X', 0, 42, 0, 0, 0, 8}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t w = 99, h = 99;
    EXPECT_FALSE(KD_helper_tiffimage_to_bitstring(c.file, w, h));
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
  }
  // Deflate data that inflates short answers the bytes it produced.
  std::uint32_t w = 0, h = 0;
  // Ten bytes where 16 are due come back as they are, neither padded nor refused.
  const auto shorter = KD_helper_tiffimage_to_bitstring(model_file(16, 8, 8, deflate(base::Bytes(10, 0xAB))), w, h);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, base::Bytes(10, 0xAB));
  // One strip holds every row whatever RowsPerStrip says.
  const auto one_strip = KD_helper_tiffimage_to_bitstring(model_file(16, 8, 4, g4, 2), w, h);
  ASSERT_TRUE(one_strip);
  EXPECT_EQ(*one_strip, img.bits);
}

// ---- Signatures ----

std::optional<Image> render(const std::vector<sigfix::Stroke>& strokes) {
  // Turns an Ingenico point stream into TIFF through sigcaputil, then reads it back with libtiff.
  const auto tiff = sigcaputil_sigcap_to_image(SIGCAP_IN_INGENICO, sigfix::encode_points(strokes), SIGCAP_OUT_TIFF);
  if (!tiff) return std::nullopt;
  return sigfix::libtiff_read(*tiff);
}

// Keeping t in [0, 1] clamps the projection of the point onto the segment's ends. A zero-length
// segment measures the distance from its single point.
double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  const double t = len2 == 0 ? 0 : std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Strokes over a box of 512 x 384 units (x 800..1311, y -300..83), with high bits on both axes:
// drawn at twice their size, 1024 x 767 pixels.
TEST(SignatureImage, InkOnlyWhereTheStrokesRun) {
  // The box is 1311 - 800 + 1 = 512 by 83 + 300 + 1 = 384 units, so the factor is min(1024 / 512,
  // 768 / 384) = 2. That gives a height of 383 * 2 + 1 = 767, and a width of 1023 padded to 1024.
  const std::vector<sigfix::Stroke> strokes = {
      {{800, -300}, {1000, -300}, {1200, -300}, {1311, -300}, {1311, -100}, {1311, 83}},
      {{800, 83}, {1000, -100}, {1200, 0}},
      {{900, 50}, {905, 52}},
  };
  const auto img = render(strokes);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 1024u);
  ASSERT_EQ(img->height, 767u);
  struct Segment {
    double ax, ay, bx, by;
  };
  // Maps each vertex to (2 * (x - 800), 2 * (y + 300)), the factor-2 transform into the image,
  // which gives the expected segments in pixels.
  std::vector<Segment> segments;
  for (const auto& s : strokes)
    for (std::size_t i = 1; i < s.size(); ++i)
      segments.push_back({2.0 * (s[i - 1].x - 800), 2.0 * (s[i - 1].y + 300), 2.0 * (s[i].x - 800),
                          2.0 * (s[i].y + 300)});
  // Both ends of every line, and its middle give or take a pixel, are ink.
  auto ink_near = [&img](double x, double y) {
    // Looks for ink in the 3 x 3 pixels around the rounded point, skipping any outside the image.
    for (long py = std::lround(y) - 1; py <= std::lround(y) + 1; ++py)
      for (long px = std::lround(x) - 1; px <= std::lround(x) + 1; ++px)
        if (px >= 0 && py >= 0 && px < img->width && py < img->height &&
            img->get(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py)))
          return true;
    return false;
  };
  for (const auto& seg : segments) {
    EXPECT_TRUE(img->get(static_cast<std::uint32_t>(seg.ax), static_cast<std::uint32_t>(seg.ay)));
    EXPECT_TRUE(img->get(static_cast<std::uint32_t>(seg.bx), static_cast<std::uint32_t>(seg.by)));
    EXPECT_TRUE(ink_near((seg.ax + seg.bx) / 2, (seg.ay + seg.by) / 2));
  }
  std::size_t ink = 0;
  for (std::uint32_t y = 0; y < img->height; ++y) {
    for (std::uint32_t x = 0; x < img->width; ++x) {
      if (!img->get(x, y)) continue;
      ++ink;
      double nearest = 1e9;
      for (const auto& seg : segments)
        nearest = std::min(nearest, distance_to_segment(x, y, seg.ax, seg.ay, seg.bx, seg.by));
      // No ink pixel may lie more than 4 pixels from some stroke, which bounds how thick the lines
      // are drawn.
      ASSERT_LE(nearest, 4.0) << x << "," << y;
    }
  }
  EXPECT_GT(ink, 2 * 2600u);  // lines of about 2600 pixels in all, drawn thick
}

// A box of 340 x 100 units is drawn 3 times larger, 1018 pixels centred in 1024.
TEST(SignatureImage, ScaledAndCentredInThePaddedWidth) {
  // The box 10..349 by 10..109 is 340 x 100, so the factor is 3. The drawing is 339 * 3 + 1 = 1018
  // pixels wide and 99 * 3 + 1 = 298 high. The 1024 - 1018 = 6 spare columns leave 3 blank on each
  // side, so the first ink is at x 3 and the last at x 1020.
  sigcap sc = sigcap_create(2047, 2047);
  sigcap_linestrip_begin(sc, 10, 10);
  sigcap_linestrip_add_vertex(sc, 349, 109);
  base::Bytes tiff;
  ASSERT_TRUE(sigcaputil_write_tiff(sc, tiff));
  const auto img = sigfix::libtiff_read(tiff);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1024u);
  EXPECT_EQ(img->height, 298u);
  EXPECT_TRUE(img->get(3, 0));
  EXPECT_TRUE(img->get(1020, 297));
  for (std::uint32_t y = 0; y < img->height; ++y) {
    for (std::uint32_t x : {0u, 1u, 2u, 1021u, 1022u, 1023u}) EXPECT_FALSE(img->get(x, y)) << x << "," << y;
  }
}

// Strokes above and below the terminal's y origin (high y bits make y negative), 1100 units
// apart: scaled down to fit, both strokes drawn.
TEST(SignatureImage, MixedSignsAreScaledToFit) {
  // The y values 500 and -600 span 1101 units, more than 768 rows. The drawing is shrunk to
  // exactly 768 rows, and each stroke touches an edge row at mid width.
  const auto img = render({{{100, 500}, {300, 500}}, {{100, -600}, {300, -600}}});
  ASSERT_TRUE(img);
  EXPECT_FALSE(img->blank());
  EXPECT_EQ(img->height, 768u);
  EXPECT_TRUE(img->get(img->width / 2, 0));
  EXPECT_TRUE(img->get(img->width / 2, 767));
}

TEST(SignatureImage, NoImageForBadInput) {
  // A stroke byte, one absolute point and one relative move, which form a valid two-vertex strip.
  const base::Bytes point = {0x60, 0x20, 0x20, 0x20, 0x21, 0x21, 0x21};
  // Format value 0 is accepted on both sides, and 1 on either side is refused.
  EXPECT_TRUE(sigcaputil_sigcap_to_image(0, point, 0));
  EXPECT_FALSE(sigcaputil_sigcap_to_image(1, point, 0));
  EXPECT_FALSE(sigcaputil_sigcap_to_image(0, point, 1));
  EXPECT_FALSE(sigcaputil_sigcap_to_image(0, {}, 0));                              // no vertices
  EXPECT_FALSE(sigcaputil_sigcap_to_image(0, base::Bytes{0x70, 0x60, 0x70}, 0));  // none either
  // A 0x7F byte and a point cut after one byte make the decoder fail, as in the decoder tests, so
  // no image is made.
  EXPECT_FALSE(sigcaputil_sigcap_to_image(0, base::Bytes{0x60, 0x20, 0x20, 0x20, 0x7F}, 0));
  EXPECT_FALSE(sigcaputil_sigcap_to_image(0, base::Bytes{0x60, 0x20, 0x20, 0x20, 0x21}, 0));
}

// The attributes, read back by the model, and what the libtiff tools make of the file.
TEST(SignatureImage, TiffToolsReadTheFile) {
  // Renders random strokes with format values 0 and 0, then reads the file back through the K_TIFF
  // model. The expected resolution, compression and photometric values are the ones tiffinfo must
  // print below.
  const auto tiff = sigcaputil_sigcap_to_image(0, sigfix::encode_points(sigfix::random_strokes(300, 5)), 0);
  ASSERT_TRUE(tiff);
  const auto file = K_TIFF_Parse(*tiff);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->directories.size(), 1u);
  const K_TIFF_Directory* dir = file->directories[0].get();
  for (const std::uint16_t tag : {K_TIFF_TAG_XRESOLUTION, K_TIFF_TAG_YRESOLUTION}) {
    const K_TIFF_Entry* e = K_TIFF_FindIFDEntry(dir, tag);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, K_TIFF_RATIONAL);
    std::uint32_t value[2];
    // A RATIONAL value is two 32-bit numbers, numerator then denominator, in 8 value bytes.
    std::memcpy(value, e->values.data(), 8);
    EXPECT_EQ(value[0], 100u);
    EXPECT_EQ(value[1], 1u);
  }
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(dir, K_TIFF_TAG_COMPRESSION), 0), 4u);
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(dir, K_TIFF_TAG_PHOTOMETRIC), 0), 0u);
  const std::uint32_t width = K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(dir, K_TIFF_TAG_IMAGEWIDTH), 0);
  const std::uint32_t height = K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(dir, K_TIFF_TAG_IMAGELENGTH), 0);
  EXPECT_EQ(width % 8, 0u);
  EXPECT_LE(width, 1024u);
  EXPECT_LE(height, 768u);
  EXPECT_EQ(dir->entries.size(), 8u);  // the six and the strip entries

  // The test fails rather than skips when a program path is empty.
  ASSERT_STRNE(TIFFINFO_PROGRAM, "") << "tiffinfo not found (libtiff-tools)";
  ASSERT_STRNE(TIFF2PDF_PROGRAM, "") << "tiff2pdf not found (libtiff-tools)";
  const std::string path = temp_path("signature.tif");
  ASSERT_TRUE(sigfix::write_file(path, *tiff));
  const auto [info, info_status] = run(std::string(TIFFINFO_PROGRAM) + " -D " + path);
  EXPECT_EQ(info_status, 0) << info;
  const std::string expected[] = {
      "Image Width: " + std::to_string(width) + " Image Length: " + std::to_string(height),
      "Resolution: 100, 100",
      "Compression Scheme: CCITT Group 4",
      "Photometric Interpretation: min-is-white",
  };
  for (const auto& line : expected) EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  // Searching for "rror" and "arning" matches both capitalizations of "error" and "warning".
  EXPECT_EQ(info.find("rror"), std::string::npos) << info;
  EXPECT_EQ(info.find("arning"), std::string::npos) << info;

  const std::string pdf = temp_path("signature.pdf");
  // Removing any earlier PDF first makes the exists check prove that this run wrote one.
  std::filesystem::remove(pdf);
  const auto [out, status] = run(std::string(TIFF2PDF_PROGRAM) + " -o " + pdf + " " + path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(std::filesystem::exists(pdf));
  EXPECT_GT(std::filesystem::exists(pdf) ? std::filesystem::file_size(pdf) : 0, 0u);
  std::filesystem::remove(pdf);
  std::filesystem::remove(path);
}

// Writes the seed files of the fuzz targets into $VT_FUZZ_SEED_DIR/{fax4,tiff,sigcap} when it
// is set; nothing otherwise.
TEST(FuzzSeeds, WrittenWhenAsked) {
  // Without VT_FUZZ_SEED_DIR the test writes nothing and passes.
  const char* root = std::getenv("VT_FUZZ_SEED_DIR");
  if (!root) return;
  namespace fs = std::filesystem;
  for (const char* sub : {"fax4", "tiff", "sigcap"}) fs::create_directories(fs::path(root) / sub);
  auto put = [root](const std::string& name, const base::Bytes& data) {
    ASSERT_TRUE(sigfix::write_file((fs::path(root) / name).string(), data));
  };
  // fax4: width - 1 and height - 1 as two 16-bit numbers, the alignment flag, then the code.
  int n = 0;
  for (const auto& img : {sigfix::noise("n", 13, 9, 0.3, 1), sigfix::checkerboard("c", 40, 6, 3),
                          sigfix::white("w", 16, 2), sigfix::black("b", 2600, 2), sigfix::noise("n", 64, 8, 0.9, 2)}) {
    // For the 13 x 9 image the header is 0x00 0x0C 0x00 0x08 0x01. Each size less one comes high
    // byte first, then the flag.
    base::Bytes seed = {static_cast<std::uint8_t>((img.width - 1) >> 8), static_cast<std::uint8_t>(img.width - 1),
                        static_cast<std::uint8_t>((img.height - 1) >> 8), static_cast<std::uint8_t>(img.height - 1), 1};
    const auto code = KD_encode_image_fax4(img.bits, img.width, img.height, true);
    seed.insert(seed.end(), code->begin(), code->end());
    put("fax4/seed" + std::to_string(n++), seed);
  }
  const Image small = sigfix::noise("n", 21, 10, 0.3, 3);
  // Our writer gets a 24-pixel-wide image. The libtiff seeds use the 21-wide one in both byte
  // orders, in one strip and in several, and uncompressed.
  put("tiff/ours", *KD_helper_bitstring_to_tiffimage(sigfix::noise("n", 24, 10, 0.3, 3).bits, 24, 10));
  put("tiff/g4_mm_strips", sigfix::libtiff_write(small, {4, sigfix::Order::big, 3}));
  put("tiff/g4_ii", sigfix::libtiff_write(small, {4, sigfix::Order::little, 0}));
  put("tiff/deflate_ii_strips", sigfix::libtiff_write(small, {8, sigfix::Order::little, 4}));
  put("tiff/none_mm", sigfix::libtiff_write(small, {1, sigfix::Order::big, 0}));
  put("sigcap/strokes", sigfix::encode_points(sigfix::random_strokes(40, 6), true));
  put("sigcap/high_bits", sigfix::encode_points({{{1800, -900}, {1700, -700}}, {{10, 1000}, {30, 990}}}));
}

}  // namespace
