// Classifying one received message: a function of the message's bytes alone.
#include "base/cursor.h"
#include "libnorvik/tcpx/tcpx_message.h"
#include "libnorvik/tcpx/kd_vega.h"

#include <algorithm>
#include <string>

namespace {

using base::Cursor;
using base::UintKind;

// Protocol error classes and reasons.
constexpr std::string_view kCard = "card";
// Each class names the part of the protocol a failure belongs to and becomes `error_class`;
// callers format it into "<name> failed (<class>): <reason>".
constexpr std::string_view kVega = "vega";
constexpr std::string_view kVegaAsync = "vega_async";
constexpr std::string_view kGeneric = "generic";

constexpr std::string_view kBadLength = "invalid length or truncated message";
constexpr std::string_view kMissingFields = "message missing required fields";
constexpr std::string_view kNoStatus = "truncated message (no status byte)";
constexpr std::string_view kBadVersion = "unrecognized message version";
constexpr std::string_view kTooLong =
    "message from device contains more than 498 bytes, can't process (multi-messaging not supported yet)";
constexpr std::string_view kNoEmvHeader = "emv command header missing";
constexpr std::string_view kBadEmvLength = "truncated EMV packet, or bad length field";

// Message bytes 0 and 1 are the id and byte 2 is skipped as the full stop, so a message of three
// bytes or fewer has an empty payload.
constexpr std::size_t kHeaderSize = 3;          // two characters of id and the full stop
// Compared with the outer u16 length of an "F1" type 4 packet, so a length of 498 passes and 499
// fails.
constexpr std::uint64_t kMaxEmvLength = 498;    // an EMV packet's length field
constexpr std::uint64_t kMinStatusPacket = 26;  // length of a type 4 or 6 reaching past sender and receiver

// Always returns false so that bool helpers can end with `return fail(...)`. A later call
// overwrites an earlier error. `late` marks errors found in a VEGA body, which the caller handles
// after the sequence rules.
bool fail(KD_tcpx_parsed_t& p, std::string_view cls, std::string reason, bool late = false) {
  p.error_class = cls;
  p.error_reason = std::move(reason);
  p.error_late = late;
  return false;
}

// The u16 length must count exactly the bytes after it and cover at least two more fields.
bool read_length(Cursor& c, KD_tcpx_parsed_t& p, std::string_view cls, std::uint64_t* length) {
  // The length is big-endian and must equal exactly what follows it, so both a truncated message
  // and trailing bytes fail. Example: 00 03 followed by three bytes passes.
  const auto len = c.read_uint(2, UintKind::big_endian);
  if (!len || *len != c.remaining()) return fail(p, cls, std::string(kBadLength));
  // A length of 0 or 1 is rejected, so every caller may read two bytes after this without
  // checking.
  if (*len <= 1) return fail(p, cls, std::string(kMissingFields));
  *length = *len;
  return true;
}

// The kind is set before the length check, so a failed record still shows which parser rejected
// it. The cursor is a copy over the unpacked payload.
void parse_card(Cursor c, KD_tcpx_parsed_t& p) {
  p.rec.kind = KD_TCPX_MSG_CARD;
  std::uint64_t length = 0;
  if (!read_length(c, p, kCard, &length)) return;
  // read_length left at least two bytes, so both reads succeed. With a two-byte length field,
  // data_at ends up at 4.
  p.rec.byte_a = *c.read_byte();  // command
  p.rec.byte_b = *c.read_byte();  // status
  p.data_at = c.pos();
}

// Status, version, sender and receiver of types 4 and 6; then, for 4, the EMV header.
void parse_vega_body(Cursor& c, KD_tcpx_parsed_t& p, std::uint8_t type, std::uint64_t length) {
  // Every failure in the body is marked late, so the caller can still acknowledge the packet or
  // drop it as a repeat.
  const auto status = c.read_byte();
  const auto version = c.read_byte();
  // Both the length field and the bytes actually present must reach past the two sender and
  // receiver names.
  if (length < kMinStatusPacket || !status || !version || !c.skip(2 * KD_VEGA_NAME_SIZE)) {
    fail(p, kVega, std::string(kMissingFields), true);
    return;
  }
  if (*version != KD_VEGA_VERSION) {
    fail(p, kVega, std::string(kBadVersion), true);
    return;
  }
  // A status acknowledgement has no EMV header: its status goes to byte_b and byte_a keeps the
  // packet type.
  if (type == KD_VEGA_ACK_STATUS) {
    p.rec.byte_b = *status;
    p.data_at = c.pos();
    return;
  }
  // Closed (status 4) is the only non-zero status accepted; it still goes on to read the EMV
  // header below. Any other value fails with its number in the reason.
  if (*status == KD_VEGA_STATUS_CLOSED) {
    p.rec.session_closed = 1;
  } else if (*status != 0) {
    fail(p, kVegaAsync, "non-zero status in EMV response message (" + std::to_string(*status) + ")", true);
    return;
  }
  // Four bytes are needed: service code, response code and a two-byte data length.
  if (c.remaining() < 4) {
    fail(p, kVegaAsync, std::string(kNoEmvHeader), true);
    return;
  }
  p.rec.byte_a = *c.read_byte();  // service code
  p.rec.byte_b = *c.read_byte();  // response code
  // Unlike the outer length, this one is little-endian. It must match the rest of the packet
  // exactly, so data_at marks data that runs to the end.
  const auto data_length = c.read_uint(2, UintKind::little_endian);
  if (*data_length != c.remaining()) {
    fail(p, kVegaAsync, std::string(kBadEmvLength), true);
    return;
  }
  p.data_at = c.pos();
}

void parse_vega(Cursor c, KD_tcpx_parsed_t& p) {
  // The kind starts as synchronous, so a packet that fails the length check is reported as one.
  p.rec.kind = KD_TCPX_MSG_VEGA_SYNC;
  std::uint64_t length = 0;
  if (!read_length(c, p, kVega, &length)) return;
  const std::uint8_t type = *c.read_byte();
  const std::uint8_t seq = *c.read_byte();
  // byte_a holds the packet type unless a case below replaces it. seq_id takes the second byte
  // even when it turns out to be a status.
  p.rec.byte_a = type;
  p.rec.seq_id = seq;
  switch (type) {
    case KD_VEGA_EMV:
      p.rec.kind = KD_TCPX_MSG_VEGA_EMV;
      p.rec.byte_a = 0;
      // Unlike the body checks, an over-long EMV packet fails without being marked late.
      if (length > kMaxEmvLength) {
        fail(p, kVegaAsync, std::string(kTooLong));
        return;
      }
      parse_vega_body(c, p, type, length);
      return;
    // A plain acknowledgement has no body, so its data start right after the type and sequence
    // bytes.
    case KD_VEGA_ACK:
      p.rec.kind = KD_TCPX_MSG_VEGA_ACK;
      p.data_at = c.pos();
      return;
    case KD_VEGA_ACK_STATUS:
      p.rec.kind = KD_TCPX_MSG_VEGA_ACK;
      parse_vega_body(c, p, type, length);
      return;
    default:
      // A synchronous reply: the byte after the type is its status.
      p.rec.byte_b = seq;
      // Here the byte after the type is the status, so rec.seq_id carries the same value.
      p.data_at = c.pos();
      return;
  }
}

}  // namespace

// The result is built from the message bytes alone; any sequence or queue handling happens in the
// caller.
KD_tcpx_parsed_t KD_tcpx_parse_message(std::span<const std::uint8_t> message) {
  KD_tcpx_parsed_t p;
  // `id` is zero-initialised, so a message shorter than two bytes leaves it terminated. Such a
  // message falls through to the generic branch.
  const std::size_t id_size = std::min<std::size_t>(2, message.size());
  for (std::size_t i = 0; i < id_size; ++i) p.rec.id[i] = static_cast<char>(message[i]);
  const std::string_view id(p.rec.id, id_size);
  const auto payload = message.size() > kHeaderSize ? message.subspan(kHeaderSize) : std::span<const std::uint8_t>();
  if (id == "F0" || id == "F1") {
    // Parsing works on the unpacked copy, so data_at indexes p.payload rather than the raw
    // message.
    KD_tcpx_p16_unpack(payload, p.payload);
    if (id == "F0") {
      parse_card(Cursor(p.payload.bytes()), p);
    } else {
      parse_vega(Cursor(p.payload.bytes()), p);
    }
    return p;
  }
  p.rec.kind = KD_TCPX_MSG_GENERIC;
  // A generic payload is kept as received. Example: "50.0" gives status '0' and empty data, since
  // data begins at 1.
  p.payload.append(payload);
  if (payload.empty()) {
    fail(p, kGeneric, std::string(kNoStatus));
    return p;
  }
  p.rec.byte_b = payload[0];
  p.data_at = 1;
  return p;
}
