// The XPI unwrapper on arbitrary input arriving in arbitrary reads: every byte is taken, dropped
// as the core drops junk, or waited for; nothing is read past the input; the loop always ends.
//
// The first byte sets the size of each read (1 to 256 bytes), the rest is the line.
#include "libnorvik/xpi/xpi_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> line(data + 1, size - 1);
  base::Buffer in;
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    in.append(line.subspan(at, std::min(chunk, line.size() - at)));
    for (;;) {
      base::Buffer message;
      const std::size_t before = in.size();
      const int code = KD_dev_xpi_unwrapper(nullptr, in, message, 2);
      const std::size_t taken = before - in.size();
      if (code == KD_XPI_UNWRAP_MESSAGE || code == KD_XPI_UNWRAP_BAD_LRC) {
        // A taken message never holds more than the bytes it came in; a bad frame gives none.
        if (taken == 0 || message.size() > taken) std::abort();
        if (code == KD_XPI_UNWRAP_BAD_LRC && !message.empty()) std::abort();
        continue;
      }
      if (!message.empty()) std::abort();
      if (taken > 0) continue;
      if (code == KD_XPI_UNWRAP_NOT_FRAME && !in.empty()) {
        in.consume(1);  // the core drops what cannot start a frame
        continue;
      }
      break;  // waiting for more input
    }
  }
  return 0;
}
