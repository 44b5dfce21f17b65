// Arbitrary reads through both ID TECH io layers and the frame reader. The first byte picks the
// size of each read from below; the rest is what the device sent. Whatever comes out of the
// HID layer must be one frame as its length says, out of the serial layer at most one 6000-byte
// frame, and reading frames from it must end.
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_layers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The layer below, in memory, handing out at most `chunk` bytes a read.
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
    written += n;  // whole reports
    return base::IoResult::ok;
  }
  void raise(base::IoEvent) override {}
  base::EventLoop* loop() override { return nullptr; }
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::size_t chunk = 1;
  std::size_t written = 0;
};

// Everything the layer hands up, read by read; checks each frame with the frame reader.
void drain(KD_idtech_composer_t& layer, MemoryLink& link, bool whole_frames) {
  std::vector<std::uint8_t> out(4096);
  base::Buffer message;
  for (;;) {
    std::size_t n = 0;
    if (layer.read(link, out, n) != base::IoResult::ok) break;
    if (n == 0 || n > out.size()) std::abort();
    message.append(std::span(out).first(n));
  }
  if (!whole_frames) return;
  while (!message.empty()) {
    const std::size_t before = message.size();
    base::Buffer payload;
    KD_nga_parser_read_message(&message, &payload);
    if (message.size() >= before) std::abort();  // every read consumes
    if (payload.size() > KD_IDTECH_MAX_MESSAGE) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MemoryLink link;
  link.chunk = data[0] == 0 ? 1 : data[0];
  link.data = std::span(data + 1, size - 1);

  KD_idtech_hid_composer_t hid;
  while (link.pos < link.data.size()) {
    const std::size_t before = link.pos;
    hid.on_event(link, base::IoEvent::read);
    drain(hid, link, true);
    if (link.pos == before) break;
  }
  // Writing the input as a frame through the HID layer cuts it into whole reports.
  std::size_t taken = 0;
  hid.write(link, link.data, taken);
  const std::size_t reports = (link.data.size() + KD_IDTECH_HID_DATA - 1) / KD_IDTECH_HID_DATA;
  if (taken != link.data.size() || link.written != reports * KD_IDTECH_HID_REPORT) std::abort();

  link.pos = 0;
  KD_idtech_serial_composer_t serial;
  while (link.pos < link.data.size()) {
    const std::size_t before = link.pos;
    serial.on_event(link, base::IoEvent::read);
    drain(serial, link, true);
    if (link.pos == before) break;
  }

  base::Buffer in(link.data);
  while (!in.empty()) {
    const std::size_t before = in.size();
    base::Buffer payload;
    KD_nga_parser_read_message(&in, &payload);
    if (in.size() >= before) std::abort();
  }
  return 0;
}
