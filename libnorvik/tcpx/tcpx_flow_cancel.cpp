// Cancels: of a prompt or swipe ("50"), the same with the terminal's error replies ignored, and of
// a card wait, which the chip reader (not on the unattended model) and the unattended model's
// hybrid reader each answer with their own command.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

constexpr std::uint8_t kStopWaiting = 18;

// ---- Cancel input ----

int st_cancel_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  return KD_tcpx_request(dev, "50", "");
}

int st_cancel_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "cancel", reply);
  if (r != kNext) return r;
  if (reply.is("50") || dev->store.get_bool(KD_TCPX_KEY_SUPPRESS_ERRORS).value_or(false)) return kNext;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "cancel request failed");
  return kError;
}

bool pre_suppress_errors(KD_dev_t* dev, int*, NextId*) {
  dev->store.set_bool(KD_TCPX_KEY_SUPPRESS_ERRORS, true);
  return true;
}

int post_suppress_errors(KD_dev_t* dev, int status, NextId*) {
  dev->store.remove(KD_TCPX_KEY_SUPPRESS_ERRORS);
  return status == kDone ? kNext : kError;
}

// ---- Cancel a card wait ----

// Each reader stops with (7, 18) and answers with the command of the wait it stopped.
struct CardWait {
  bool unattended;  // the flow runs on the unattended model only, or everywhere else
  std::uint8_t reply_command;
  const char* error;
};
constexpr CardWait kInsert{false, KD_TCPX_CARD_CHIP, "cancel insert failed"};
constexpr CardWait kHybrid{true, KD_TCPX_CARD_HYBRID, "cancel hybrid swipe/insert failed"};

template <const CardWait& wait>
int st_stop_request(KD_dev_t* dev, NextId*) {
  if (KD_tcpx_is_unattended(dev) != wait.unattended) return kDone;
  KD_tcpx_add_card_message(dev, KD_TCPX_CARD_CHIP, kStopWaiting, {});
  KD_op_timeout_start(dev, KD_TCPX_TIMEOUT_MS);
  return kNext;
}

template <const CardWait& wait>
int st_stop_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_card_reply_t reply;
  const int r = KD_tcpx_receive_card_reply(dev, wait.error, reply);
  if (r != kNext) return r;
  if (reply.command == wait.reply_command && reply.status == 0) return kNext;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", wait.error);
  return kError;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_cancel() {
  static const auto def = Builder("cancel")
                              .add_state(1, "Requesting cancel of user input or MSR request", st_cancel_request)
                              .add_state(2, "Receiving cancel ack", st_cancel_receive)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_cancel_ignore_errors() {
  static const auto def = Builder("cancel (ignore errors)")
                              .add_sub_machine(1, "Running cancel with error responses suppressed",
                                               KD_tcpx_flow_cancel(), pre_suppress_errors, post_suppress_errors)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_cancel_insert() {
  static const auto def = Builder("stop waiting for card insert")
                              .add_state(1, "Requesting card insert cancel", st_stop_request<kInsert>)
                              .add_state(2, "Receiving card insert cancel ack", st_stop_receive<kInsert>)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_cancel_hybrid() {
  static const auto def = Builder("stop waiting for hybrid card swipe/insert")
                              .add_state(1, "Request hybrid card swipe/insert cancel", st_stop_request<kHybrid>)
                              .add_state(2, "Recieve hybrid card swipe/insert cancel ack", st_stop_receive<kHybrid>)
                              .build();
  return def;
}
