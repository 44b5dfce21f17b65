// Device messaging: the layer between a device's raw bytes and its driver's flows.
//
// Drivers send whole messages with KD_messaging_add_message and take received ones with
// KD_messaging_get_message; the engine feeds every read to KD_messaging_record_message and
// clears the layer when an operation ends or the connection changes. The style is the
// driver's (KD_messaging_type_t): none, passthrough, a hook table, or "fan" messaging:
//
//   frame   STX (02) payload ETX (03) LRC, the LRC being the XOR of every byte after STX up to
//           and including ETX ("ABC" goes out as 02 41 42 43 03 43);
//   ACK 06  a frame arrived well: the next queued frame may go;
//   NAK 15  it did not: the last frame goes again.
//
// Fan sends one frame at a time and waits for its ACK; without one within the resend timeout
// it resends (or, in mode 2, sends a NAK) up to the maximum number of times. A NAK sends the
// frame again at once, but a frame refused KD_FAN_MAX_REFUSALS times is given up: the write side
// is cleared and the running operation fails with DEVICE_ERROR (its clean-ups run, and the next
// operation starts afresh). A terminal that cannot take a frame would otherwise be sent it as
// fast as it can NAK. Every received frame is ACKed (NAKed when its LRC is wrong) and queued for
// the driver; bytes before a frame start are dropped with a warning.
//
// ACKs in a row are one queue entry that counts them, so a peer that sends nothing but ACKs
// costs a counter, not memory. A device may bound what the layer holds of received data
// (read_limit): a peer that sends more than that without it being taken is cut off.
#pragma once

#include "base/buffer.h"
#include "base/timer.h"
#include "libnorvik/core/kd_dev.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

// Codes of an unwrapper.
enum KD_unwrap_t : int {
  KD_UNWRAP_MESSAGE = 0,  // one message was taken from the input
  KD_UNWRAP_MORE = 1,     // incomplete: wait for more bytes
  KD_UNWRAP_BAD_LRC = 5,  // a whole frame whose check byte is wrong (it is gone from the input)
};

// Builds the frame of a payload.
using KD_wrapper_t = base::Buffer (*)(KD_dev_t* dev, std::span<const std::uint8_t> payload);
// Takes one frame from the front of `input` (which starts at a frame start) and puts its
// payload in `message`. `flags` is 2: the check covers the bytes after STX through ETX.
using KD_unwrapper_t = int (*)(KD_dev_t* dev, base::Buffer& input, base::Buffer& message, int flags);

// The default frame and reader.
base::Buffer KD_messaging_fan_wrap(KD_dev_t* dev, std::span<const std::uint8_t> payload);
int KD_messaging_fan_unwrap(KD_dev_t* dev, base::Buffer& input, base::Buffer& message, int flags);

// NAKs of one frame in a row after which it is given up (the frame has then been written this many
// times since it was sent, or since the resend timer last wrote; the timer's resends have their
// own bound, max_resends).
inline constexpr std::uint32_t KD_FAN_MAX_REFUSALS = 3;

// Fan state of a device (messaging type 3). Drivers tune the settings in their create function
// and flows; the rest is the layer's.
struct KD_messaging_fan_t {
  explicit KD_messaging_fan_t(KD_dev_t& dev);

  // Settings.
  bool can_write = true;              // the next queued frame may be sent
  bool frame_start_eot = false;       // a frame may also begin with EOT (04)
  bool nak_also_can = false;          // CAN (18) counts as NAK
  std::uint32_t max_resends = 3;
  std::uint64_t resend_timeout_ms = 1000;
  std::uint32_t resend_mode = 1;      // 1 resend the last frame, 2 send a NAK, other: nothing
  bool restart_op_timers = false;     // a resend restarts the running timeout and delay timers
  KD_wrapper_t wrapper = nullptr;     // nullptr: the default
  KD_unwrapper_t unwrapper = nullptr;
  // Most bytes of received data the layer may hold (KD_messaging_fan_held, with the bytes of
  // the io's writes the peer has not taken yet); 0: no bound. A peer that makes it hold more is
  // cut off: "Received data over the limit" is logged at WARN (sizes only), the layer is cleared,
  // the connection closed (its "disconnected" follows) and on_cut_off called, on the device's
  // loop.
  std::size_t read_limit = 0;
  std::function<void(KD_dev_t* dev)> on_cut_off;

  // State.
  struct Entry {
    bool ack;             // ACK markers, not a message
    base::Buffer bytes;   // the message
    std::size_t acks = 1;  // ACK markers: how many arrived in a row (at least 1)
  };
  std::deque<base::Buffer> write_queue;  // framed messages waiting to be sent
  std::deque<Entry> read_queue;          // received messages and runs of ACK markers
  std::optional<base::Buffer> last_frame;  // for resends
  std::uint32_t resend_count = 0;
  std::uint32_t refusals = 0;  // NAKs of the last frame since it was sent or the timer resent it
  base::Timer resend_timer;
};

// Hook table of messaging type 2, called with its argument.
struct KD_messaging_ops_t {
  void* arg = nullptr;
  void (*destroy)(KD_dev_t* dev, void* arg) = nullptr;
  void (*add)(KD_dev_t* dev, void* arg, std::span<const std::uint8_t> payload) = nullptr;
  void (*record)(KD_dev_t* dev, void* arg) = nullptr;
  std::optional<base::Buffer> (*get)(KD_dev_t* dev, void* arg) = nullptr;
  bool (*has_read)(KD_dev_t* dev, void* arg) = nullptr;
  bool (*has_write)(KD_dev_t* dev, void* arg) = nullptr;
  void (*set_can_write)(KD_dev_t* dev, void* arg, bool can_write) = nullptr;
  void (*clear)(KD_dev_t* dev, void* arg) = nullptr;
};

// ---- By messaging type (type 0 does nothing and answers nothing) ----

// Sets up the layer of the device's messaging type (fan: a fresh fan object).
void KD_messaging_create(KD_dev_t* dev);
void KD_messaging_destroy(KD_dev_t* dev);
// Sends a message; empty messages are ignored.
void KD_messaging_add_message(KD_dev_t* dev, std::span<const std::uint8_t> payload);
// Takes what was read from the read buffer (fan: frames, ACKs and NAKs).
void KD_messaging_record_message(KD_dev_t* dev);
// The next received message, or nothing. Fan: skips one ACK marker before it.
std::optional<base::Buffer> KD_messaging_get_message(KD_dev_t* dev);
bool KD_messaging_has_read_messages(KD_dev_t* dev);
bool KD_messaging_has_write_messages(KD_dev_t* dev);
void KD_messaging_set_can_write(KD_dev_t* dev, bool can_write);
// Drops the unread input; fan also empties both queues and the write buffer, forgets the last
// frame, resets the resend count, stops the resend timer and allows writing.
void KD_messaging_clear_pending_messages(KD_dev_t* dev);
// What an operation's end clears. Fan clears its write side (both the frames still to send and
// the ACK markers, which answer frames already sent) and keeps the messages received and the
// bytes of a frame still arriving, for the next operation on the open connection: a terminal
// may send its next message right behind the one that ended an operation. Other types clear
// everything, as KD_messaging_clear_pending_messages.
void KD_messaging_clear_after_operation(KD_dev_t* dev);

// ---- Fan, for the drivers ----

void KD_messaging_fan_add_message(KD_dev_t* dev, std::span<const std::uint8_t> payload);
void KD_messaging_fan_record_message(KD_dev_t* dev);
// What one fan read gives.
struct KD_fan_read_t {
  std::optional<base::Buffer> message;  // nothing: none is waiting (or a second marker came first)
  bool ack = false;                     // an ACK marker was taken (before the message, if any)
};
// The next message, taking one ACK marker before it. A second marker in a row ends the read
// with no message and stays queued.
KD_fan_read_t KD_messaging_fan_get_message(KD_dev_t* dev);
// Bytes of received data the layer holds: the read buffer (a frame still arriving) and every
// queued entry, each counted with sizeof(Entry) over its message.
std::size_t KD_messaging_fan_held(const KD_dev_t* dev);
// Takes and drops the waiting messages (logging each); true when an ACK marker came last.
bool KD_messaging_fan_get_ack(KD_dev_t* dev);
// Sends ACK (true) or NAK (false) at once; a NAK restarts the resend timer.
void KD_messaging_fan_write_ack_nak(KD_dev_t* dev, bool ack);
// resend false: the first queued frame, when writing is allowed; true: the last frame again.
void KD_messaging_fan_write_message(KD_dev_t* dev, bool resend);
