// The layer below an io layer, in memory: reads hand out the bytes of `data` at most `chunk` at a
// time; writes are taken whole and counted. For driving a layer without a connection (benchmarks,
// fuzzing), so that what is measured or explored is the layer's own work.
#pragma once

#include "base/io_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

namespace idtest {

struct MemoryLink : base::IoLayerLink {
  base::IoResult read(std::span<std::uint8_t> out, std::size_t& n) override {
    n = std::min({out.size(), data.size() - pos, chunk});
    if (n == 0) return base::IoResult::would_block;
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return base::IoResult::ok;
  }
  base::IoResult write(std::span<const std::uint8_t> in, std::size_t& n) override {
    n = in.size();
    written += n;
    return base::IoResult::ok;
  }
  void raise(base::IoEvent) override {}
  base::EventLoop* loop() override { return nullptr; }

  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  std::size_t written = 0;
};

}  // namespace idtest
