// Requests and replies of the Spectrum Pro: the standard request, the reply states, reply
// headers and fields, the PIN pad's key presses and the reader's display output messages.

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_display.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <algorithm>
#include <string>

namespace {

// A reply whose first byte is this NAK carries a refusal code. KD_spectrum_pro_take_reply stores
// that code in reply.nak only in this case.
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kAck = 0x06;
// These three bytes open a reader display output message. Any other start makes
// KD_spectrum_pro_check_for_output_message return KD_SP_OUTPUT_NONE without moving the cursor.
constexpr std::uint8_t kOutputHeader[] = {0x27, 0x46, 0xB0};

// Key presses as the PIN pad sends them after an ACK byte.
struct ButtonRow {
  int code;
  std::string_view text;
  std::string_view bytes;  // after the ACK; empty for the codes without their own message
};
// The table is used both ways. KD_spectrum_pro_button_from_peek matches the bytes after an ACK to
// find a code, and KD_spectrum_pro_button_to_string maps a code back to its text. Rows with empty
// bytes never match a message, and the time-out is recognised by kKeyTimeout instead.
constexpr ButtonRow kButtons[] = {
    {KD_SP_BUTTON_NONE, "none (message unrecognized)", {}},
    {KD_SP_BUTTON_HEADER, "button press header message", "WFP"},
    {KD_SP_BUTTON_TIMEOUT, "timeout while waiting for button press", {}},
    {KD_SP_BUTTON_F1, "F1", "F1"},
    {KD_SP_BUTTON_F2, "F2", "F2"},
    {KD_SP_BUTTON_F3, "F3", "F3"},
    {KD_SP_BUTTON_CANCEL, "Cancel", "C"},
    {KD_SP_BUTTON_CLEAR, "Clear", "B"},
    {KD_SP_BUTTON_ENTER, "Enter", "E"},
    {KD_SP_BUTTON_STAR, "*", "*"},
    {KD_SP_BUTTON_HASH, "#", "#"},
    {KD_SP_BUTTON_QUESTION, "?", "?"},
};
// The PIN pad's key time-out: a NAK 8100 of its own.
constexpr std::uint8_t kKeyTimeout[] = {kNak, 0x81, 0x00};

// Returns null when the device has no Spectrum Pro state. The callers in this file pass the result
// on without checking it.
KD_messaging_idtech_t* messenger(KD_dev_t* dev) {
  KD_spectrum_pro_t* sp = KD_spectrum_pro(dev);
  return sp != nullptr ? sp->messenger.get() : nullptr;
}

// Drops every message waiting in the input; key presses are noted first.
void drain_input(KD_dev_t* dev) {
  // Each waiting message is consumed. Only presses that KD_spectrum_pro_button_is_final accepts
  // are noted, so the WFP header, replies and unrecognised messages are dropped without a trace.
  while (auto msg = KD_idtech_read_message(dev)) {
    const int button = KD_spectrum_pro_button_from_peek(msg->bytes());
    if (KD_spectrum_pro_button_is_final(button)) KD_spectrum_pro_note_button(dev, button);
  }
}

void send(KD_dev_t* dev, std::string_view hex, std::uint32_t resends, std::uint64_t interval_ms,
          std::uint64_t timeout_ms) {
  // Input is drained before sending so that a late reply or key press from an earlier exchange is
  // not taken as the answer to this request.
  drain_input(dev);
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_set_max_resends(m, resends);
  // A zero interval keeps the messenger's current resend interval, and a zero timeout starts no
  // operation timeout.
  if (interval_ms != 0) KD_messaging_idtech_set_resend_interval_ms(m, interval_ms);
  KD_messaging_idtech_send_message_hex(m, hex);
  if (timeout_ms != 0) KD_op_timeout_start(dev, timeout_ms);
}

// Logs the failure under the caller's name and returns KD_SP_OUTPUT_MALFORMED, so each parse step
// can end with a single return.
int output_failure(KD_dev_t* dev, const char* name, const char* what) {
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: %s", name, what);
  return KD_SP_OUTPUT_MALFORMED;
}

}  // namespace

// ---- Sending ----

int KD_spectrum_pro_send_standard_request_ex(KD_dev_t* dev, std::string_view command_hex, std::string_view body_hex,
                                             std::uint32_t resends, std::uint64_t interval_ms,
                                             std::uint64_t timeout_ms) {
  // The payload is the command hex, then the body length in bytes written by KD_nga_write_len,
  // then the body hex; a body of "0A0B0C" gives a length of 3. When the length can't be written,
  // nothing is sent, but kNext is still returned.
  std::string payload(command_hex);
  if (!KD_nga_write_len(payload, body_hex.size() / 2)) {
    KD_dev_log(dev, KD_LOG_WARN, "Spectrum Pro request - body too long, not sent");
    return kNext;
  }
  payload += body_hex;
  send(dev, payload, resends, interval_ms, timeout_ms);
  // The assembled hex is wiped after the send call returns, so the body's contents do not stay in
  // this string's memory.
  base::secure_wipe(payload);
  return kNext;
}

int KD_spectrum_pro_send_standard_request(KD_dev_t* dev, std::string_view command_hex, std::string_view body_hex) {
  // The defaults are 3 resends, 500 ms apart, with a 2000 ms operation timeout.
  return KD_spectrum_pro_send_standard_request_ex(dev, command_hex, body_hex, 3, 500, 2000);
}

int KD_spectrum_pro_send_command(KD_dev_t* dev, std::string_view hex, std::uint32_t resends,
                                 std::uint64_t interval_ms, std::uint64_t timeout_ms) {
  // Unlike the standard request, the hex goes out exactly as given, with no length inserted after
  // the command.
  send(dev, hex, resends, interval_ms, timeout_ms);
  return kNext;
}

// ---- Replies ----

void KD_spectrum_pro_stop_waiting(KD_dev_t* dev) {
  // Called once a reply settles the exchange, so no further resends go out and the operation
  // timeout cannot fire for it.
  KD_messaging_idtech_stop_resending(messenger(dev));
  KD_op_timeout_stop(dev);
}

int KD_spectrum_pro_take_reply(KD_dev_t* dev, const char* name, std::span<const std::uint16_t> accepted,
                               std::span<const std::uint16_t> final_codes, KD_spectrum_pro_reply_t& reply) {
  // Several messages may have come in one read (a notice or a key press ahead of the reply).
  while (auto msg = KD_idtech_read_message(dev)) {
    // Key presses, the WFP header included, are noted and skipped so they never count as the
    // reply.
    const int button = KD_spectrum_pro_button_from_peek(msg->bytes());
    if (button != KD_SP_BUTTON_NONE) {
      KD_spectrum_pro_note_button(dev, button);
      continue;
    }
    base::Cursor in(msg->bytes());
    std::uint16_t code = 0;
    // The ACK/NAK handler reads the leading byte and its code, checking them against accepted and
    // final_codes. kWait means this message does not settle the exchange, so the next one is
    // tried.
    const int status = KD_nga_handle_acknak_byte_ext(&in, dev, name, messenger(dev), accepted, final_codes, &code);
    if (status == kWait) continue;
    // Only a NAK-led message records its code in reply.nak; an ACK-led one leaves it 0.
    const bool nak = !msg->empty() && (*msg)[0] == kNak;
    // body marks where the handler left the cursor, so later parsing starts past the ACK/NAK part.
    reply.body = in.pos();
    reply.nak = nak ? code : 0;
    reply.message = std::move(*msg);
    return status;
  }
  // Running out of messages without a settling one keeps the caller waiting.
  return kWait;
}

int KD_spectrum_pro_receive_ack(KD_dev_t* dev, const char* name, KD_spectrum_pro_reply_t& reply) {
  // No accepted or final codes are passed, so the handler's own rules decide. Any settled result
  // ends the resends and the timeout.
  const int status = KD_spectrum_pro_take_reply(dev, name, {}, {}, reply);
  if (status != kWait) KD_spectrum_pro_stop_waiting(dev);
  return status;
}

int KD_spectrum_pro_receive_response(KD_dev_t* dev, std::uint8_t type, std::uint16_t id, const char* name,
                                     std::span<const std::uint16_t> accepted,
                                     std::span<const std::uint16_t> final_codes, KD_spectrum_pro_reply_t& reply) {
  const int status = KD_spectrum_pro_take_reply(dev, name, accepted, final_codes, reply);
  if (status == kWait) return kWait;
  KD_spectrum_pro_stop_waiting(dev);
  // Only an ACK-led kNext reply carries a header to check. NAKs and any other results are returned
  // as they are.
  if (status != kNext || reply.message[0] != kAck) return status;
  base::Cursor in = reply.cursor();
  // The header must match type and id exactly. On success, body is moved past it so callers start
  // at the payload.
  if (!KD_spectrum_pro_consume_header(in, type, id)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
    return kError;
  }
  reply.body = in.pos();
  return kNext;
}

int KD_spectrum_pro_receive_response_ignore_body(KD_dev_t* dev, std::uint8_t type, std::uint16_t id,
                                                 const char* name, std::span<const std::uint16_t> accepted,
                                                 std::uint16_t* nak) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_response(dev, type, id, name, accepted, {}, reply);
  // The NAK code is reported only with kNext; any other result gives 0.
  if (nak != nullptr) *nak = status == kNext ? reply.nak : 0;
  return status;
}

int KD_spectrum_pro_receive_empty_response(KD_dev_t* dev, std::uint8_t type, std::uint16_t id, const char* name,
                                           std::span<const std::uint16_t> accepted) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_response(dev, type, id, name, accepted, {}, reply);
  // A failed result or a NAK reply returns without its body being looked at.
  if (status != kNext || reply.nak != 0) return status;
  base::Cursor in = reply.cursor();
  // Empty means no bytes at all, or a two-byte little-endian zero length with nothing after it.
  // "00 00" passes, while "01 00 AA" and "00 00 AA" fail.
  const bool empty = in.at_end() || (in.read_uint(2, base::UintKind::little_endian) == 0 && in.at_end());
  if (!empty) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: expected empty message body, but it wasn't empty",
                        name);
    return kError;
  }
  return kNext;
}

// ---- Headers and fields ----

bool KD_spectrum_pro_consume_header(base::Cursor& in, std::uint8_t type, std::uint16_t id) {
  // The expected header is type, 0x46, then the id's high and low bytes. An id below 256 uses a
  // single byte, so type 0x76 with id 0x25 expects 76 46 25, and id 0x0125 expects 76 46 01 25.
  std::uint8_t header[4] = {type, 0x46, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  std::span<const std::uint8_t> expected(header);
  if (id < 256) {
    header[2] = static_cast<std::uint8_t>(id);
    expected = expected.first(3);
  }
  const auto rest = in.rest();
  // A short or mismatched input leaves the cursor where it was.
  if (rest.size() < expected.size() || !std::equal(expected.begin(), expected.end(), rest.begin())) return false;
  in.skip(expected.size());
  return true;
}

// A field is a two-byte little-endian length followed by that many bytes.
std::optional<std::span<const std::uint8_t>> KD_spectrum_pro_parse_field(base::Cursor& in) {
  const base::Cursor::Mark start = in.mark();
  const auto length = in.read_uint(2, base::UintKind::little_endian);
  if (!length) return std::nullopt;
  auto bytes = in.read_bytes(*length);
  // If fewer bytes remain than the length says, the cursor goes back to before the length, so a
  // field cut short consumes nothing.
  if (!bytes) in.rewind(start);
  return bytes;
}

bool KD_spectrum_pro_consume_field(base::Cursor& in) { return KD_spectrum_pro_parse_field(in).has_value(); }

// ---- Key presses ----

int KD_spectrum_pro_button_from_peek(std::span<const std::uint8_t> message) {
  // The key time-out is checked first because it is NAK-led, unlike every other press in the
  // table.
  if (std::ranges::equal(message, kKeyTimeout)) return KD_SP_BUTTON_TIMEOUT;
  if (message.empty() || message[0] != kAck) return KD_SP_BUTTON_NONE;
  // The bytes after the ACK are compared as text with each row. ACK F 1 gives F1, and ACK W F P
  // gives the header.
  const std::string_view after(reinterpret_cast<const char*>(message.data()) + 1, message.size() - 1);
  for (const ButtonRow& row : kButtons) {
    if (!row.bytes.empty() && row.bytes == after) return row.code;
  }
  return KD_SP_BUTTON_NONE;
}

// Codes not in kButtons give "unknown".
std::string_view KD_spectrum_pro_button_to_string(int button) {
  for (const ButtonRow& row : kButtons) {
    if (row.code == button) return row.text;
  }
  return "unknown";
}

bool KD_spectrum_pro_button_is_final(int button) {
  // Final presses are the codes from KD_SP_BUTTON_TIMEOUT to KD_SP_BUTTON_QUESTION by numeric
  // value, so this check depends on the order of the codes in their enum.
  return button >= KD_SP_BUTTON_TIMEOUT && button <= KD_SP_BUTTON_QUESTION;
}

void KD_spectrum_pro_note_button(KD_dev_t* dev, int button) {
  // A final press ends the PIN pad's listening, so the listening flag is removed from the device
  // store. The branches below only log.
  if (KD_spectrum_pro_button_is_final(button)) dev->store.remove(KD_SP_KEY_LISTENING);
  if (button == KD_SP_BUTTON_HEADER) {
    KD_dev_log(dev, KD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
  } else if (button == KD_SP_BUTTON_TIMEOUT) {
    KD_dev_log(dev, KD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
  } else if (KD_spectrum_pro_button_is_final(button)) {
    const std::string_view text = KD_spectrum_pro_button_to_string(button);
    KD_dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%.*s\")", static_cast<int>(text.size()), text.data());
  }
}

// ---- Display output messages ----

int KD_spectrum_pro_check_for_output_message(KD_dev_t* dev, base::Cursor& in, const char* name,
                                             std::vector<std::uint32_t>& codes, std::vector<std::string>& texts) {
  const auto head = in.rest();
  if (head.size() < std::size(kOutputHeader) ||
      !std::equal(std::begin(kOutputHeader), std::end(kOutputHeader), head.begin())) {
    return KD_SP_OUTPUT_NONE;
  }
  in.skip(std::size(kOutputHeader));
  const auto length = in.read_uint(2, base::UintKind::little_endian);
  if (!length) return output_failure(dev, name, "couldn't read overall length of output message");
  // The length must equal exactly the bytes left after it, so trailing or missing data makes the
  // message malformed.
  if (*length != in.remaining()) return output_failure(dev, name, "length of output message is inconsistent");
  const auto mode = in.read_byte();
  if (!mode) return output_failure(dev, name, "couldn't read display mode from output message");
  // The mode byte picks the display kind, which is also the result returned on success.
  const int kind = KD_idtech_display_mode_to_tag(dev, *mode);
  switch (kind) {
    case KD_IDTECH_DISPLAY_CLEAR:
      // A clear drops the codes and texts collected so far and returns at once; nothing after the
      // mode is parsed.
      codes.clear();
      texts.clear();
      return kind;
    case KD_IDTECH_DISPLAY_UNKNOWN:
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", name, *mode);
      return KD_SP_OUTPUT_MALFORMED;
    case KD_IDTECH_DISPLAY_MENU:
    case KD_IDTECH_DISPLAY_PROMPT: {
      // The keypad entry time-outs (major, then minor) are not used.
      struct Missing {
        const char* length;
        const char* field;
      };
      // Menus and prompts carry two length-prefixed fields before the display content. Both are
      // skipped, and each one that fails gives its own log text.
      constexpr Missing kTimeouts[] = {
          {"output message is missing keypad entry major timeout field length",
           "output message is missing keypad entry major timeout field"},
          {"output message is missing keypad entry minor timeout field length",
           "output message is missing keypad entry minor timeout field"},
      };
      for (const Missing& m : kTimeouts) {
        const auto field_length = in.read_uint(2, base::UintKind::little_endian);
        if (!field_length) return output_failure(dev, name, m.length);
        if (!in.skip(*field_length)) return output_failure(dev, name, m.field);
      }
      break;
    }
    default:
      break;
  }
  // Any other known mode goes straight to the display content.
  if (!KD_nga_parse_output_message(in, dev, name, codes, texts)) return KD_SP_OUTPUT_MALFORMED;
  return kind;
}
