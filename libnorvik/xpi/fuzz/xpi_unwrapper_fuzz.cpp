// The XPI unwrapper on arbitrary input arriving in arbitrary reads: every byte is taken, dropped
// as the core drops junk, or waited for; nothing is read past the input; the loop always ends.
//
// The first byte sets the size of each read (1 to 256 bytes), the rest is the line.
#include "libnorvik/xpi/fuzz/xpi_unwrap_drive.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  xpi_fuzz::drive_unwrapper(KD_dev_xpi_unwrapper, std::span<const std::uint8_t>(data + 1, size - 1), chunk);
  return 0;
}
