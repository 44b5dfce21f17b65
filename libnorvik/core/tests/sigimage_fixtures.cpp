/*
 * Builds 1-bit test images and encoded data to check TIFF and signature code against. Image stores
 * rows MSB-first, padded to row_bytes(). A set bit is ink, matching the MINISWHITE photometric
 * written below. corpus() gathers plain, patterned, noisy, edge-case and rendered-signature
 * images. The libtiff helpers run libtiff entirely on an in-memory MemFile through client
 * callbacks, to write, read, extract or decode strips as a reference. encode_points and
 * random_strokes produce a packed point stream from random strokes, and write_file saves bytes to
 * disk.
 */
#include "libnorvik/core/tests/sigimage_fixtures.h"

#include "libnorvik/core/kd_sigcap.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

namespace sigfix {

// Pixel x lives in byte x/8 of its row, under mask 0x80 >> (x % 8). For example, x = 10 is byte 1,
// mask 0x20.
bool Image::get(std::uint32_t x, std::uint32_t y) const {
  return (bits[y * row_bytes() + x / 8] & (0x80 >> (x % 8))) != 0;
}

void Image::set(std::uint32_t x, std::uint32_t y, bool on) {
  auto& byte = bits[y * row_bytes() + x / 8];
  const auto mask = static_cast<std::uint8_t>(0x80 >> (x % 8));
  byte = on ? (byte | mask) : (byte & ~mask);
}

bool Image::blank() const {
  return std::all_of(bits.begin(), bits.end(), [](std::uint8_t b) { return b == 0; });
}

// All-zero bits are white, because a set bit is ink.
Image white(std::string name, std::uint32_t width, std::uint32_t height) {
  Image img{std::move(name), width, height, {}};
  img.bits.assign(img.row_bytes() * height, 0);
  return img;
}

Image black(std::string name, std::uint32_t width, std::uint32_t height) {
  Image img = white(std::move(name), width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) img.set(x, y);
  return img;
}

// A pixel is black when its cell column plus cell row is odd; with cell 5, (7, 2) gives 1 + 0 = 1
// and is black. cell must be nonzero.
Image checkerboard(std::string name, std::uint32_t width, std::uint32_t height, std::uint32_t cell) {
  Image img = white(std::move(name), width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) img.set(x, y, ((x / cell) + (y / cell)) % 2 == 1);
  return img;
}

// Each pixel is inked with probability density, drawn from a generator seeded with seed, so one
// seed gives the same image on every call.
Image noise(std::string name, std::uint32_t width, std::uint32_t height, double density, std::uint32_t seed) {
  Image img = white(std::move(name), width, height);
  std::mt19937 rng(seed);
  std::bernoulli_distribution ink(density);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) img.set(x, y, ink(rng));
  return img;
}

// Random strokes totalling 400 points are captured on a 2047x2047 area, normalised to 1024x768 and
// drawn as lines into a bitmap of that size, which is unpacked into the image bits.
Image rendered_signature(std::uint32_t seed) {
  sigcap sc = sigcap_create(2047, 2047);
  for (const auto& stroke : random_strokes(400, seed)) {
    sigcap_linestrip_begin(sc, stroke[0].x, stroke[0].y);
    for (std::size_t i = 1; i < stroke.size(); ++i) sigcap_linestrip_add_vertex(sc, stroke[i].x, stroke[i].y);
  }
  sigcap_normalize(sc, 1024, 768);
  auto bm = bitmap_new(1024, 768);
  sigcap_visit_linestrips(sc, [&bm](const vertex& a, const vertex& b) { bitmap_draw_line(*bm, a.x, a.y, b.x, b.y, 4); });
  return Image{"signature " + std::to_string(seed), 1024, 768, bitmap_unpack(std::move(*bm))};
}

std::vector<Image> corpus() {
  std::vector<Image> c;
  c.push_back(white("white 1728x20", 1728, 20));
  c.push_back(black("black 1728x20", 1728, 20));
  c.push_back(checkerboard("checkerboard 1x1", 64, 16, 1));
  c.push_back(checkerboard("checkerboard 5x5", 101, 40, 5));
  for (double density : {0.01, 0.1, 0.5, 0.9, 0.99})
    c.push_back(noise("noise " + std::to_string(density), 203, 50, density, 7));
  // Single pixels at the ends of rows, and rows that differ only there.
  Image ends = white("pixels at row ends", 1728, 6);
  ends.set(0, 0);
  ends.set(1727, 1);
  ends.set(0, 2);
  ends.set(1727, 2);
  ends.set(1, 4);
  ends.set(1726, 5);
  c.push_back(ends);
  // Runs around the make-up code limits, in both colours and at both ends of the row.
  for (std::uint32_t run : {2559u, 2560u, 2561u, 2623u, 2624u, 5121u, 7777u}) {
    Image img = white("runs of " + std::to_string(run), run + 37, 4);
    for (std::uint32_t x = 0; x < run; ++x) img.set(x, 0);                   // black from the left
    for (std::uint32_t x = 37; x < run + 37; ++x) img.set(x, 1);             // black to the right end
    for (std::uint32_t x = 0; x < 37; ++x) img.set(x, 2);                    // white run to the end
    for (std::uint32_t x = 1; x <= run; ++x) img.set(x, 3);                  // one white pixel first
    c.push_back(img);
  }
  for (std::uint32_t width : {1u, 7u, 13u, 1728u, 3008u}) {
    c.push_back(noise("noise width " + std::to_string(width), width, 24, 0.3, width));
    c.push_back(checkerboard("checkerboard width " + std::to_string(width), width, 9, 3));
  }
  c.push_back(rendered_signature(1));
  c.push_back(rendered_signature(2));
  return c;
}

// Packs pixels back to back with no row padding, so pixel (x, y) is bit y * width + x. With width
// 13, pixel (0, 1) is bit 13: byte 1, mask 0x04. 64-bit counts keep width * height from
// overflowing.
base::Bytes unaligned_rows(const Image& img) {
  base::Bytes out((std::uint64_t{img.width} * img.height + 7) / 8, 0);
  std::uint64_t i = 0;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x, ++i)
      if (img.get(x, y)) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

// ---- libtiff on memory ----

namespace {

struct MemFile {
  base::Bytes data;
  std::uint64_t pos = 0;
};

// Copies at most the bytes left after pos; a position at or past the end reads nothing.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  const auto n = static_cast<tmsize_t>(std::min<std::uint64_t>(size, f->pos < f->data.size() ? f->data.size() - f->pos : 0));
  if (n > 0) std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return n;
}

// Grows the buffer when the write runs past its end, then overwrites from pos.
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  if (f->pos + size > f->data.size()) f->data.resize(f->pos + size);
  std::memcpy(f->data.data() + f->pos, buf, size);
  f->pos += size;
  return size;
}

// Any other whence leaves pos unchanged.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  if (whence == SEEK_CUR) f->pos += off;
  if (whence == SEEK_END) f->pos = f->data.size() + off;
  return f->pos;
}

int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 tells libtiff the data can't be mapped, so all access goes through mem_read.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// pos is reset so that every open, including a reopen of the same MemFile, starts at offset 0.
TIFF* mem_open(MemFile& f, const char* mode) {
  f.pos = 0;
  return TIFFClientOpen("memory", mode, &f, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap);
}

}  // namespace

base::Bytes libtiff_write(const Image& img, const FileOptions& opts) {
  MemFile f;
  // The b/l mode letters choose big- or little-endian byte order for the file.
  TIFF* tif = mem_open(f, opts.order == Order::big ? "wb" : "wl");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, opts.compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // A rows_per_strip of 0 means a single strip of the whole image.
  const std::uint32_t rows = opts.rows_per_strip ? opts.rows_per_strip : img.height;
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  const std::uint64_t row_bytes = img.row_bytes();
  // Height 20 with 8 rows per strip writes strips of 8, 8 and 4 rows. The 64-bit product keeps the
  // loop test from overflowing.
  for (std::uint32_t strip = 0; strip * std::uint64_t{rows} < img.height; ++strip) {
    const std::uint32_t first = strip * rows;
    const std::uint32_t n = std::min(rows, img.height - first);
    TIFFWriteEncodedStrip(tif, strip, const_cast<std::uint8_t*>(img.bits.data() + first * row_bytes),
                          static_cast<tmsize_t>(n * row_bytes));
  }
  // The file is only complete once closed, so the bytes are returned after TIFFClose.
  TIFFClose(tif);
  return f.data;
}

std::optional<Image> libtiff_read(const base::Bytes& file) {
  MemFile f{file, 0};
  // The m flag keeps libtiff from memory-mapping.
  TIFF* tif = mem_open(f, "rm");
  if (!tif) return std::nullopt;
  Image img;
  img.name = "read";
  std::uint16_t bps = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  // Reading straight into Image rows is only valid when there is one bit per sample and each
  // scanline is exactly row_bytes() long. Any failed scanline read then ends the loop and yields
  // nullopt.
  bool ok = bps == 1 && img.width > 0 && img.height > 0 &&
            static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) == img.row_bytes();
  if (ok) {
    img.bits.assign(img.row_bytes() * img.height, 0);
    for (std::uint32_t y = 0; ok && y < img.height; ++y)
      ok = TIFFReadScanline(tif, img.bits.data() + y * img.row_bytes(), y) == 1;
  }
  TIFFClose(tif);
  if (!ok) return std::nullopt;
  return img;
}

// Returns strip 0 of the file written with default options, still encoded, trimmed to the byte
// count that TIFFReadRawStrip reports.
base::Bytes libtiff_g4_strip(const Image& img) {
  const base::Bytes file = libtiff_write(img, {});
  MemFile f{file, 0};
  TIFF* tif = mem_open(f, "rm");
  base::Bytes code(static_cast<std::size_t>(TIFFRawStripSize64(tif, 0)));
  code.resize(static_cast<std::size_t>(TIFFReadRawStrip(tif, 0, code.data(), static_cast<tmsize_t>(code.size()))));
  TIFFClose(tif);
  return code;
}

// Wraps the raw code in a one-strip G4 TIFF of the given size, then reopens that file and decodes
// it. The result succeeds only if exactly ((width + 7) / 8) * height bytes, rows padded to whole
// bytes, come out.
std::optional<base::Bytes> libtiff_g4_decode(const base::Bytes& code, std::uint32_t width, std::uint32_t height) {
  MemFile f;
  TIFF* tif = mem_open(f, "wb");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  TIFFWriteRawStrip(tif, 0, const_cast<std::uint8_t*>(code.data()), static_cast<tmsize_t>(code.size()));
  TIFFClose(tif);

  MemFile r{f.data, 0};
  tif = mem_open(r, "rm");
  const std::uint64_t size = (std::uint64_t{width} + 7) / 8 * height;
  base::Bytes out(size);
  const tmsize_t n = TIFFReadEncodedStrip(tif, 0, out.data(), static_cast<tmsize_t>(size));
  TIFFClose(tif);
  if (n != static_cast<tmsize_t>(size)) return std::nullopt;
  return out;
}

// tif refers to file by address; because State lives on the heap, that address stays fixed for as
// long as the reader exists.
struct LibtiffStripReader::State {
  MemFile file;
  TIFF* tif = nullptr;
};

LibtiffStripReader::LibtiffStripReader(base::Bytes file) : state_(std::make_unique<State>()) {
  state_->file.data = std::move(file);
  state_->tif = mem_open(state_->file, "rm");
}

LibtiffStripReader::~LibtiffStripReader() {
  if (state_->tif) TIFFClose(state_->tif);
}

// Only strip 0 is decoded; out must already be sized to the expected decoded size, and the result
// is true only if exactly that many bytes came out.
bool LibtiffStripReader::read(base::Bytes& out) {
  return state_->tif &&
         TIFFReadEncodedStrip(state_->tif, 0, out.data(), static_cast<tmsize_t>(out.size())) ==
             static_cast<tmsize_t>(out.size());
}

// ---- RBA point stream ----

namespace {

// Splits two 9-bit values into their high 6 bits, each in its own byte offset by 0x20, and a third
// byte holding both low 3-bit parts. For x9 = 300 and y9 = 5, the bytes are 0x45, 0x20 and 0x20 +
// (4 << 3) + 5 = 0x45.
void put_point(base::Bytes& out, std::uint32_t x9, std::uint32_t y9) {
  out.push_back(static_cast<std::uint8_t>(0x20 + (x9 >> 3)));
  out.push_back(static_cast<std::uint8_t>(0x20 + (y9 >> 3)));
  out.push_back(static_cast<std::uint8_t>(0x20 + ((x9 & 7) << 3) + (y9 & 7)));
}

}  // namespace

// Each stroke must have at least one point.
base::Bytes encode_points(const std::vector<Stroke>& strokes, bool filler) {
  base::Bytes out;
  for (const auto& stroke : strokes) {
    // The decoder gives (x, 1023 - raw y) for the first point.
    const auto x = static_cast<std::uint32_t>(stroke[0].x);
    // With y from -1024 to 1023, raw_y runs from 2047 down to 0, so x and raw_y each fit in 11
    // bits.
    const auto raw_y = static_cast<std::uint32_t>(1023 - stroke[0].y);
    // Bits 10-9 of x and raw_y go into the start byte; their low 9 bits follow as a point.
    out.push_back(static_cast<std::uint8_t>(0x60 | (x >> 9 & 3) << 2 | (raw_y >> 9 & 3)));
    put_point(out, x & 0x1FF, raw_y & 0x1FF);
    for (std::size_t i = 1; i < stroke.size(); ++i) {
      if (filler) out.push_back(0x70);
      const std::int32_t dx = stroke[i].x - stroke[i - 1].x;
      const std::int32_t dy = stroke[i].y - stroke[i - 1].y;
      // Later points are deltas kept as 9-bit two's complement; dx = -3 becomes 0x1FD. dy is
      // negated because raw y runs opposite to y.
      put_point(out, static_cast<std::uint32_t>(dx) & 0x1FF, static_cast<std::uint32_t>(-dy) & 0x1FF);
    }
  }
  return out;
}

// Points are cut into strokes of 5 to 60 points, and the last stroke takes whatever is left, so
// the total is exactly points; points = 0 gives no strokes. Steps of up to 40 are clamped to x
// 0..2047 and y -1024..1023.
std::vector<Stroke> random_strokes(std::size_t points, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> start_x(100, 1900);
  std::uniform_int_distribution<int> start_y(-900, 1000);
  std::uniform_int_distribution<int> step(-40, 40);
  std::uniform_int_distribution<std::size_t> length(5, 60);
  std::vector<Stroke> strokes;
  while (points > 0) {
    const std::size_t n = std::min(points, length(rng));
    Stroke s{{start_x(rng), start_y(rng)}};
    while (s.size() < n) {
      const Point& last = s.back();
      s.push_back({std::clamp(last.x + step(rng), 0, 2047), std::clamp(last.y + step(rng), -1024, 1023)});
    }
    points -= n;
    strokes.push_back(std::move(s));
  }
  return strokes;
}

// False if the file could not be opened or the write failed.
bool write_file(const std::string& path, const base::Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace sigfix
