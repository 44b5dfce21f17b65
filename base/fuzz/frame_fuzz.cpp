// Feeds arbitrary bytes to the frame reader in random splits and checks what it reports:
// every byte is accounted for once, frames are well formed, the reader's memory stays
// bounded, and the events do not depend on how the input was split.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/frame.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds `input` in the given piece sizes (cycled), drains after each feed, checks each
// event and returns them as comparable text with junk runs merged.
std::vector<std::string> run(const std::string& input, const std::vector<std::size_t>& pieces,
                             const base::FrameOptions& opts) {
  base::FrameReader reader(opts);
  std::vector<std::string> events;
  std::size_t fed = 0;
  std::size_t accounted = 0;
  std::size_t junk = 0;
  std::size_t next_piece = 0;
  while (fed < input.size()) {
    std::size_t n = pieces.empty() ? input.size() : pieces[next_piece++ % pieces.size()];
    if (n > input.size() - fed) n = input.size() - fed;
    const std::string_view chunk(input.data() + fed, n);
    reader.feed(chunk);
    fed += n;
    for (;;) {
      const std::size_t before = reader.buffered();
      base::FrameEvent e = reader.next();
      check(before == reader.buffered() + e.consumed);
      if (e.kind == base::FrameEventKind::need_more) {
        check(e.consumed == 0);
        break;
      }
      const std::string_view raw(input.data() + accounted, e.consumed);
      check(accounted + e.consumed <= fed);
      accounted += e.consumed;
      switch (e.kind) {
        case base::FrameEventKind::frame:
        case base::FrameEventKind::bad_lrc: {
          check(e.payload.size() + 3 == e.consumed);
          check(e.payload.size() <= opts.max_payload);
          check(raw.front() == base::ctl::stx);
          check(raw.substr(1, e.payload.size()) == e.payload.view());
          check(e.payload.view().find(static_cast<char>(base::ctl::etx)) == std::string_view::npos);
          const bool good = base::make_frame(e.payload.view()).view() == raw;
          check(good == (e.kind == base::FrameEventKind::frame));
          break;
        }
        case base::FrameEventKind::control:
          check(e.consumed == 1 && opts.control.test(e.byte) && static_cast<std::uint8_t>(raw[0]) == e.byte);
          break;
        case base::FrameEventKind::junk:
          check(e.consumed >= 1);
          for (char c : raw) {
            check(static_cast<std::uint8_t>(c) != base::ctl::stx && !opts.control.test(static_cast<std::uint8_t>(c)));
          }
          break;
        case base::FrameEventKind::overflow:
          check(e.consumed == opts.max_payload + 1 && raw.front() == base::ctl::stx);
          break;
        default:
          check(false);
      }
      if (e.kind == base::FrameEventKind::junk) {
        junk += e.consumed;
        continue;
      }
      if (junk) events.push_back("J" + std::to_string(junk));
      junk = 0;
      events.push_back(std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.byte) + ":" +
                       std::string(e.payload.view()));
    }
    // What is left is one unfinished frame, never more than the cap allows.
    check(accounted + reader.buffered() == fed);
    check(reader.buffered() == 0 || (input[accounted] == static_cast<char>(base::ctl::stx) &&
                                     reader.buffered() <= opts.max_payload + 2));
  }
  if (junk) events.push_back("J" + std::to_string(junk));
  events.push_back("pending:" + std::to_string(reader.buffered()));
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  base::FrameOptions opts;
  opts.max_payload = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  if (in.ConsumeBool()) opts.control.set(base::ctl::can);
  std::vector<std::size_t> pieces;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 8);
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 16));
  const std::string input = in.ConsumeRemainingBytesAsString();

  const auto whole = run(input, {}, opts);
  check(run(input, pieces, opts) == whole);
  check(run(input, {1}, opts) == whole);
  return 0;
}
