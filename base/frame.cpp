#include "base/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace base {

namespace {

// scan_frame with a memory of how far a previous call got: `searched` counts the bytes
// after STX already known to hold no ETX, so feeding a long frame byte by byte stays linear.
FrameScan scan(std::span<const std::uint8_t> in, const FrameOptions& options, std::size_t& searched) {
  FrameScan out;
  if (in.empty()) return out;

  const std::uint8_t first = in[0];
  if (first == ctl::stx) {
    // The ETX of an acceptable frame stands at most max_payload + 1 bytes after STX; clamped
    // so that a "no limit" SIZE_MAX cannot wrap around.
    const std::size_t window = options.max_payload < SIZE_MAX - 2 ? options.max_payload + 2 : SIZE_MAX;
    const std::size_t limit = std::min(in.size(), window);
    const std::size_t from = std::max<std::size_t>(1, searched + 1);
    const std::uint8_t* etx =
        from < limit ? static_cast<const std::uint8_t*>(std::memchr(in.data() + from, ctl::etx, limit - from))
                     : nullptr;
    if (etx == nullptr) {
      if (limit == window) {
        out.kind = FrameEventKind::overflow;
        out.consumed = options.max_payload + 1;
        searched = 0;
        return out;
      }
      searched = limit - 1;
      return out;
    }
    const auto at = static_cast<std::size_t>(etx - in.data());
    if (at + 1 >= in.size()) {
      searched = at - 1;  // found ETX; only its LRC is missing
      return out;
    }
    out.payload = in.subspan(1, at - 1);
    const std::uint8_t expected = lrc(out.payload) ^ ctl::etx;
    out.kind = in[at + 1] == expected ? FrameEventKind::frame : FrameEventKind::bad_lrc;
    out.consumed = at + 2;
    searched = 0;
    return out;
  }

  searched = 0;
  if (options.control.test(first)) {
    out.kind = FrameEventKind::control;
    out.byte = first;
    out.consumed = 1;
    return out;
  }
  std::size_t n = 1;
  while (n < in.size() && in[n] != ctl::stx && !options.control.test(in[n])) ++n;
  out.kind = FrameEventKind::junk;
  out.consumed = n;
  return out;
}

}  // namespace

std::bitset<256> FrameOptions::control_set(std::initializer_list<std::uint8_t> bytes) {
  std::bitset<256> set;
  for (std::uint8_t b : bytes) set.set(b);
  return set;
}

void add_frame(Buffer& out, std::span<const std::uint8_t> payload) {
  out.reserve(out.size() + payload.size() + 3);
  out.push_back(ctl::stx);
  out.append(payload);
  out.push_back(ctl::etx);
  out.push_back(lrc(payload) ^ ctl::etx);
}

Buffer make_frame(std::span<const std::uint8_t> payload) {
  Buffer out;
  add_frame(out, payload);
  return out;
}

FrameScan scan_frame(std::span<const std::uint8_t> input, const FrameOptions& options) {
  std::size_t searched = 0;
  return scan(input, options, searched);
}

FrameEvent FrameReader::next() {
  const FrameScan step = scan(buffer_.bytes(), options_, searched_);
  FrameEvent event;
  event.kind = step.kind;
  event.consumed = step.consumed;
  event.byte = step.byte;
  if (!step.payload.empty()) event.payload.append(step.payload);
  buffer_.consume(step.consumed);
  return event;
}

void FrameReader::clear() {
  buffer_.clear();
  searched_ = 0;
}

}  // namespace base
