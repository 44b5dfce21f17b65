// Requests and replies of the Augusta: the standard request, the reply states and the display
// output messages the reader sends inside a transaction's replies.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_display.h"

#include <algorithm>

namespace {

// First byte of a reply that marks it as a NAK; receive_reply then reports the code the ack/nak
// handler took out of it.
constexpr std::uint8_t kNak = 0x15;
// A display output message inside a reply opens with these three bytes; the check compares them
// before it consumes anything from the cursor.
constexpr std::uint8_t kOutputHeader[] = {'I', 'r', 0x01};

// Yields null when KD_augusta finds no driver state for the device.
KD_messaging_idtech_t* messenger(KD_dev_t* dev) {
  KD_augusta_t* aug = KD_augusta(dev);
  return aug != nullptr ? aug->messenger.get() : nullptr;
}

// Each parse failure of an output message is logged as a device error prefixed with the caller's
// name, and all of them map to the one MALFORMED outcome.
int output_failure(KD_dev_t* dev, const char* name, const char* what) {
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: %s", name, what);
  return KD_AUGUSTA_OUTPUT_MALFORMED;
}

}  // namespace

// Resends are set on the messenger before the send, so the first send already uses this count and
// interval; a timeout of 0 starts no operation timeout. Returning kNext lets the flow move on to
// its receive state.
int KD_augusta_send_request(KD_dev_t* dev, std::string_view hex, std::uint32_t resends, std::uint64_t interval_ms,
                            std::uint64_t timeout_ms) {
  KD_messaging_idtech_t* m = messenger(dev);
  KD_messaging_idtech_set_max_resends(m, resends);
  KD_messaging_idtech_set_resend_interval_ms(m, interval_ms);
  KD_messaging_idtech_send_message_hex(m, hex);
  if (timeout_ms != 0) KD_op_timeout_start(dev, timeout_ms);
  return kNext;
}

int KD_augusta_send_standard_request(KD_dev_t* dev, std::string_view hex) {
  // 3 resends 500 ms apart, and a 2000 ms operation timeout.
  return KD_augusta_send_request(dev, hex, 3, 500, 2000);
}

// Ends both things that keep a request waiting: the messenger's resends and the operation timeout.
void KD_augusta_stop_waiting(KD_dev_t* dev) {
  KD_messaging_idtech_stop_resending(messenger(dev));
  KD_op_timeout_stop(dev);
}

int KD_augusta_receive_reply(KD_dev_t* dev, const char* name, std::span<const std::uint16_t> accepted,
                             KD_augusta_reply_t& reply) {
  // Several messages may have come in one read (a notice ahead of the reply).
  while (auto msg = KD_idtech_read_message(dev)) {
    base::Cursor in(msg->bytes());
    std::uint16_t code = 0;
    // The handler consumes the ack/nak byte and its code from the cursor; kWait means this message
    // was not the awaited reply, and any other status ends the wait.
    const int status = KD_nga_handle_acknak_byte_ext(&in, dev, name, messenger(dev), accepted, {}, &code);
    if (status == kWait) continue;
    KD_augusta_stop_waiting(dev);
    // body is the cursor's offset past the ack/nak bytes, so callers read the payload from
    // reply.message at that offset.
    reply.body = in.pos();
    // Only a message that starts with the NAK byte sets nak; an ACK leaves it 0 even when a code
    // was read.
    reply.nak = !msg->empty() && (*msg)[0] == kNak ? code : 0;
    // Moved only after body and nak are taken, because the cursor reads msg's bytes.
    reply.message = std::move(*msg);
    return status;
  }
  // No message left, or only ones the handler waited past: the state keeps waiting.
  return kWait;
}

int KD_augusta_receive_empty_response(KD_dev_t* dev, const char* name, std::span<const std::uint16_t> accepted) {
  KD_augusta_reply_t reply;
  return KD_augusta_receive_reply(dev, name, accepted, reply);
}

int KD_augusta_check_for_output_message(base::Cursor& reply, KD_dev_t* dev, const char* name,
                                        std::vector<std::uint32_t>& codes, std::vector<std::string>& texts) {
  // rest() is the unread bytes; a reply shorter than the header or not starting with it is no
  // output message, and the cursor is left where it was.
  const auto head = reply.rest();
  if (head.size() < std::size(kOutputHeader) ||
      !std::equal(std::begin(kOutputHeader), std::end(kOutputHeader), head.begin())) {
    return KD_AUGUSTA_OUTPUT_NONE;
  }
  reply.skip(std::size(kOutputHeader));
  // Two bytes, little-endian, that must equal exactly what follows them: 0x05 0x00 needs five
  // bytes left.
  const auto length = reply.read_uint(2, base::UintKind::little_endian);
  if (!length) return output_failure(dev, name, "couldn't read overall length of output message");
  if (*length != reply.remaining()) return output_failure(dev, name, "length of output message is inconsistent");
  const auto mode = reply.read_byte();
  if (!mode) return output_failure(dev, name, "couldn't read display mode from output message");
  const int kind = KD_idtech_display_mode_to_tag(dev, *mode);
  // A clear display empties both lists and returns without reading the rest.
  if (kind == KD_IDTECH_DISPLAY_CLEAR) {
    codes.clear();
    texts.clear();
    return kind;
  }
  if (kind == KD_IDTECH_DISPLAY_UNKNOWN) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", name, *mode);
    return KD_AUGUSTA_OUTPUT_MALFORMED;
  }
  // The keypad entry time-out is of no use on a reader without a keypad.
  const auto timeout_length = reply.read_uint(2, base::UintKind::little_endian);
  if (!timeout_length) return output_failure(dev, name, "output message is missing keypad entry timeout field length");
  if (!reply.skip(*timeout_length)) {
    return output_failure(dev, name, "output message is missing keypad entry timeout field");
  }
  // The remaining bytes become the parallel codes and texts lists.
  if (!KD_nga_parse_output_message(reply, dev, name, codes, texts)) return KD_AUGUSTA_OUTPUT_MALFORMED;
  return kind;
}
