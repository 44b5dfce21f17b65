// The XPI message layer on top of the core's fan messaging.
//
// Frames are STX, payload, ETX, LRC (XOR of every byte after STX through ETX), acknowledged with
// ACK / NAK; a lone EOT (04) outside a frame ends an exchange and is a message of its own. A
// payload starts with a one-letter id and a two-digit command ("S01", "C33"); fields inside are
// separated by FS (1C). The replies whose id is in kXpiLenPrefixed carry binary data (ETX
// included) behind a length:
//
//   STX  id(3)  2 characters  length(u16, big-endian)  data(length)  ETX  LRC
//
// Outgoing messages are queued through the core, which frames them and sends one at a time,
// each after the ACK of the one before (or, here, after an EOT).
#pragma once

#include "base/buffer.h"
#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

inline constexpr std::uint8_t kXpiFs = 0x1C;

// Reply ids whose data follow a 16-bit length, compared without regard to case.
inline constexpr std::string_view kXpiLenPrefixed[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};
bool KD_xpi_is_len_prefixed(std::string_view id);

// ---- Framing ----

// What the unwrapper answers (the core waits for more input on anything but 0 and 5).
enum KD_xpi_unwrap_t : int {
  KD_XPI_UNWRAP_MESSAGE = 0,    // a message was taken (an EOT, or a frame with a good LRC)
  KD_XPI_UNWRAP_EMPTY = 1,      // nothing buffered, or too little to tell
  KD_XPI_UNWRAP_NOT_FRAME = 2,  // the input does not start a frame
  KD_XPI_UNWRAP_NO_ETX = 3,     // the frame is not complete yet
  KD_XPI_UNWRAP_NO_LRC = 4,     // the frame ends with the last byte buffered: its LRC is due
  KD_XPI_UNWRAP_BAD_LRC = 5,    // a whole frame whose LRC is wrong (it is gone from the input)
};

// One step of the framing over the bytes at the front of `input`, in place.
struct KD_xpi_scan_t {
  int code = KD_XPI_UNWRAP_EMPTY;
  std::size_t consumed = 0;                 // bytes the step accounts for (0 while waiting)
  std::span<const std::uint8_t> message;    // MESSAGE, BAD_LRC: inside `input` (an EOT: the EOT)
  bool eot = false;                         // the message is a lone EOT
};
KD_xpi_scan_t KD_xpi_scan(std::span<const std::uint8_t> input);

// The fan unwrapper of XPI devices (the core calls it with flags 2): takes one message from the
// front of `input` into `message`. An EOT also lets the next queued frame go out, since only an
// ACK does that in the core. `dev` may be null (nothing is sent then).
int KD_dev_xpi_unwrapper(KD_dev_t* dev, base::Buffer& input, base::Buffer& message, int flags);

// ---- Sending ----

// Queues `prefix` (the command), then, with `length_prefixed`, the payload's length as a
// big-endian u16, then the payload. False (nothing queued) for a payload above 65535 bytes.
bool KD_dev_xpi_add_buf_message(KD_dev_t* dev, std::string_view prefix, base::Buffer payload,
                                bool length_prefixed);
// Queues a fixed command ("S01", "S00200") as it is.
void KD_dev_xpi_send(KD_dev_t* dev, std::string_view command);

// ---- Receiving ----

// A received message and where reading it stands.
struct KD_xpi_msg_t {
  base::Buffer bytes;
  int id = -1;                 // the first byte, when asked for
  std::int64_t command = -1;   // the two digits after it, when asked for and readable
  std::size_t pos = 0;         // reading starts here: after the id and command that were read

  // The bytes from the reading position on.
  base::Cursor cursor() const { return base::Cursor(bytes.bytes().subspan(pos)); }
  std::string_view rest() const { return bytes.view().substr(pos); }
};

// What a read takes from the head of a message before handing it over.
struct KD_xpi_read_opts_t {
  bool id = false;       // the first byte, as the id
  bool command = false;  // the two characters after it, as a decimal command
};

// What one read gives.
struct KD_xpi_read_t {
  std::optional<KD_xpi_msg_t> message;  // nothing: none is waiting, or the one taken was dropped
  bool ack = false;      // an ACK was among the items the read took
  bool dropped = false;  // a message too short for the read's options was taken and dropped: more
                         // may be queued (get_response passes over such messages)
};

// The next received message. With `opts.id` its first byte is read as the id, with
// `opts.command` too the next two characters as a decimal command (left -1, and not read past,
// when they are not digits). A message too short for what was asked is dropped.
KD_xpi_read_t KD_dev_xpi_get_message(KD_dev_t* dev, KD_xpi_read_opts_t opts = {});
// Takes and drops the next message; true when an ACK came before it.
bool KD_dev_xpi_get_ack(KD_dev_t* dev);
// Takes received messages up to and including the first ACK and answers whether there was one;
// what came after the ACK stays queued. The terminal may send its ACK and the reply that
// follows it (an EOT after a cancel, say) in one go: taking the reply too would lose it.
bool KD_dev_xpi_take_ack(KD_dev_t* dev);
// Takes messages until one fits and returns it, reading after its id and command; -1 asks for
// any. A message fits when its id is the one asked for, or a command is asked for (every
// message then fits: the driver's callers ask for both and take the next reply whatever it
// is), or, with command -1, when its command could not be read. Others are dropped with a log
// line. No message once the queue is empty.
KD_xpi_read_t KD_dev_xpi_get_response(KD_dev_t* dev, int id, std::int64_t command);

// ---- Encoders ----

// The count n of significant bytes of `amount`, then those n bytes, most significant first
// (0 is the single byte 00).
void KD_xpi_append_amount(base::Buffer& out, std::uint64_t amount);
// The bytes of hex text: an odd-length text gives its first digit alone as the first byte.
// Then `fill` up to `min_length` bytes. Answers the bytes converted; nothing (and nothing
// written) for text that is not hex.
std::optional<std::size_t> KD_xpi_append_hexstr_as_bin(base::Buffer& out, std::string_view hex, std::uint8_t fill,
                                                       std::size_t min_length);
// Lays `text` out as exactly `lines` display lines of at most `width` characters, each followed
// by FS. Lines break before the last space that fits (or hard at `width` with `hard_break`, or
// when a line has no such space); the spaces at a break are dropped. A text of one line gets a
// space as its second line. Nothing for no lines or no width.
void KD_dev_xpi_append_display_message(base::Buffer& out, std::string_view text, std::size_t lines,
                                       std::size_t width, bool hard_break);

// ---- Results ----

// Sets the device's result; with a format, also the result "error", logged as
// "XPI error message: <text>".
void KD_dev_xpi_set_result(KD_dev_t* dev, KD_result_t result, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
