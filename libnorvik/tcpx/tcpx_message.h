// The TCPX message layer: building, sending, receiving and classifying the terminal's messages.
//
// A message is a two-character command id, a full stop and a payload ("50." asks the terminal to
// cancel what it shows). The payloads of "F0" (card commands) and "F1" (VEGA packets) are binary,
// so they travel packed six bits to a character ("P1.6", every character 0x40-0x7F) over the
// line's seven data bits. Messages go through the core's framed messaging (STX payload ETX LRC
// with ACK/NAK and resends), except VEGA's asynchronous packets, which go straight to the line
// (kd_vega.h).
//
// Every received message is classified into a record (KD_tcpx_msg_t) and the data after its
// header fields. The classification is a function of the message alone
// (KD_tcpx_parse_message); the VEGA sequence rules and the async queue that sit on top of it need
// the device (KD_tcpx_get_any_message).
#pragma once

#include "base/buffer.h"
#include "libnorvik/core/kd_dev.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// ---- Received-message record ----

enum KD_tcpx_kind_t : std::uint32_t {
  KD_TCPX_MSG_GENERIC = 0,    // any id but "F0" and "F1": a status byte, then the rest
  KD_TCPX_MSG_CARD = 1,       // "F0": reply to a card command
  KD_TCPX_MSG_VEGA_SYNC = 2,  // "F1": VEGA's reply to a synchronous message (session open, close ...)
  KD_TCPX_MSG_VEGA_EMV = 3,   // "F1": an EMV packet from VEGA (type 4)
  KD_TCPX_MSG_VEGA_ACK = 4,   // "F1": VEGA's acknowledgement of our EMV packet (types 5, 6)
};

struct KD_tcpx_msg_t {
  std::uint32_t kind = KD_TCPX_MSG_GENERIC;
  std::uint32_t from_queue = 0;      // it came out of the async queue
  std::uint32_t session_closed = 0;  // VEGA said it closed the EMV session (status 4)
  char id[3] = {};                   // the command id
  std::uint8_t byte_a = 0;           // card command (card), VEGA packet type (sync, ack), service code (EMV)
  std::uint8_t byte_b = 0;           // status (generic, card), ack status (ack), response code (EMV)
  std::uint8_t seq_id = 0;           // sequence id (VEGA kinds)
};

// A received message waiting in the async queue.
struct KD_tcpx_saved_msg_t {
  KD_tcpx_msg_t rec;
  base::Buffer data;
};

// ---- P1.6 packing ----

// Three bytes become four characters of six bits each plus 0x40. A last group of one or two
// bytes gives two or three characters; a payload that ends on a whole group gets one more 0x40;
// nothing gives nothing.
void KD_tcpx_p16_pack(std::span<const std::uint8_t> bytes, base::Buffer& out);
// The reverse: four characters give three bytes, a shorter last group one byte less than its
// characters (so a lone trailing character gives nothing).
void KD_tcpx_p16_unpack(std::span<const std::uint8_t> chars, base::Buffer& out);

// ---- Sending ----

// Sends id + "." + payload; the payload is packed for "F0" and "F1". An id that is not exactly
// two characters sends nothing. "F1" packets of types 4-6 go straight to the line (a type 4 is
// kept as the last EMV command, for resends); everything else through the framed messaging.
void KD_tcpx_add_message(KD_dev_t* dev, std::string_view id, std::span<const std::uint8_t> data);
void KD_tcpx_add_message_buf(KD_dev_t* dev, std::string_view id, const base::Buffer& data);
void KD_tcpx_add_message_str(KD_dev_t* dev, std::string_view id, std::string_view text);

// Card commands ("F0"): u16 length (data + 4), command, u16 0, sub-command, data.
inline constexpr std::uint8_t KD_TCPX_CARD_MSR = 4;     // sub 3: wait for a magnetic swipe
inline constexpr std::uint8_t KD_TCPX_CARD_HYBRID = 5;  // sub 3: wait for a swipe or insert
inline constexpr std::uint8_t KD_TCPX_CARD_CHIP = 7;    // sub 7 insert, 12 removal, 18 stop waiting
void KD_tcpx_add_card_message(KD_dev_t* dev, std::uint8_t command, std::uint8_t sub,
                              std::span<const std::uint8_t> data);
void KD_tcpx_add_card_message_buf(KD_dev_t* dev, std::uint8_t command, std::uint8_t sub, const base::Buffer& data);
void KD_tcpx_add_card_message_str(KD_dev_t* dev, std::uint8_t command, std::uint8_t sub, std::string_view text);

// ---- Classifying ----

// One received message, classified. On a protocol error `error_class` names the class ("card",
// "vega", "vega_async", "vega_ack", "generic") and `error_reason` says why; the record holds
// what was read before it. A VEGA packet's body is checked after the sequence rules
// (`error_late`), so a broken EMV packet is still acknowledged and a repeated one still dropped.
struct KD_tcpx_parsed_t {
  KD_tcpx_msg_t rec;
  base::Buffer payload;     // after the id and full stop; unpacked for "F0" and "F1"
  std::size_t data_at = 0;  // where the data after the header fields begin
  std::string_view error_class;
  std::string error_reason;
  bool error_late = false;

  bool failed() const { return !error_class.empty(); }
  std::span<const std::uint8_t> data() const {
    return payload.bytes().subspan(data_at < payload.size() ? data_at : payload.size());
  }
};
KD_tcpx_parsed_t KD_tcpx_parse_message(std::span<const std::uint8_t> message);

// Records a protocol error: result 16 and "error" "<name> failed (<class>): <reason>".
void KD_tcpx_protocol_error(KD_dev_t* dev, std::string_view name, std::string_view cls, std::string_view reason);

// ---- Receiving ----

// What one read gives.
enum class KD_tcpx_read_status_t {
  none,     // nothing is waiting
  message,  // a message: `rec` and `data` are set
  failed,   // it broke the protocol, or the call was wrong: recorded on the device already
};

struct KD_tcpx_read_t {
  KD_tcpx_read_status_t status = KD_tcpx_read_status_t::none;
  KD_tcpx_msg_t rec;
  base::Buffer data;  // after the header fields

  bool has_message() const { return status == KD_tcpx_read_status_t::message; }
  bool failed() const { return status == KD_tcpx_read_status_t::failed; }
  // The message's command id.
  std::string_view id() const { return {rec.id, strnlen(rec.id, 2)}; }
};

// Whether a reader takes VEGA's asynchronous packets (its EMV packets and acknowledgements).
enum class KD_tcpx_async_t {
  take,   // this reader gets them, those waiting in the async queue first
  queue,  // they wait in the async queue for a reader that takes them
};

// Each reads the next message. A failed read has recorded its error under `name`: result 16 and
// "error" "<name> failed (<class>): <reason>" for a message that broke the protocol, result 5
// and "<name> failed: get_message given bad function params" for a device that is no TCPX
// terminal. VEGA traffic follows its sequence rules (kd_vega.h).
KD_tcpx_read_t KD_tcpx_get_any_message(KD_dev_t* dev, std::string_view name, KD_tcpx_async_t async);
// The next message must be a card reply (command in rec.byte_a, status in rec.byte_b), else the
// read fails with result 16 and "<name> failed: invalid response message type"; VEGA traffic is
// queued meanwhile.
KD_tcpx_read_t KD_tcpx_get_card_message(KD_dev_t* dev, std::string_view name);
// The same for a generic reply (status in rec.byte_b).
KD_tcpx_read_t KD_tcpx_get_basic_message(KD_dev_t* dev, std::string_view name);
// Reads and drops messages until none is waiting.
void KD_tcpx_flush_reads(KD_dev_t* dev);

// ---- Display text ----

inline constexpr std::size_t KD_TCPX_DISPLAY_WIDTH = 16;

// Appends `lines` lines of exactly 16 characters (4 when `lines` is below 1 or above 4). The text
// is split at FS (0x1C) into paragraphs; an empty one gives a blank line, others are word-wrapped
// without cutting and each line centred. When a paragraph does not fit, the whole text is laid out
// again with FS taken as a space, what does not fit being cut off. Blank lines fill up.
void KD_tcpx_add_display_message(base::Buffer& buf, std::string_view text, int lines);
// The same with `separator` after every line.
void KD_tcpx_add_display_message_sep(base::Buffer& buf, std::string_view text, int lines,
                                     std::optional<std::uint8_t> separator);
