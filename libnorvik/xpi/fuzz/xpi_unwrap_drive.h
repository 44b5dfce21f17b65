// Feeds a line to an XPI fan unwrapper in reads of `chunk` bytes, as the core does: every byte
// is taken, dropped as the core drops junk, or waited for; a taken message never holds more than
// the bytes it came in and a bad frame gives none; the loop always ends. Aborts otherwise.
#pragma once

#include "libnorvik/xpi/xpi_message.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace xpi_fuzz {

using Unwrapper = int (*)(KD_dev_t*, base::Buffer&, base::Buffer&, int);

inline void drive_unwrapper(Unwrapper unwrapper, std::span<const std::uint8_t> line, std::size_t chunk) {
  base::Buffer in;
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    in.append(line.subspan(at, std::min(chunk, line.size() - at)));
    for (;;) {
      base::Buffer message;
      const std::size_t before = in.size();
      const int code = unwrapper(nullptr, in, message, 2);
      const std::size_t taken = before - in.size();
      if (code == KD_XPI_UNWRAP_MESSAGE || code == KD_XPI_UNWRAP_BAD_LRC) {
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
}

}  // namespace xpi_fuzz
