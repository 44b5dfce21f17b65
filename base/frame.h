// STX/ETX/LRC framing of the terminals' serial and TCP links.
//
// A frame is STX (0x02), payload, ETX (0x03), then one LRC byte: the XOR of every byte after
// STX up to and including ETX. The payload may hold any byte but ETX. Between frames the
// peer sends single control bytes (ACK, NAK, EOT), which the reader hands out one by one
// so the caller can act on each and then go on with whatever followed it in the same read.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/buffer.h"

namespace base {

namespace ctl {
inline constexpr std::uint8_t stx = 0x02;  // start of text: opens a frame
inline constexpr std::uint8_t etx = 0x03;  // end of text: closes the payload, the LRC follows
inline constexpr std::uint8_t eot = 0x04;  // end of transmission: closes an exchange
inline constexpr std::uint8_t ack = 0x06;  // frame received well
inline constexpr std::uint8_t nak = 0x15;  // frame not received well: send it again
inline constexpr std::uint8_t can = 0x18;  // cancel
}  // namespace ctl

// The whole frame for a payload: STX, payload, ETX, LRC. The payload is taken as it is.
Buffer make_frame(std::span<const std::uint8_t> payload);
inline Buffer make_frame(std::string_view payload) { return make_frame(as_bytes(payload)); }
void add_frame(Buffer& out, std::span<const std::uint8_t> payload);

struct FrameOptions {
  // A frame whose payload grows past this without an ETX is dropped as an overflow, so a
  // peer that never ends a frame cannot make the reader hold more than this.
  std::size_t max_payload = 64 * 1024;
  // Bytes reported as control events when they arrive outside a frame; every other byte
  // outside a frame, save STX, is junk.
  std::bitset<256> control = control_set({ctl::eot, ctl::ack, ctl::nak});

  static std::bitset<256> control_set(std::initializer_list<std::uint8_t> bytes);
};

enum class FrameEventKind : std::uint8_t {
  need_more,  // nothing to report until more bytes arrive (nothing consumed)
  frame,      // a complete frame with a good LRC; its payload is given
  bad_lrc,    // a complete frame whose LRC does not match; its payload is given, the frame is gone
  control,    // one control byte outside a frame
  junk,       // bytes outside a frame that are neither STX nor control bytes, dropped
  overflow,   // STX and max_payload bytes with no ETX among them, dropped; reading goes on
              // with the next byte, outside a frame
};

// One step over bytes at the front of an input, which the input reports in place.
struct FrameScan {
  FrameEventKind kind = FrameEventKind::need_more;
  std::size_t consumed = 0;                  // bytes at the front this step accounts for
  std::span<const std::uint8_t> payload;     // frame, bad_lrc: inside the input
  std::uint8_t byte = 0;                     // control: the byte
};

// Reads one step from the front of `input`; the caller drops `consumed` bytes and calls
// again while the result is not need_more.
FrameScan scan_frame(std::span<const std::uint8_t> input, const FrameOptions& options = {});

// One step of FrameReader, owning its payload.
struct FrameEvent {
  FrameEventKind kind = FrameEventKind::need_more;
  std::size_t consumed = 0;  // bytes of the input this event accounts for (junk: how many dropped)
  Buffer payload;            // frame, bad_lrc
  std::uint8_t byte = 0;     // control: the byte
};

// Incremental reader: feed bytes as they arrive, in any split, then call next() until it
// answers need_more. The events come out the same whatever the split, except that a run
// of junk may be reported in several pieces. Only bytes not yet handed out as events are
// kept: at most one unfinished frame (max_payload + 2 bytes) plus what the last feed
// brought. Every byte the reader lets go of is wiped first.
class FrameReader {
public:
  explicit FrameReader(FrameOptions options = {}) : options_(options) {}

  void feed(std::span<const std::uint8_t> bytes) { buffer_.append(bytes); }
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  FrameEvent next();

  // Bytes fed and not yet accounted for by an event.
  std::size_t buffered() const { return buffer_.size(); }
  // Drops every buffered byte, e.g. when the connection changes.
  void clear();
  const FrameOptions& options() const { return options_; }

private:
  FrameOptions options_;
  Buffer buffer_;
  std::size_t searched_ = 0;  // bytes after the leading STX already known to hold no ETX
};

}  // namespace base
