// The one Spectrum Pro device a fuzz target feeds, made on first use and kept for every input.
#pragma once

#include "base/event_loop.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdlib>
#include <memory>

struct SpectrumProFuzzDevice {
  SpectrumProFuzzDevice() {
    KD_init();
    dev = KD_create(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "", nullptr, 0);
    if (!dev) std::abort();
  }
  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
};
