#include "libnorvik/core/kd_engine.h"

#include "base/text.h"
#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_ipserver.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Result keys whose values are card data or secrets: the completion log shows their length only.
constexpr std::string_view kMaskedKeys[] = {
    "account", "trackdata", "expdate", "cv", "pin", "cardholdername", "icc", "icc_nonemv",
    "e_trackdata", "e_datafield", "e_account", "zip",
};

bool masked(std::string_view key) {
  return std::any_of(std::begin(kMaskedKeys), std::end(kMaskedKeys),
                     [&](std::string_view m) { return base::iequals(m, key); });
}

void log_results(KD_dev_t* dev, std::size_t depth) {
  if (!dev->results || dev->results->empty()) return;
  std::string text;
  for (const auto& e : *dev->results) {
    if (!text.empty()) text += '\n';
    text += '\t';
    text += e.key;
    text += " = ";
    text += masked(e.key) ? "<" + std::to_string(e.value.size()) + " bytes>" : e.value;
  }
  KD_dev_log(dev, KD_LOG_DEBUG, "OP DONE KVS (%zu):\n%s", depth, text.c_str());
  base::secure_wipe(text);
}

void trace_state(KD_dev_t* dev, const base::StateTraceEvent& event) {
  KD_dev_log_state(dev, event.description, event.kind == base::StateTraceKind::waits);
}

// Queues a reset of the flow now installed, followed by a run; a later flow is left alone.
void queue_flow_reset(KD_dev_t* dev) {
  const std::uint64_t serial = dev->core->flow_serial;
  dev->core->tasks.queue([dev, serial] {
    KD_dev_entry entry(dev);
    if (!dev->flow || dev->core->flow_serial != serial) return;
    dev->flow->reset(kError);
    KD_run_sm(dev);
  });
}

// ---- Io events ----

// Runs the open slot the moment the connection is up. The open-completion handler goes on the
// stack first, so the caller of KD_open (or the reconnect) hears of the open's outcome after it.
void on_open_done(KD_result_t result, base::Dict&, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  dev->result = result;
  const bool ok = result == KD_RESULT_SUCCESS && dev->connected;
  if (!ok) {
    kd::drop_io(dev);
    dev->connected = false;
  }
  KD_dev_log(dev, KD_LOG_INFO, "KD OPEN: Device open %s", ok ? "SUCCESS" : "FAIL");
  KD_call_done_cb(dev);
}

void on_connected(KD_dev_t* dev) {
  if (dev->connected) return;
  KD_dev_log_op_start(dev, kd::depth(dev), "connected", nullptr);
  KD_messaging_clear_pending_messages(dev);
  KD_dev_results(dev).remove("error");
  dev->connected = true;
  kd::push(dev, on_open_done, dev);

  KD_result_t (*slot)(KD_dev_t*);
  if (!dev->rebooting) {
    slot = dev->ipserver_device ? dev->ops.open_ipclient : dev->ops.open;
  } else {
    slot = dev->ops.autoreboot_open != nullptr ? dev->ops.autoreboot_open : dev->ops.open_reboot;
  }
  dev->result = KD_RESULT_SUCCESS;
  KD_result_t answer = KD_RESULT_SUCCESS;
  if (slot != nullptr) {
    answer = slot(dev);
    if (kd::dead(dev)) return;
    if (answer != KD_RESULT_SUCCESS) dev->result = answer;
  }
  if (answer == KD_RESULT_SUCCESS && dev->flow) {
    kd::queue(dev, KD_run_sm);
  } else {
    kd::queue_done(dev);
  }
  KD_op_start_result(dev, answer, true);
}

void on_error(KD_dev_t* dev) {
  std::string text = dev->io ? dev->io->error().substr(0, 256) : std::string();
  KD_dev_log(dev, KD_LOG_ERROR, "Error event: %s", text.c_str());
  KD_messaging_clear_pending_messages(dev);
  kd::drop_io(dev);
  dev->connected = false;
  dev->result = KD_RESULT_GENERICFAIL;
  // A reboot that keeps retrying goes on; the text stays so that running out of attempts can
  // say why ("Reconnect timeout: <text>"), and a later successful connect removes it.
  if (!text.empty()) KD_dev_set_error(dev, text);
  if (!(dev->rebooting && dev->retry_on_open_failure)) dev->rebooting = false;
  KD_call_done_cb(dev);
}

void on_read(KD_dev_t* dev) {
  if (!dev->io) return;
  const auto data = dev->io->read_data();
  dev->read_buf.append(data);
  dev->io->consume(data.size());
  if (dev->flow) {
    dev->delay_timer.stop();
    if (dev->delay_active) {
      KD_dev_log(dev, KD_LOG_TRACE, "Delay timer interupted due to read");
      dev->delay_interrupted = true;
    }
  }
  KD_messaging_record_message(dev);
  if (kd::dead(dev)) return;
  KD_run_sm(dev);
}

void on_disconnected(KD_dev_t* dev) {
  if (dev->rebooting) {
    KD_dev_log(dev, KD_LOG_INFO, "DISCONNECT: During reboot");
  } else if (dev->disconnect_expected) {
    KD_dev_log(dev, KD_LOG_INFO, "DISCONNECT: %sexpected", "");
  } else {
    KD_dev_log(dev, KD_LOG_ERROR, "DISCONNECT: %sexpected", "NOT ");
  }
  KD_messaging_clear_pending_messages(dev);
  dev->auto_reboot = false;
  dev->timeout_timer.stop();
  if (dev->rebooting) {
    dev->result = KD_RESULT_DEVICE_DISCONNECTED;
  } else if (dev->disconnect_expected) {
    dev->result = KD_RESULT_SUCCESS;
    dev->disconnect_expected = false;
  } else {
    // The completion below ends the flow where it stands; its clean-ups do not run.
    dev->result = KD_RESULT_DEVICE_DISCONNECTED;
    KD_dev_set_error(dev, "Device unexpectedly disconnected");
  }
  kd::drop_io(dev);
  dev->connected = false;
  KD_call_done_cb(dev);
}

// A flow that waits in one of its clean-ups (it failed, or an earlier timeout or cancel reset
// it) cannot be reset again: the engine lets a running clean-up finish, and a cancel stopped
// every timer, so a clean-up waiting on a silent terminal would hold the operation for ever.
// A timeout or cancel then ends the operation at once instead.
bool in_cleanup(const KD_dev_t* dev) { return dev->flow && dev->flow->cleaning_up(); }

// What ended the clean-up is reported only when nothing else was: the result code the failure,
// timeout or cancel left stays, and so does an "error" text already set.
void end_in_cleanup(KD_dev_t* dev, std::string_view error) {
  KD_dev_log(dev, KD_LOG_INFO, "Ending the operation during its clean-up");
  base::Dict& kvs = KD_dev_results(dev);
  if (!kvs.contains("error")) kvs.set("error", error);
}

}  // namespace

// ---- Shared with the other core files ----

KD_dev_entry::~KD_dev_entry() {
  auto& core = *dev_->core;
  if (--core.busy > 0) return;
  core.retired.clear();
  if (core.dead) {
    auto doomed = std::move(core.self);  // the device goes at the end of this scope
  }
}

namespace kd {

void queue(KD_dev_t* dev, void (*fn)(KD_dev_t* dev)) {
  if (dead(dev)) return;
  dev->core->tasks.queue([dev, fn] {
    KD_dev_entry entry(dev);
    fn(dev);
  });
}

void queue_done(KD_dev_t* dev) {
  if (dead(dev)) return;
  const std::uint64_t serial = dev->core->done_serial;
  dev->core->tasks.queue([dev, serial] {
    KD_dev_entry entry(dev);
    if (dev->core->done_serial == serial) KD_call_done_cb(dev);
  });
}

void retire_flow(KD_dev_t* dev) {
  if (!dev->flow) return;
  if (dev->core->busy > 0) {
    dev->core->retired.push_back(std::move(dev->flow));
  } else {
    dev->flow.reset();
  }
}

void push(KD_dev_t* dev, KD_done_cb_t cb, void* arg) { dev->callbacks.push_back({cb, arg}); }

bool top_is(const KD_dev_t* dev, KD_done_cb_t cb) { return !dev->callbacks.empty() && dev->callbacks.back().cb == cb; }

std::size_t depth(const KD_dev_t* dev) { return dev->callbacks.size(); }

void op_done(KD_dev_t* dev, int reason) {
  if (dev->ops.op_done != nullptr) dev->ops.op_done(dev, reason);
}

static bool borrows(const KD_dev_t* dev) { return dev->conn_type == KD_CONN_IPCLIENT && !dev->ipserver_device; }

void drop_io(KD_dev_t* dev) {
  if (!dev->io) return;
  if (dev->ipserver_device) {
    dev->io->detach();
    return;
  }
  if (borrows(dev)) {
    dev->io->detach();
    KD_ipserver_io_destroy(dev->dev_type, std::move(dev->io));
    return;
  }
  dev->io.reset();
}

void give_back_io(KD_dev_t* dev) {
  if (!dev->io || !borrows(dev)) {
    drop_io(dev);
    return;
  }
  dev->io->detach();
  KD_ipserver_set_io(dev->dev_type, dev->conn_text, std::move(dev->io));
}

void forget_ipclient_wait(KD_dev_t* dev) {
  if (!dev->core->ipclient_waiting) return;
  dev->core->ipclient_waiting = false;
  KD_ipserver_forget_trigger(dev->core->ipclient_trigger.get());
}

void on_io_event(KD_dev_t* dev, base::IoEvent event) {
  KD_dev_entry entry(dev);
  switch (event) {
    case base::IoEvent::connected:
      on_connected(dev);
      break;
    case base::IoEvent::connect_error:
    case base::IoEvent::error:
      on_error(dev);
      break;
    case base::IoEvent::read:
      on_read(dev);
      break;
    case base::IoEvent::disconnected:
      on_disconnected(dev);
      break;
    case base::IoEvent::write_ready:
      KD_dev_write(dev);
      break;
    case base::IoEvent::fired:
      break;
  }
}

void on_timeout(KD_dev_t* dev) {
  dev->timeout_timer.stop();
  KD_dev_log(dev, KD_LOG_INFO, "TIME OUT!");
  if (dev->result < 2) dev->result = KD_RESULT_TIMEOUT;
  if (in_cleanup(dev)) {
    end_in_cleanup(dev, "timeout");
    KD_call_done_cb(dev);
    return;
  }
  if (dev->disconnect_expected || !dev->flow) {
    // Nothing to cancel: a flow-less wait ends here too instead of hanging.
    KD_call_done_cb(dev);
    return;
  }
  KD_cancel_sm(dev);
  base::Dict& kvs = KD_dev_results(dev);
  if (!kvs.contains("error")) kvs.set("error", "timeout");
}

void on_delay_timer(KD_dev_t* dev) {
  dev->delay_timer.stop();
  dev->delay_fired = true;
  if (dev->flow) {
    KD_run_sm(dev);
  } else {
    KD_call_done_cb(dev);
  }
}

void tear_down(KD_dev_t* dev) {
  dev->core->tasks.cancel_all();
  dev->timeout_timer.stop();
  dev->delay_timer.stop();
  dev->reconnect_timer.stop();
  if (dev->fan) dev->fan->resend_timer.stop();
  forget_ipclient_wait(dev);
  // A borrowed connection goes back as on a close, so that the terminal stays usable.
  give_back_io(dev);
  dev->connected = false;
}

}  // namespace kd

// ---- Operations ----

KD_result_t KD_op_start_ap(KD_dev_t* dev, bool has_slot, const char* name, const char* format, va_list args) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_log_op_start_ap(dev, kd::depth(dev), name, format, args);
  if (dev->op_running) return KD_RESULT_OPRUNNING;
  if (!dev->io || !dev->connected) return KD_RESULT_NOTOPEN;
  if (!has_slot) return KD_RESULT_FUNCNOTSUPPORTED;
  dev->result = KD_RESULT_SUCCESS;
  // A fresh dictionary: nothing of an earlier operation (a stale "error") leaks into this one.
  dev->results = std::make_unique<base::Dict>(true);
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_op_start(KD_dev_t* dev, bool has_slot, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const KD_result_t r = KD_op_start_ap(dev, has_slot, name, format, args);
  va_end(args);
  return r;
}

KD_result_t KD_op_start_result(KD_dev_t* dev, KD_result_t result, bool started) {
  if (dev == nullptr) return result;
  return KD_dev_log_op_start_result(dev, kd::depth(dev), result, started);
}

void KD_op_run(KD_dev_t* dev, KD_done_cb_t cb, void* arg) {
  kd::push(dev, cb, arg);
  dev->op_running = true;
  if (dev->flow) {
    kd::queue(dev, KD_run_sm);
  } else {
    kd::queue_done(dev);
  }
}

void KD_dev_set_flow(KD_dev_t* dev, KD_flow_def_t def) {
  kd::retire_flow(dev);
  dev->flow = std::make_unique<KD_flow_t>(std::move(def));
  dev->flow->set_trace(trace_state);
  ++dev->core->flow_serial;
}

void KD_run_sm(KD_dev_t* dev) {
  KD_flow_t* running = dev->flow.get();
  if (running == nullptr) return;
  const int status = running->run(dev);
  // A state may have closed or destroyed the device, or put another flow in place.
  if (kd::dead(dev) || dev->flow.get() != running || status == kWait) return;
  kd::retire_flow(dev);
  kd::queue_done(dev);
}

void KD_cancel_sm(KD_dev_t* dev) {
  KD_dev_log(dev, KD_LOG_INFO, "CANCEL SM");
  dev->timeout_timer.stop();
  dev->delay_timer.stop();
  dev->reconnect_timer.stop();
  dev->rebooting = false;
  if (!dev->closing) dev->disconnect_expected = false;
  if (dev->flow) queue_flow_reset(dev);
}

base::Dict& KD_dev_results(KD_dev_t* dev) {
  if (!dev->results) dev->results = std::make_unique<base::Dict>(true);
  return *dev->results;
}

void KD_dev_set_error(KD_dev_t* dev, std::string_view text) { KD_dev_results(dev).set("error", text); }

void KD_dev_set_result_v(KD_dev_t* dev, KD_result_t result, const char* driver, const char* format, va_list args) {
  if (dev == nullptr) return;
  dev->result = result;
  if (format == nullptr || *format == '\0') return;
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  KD_dev_set_error(dev, text);
  KD_dev_log(dev, KD_LOG_INFO, "%s error message: %s", driver, text.c_str());
}

void KD_call_done_cb(KD_dev_t* dev) {
  if (dev == nullptr || kd::dead(dev)) return;
  ++dev->core->done_serial;
  const std::size_t depth = kd::depth(dev);
  log_results(dev, depth);
  const std::string_view result_text = KD_result_to_str(dev->result);
  KD_dev_log(dev, KD_LOG_INFO, "OP DONE RESULT (%zu): %.*s", depth, static_cast<int>(result_text.size()),
             result_text.data());
  if (dev->result != KD_RESULT_SUCCESS && dev->auto_reboot) {
    KD_dev_log(dev, KD_LOG_INFO, "Device will NOT auto reboot as expected");
    KD_unmark_auto_reboot(dev);
  }

  KD_dev_t::Callback top{nullptr, nullptr};
  if (!dev->callbacks.empty()) {
    top = dev->callbacks.back();
    dev->callbacks.pop_back();
  }
  const bool last = dev->callbacks.empty();
  // Handlers below the caller's get a copy; the caller gets the dictionary itself.
  std::unique_ptr<base::Dict> kvs;
  if (!last) {
    kvs = dev->results ? std::make_unique<base::Dict>(*dev->results) : std::make_unique<base::Dict>(true);
  } else {
    kvs = dev->results ? std::move(dev->results) : std::make_unique<base::Dict>(true);
  }
  if (last) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_IDLE);
    if (kd::dead(dev)) return;
  }

  if (dev->timeout_timer.running()) {
    KD_dev_log(dev, KD_LOG_WARN, "Auto stopping timeout timer");
    dev->timeout_timer.stop();
  }
  KD_op_delay_reset(dev);
  const KD_result_t result = dev->result;
  dev->result = KD_RESULT_NONE;

  if (last) {
    dev->reconnect_timer.stop();
    KD_unmark_auto_reboot(dev);
    dev->op_running = false;
    dev->closing = false;
    dev->disconnect_expected = false;
    dev->emvstatus_cb = nullptr;
    dev->emvstatus_arg = nullptr;
    KD_messaging_clear_after_operation(dev);
  }
  kd::retire_flow(dev);
  kd::op_done(dev, KD_OP_DONE_NORMAL);
  if (kd::dead(dev)) return;
  if (top.cb != nullptr) top.cb(result, *kvs, top.arg);
}

void KD_enqueue_done_cb(KD_dev_t* dev) {
  if (dev != nullptr) kd::queue_done(dev);
}

KD_result_t KD_cancel(KD_dev_t* dev) {
  if (dev == nullptr || !dev->op_running || (!dev->rebooting && !dev->flow)) return KD_RESULT_INVALIDUSE;
  if (dev->closing) return KD_RESULT_CANNOTRUN;
  KD_dev_log(dev, KD_LOG_INFO, "CANCEL OP");
  dev->rebooting = false;
  if (in_cleanup(dev)) {
    if (dev->result < 2) dev->result = KD_RESULT_CANCEL;
    end_in_cleanup(dev, "Cancel");
    dev->timeout_timer.stop();
    dev->delay_timer.stop();
    kd::queue_done(dev);
    return KD_RESULT_SUCCESS;
  }
  dev->result = KD_RESULT_CANCEL;
  KD_dev_set_error(dev, "Cancel");
  if (dev->flow) {
    const std::uint64_t serial = dev->core->flow_serial;
    dev->core->tasks.queue([dev, serial] {
      KD_dev_entry entry(dev);
      if (dev->flow && dev->core->flow_serial == serial) KD_cancel_sm(dev);
    });
  }
  return KD_RESULT_SUCCESS;
}

void KD_op_fail(KD_dev_t* dev, KD_result_t result, std::string_view text) {
  if (dev == nullptr || !dev->flow) return;
  if (in_cleanup(dev)) {
    if (dev->result < 2) dev->result = result;
    end_in_cleanup(dev, text);
    dev->timeout_timer.stop();
    dev->delay_timer.stop();
    kd::queue_done(dev);
    return;
  }
  dev->result = result;
  KD_dev_set_error(dev, text);
  KD_cancel_sm(dev);
}

// ---- Timers and waits ----

void KD_op_timeout_start(KD_dev_t* dev, std::uint64_t ms) {
  dev->core->timeout_period_ms = ms;
  dev->timeout_timer.start(ms);
}

void KD_op_timeout_restart(KD_dev_t* dev) {
  // A timer started behind KD_op_timeout_start's back has no known period: left as it runs.
  if (dev->timeout_timer.running() && dev->core->timeout_period_ms != 0) {
    dev->timeout_timer.start(dev->core->timeout_period_ms);
  }
}

void KD_op_timeout_stop(KD_dev_t* dev) { dev->timeout_timer.stop(); }

int KD_op_delay(KD_dev_t* dev, std::uint64_t ms) {
  if (dev == nullptr || ms == 0) return 0;
  if (!dev->delay_active) {
    dev->delay_active = true;
    dev->delay_interrupted = false;
    dev->delay_fired = false;
    dev->core->delay_period_ms = ms;
    dev->delay_timer.start(ms);
    return 1;
  }
  if (!dev->delay_fired && !dev->delay_interrupted) return 1;
  dev->delay_active = false;
  return 0;
}

void KD_op_delay_reset(KD_dev_t* dev) {
  dev->delay_active = false;
  dev->delay_interrupted = false;
  dev->delay_fired = false;
  dev->delay_timer.stop();
}

void KD_emvstatus_update(KD_dev_t* dev, KD_emvstatus_t status) {
  if (dev != nullptr && dev->emvstatus_cb != nullptr) dev->emvstatus_cb(status, dev->emvstatus_arg);
}

void KD_dev_write(KD_dev_t* dev) {
  if (!dev->io || dev->write_buf.empty()) return;
  std::size_t taken = 0;
  dev->io->write(dev->write_buf.bytes(), &taken);
  dev->write_buf.consume(taken);
}
