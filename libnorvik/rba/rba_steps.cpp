/*
 * Shared pieces of RBA state machines. Each send starts the operation timer, and the step that
 * sees the awaited ACK or reply stops it. Until that arrives the step returns kWait so the machine
 * polls again.
 */
#include "libnorvik/rba/rba_steps.h"

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_payment_text.h"

namespace rba {

void send(KD_dev_t* dev, std::string_view message, std::uint64_t timeout_ms) {
  KD_dev_rba_send(dev, message);
  KD_op_timeout_start(dev, timeout_ms);
}

std::optional<KD_rba_msg_t> take_reply(KD_dev_t* dev, std::int64_t id) {
  std::optional<KD_rba_msg_t> reply = KD_dev_rba_get_response(dev, id).message;
  // The timer keeps running while no reply has come, so a reply that never arrives ends the
  // operation by timeout.
  if (reply) KD_op_timeout_stop(dev);
  return reply;
}

std::string stored_serial_request() { return std::string("61.4") + kGs + "10" + kFs; }

int st_ack_wait(KD_dev_t* dev, NextId*) {
  if (!KD_dev_rba_get_ack(dev)) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

int st_send_status(KD_dev_t* dev, NextId*) {
  send(dev, "11.", kStatusMs);
  return kNext;
}

// Only the reply's arrival matters; its content is dropped.
int st_status_reply(KD_dev_t* dev, NextId*) { return take_reply(dev, kIdStatus) ? kNext : kWait; }

int st_chunk_ack(KD_dev_t* dev, NextId* next) {
  if (!KD_dev_rba_get_ack(dev)) return kWait;
  KD_op_timeout_stop(dev);
  *next = kSendChunk;
  return kNext;
}

int post_go_on(KD_dev_t*, int, NextId*) { return kNext; }

void set_display_text(KD_dev_t* dev, KD_msg_t id) {
  const std::string_view text = KD_msg_to_string_dev(dev, id).value_or("");
  dev->store.set_text(KD_RBA_KEY_TEXT, KD_rba_message_text(text, kRbaDisplayChars));
}

bool pre_pole(KD_dev_t* dev, int* status, NextId*) {
  const bool zero = dev->store.get_bool(KD_RBA_KEY_ZERO_AMOUNT).value_or(false);
  // In a zero-amount operation whose pole text was already shown, the step is skipped without
  // sending.
  if (zero && dev->store.get_bool(KD_RBA_KEY_POLE_SHOWN).value_or(false)) {
    *status = kNext;
    return false;
  }
  const bool built = KD_dev_rba_gen_pole_message(dev);
  // The flag is set even when no message was built, so later zero-amount steps in the same
  // transaction skip too.
  dev->store.set_bool(KD_RBA_KEY_POLE_SHOWN, true);
  // Returning true lets the step send the built message; false with kNext skips it.
  if (built) return true;
  *status = kNext;
  return false;
}

}  // namespace rba
