// "Cancel": the clean-up that leaves the terminal idle after a flow failed (or was cancelled
// or timed out) while the terminal was busy with one of its commands.
//
// The timeout of the cancel command keeps running until the terminal has said something after
// its ACK: a terminal that ACKs and then stays silent would otherwise hold the operation for
// ever. When it fires the engine ends the operation with the result it had.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_message.h"

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;
// How long the idle screen has to be acknowledged before writing is allowed again anyway.
constexpr std::uint64_t kIdleAckMs = 1000;

int st_check(KD_dev_t* dev, int reason, NextId*) {
  KD_op_timeout_stop(dev);
  return reason == kReasonError ? kNext : kDone;
}

int st_cancel(KD_dev_t* dev, int, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "S00200", kTimeoutMs);
  return kNext;
}

int st_cancel_ack(KD_dev_t* dev, int, NextId*) { return KD_dev_xpi_take_ack(dev) ? kNext : kWait; }

// The terminal ends the command it was busy with (an EOT, or the command's own reply).
int st_cancel_reply(KD_dev_t* dev, int, NextId*) {
  if (!KD_messaging_get_message(dev)) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

int st_show_idle(KD_dev_t* dev, int, NextId*) {
  KD_op_delay_reset(dev);
  KD_dev_xpi_send(dev, "S01");
  return kNext;
}

int st_idle_ack(KD_dev_t* dev, int, NextId*) {
  if (KD_op_delay(dev, kIdleAckMs) != 0) return kWait;
  if (!KD_dev_xpi_take_ack(dev)) KD_messaging_set_can_write(dev, true);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_cleanup_cancel() {
  static const auto def = Builder("Cancel")
                              .add_state(1, "Checking if cleanup is necessary", st_check)
                              .add_state(2, "Sending cancel", st_cancel)
                              .add_state(3, "Waiting for cancel response", st_cancel_ack)
                              .add_state(4, "Waiting for cancel response", st_cancel_reply)
                              .add_state(5, "Showing idle message", st_show_idle)
                              .add_state(6, "Showing idle message", st_idle_ack)
                              .build();
  return def;
}
