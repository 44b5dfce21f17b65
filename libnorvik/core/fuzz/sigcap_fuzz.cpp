// Converts arbitrary bytes as an RBA signature point stream. An image, when one comes out, must
// be a TIFF file that reads back to a bitmap no larger than 1024 x 768.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libnorvik/core/kd_ops.h"
#include "libnorvik/core/kd_sigcap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = sigcaputil_sigcap_to_image(SIGCAP_IN_INGENICO, std::span<const std::uint8_t>(data, size),
                                                SIGCAP_OUT_TIFF);
  if (!image) return 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const auto bits = KD_helper_tiffimage_to_bitstring(*image, width, height);
  if (!bits || width == 0 || width > 1024 || width % 8 != 0 || height == 0 || height > 768 ||
      bits->size() != width / 8 * height)
    std::abort();
  return 0;
}
