// The VEGA EMV transport: the terminal's EMV kernel reached through "F1" messages.
//
// VEGA packets (all u16 fields big-endian unless said otherwise):
//   EMV packet (type 4), both ways:  length (data + 32), 4, sequence id, status, version 1,
//                                    sender[12], receiver[12], service code, code,
//                                    data length (u16 little-endian), data (at most 498 bytes)
//   acknowledgement (type 5):        length 2, 5, the acknowledged sequence id
//   acknowledgement with status (6): length, 6, sequence id, status, version 1, sender, receiver
//   synchronous message (2, 3, 16):  length 27, type, status 0, version 1, sender, receiver;
//                                    VEGA answers with the same type and a status after it
// Names sit first in their 12-byte fields, zero-filled ("VANTREL" from us, "VEGA" to it).
//
// EMV packets carry sequence ids and are acknowledged by packets of their own that bypass the
// line's ACK/NAK. Ours go straight to the line and are written again on a timer until VEGA
// acknowledges them (in_seq_id then moves on); VEGA's are acknowledged at once, a repeat is
// acknowledged again and dropped. VEGA may send while a flow waits for something else; such
// packets wait in the driver's async queue for the next reader that takes VEGA traffic.
//
// Sequence ids are u8 and wrap: the id before 0 is 255.
#pragma once

#include "base/buffer.h"
#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx_message.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// ---- Packets ----

enum KD_vega_type_t : std::uint8_t {
  KD_VEGA_OPEN_SESSION = 2,
  KD_VEGA_CLOSE_SESSION = 3,
  KD_VEGA_EMV = 4,
  KD_VEGA_ACK = 5,
  KD_VEGA_ACK_STATUS = 6,
  KD_VEGA_AUTO_INIT = 16,  // enable VEGA's auto-initialisation
};

// EMV service codes (an EMV packet's scode): what we ask of VEGA, and what VEGA asks or answers.
// KD_vega_scode_to_str gives their names.
enum KD_vega_scode_t : std::uint8_t {
  KD_VEGA_EMV_INIT = 0,
  KD_VEGA_EMV_INQUIRE_EMV = 1,
  KD_VEGA_EMV_START = 2,
  KD_VEGA_EMV_SELECT_APPLICATION = 3,
  KD_VEGA_EMV_SELECT_LANGUAGE = 5,
  KD_VEGA_EMV_GET_AMOUNT = 6,
  KD_VEGA_EMV_CONFIRM = 7,
  KD_VEGA_EMV_GET_ONLINE_PIN = 8,
  KD_VEGA_EMV_RELEASE_SSA = 9,
  KD_VEGA_EMV_GET_PREVIOUS_AMOUNT = 10,
  KD_VEGA_EMV_GO_ONLINE = 14,
  KD_VEGA_EMV_AS_REQUESTED = 15,
  KD_VEGA_EMV_STOP_TRANSACTION = 17,
  KD_VEGA_EMV_CALL_BACK = 18,
  KD_VEGA_EMV_GET_VERSIONS = 19,
  KD_VEGA_EMV_PASS_ICC_CVM_LIST = 20,
  KD_VEGA_EMV_UPDATE_DATA_ITEM = 21,
  KD_VEGA_EMV_DO_PROPRIETARY_CVM = 23,
  KD_VEGA_EMV_PREPARE_CONTACTLESS = 24,
  KD_VEGA_EMV_START_CONTACTLESS = 25,
  KD_VEGA_EMV_GET_INITDATA_SHA1 = 27,
  KD_VEGA_EMV_CLESS_PROCESS_SCRIPTS = 29,
  KD_VEGA_EMV_INIT_PAYWAVE_DRL = 30,
  KD_VEGA_EMV_CLESS_DATA_EXCHANGE = 31,
  KD_VEGA_EMV_MOBILE_PHONE_MESSAGE = 32,
  KD_VEGA_EMV_LOG_FILE = 33,
  KD_VEGA_EMV_INIT_PAYPASS3_PARAM = 34,
  KD_VEGA_EMV_SERVICE_NONE = 255,
};

inline constexpr std::size_t KD_VEGA_MAX_DATA = 498;       // data bytes of one EMV packet
inline constexpr std::size_t KD_VEGA_NAME_SIZE = 12;       // sender and receiver fields
inline constexpr std::uint8_t KD_VEGA_VERSION = 1;
inline constexpr std::uint8_t KD_VEGA_STATUS_CLOSED = 4;   // EMV packet status: VEGA closed the session
inline constexpr std::uint64_t KD_VEGA_RESEND_MS = 300;    // default interval of our EMV packet's resends
// Resends of one EMV packet without an acknowledgement, after which it is not written again: the
// operation timeout then ends the wait (a packet written every 300 ms for the 150 s of an EMV
// step would otherwise go out 500 times).
inline constexpr std::uint32_t KD_VEGA_MAX_RESENDS = 20;
inline constexpr std::uint64_t KD_VEGA_SYNC_TIMEOUT_MS = 600000;

// The "F1" payloads we send (before packing).
base::Buffer KD_vega_emv_packet(std::uint8_t seq_id, std::uint8_t scode, std::uint8_t code,
                                std::span<const std::uint8_t> data);
base::Buffer KD_vega_ack_packet(std::uint8_t seq_id);
base::Buffer KD_vega_sync_packet(std::uint8_t type);

// "EMV_INIT", "EMV_START", ...; "<unknown scode>" for any other value.
std::string_view KD_vega_scode_to_str(std::uint8_t scode);
// The text of a failed acknowledgement's status (1-6); "unknown error" for any other value.
std::string_view KD_vega_ack_status_to_str(std::uint8_t status);

// ---- Sending ----

// Frames the packed message (STX, message, ETX, LRC) straight into the write buffer and writes.
void KD_vega_write_async(KD_dev_t* dev, std::span<const std::uint8_t> message);

// Sends an EMV packet with in_seq_id and starts its resend timer (resend_ms, 300 when 0).
// Returns 1, or 4 with result 5 when the data exceed 498 bytes (nothing is written).
int KD_vega_send_emv(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, std::span<const std::uint8_t> data,
                     std::uint64_t resend_ms);
int KD_vega_send_emv_hex(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, std::string_view hex,
                         std::uint64_t resend_ms);
int KD_vega_send_emv_str(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, std::string_view text,
                         std::uint64_t resend_ms);
int KD_vega_send_emv_buf(KD_dev_t* dev, std::uint8_t scode, std::uint8_t code, const base::Buffer& data,
                         std::uint64_t resend_ms);
// Acknowledges VEGA's last EMV packet (out_seq_id).
void KD_vega_send_ack(KD_dev_t* dev);
// Sends a synchronous message through the framed messaging and starts the operation timeout
// (600000 ms). Returns 1.
int KD_vega_send_sync_message(KD_dev_t* dev, std::uint8_t type);

// ---- Receiving: state bodies answering 1 (go on), 4 (failed, error set) or 5 (wait) ----

// Waits for the acknowledgement of our last EMV packet, writing it again each time the resend
// timer has run out; on it, in_seq_id moves on. A type 6 with a non-zero status fails.
int KD_vega_receive_ack(KD_dev_t* dev, std::string_view name);
// An EMV packet from VEGA, or why there is none.
struct KD_vega_emv_read_t {
  KD_tcpx_read_status_t status = KD_tcpx_read_status_t::none;  // failed: the error is recorded
  std::uint8_t scode = 0;
  std::uint8_t code = 0;
  std::optional<base::Buffer> data;  // nothing when the packet has no data

  bool has_packet() const { return status == KD_tcpx_read_status_t::message; }
  bool failed() const { return status == KD_tcpx_read_status_t::failed; }
  // The state body's answer: 1 with the packet, 4 failed, 5 wait.
  int answer() const { return has_packet() ? kNext : failed() ? kError : kWait; }
};
// The next message must be an EMV packet from VEGA: its service code, code and data.
KD_vega_emv_read_t KD_vega_receive_emv(KD_dev_t* dev, std::string_view name);
// The next message must be VEGA's reply to the synchronous message `type`; *status is 1 until it
// came. Stops the operation timeout. VEGA's packets meanwhile wait in the async queue.
int KD_vega_receive_sync_response(KD_dev_t* dev, std::uint8_t type, std::string_view name, std::uint8_t* status);

// A new session: in_seq_id 0, no packet from VEGA seen, the async queue emptied.
void KD_vega_session_reset(KD_dev_t* dev);

// ---- Inside KD_tcpx_get_any_message ----

enum class KD_vega_receipt_t {
  deliver,  // hand the message to the caller
  queued,   // it went to the async queue
  dropped,  // a repeat, dropped
  failed,   // a protocol error, recorded
};
// Applies the sequence rules to a VEGA packet (types 4-6) of `msg`, acknowledges VEGA's EMV
// packets and queues when the queue is not empty or the reader leaves them to the queue.
KD_vega_receipt_t KD_vega_receive_async(KD_dev_t* dev, KD_tcpx_parsed_t& msg, std::string_view name,
                                        KD_tcpx_async_t async);
// The head of the async queue, passing over repeats; nothing when it is empty.
std::optional<KD_tcpx_saved_msg_t> KD_vega_take_queued(KD_dev_t* dev);

// ---- TLV ----
// VEGA TLV: tag u16 (a one-byte EMV tag as 0x00 and the tag), length u16, value.

// Standard hex BER-TLV to VEGA TLV, appended to buf. Tags longer than two bytes and values of
// 65536 bytes or more are skipped with a warning; with a label each tag is logged (cardholder
// data masked). Empty text converts to nothing; hex that does not parse fails.
bool KD_vega_convert_tlv_from_std(KD_dev_t* dev, base::Buffer& buf, std::string_view tlv_hex, std::string_view label);
// Tag, length = data size, value; with a width the value fills a field of exactly that many
// bytes, zero-filled after it. Fails, writing nothing, for tag 0 or above 0xFFFF, data above
// 65535 bytes, or data wider than a given width.
bool KD_vega_write_tlv(base::Buffer& buf, std::uint32_t tag, std::span<const std::uint8_t> data, std::size_t width);
bool KD_vega_write_tlv_merge(base::Buffer& buf, std::uint32_t tag, base::Buffer value, std::size_t width);
// Reads one VEGA TLV and appends it to out as standard hex BER-TLV (tag of 2 or 4 hex digits,
// BER length, value in upper-case hex). Fails, leaving the parser where it was, when fewer than 4
// bytes or fewer than the length's bytes remain.
bool KD_vega_read_next_tlv_buf(base::Cursor& parser, std::string& out, std::size_t* header_len,
                               std::size_t* value_len);
std::optional<std::string> KD_vega_read_next_tlv_strdup(base::Cursor& parser);
