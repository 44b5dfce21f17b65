// Arbitrary bytes from the USB device through the INGENICOHID layer's read path: whatever
// comes, each read hands up at most 30 bytes that were inside a report, a bad report fails its
// read and is dropped, and the layer never holds a report it could read.
#include "libnorvik/rba/rba_hid.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Below : base::IoLayerLink {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::size_t chunk = 32;  // how much one read of the io below gives
  base::IoResult read(std::span<std::uint8_t> out, std::size_t& n) override {
    n = std::min({out.size(), size - at, chunk});
    if (n == 0) return base::IoResult::would_block;
    std::memcpy(out.data(), data + at, n);
    at += n;
    return base::IoResult::ok;
  }
  base::IoResult write(std::span<const std::uint8_t> in, std::size_t& n) override {
    n = in.size();
    return base::IoResult::ok;
  }
  void raise(base::IoEvent) override {}
  base::EventLoop* loop() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Below below;
  below.chunk = 1 + data[0] % 64;
  below.data = data + 1;
  below.size = size - 1;
  KD_rba_hid_layer layer;
  std::uint8_t out[64];
  std::size_t handed_up = 0;
  // Read events until the input is used up, reading everything after each.
  for (int events = 0; events < 1 + static_cast<int>(below.size); ++events) {
    layer.on_event(below, base::IoEvent::read);
    for (;;) {
      std::size_t n = 0;
      const base::IoResult rc = layer.read(below, out, n);
      if (rc == base::IoResult::would_block) break;
      if (rc == base::IoResult::ok && (n == 0 || n > 30)) std::abort();
      if (rc != base::IoResult::ok && n != 0) std::abort();
      handed_up += n;
    }
    if (layer.buffered() >= 32) std::abort();
    if (below.at == below.size) break;
  }
  if (handed_up > below.size) std::abort();
  // The write path with the same bytes.
  std::size_t taken = 0;
  if (layer.write(below, {data, size}, taken) != base::IoResult::ok || taken != size) std::abort();
  return 0;
}
