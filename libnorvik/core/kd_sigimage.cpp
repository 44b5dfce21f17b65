// Signature images as TIFF files: rendering a signature, and bitmaps to TIFF files and back.
#include "libnorvik/core/kd_fax4.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/core/kd_tiff.h"

#include <zlib.h>

#include <cstdio>

namespace {

// The box a signature is drawn into, and the pen.
constexpr std::uint32_t kImageWidth = 1024;
constexpr std::uint32_t kImageHeight = 768;
constexpr std::uint32_t kPenThickness = 4;

// TIFF Compression values.
constexpr std::uint32_t kCompressionG4 = 4;       // CCITT T.6
constexpr std::uint32_t kCompressionDeflate = 8;  // zlib
constexpr std::uint32_t kMaxSide = 65535;

// The attributes of every image written here, in this order: 100 dots an inch, Group 4, and
// WhiteIsZero so that a bit 1 is black ink.
bool tiff_set_attribs(K_TIFF_Directory* dir, std::uint32_t width, std::uint32_t height) {
  static constexpr std::uint32_t kResolution[2] = {100, 1};
  static constexpr std::uint16_t kCompression = kCompressionG4;
  static constexpr std::uint16_t kWhiteIsZero = 0;
  const K_TIFF_Attrib attribs[] = {
      {K_TIFF_TAG_XRESOLUTION, K_TIFF_RATIONAL, kResolution},
      {K_TIFF_TAG_YRESOLUTION, K_TIFF_RATIONAL, kResolution},
      {K_TIFF_TAG_COMPRESSION, K_TIFF_SHORT, &kCompression},
      {K_TIFF_TAG_PHOTOMETRIC, K_TIFF_SHORT, &kWhiteIsZero},
      {K_TIFF_TAG_IMAGEWIDTH, K_TIFF_LONG, &width},
      {K_TIFF_TAG_IMAGELENGTH, K_TIFF_LONG, &height},
  };
  return K_TIFF_AddAttribs(dir, attribs);
}

// A one-image TIFF file holding a Group 4 strip.
std::optional<base::Bytes> g4_tiff(std::span<const std::uint8_t> bits, std::uint32_t width, std::uint32_t height) {
  const auto code = KD_encode_image_fax4(bits, width, height, true);
  if (!code) return std::nullopt;
  auto file = K_TIFF_New();
  K_TIFF_Directory* dir = K_TIFF_AddDirectory(file.get());
  K_TIFF_Directory_AddImage(dir, *code);
  if (!tiff_set_attribs(dir, width, height)) return std::nullopt;
  return K_TIFF_Write(file.get());
}

// Decodes the strips of `dir` into `out`, `row_bytes` a row: each strip is a code of its own
// (a T.6 stream from a white reference line, or a zlib stream) for RowsPerStrip rows, the last
// one for the rows that remain. Answers the bytes produced.
std::optional<std::size_t> decode_strips(const K_TIFF_Directory& dir, std::uint32_t compression,
                                         std::uint32_t width, std::uint32_t height, std::uint64_t row_bytes,
                                         base::Bytes& out) {
  const K_TIFF_Entry* counts = K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_STRIPBYTECOUNTS);
  const std::uint32_t strips = counts->count;
  std::uint64_t rows_per_strip = K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_ROWSPERSTRIP), 0);
  // A single strip holds every row, whatever RowsPerStrip says.
  if (strips == 1 || rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
  if ((height + rows_per_strip - 1) / rows_per_strip > strips) return std::nullopt;

  std::size_t code_at = 0;
  std::size_t produced = 0;
  for (std::uint64_t row = 0; row < height; row += rows_per_strip) {
    const std::size_t strip_size = K_TIFF_IFDEntry_intval(counts, static_cast<std::uint32_t>(row / rows_per_strip));
    const std::span<const std::uint8_t> code(dir.image.data() + code_at, strip_size);
    code_at += strip_size;
    const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_per_strip, height - row));
    std::uint8_t* dest = out.data() + row * row_bytes;
    const std::size_t capacity = rows * row_bytes;
    if (produced != row * row_bytes) return std::nullopt;  // an earlier strip came out short
    if (compression == kCompressionG4) {
      const auto bits = KD_decode_image_fax4(code, width, rows, true);
      if (!bits) return std::nullopt;
      std::copy(bits->begin(), bits->end(), dest);
      produced += bits->size();
    } else {
      uLongf len = capacity;
      if (uncompress(dest, &len, code.data(), code.size()) != Z_OK) return std::nullopt;
      produced += len;
    }
  }
  return produced;
}

}  // namespace

bool sigcaputil_write_tiff(sigcap& sc, base::Bytes& out) {
  if (!sigcap_normalize(sc, kImageWidth, kImageHeight)) return false;
  const auto box = sigcap_bounding_box(sc);
  const std::int64_t w = box->max_x - box->min_x + 1;
  const std::int64_t w8 = (w + 7) / 8 * 8;
  const std::int64_t h = box->max_y - box->min_y + 1;
  // The drawing starts at the top row and is centred in the padded width.
  sigcap_translate(sc, box->min_x - (w8 - w) / 2, box->min_y);
  auto bm = bitmap_new(static_cast<std::uint32_t>(w8), static_cast<std::uint32_t>(h));
  if (!bm) return false;
  sigcap_visit_linestrips(sc, [&bm](const vertex& a, const vertex& b) {
    bitmap_draw_line(*bm, a.x, a.y, b.x, b.y, kPenThickness);
  });
  const auto tiff = g4_tiff(bm->bits, bm->width, bm->height);
  if (!tiff || tiff->empty()) return false;
  out.insert(out.end(), tiff->begin(), tiff->end());
  return true;
}

std::optional<base::Bytes> sigcaputil_sigcap_to_image(std::uint32_t in_format, std::span<const std::uint8_t> data,
                                                      std::uint32_t out_format) {
  if (in_format != SIGCAP_IN_INGENICO || out_format != SIGCAP_OUT_TIFF) return std::nullopt;
  bitstream bs = bitstream_from_bytes(data);
  auto sc = ingenico_read_sigcap_from_bitstream(bs);
  if (!sc) return std::nullopt;
  base::Bytes image;
  if (!sigcaputil_write_tiff(*sc, image)) return std::nullopt;
  return image;
}

std::optional<base::Bytes> sigcaputil_bitstring_to_tiffimage(std::span<const std::uint8_t> bits, std::uint32_t width,
                                                             std::uint32_t height) {
  if (bits.empty() || width == 0 || height == 0 || width % 8 != 0) return std::nullopt;
  if (std::uint64_t{width} / 8 * height != bits.size()) return std::nullopt;
  return g4_tiff(bits, width, height);
}

std::optional<base::Bytes> sigcaputil_tiffimage_to_bitstring(std::span<const std::uint8_t> tiff,
                                                             std::uint32_t& width, std::uint32_t& height) {
  width = 0;
  height = 0;
  if (tiff.empty()) return std::nullopt;
  std::string error;
  const auto file = K_TIFF_Parse(tiff, &error);
  if (!error.empty()) std::printf("tiff read error: %s\n", error.c_str());
  if (!file || file->directories.empty()) return std::nullopt;
  const K_TIFF_Directory& dir = *file->directories.front();

  const std::uint32_t compression = K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_COMPRESSION), 0);
  if (compression != kCompressionG4 && compression != kCompressionDeflate) return std::nullopt;
  const std::uint32_t w = K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_IMAGEWIDTH), 0);
  const std::uint32_t h = K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_IMAGELENGTH), 0);
  if (w == 0 || h == 0 || dir.image.empty()) return std::nullopt;
  // Sizes come from the file: bound them before reserving anything.
  if (w > kMaxSide || h > kMaxSide) return std::nullopt;
  const std::uint64_t row_bytes = (std::uint64_t{w} + 7) / 8;
  if (row_bytes * h > SIGCAP_MAX_BITMAP_BYTES) return std::nullopt;

  base::Bytes out(row_bytes * h, 0);
  const auto produced = decode_strips(dir, compression, w, h, row_bytes, out);
  if (!produced) return std::nullopt;
  out.resize(*produced);
  width = w;
  height = h;
  return out;
}

std::optional<base::Bytes> KD_helper_tiffimage_to_bitstring(std::span<const std::uint8_t> tiff, std::uint32_t& width,
                                                            std::uint32_t& height) {
  return sigcaputil_tiffimage_to_bitstring(tiff, width, height);
}

std::optional<base::Bytes> KD_helper_bitstring_to_tiffimage(std::span<const std::uint8_t> bits, std::uint32_t width,
                                                            std::uint32_t height) {
  return sigcaputil_bitstring_to_tiffimage(bits, width, height);
}
