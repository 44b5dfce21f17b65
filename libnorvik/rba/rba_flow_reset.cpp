// The three resets: "Reset" asks for "00.0000" and waits for its reply, "Reset - force" drops
// what is still queued first, and "Reset - open" brings a freshly connected terminal to a known
// state whatever it was doing.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <algorithm>

namespace {

using namespace rba;

constexpr std::string_view kReset = "00.0000";

// Versions from this one on answer the status request, so an idle terminal needs no reset.
constexpr std::uint32_t kStatusVersion = 210000;
// "11." statuses of a terminal at rest.
constexpr unsigned kIdleStatuses[] = {0, 15, 99};

constexpr std::uint64_t kStatusWaitMs = 5000;
constexpr std::uint64_t kResetWaitMs = 5000;
constexpr std::uint64_t kAfterAckMs = 500;  // an ACK and this much quiet complete the reset
constexpr std::uint64_t kQuietMs = 200;     // a stale message and this much quiet: reset again

// The states of "Reset - open" its steps jump to: the wait for a status reply, the reset, the
// wait for the reset's reply and the ACK of a stale message.
constexpr base::StateId kOpenStatusWait = 3;
constexpr base::StateId kOpenSendReset = 5;
constexpr base::StateId kOpenResetWait = 6;
constexpr base::StateId kOpenStaleAck = 8;

// ---- Reset, reset - force ----

int st_clear_pending(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  return kNext;
}

int st_send_reset(KD_dev_t* dev, NextId*) {
  send(dev, kReset, kRequestMs);
  return kNext;
}

int st_reset_reply(KD_dev_t* dev, NextId*) {
  // Several messages may have come in one read: each is looked at now.
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    if (msg->id == kIdReset || msg->id == kIdCardRemoved) {
      KD_op_timeout_stop(dev);
      return kDone;
    }
    if (msg->id == kIdEmv) {
      // The terminal finishes an EMV exchange first: give it the time one takes.
      if (dev->store.get_bool(KD_RBA_KEY_CARD_TXN_OPEN).value_or(false) &&
          !dev->store.get_bool(KD_RBA_KEY_EMV_STATE).value_or(false)) {
        KD_op_timeout_start(dev, kEmvResetMs);
      }
      continue;
    }
    KD_rba_log_unexpected_response(dev, msg->id, msg->payload.size());
  }
  return kWait;
}

// ---- Reset - open ----

int st_open_ack(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_messaging_fan_write_ack_nak(dev, true);
  return kNext;
}

int st_open_status(KD_dev_t* dev, NextId* next) {
  if (KD_dev_rba(dev)->version < kStatusVersion) {
    *next = kOpenSendReset;
    return kNext;
  }
  KD_dev_rba_send(dev, "11.");
  return kNext;
}

int st_open_status_wait(KD_dev_t* dev, NextId* next) {
  if (KD_op_delay(dev, kStatusWaitMs) != 0) return kWait;
  if (dev->delay_interrupted) return kNext;
  KD_messaging_clear_pending_messages(dev);
  *next = kOpenSendReset;
  return kNext;
}

int st_open_status_reply(KD_dev_t* dev, NextId* next) {
  while (std::optional<KD_rba_msg_t> msg = KD_dev_rba_get_message(dev).message) {
    if (msg->id != kIdStatus) {
      KD_rba_log_unexpected_response(dev, msg->id, msg->payload.size());
      continue;
    }
    const std::optional<unsigned> status = KD_rba_status(msg->body());
    if (status && std::find(std::begin(kIdleStatuses), std::end(kIdleStatuses), *status) != std::end(kIdleStatuses)) {
      return kDone;
    }
    return kNext;
  }
  *next = kOpenStatusWait;
  return kNext;
}

int st_open_send_reset(KD_dev_t* dev, NextId*) {
  dev->store.set_bool(KD_RBA_KEY_RESET_SENT, true);
  KD_dev_rba_send(dev, kReset);
  // The wait for the answer is armed before the operation timer of the same period, so that a
  // silent terminal is reported by the wait ("Device response timeout"), not as a bare timeout.
  // The timer keeps running across repeated resets: a terminal that never goes quiet times out.
  KD_op_delay_reset(dev);
  KD_op_delay(dev, kResetWaitMs);
  if (!dev->timeout_timer.running()) KD_op_timeout_start(dev, kRequestMs);
  return kNext;
}

int st_open_reset_wait(KD_dev_t* dev, NextId*) {
  const bool acked = dev->store.get_bool(KD_RBA_KEY_RESET_ACK).value_or(false);
  if (KD_op_delay(dev, acked ? kAfterAckMs : kResetWaitMs) != 0) return kWait;
  if (dev->delay_interrupted) return kNext;
  KD_messaging_clear_pending_messages(dev);
  if (acked) {
    KD_op_timeout_stop(dev);
    return kDone;
  }
  KD_op_timeout_stop(dev);
  KD_dev_rba_set_result(dev, KD_RESULT_TIMEOUT, "Device response timeout");
  return kError;
}

int st_open_reset_reply(KD_dev_t* dev, NextId* next) {
  dev->store.remove(KD_RBA_KEY_RESET_ACK);
  const KD_rba_read_t read = KD_dev_rba_get_message(dev);
  const std::optional<KD_rba_msg_t>& msg = read.message;
  if (!msg) {
    if (read.ack) dev->store.set_bool(KD_RBA_KEY_RESET_ACK, true);
    *next = kOpenResetWait;
    return kNext;
  }
  if (msg->id == kIdReset) {
    KD_op_timeout_stop(dev);
    return kDone;
  }
  KD_rba_log_unexpected_response(dev, msg->id, msg->payload.size());
  return kNext;
}

int st_open_stale_ack(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_messaging_fan_write_ack_nak(dev, true);
  return kNext;
}

int st_open_stale_wait(KD_dev_t* dev, NextId* next) {
  if (KD_op_delay(dev, kQuietMs) != 0) return kWait;
  *next = dev->delay_interrupted ? kOpenStaleAck : kOpenSendReset;
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_reset() {
  static const KD_flow_def_t def = Builder("Reset", 0, kFlagDefault)
                                       .add_state(2, "Sending request", st_send_reset)
                                       .add_state(3, "Processing response", st_reset_reply)
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_reset_force() {
  static const KD_flow_def_t def = Builder("Reset - force", 0, kFlagDefault)
                                       .add_state(1, "Clearing pending messages", st_clear_pending)
                                       .add_state(2, "Sending request", st_send_reset)
                                       .add_state(3, "Processing response", st_reset_reply)
                                       .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_reset_open() {
  static const KD_flow_def_t def = Builder("Reset - open", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_open_ack)
                                       .add_state(2, "Sending request", st_open_status)
                                       .add_state(kOpenStatusWait, "Waiting for reset response", st_open_status_wait)
                                       .add_state(4, "Processing response", st_open_status_reply)
                                       .add_state(kOpenSendReset, "Sending request", st_open_send_reset)
                                       .add_state(kOpenResetWait, "Waiting for reset response", st_open_reset_wait)
                                       .add_state(7, "Processing response", st_open_reset_reply)
                                       .add_state(kOpenStaleAck, "Sending ACK", st_open_stale_ack)
                                       .add_state(9, "Waiting for outstanding response", st_open_stale_wait)
                                       .build();
  return def;
}
