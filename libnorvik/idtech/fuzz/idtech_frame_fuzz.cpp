// Arbitrary reads through both ID TECH io layers and the frame reader. The first byte picks the
// size of each read from below; the rest is what the device sent. What either layer hands up
// must read as frames of at most 6000 bytes, every frame read must consume, and a write through
// the HID layer must go out as whole reports.
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_layers.h"
#include "../tests/memory_link.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Everything the layer hands up, read by read; checks each frame with the frame reader.
void drain(KD_idtech_composer_t& layer, idtest::MemoryLink& link) {
  std::vector<std::uint8_t> out(4096);
  base::Buffer message;
  for (;;) {
    std::size_t n = 0;
    if (layer.read(link, out, n) != base::IoResult::ok) break;
    if (n == 0 || n > out.size()) std::abort();
    message.append(std::span(out).first(n));
  }
  while (!message.empty()) {
    const std::size_t before = message.size();
    base::Buffer payload;
    KD_nga_parser_read_message(&message, &payload);
    if (message.size() >= before) std::abort();  // every read consumes
    if (payload.size() > KD_IDTECH_MAX_MESSAGE) std::abort();
  }
}

// Read events until the layer takes nothing more from below.
void pump(KD_idtech_composer_t& layer, idtest::MemoryLink& link) {
  link.pos = 0;
  while (link.pos < link.data.size()) {
    const std::size_t before = link.pos;
    layer.on_event(link, base::IoEvent::read);
    drain(layer, link);
    if (link.pos == before) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  idtest::MemoryLink link;
  link.chunk = data[0] == 0 ? 1 : data[0];
  link.data = std::span(data + 1, size - 1);

  KD_idtech_hid_composer_t hid;
  pump(hid, link);
  // Writing the input as a frame through the HID layer cuts it into whole reports.
  std::size_t taken = 0;
  hid.write(link, link.data, taken);
  const std::size_t reports = (link.data.size() + KD_IDTECH_HID_DATA - 1) / KD_IDTECH_HID_DATA;
  if (taken != link.data.size() || link.written != reports * KD_IDTECH_HID_REPORT) std::abort();

  KD_idtech_serial_composer_t serial;
  pump(serial, link);

  base::Buffer in(link.data);
  while (!in.empty()) {
    const std::size_t before = in.size();
    base::Buffer payload;
    KD_nga_parser_read_message(&in, &payload);
    if (in.size() >= before) std::abort();
  }
  return 0;
}
