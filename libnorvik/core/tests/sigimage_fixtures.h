// Test-side helpers for the signature image tests and benchmarks: bitmaps to code, libtiff as
// the reference codec and TIFF reader/writer, and an encoder of the RBA point stream.
#pragma once

#include "base/codec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sigfix {

// A bitmap with byte-aligned rows ((width + 7) / 8 bytes a row), bit 1 = black.
struct Image {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes bits;

  std::uint64_t row_bytes() const { return (std::uint64_t{width} + 7) / 8; }
  bool get(std::uint32_t x, std::uint32_t y) const;
  void set(std::uint32_t x, std::uint32_t y, bool black = true);
  bool blank() const;
};

Image white(std::string name, std::uint32_t width, std::uint32_t height);
Image black(std::string name, std::uint32_t width, std::uint32_t height);
Image checkerboard(std::string name, std::uint32_t width, std::uint32_t height, std::uint32_t cell);
// Each pixel black with probability `density` (deterministic for a seed).
Image noise(std::string name, std::uint32_t width, std::uint32_t height, double density, std::uint32_t seed);
// A 1024 x 768 drawing of pen strokes, as the renderer makes them.
Image rendered_signature(std::uint32_t seed);

// The bitmaps the codec is compared on.
std::vector<Image> corpus();

// The same pixels with rows following each other bit for bit.
base::Bytes unaligned_rows(const Image& img);

// ---- libtiff ----

enum class Order { big, little };

struct FileOptions {
  std::uint16_t compression = 4;  // 4 Group 4, 8 Deflate, 1 none
  Order order = Order::big;
  std::uint32_t rows_per_strip = 0;  // 0: one strip
};

// A TIFF file libtiff writes for the image.
base::Bytes libtiff_write(const Image& img, const FileOptions& opts);
// The image of the first directory of a file, read by libtiff (rows byte-aligned); nothing when
// libtiff cannot read it.
std::optional<Image> libtiff_read(const base::Bytes& file);
// libtiff's Group 4 code of the image, as a single strip.
base::Bytes libtiff_g4_strip(const Image& img);
// libtiff's decoding of a Group 4 strip.
std::optional<base::Bytes> libtiff_g4_decode(const base::Bytes& code, std::uint32_t width, std::uint32_t height);

// A libtiff handle on a one-strip file in memory, decoding the strip again and again.
class LibtiffStripReader {
public:
  explicit LibtiffStripReader(base::Bytes file);
  ~LibtiffStripReader();
  LibtiffStripReader(const LibtiffStripReader&) = delete;
  LibtiffStripReader& operator=(const LibtiffStripReader&) = delete;
  // The decoded strip into `out` (sized by the caller); false on failure.
  bool read(base::Bytes& out);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- RBA point stream ----

struct Point {
  std::int32_t x;
  std::int32_t y;
};
using Stroke = std::vector<Point>;

// The point stream of the strokes, in the coordinates the decoder gives back: each stroke
// starts with a pen-up byte carrying the high bits of its first point, then that point
// absolutely and the others as moves of at most -256 .. 255 each way. Filler bytes (0x70) go
// between the points when `filler`.
base::Bytes encode_points(const std::vector<Stroke>& strokes, bool filler = false);
// Strokes of `points` points in all, wandering over the canvas.
std::vector<Stroke> random_strokes(std::size_t points, std::uint32_t seed);

// Writes `data` to `path`; false on failure.
bool write_file(const std::string& path, const base::Bytes& data);

}  // namespace sigfix
