// Decodes arbitrary bytes as Group 4 code. The first five bytes choose the image: width - 1 and
// height - 1 as 16-bit numbers and the row-alignment flag (bit 0). Whatever decodes must encode
// again to a code that decodes to the same bitmap.
//
// Widths go up to 4096, past the longest make-up code (2560), so runs that need several make-up
// codes are reached. The image area is kept to 2^16 pixels: a few bytes of code cannot describe more
// rows than that anyway, and a 4096 x 4096 bitmap per input made the target spend its time clearing
// memory instead of exploring codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libnorvik/core/kd_fax4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t width = ((data[0] << 8 | data[1]) % 4096) + 1;
  constexpr std::uint32_t kMaxPixels = 1u << 16;
  const std::uint32_t max_height = std::max<std::uint32_t>(1, kMaxPixels / width);
  const std::uint32_t height = ((data[2] << 8 | data[3]) % max_height) + 1;
  const bool align = (data[4] & 1) != 0;
  const std::span<const std::uint8_t> code(data + 5, size - 5);

  const auto image = KD_decode_image_fax4(code, width, height, align);
  if (!image) return 0;
  const auto again = KD_encode_image_fax4(*image, width, height, align);
  if (!again) std::abort();
  const auto back = KD_decode_image_fax4(*again, width, height, align);
  if (!back || *back != *image) std::abort();
  return 0;
}
