// Reboot with reconnect.
//
// A reboot (asked for with KD_dev_reboot, or announced by the terminal through
// KD_mark_auto_reboot) puts two handlers on the callback stack above the caller's, so the
// driver's reboot flow completes into them:
//   force disconnect   the flow ended: disconnect the io (its disconnect event completes);
//   reboot disconnect  the io is gone: start the reconnect timer;
// each reconnect attempt opens the connection again and puts the retry handler on top, which
// hears the outcome of the reopen (connect and the open_reboot flow): a failure waits for the
// next attempt; success completes the operation, or, for an announced reboot with a resume
// function, runs the flow that finishes the interrupted operation.

#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"

#include <string>

namespace {

std::uint64_t first_delay(const KD_dev_t* dev) {
  return dev->first_reconnect_delay_ms != 0 ? dev->first_reconnect_delay_ms : dev->reconnect_interval_ms;
}

// The reboot ended while no longer rebooting: a cancel cleared the flag (or an io error did,
// for a device that does not retry).
void end_canceled(KD_dev_t* dev) {
  dev->result = KD_RESULT_CANCEL;
  if (dev->retry_on_open_failure) {
    KD_dev_log(dev, KD_LOG_INFO, "KD REBOOT: Reboot canceled");
    KD_dev_set_error(dev, "Reboot canceled");
    kd::op_done(dev, KD_OP_DONE_REBOOT_CANCELED);
  } else {
    KD_dev_log(dev, KD_LOG_INFO, "KD REBOOT: Reboot failed");
    if (!KD_dev_results(dev).contains("error")) KD_dev_set_error(dev, "Reboot failed");
    kd::op_done(dev, KD_OP_DONE_OPEN_FAILURE);
  }
  if (kd::dead(dev)) return;
  KD_call_done_cb(dev);
}

void on_force_disconnect(KD_result_t result, base::Dict&, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  dev->result = result;
  if (dev->rebooting && dev->io) {
    KD_dev_log(dev, KD_LOG_DEBUG, "KD REBOOT: Forcing disconnect");
    dev->io->disconnect();
    return;
  }
  KD_call_done_cb(dev);
}

void on_reboot_disconnect(KD_result_t result, base::Dict&, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  dev->result = result;
  if (!dev->rebooting) {
    KD_call_done_cb(dev);
    return;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "KD REBOOT: Initiating reconnect after reboot disconnect");
  dev->reconnect_attempts = 0;
  dev->reconnect_timer.start(first_delay(dev));
}

// The outcome of one reopen.
void on_reconnect_done(KD_result_t result, base::Dict&, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (!dev->rebooting) {
    end_canceled(dev);
    return;
  }
  dev->result = result;
  const std::string_view text = KD_result_to_str(result);
  if (result != KD_RESULT_SUCCESS) {
    KD_dev_log(dev, KD_LOG_INFO, "KD REBOOT: Retrying reconnect: %.*s", static_cast<int>(text.size()), text.data());
    dev->reconnect_timer.start(dev->reconnect_interval_ms);
    kd::drop_io(dev);
    dev->connected = false;
    return;
  }
  KD_dev_log(dev, KD_LOG_INFO, "KD REBOOT: Not retrying reconnect: %.*s", static_cast<int>(text.size()), text.data());
  if (dev->ops.autoreboot_resume == nullptr) {
    KD_call_done_cb(dev);
    return;
  }
  dev->rebooting = false;
  dev->disconnect_expected = false;
  kd::retire_flow(dev);
  const KD_result_t answer = dev->ops.autoreboot_resume(dev);
  if (kd::dead(dev)) return;
  if (answer != KD_RESULT_SUCCESS) dev->result = answer;
  if (answer == KD_RESULT_SUCCESS && dev->flow) {
    kd::queue(dev, KD_run_sm);
  } else {
    kd::queue_done(dev);
  }
}

}  // namespace

void kd::reboot_setup(KD_dev_t* dev) {
  KD_op_start_result(dev, KD_RESULT_SUCCESS, true);
  KD_dev_log_op_start(dev, depth(dev), "Reboot wait", nullptr);
  push(dev, on_reboot_disconnect, dev);
  KD_dev_log_op_start(dev, depth(dev), "Force disconnect", nullptr);
  push(dev, on_force_disconnect, dev);
}

void kd::on_reconnect_timer(KD_dev_t* dev) {
  dev->reconnect_timer.stop();
  if (dev->connected) {
    KD_call_done_cb(dev);
    return;
  }
  // A cancel while waiting ends the reboot at this attempt, without connecting again.
  if (!dev->rebooting) {
    end_canceled(dev);
    return;
  }
  KD_dev_log(dev, KD_LOG_INFO, "KD REBOOT: Attempting reconnect");
  if (dev->reconnect_attempts > dev->max_reconnect_attempts) {
    std::string text = "Reconnect timeout";
    const std::string* previous = KD_dev_results(dev).get("error");
    if (previous != nullptr && !previous->empty()) text += ": " + *previous;
    KD_dev_set_error(dev, text);
    dev->result = KD_RESULT_TIMEOUT;
    op_done(dev, KD_OP_DONE_RECONNECT_TIMEOUT);
    if (dead(dev)) return;
    KD_call_done_cb(dev);
    return;
  }
  ++dev->reconnect_attempts;
  std::string why;
  if (KD_dev_open_conn(dev, &why)) {
    if (!top_is(dev, on_reconnect_done)) {
      KD_dev_log_op_start(dev, depth(dev), "Reboot retry", nullptr);
      push(dev, on_reconnect_done, dev);
    }
    return;
  }
  // Kept so that running out of attempts can say why.
  if (!why.empty()) KD_dev_set_error(dev, why);
  if (dev->retry_on_open_failure) {
    dev->reconnect_timer.start(dev->reconnect_interval_ms);
    return;
  }
  KD_dev_set_error(dev, "Open failure");
  dev->result = KD_RESULT_GENERICFAIL;
  op_done(dev, KD_OP_DONE_OPEN_FAILURE);
  if (dead(dev)) return;
  KD_call_done_cb(dev);
}

KD_result_t KD_dev_reboot(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  if (dev == nullptr || cb == nullptr) return KD_RESULT_INVALIDUSE;
  dev->needs_reboot = false;
  KD_result_t r = KD_op_start(dev, dev->ops.reboot != nullptr, "reboot", nullptr);
  if (r != KD_RESULT_SUCCESS) return KD_op_start_result(dev, r, false);
  r = dev->ops.reboot(dev);
  if (r != KD_RESULT_SUCCESS) return KD_op_start_result(dev, r, false);
  dev->disconnect_expected = true;
  dev->rebooting = true;
  KD_op_run(dev, cb, arg);
  kd::reboot_setup(dev);
  return KD_RESULT_SUCCESS;
}

void KD_mark_auto_reboot(KD_dev_t* dev, KD_result_t (*open)(KD_dev_t*), KD_result_t (*resume)(KD_dev_t*)) {
  if (dev == nullptr) return;
  dev->disconnect_expected = true;
  dev->rebooting = true;
  dev->auto_reboot = true;
  dev->ops.autoreboot_open = open;
  dev->ops.autoreboot_resume = resume;
  kd::reboot_setup(dev);
}

void KD_unmark_auto_reboot(KD_dev_t* dev) {
  if (dev == nullptr) return;
  dev->disconnect_expected = false;
  dev->rebooting = false;
  dev->auto_reboot = false;
  dev->ops.autoreboot_open = nullptr;
  dev->ops.autoreboot_resume = nullptr;
  std::erase_if(dev->callbacks, [](const KD_dev_t::Callback& c) {
    return c.cb == on_reboot_disconnect || c.cb == on_force_disconnect;
  });
}
