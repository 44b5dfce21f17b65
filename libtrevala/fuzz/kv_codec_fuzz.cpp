// Feeds arbitrary bytes to the frame parser in arbitrary pieces, and checks that every body it
// yields reads the same after being written out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libtrevala/kv_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Writes a parsed body back under the same identifier and reads it again. The pairs must come back
// equal and in the same order.
void round_trip(std::string_view id, const base::Dict& parsed) {
  std::string wire;
  if (!trevala::append_kv_frame(wire, id, parsed).empty()) return;  // holds a framing byte
  trevala::FrameParser again;
  again.feed(wire);
  const auto ev = again.next();
  check(ev.status == trevala::ParseStatus::frame && ev.id == id);
  base::Dict back(true);
  trevala::parse_kv_body(ev.body, back);
  check(again.next().status == trevala::ParseStatus::incomplete);  // ends the event's views
  check(back.size() == parsed.size());
  auto a = parsed.begin();
  for (auto b = back.begin(); b != back.end(); ++a, ++b) check(a->key == b->key && a->value == b->value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size, 1 to 31, and its top bit turns on skipping whole garbage
  // runs.
  const std::size_t chunk = data[0] % 31 + 1;
  const trevala::FrameParser::Options options{.max_frame = 512, .skip_garbage_runs = (data[0] & 0x80) != 0};
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  trevala::FrameParser parser(options);
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    const std::string_view piece = input.substr(i, chunk);
    parser.feed(piece);
    for (auto ev = parser.next(); ev.status != trevala::ParseStatus::incomplete; ev = parser.next()) {
      if (ev.status == trevala::ParseStatus::error) {
        check(ev.dropped > 0 && !ev.error.empty());
        consumed += ev.dropped;
        continue;
      }
      // Three bytes of each frame are STX, FS and ETX, so this sum is its whole length on the
      // wire.
      check(!ev.id.empty() && ev.body.size() + ev.id.size() + 3 <= options.max_frame);
      consumed += ev.body.size() + ev.id.size() + 3;
      trevala::body_kind(ev.body);
      base::Dict parsed(true);
      trevala::parse_kv_body(ev.body, parsed);
      round_trip(ev.id, parsed);
    }
    // A partial frame that reaches the limit is dropped, so at most one piece beyond the limit is
    // ever held.
    check(parser.buffered() < options.max_frame + chunk);
  }
  // Feed drops the tail of an oversized frame without an event, so the sum can fall short of the
  // input but never exceed it.
  check(consumed + parser.buffered() <= input.size());
  return 0;
}
