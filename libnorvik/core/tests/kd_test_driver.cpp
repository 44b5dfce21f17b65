/*
 * Implements the test driver and the DeviceTest fixture that its header declares. create() fills a
 * device's ops table with captureless lambdas. Each lambda either starts one of a few static flow
 * definitions or records the call in DriverData. A flow's states are plain functions returning
 * kNext, kWait or kError, and they read what to send and how to judge the reply from the device's
 * store, which start_flow fills before it sets the flow. All behaviour reads g_config: SetUp
 * resets it, and install_driver copies it into g_driver, so DeviceTest::create reinstalls the
 * driver to pick up changes a test made.
 */
#include "kd_test_driver.h"

#include "libnorvik/core/kd_flow.h"

#include <cstdio>

namespace kdtest {

namespace {

// Store keys shared by start_flow (writer) and st_send / st_reply (readers), so one flow
// definition serves several slots with different texts.
enum Key : std::uint64_t { kSend = 1, kKind = 2 };
// Kind only matters in flows that reach st_reply; the ACK flows set kPing but never read it.
enum Kind : std::uint64_t { kOpen = 1, kPing = 2, kResume = 3, kSerial = 4 };

// Captureless lambdas cannot capture, so every slot and state reads this global instead.
DriverConfig g_config;
// install_driver registers this object's address; being static, that address stays valid after
// install_driver returns.
KD_driver_t g_driver;

std::string text_of(const base::Buffer& b) { return std::string(b.view()); }

// ---- Flows ----

int st_send(KD_dev_t* dev, NextId*) {
  // An unset key sends an empty payload rather than failing.
  const auto text = dev->store.get_text(kSend).value_or("");
  KD_messaging_add_message(dev, base::as_bytes(text));
  // The timeout is started after the message is queued, once per send.
  KD_op_timeout_start(dev, g_config.timeout_ms);
  return kNext;
}

int st_reply(KD_dev_t* dev, NextId*) {
  auto message = KD_messaging_get_message(dev);
  // No message yet: kWait makes the engine call this state again later.
  if (!message) return kWait;
  const std::string text = text_of(*message);
  // An unset or unknown kind matches no case and falls through to kNext, keeping nothing.
  switch (dev->store.get_uint(kKind).value_or(0)) {
    case kOpen:
      if (text != "OPEN OK") {
        dev->result = KD_RESULT_GENERICFAIL;
        KD_dev_set_error(dev, "open refused: " + text);
        return kError;
      }
      break;
    case kPing:
      if (text == "FAIL") {
        dev->result = g_config.fail_result;
        // The error text is optional, so a test can check a failure that carries no error text.
        if (!g_config.fail_error.empty()) KD_dev_set_error(dev, g_config.fail_error);
        return kError;
      }
      KD_dev_results(dev).set("reply", text);
      break;
    case kResume:
      KD_dev_results(dev).set("resumed", text);
      break;
    case kSerial:
      // rfind at position 0 is a prefix test; substr(7) then drops the 7 characters of "SERIAL ",
      // e.g. "SERIAL 42" gives "42".
      if (text.rfind("SERIAL ", 0) != 0) {
        dev->result = KD_RESULT_GENERICFAIL;
        KD_dev_set_error(dev, "no serial number");
        return kError;
      }
      KD_dev_results(dev).set("serialnum", text.substr(7));
      break;
  }
  return kNext;
}

int st_ack(KD_dev_t* dev, NextId*) { return KD_messaging_fan_get_ack(dev) ? kNext : kWait; }

// Clean-up states take an extra int that this driver ignores; "ran" is set before the
// cleanup_waits check, so it is recorded in both modes.
int st_cleanup(KD_dev_t* dev, int, NextId*) {
  KD_dev_results(dev).set("cleanup", "ran");
  if (!g_config.cleanup_waits) return kNext;
  KD_messaging_add_message(dev, base::as_bytes("CLEANUP"));
  // Restarting the timeout bounds the wait in st_cleanup_wait.
  KD_op_timeout_start(dev, g_config.timeout_ms);
  return kNext;
}

int st_cleanup_wait(KD_dev_t* dev, int, NextId*) {
  if (!g_config.cleanup_waits) return kNext;
  // With cleanup_waits, any message ends the wait and its contents are discarded.
  return KD_messaging_get_message(dev) ? kNext : kWait;
}

// Forward declaration: st_mark_auto_reboot passes resume before start_flow and exchange_def are
// defined.
KD_result_t resume(KD_dev_t* dev);

int st_mark_auto_reboot(KD_dev_t* dev, NextId*) {
  // resume is registered as the function that restarts the device with a RESUME exchange.
  KD_mark_auto_reboot(dev, nullptr, resume);
  return kNext;
}

int st_delay(KD_dev_t* dev, NextId*) {
  // A nonzero return means the delay is still running; at zero, delay_interrupted tells whether it
  // fired or was cut short.
  if (KD_op_delay(dev, g_config.delay_ms) != 0) return kWait;
  KD_dev_results(dev).set("delay", dev->delay_interrupted ? "interrupted" : "fired");
  return kNext;
}

KD_flow_def_t cleanup_def() {
  // Function-local statics are built once on first use; each call returns a copy of the same
  // definition. The clean-up flow is attached only to the wait state.
  static const auto def = Builder("Clean up")
                              .add_state(1, "Cleaning up", st_cleanup)
                              .add_state(2, "Waiting in the clean-up", st_cleanup_wait)
                              .build();
  return def;
}

KD_flow_def_t exchange_def() {
  static const auto def = Builder("Exchange")
                              .add_state(1, "Sending", st_send)
                              .add_state(2, "Waiting for the reply", st_reply, cleanup_def())
                              .build();
  return def;
}

KD_flow_def_t ack_def() {
  static const auto def = Builder("Send")
                              .add_state(1, "Sending", st_send)
                              .add_state(2, "Waiting for the ACK", st_ack, cleanup_def())
                              .build();
  return def;
}

KD_flow_def_t auto_reboot_def() {
  static const auto def = Builder("Announced reboot")
                              .add_state(1, "Sending", st_send)
                              .add_state(2, "Waiting for the ACK", st_ack)
                              .add_state(3, "Marking the reboot", st_mark_auto_reboot)
                              .build();
  return def;
}

KD_flow_def_t delay_def() {
  static const auto def =
      Builder("Delay").add_state(1, "Waiting a while", st_delay, cleanup_def()).build();
  return def;
}

// The store is written before KD_dev_set_flow so the values are already in place when the first
// state runs. Success here means only that the flow was set.
KD_result_t start_flow(KD_dev_t* dev, const char* send, Kind kind, KD_flow_def_t def) {
  dev->store.set_text(kSend, send);
  dev->store.set_uint(kKind, kind);
  KD_dev_set_flow(dev, std::move(def));
  return KD_RESULT_SUCCESS;
}

KD_result_t resume(KD_dev_t* dev) { return start_flow(dev, "RESUME", kResume, exchange_def()); }

KD_result_t open_slot(KD_dev_t* dev) {
  // With open_quiet, open succeeds at once and no flow runs.
  if (g_config.open_quiet) return KD_RESULT_SUCCESS;
  return start_flow(dev, "OPEN", kOpen, exchange_def());
}

// ---- Recording slots ----

KD_result_t record(KD_dev_t* dev, std::string call) {
  // Calls are appended in order. dev->result and the return value come from two separate config
  // fields, so a test can vary each on its own.
  data(dev).calls.push_back(std::move(call));
  dev->result = g_config.slot_result;
  return g_config.slot_answer;
}

std::string str(std::string_view v) { return std::string(v); }
// Also used for bools and enums, so true is written as "1".
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string sgn(std::int64_t v) { return std::to_string(v); }

void fill_recording_slots(KD_dev_ops_t& o) {
  o.caps = [](KD_dev_t*) { return g_config.caps; };
  o.set_lang = [](KD_dev_t* d) {
    return record(d, "set_lang(" + num(d->current_lang) + "," + num(d->default_lang) + ")");
  };
  o.payment_begin = [](KD_dev_t* d, KD_trantype_t t, std::uint64_t a, std::uint32_t i) {
    return record(d, "payment_begin(" + num(t) + "," + num(a) + "," + num(i) + ")");
  };
  o.payment_start = [](KD_dev_t* d, KD_trantype_t t, std::uint64_t a, std::uint32_t i, std::int64_t w) {
    return record(d, "payment_start(" + num(t) + "," + num(a) + "," + num(i) + "," + sgn(w) + ")");
  };
  o.payment_start_cancel = [](KD_dev_t* d) { return record(d, "payment_start_cancel()"); };
  o.payment_continue = [](KD_dev_t* d, std::uint64_t a, bool debit) {
    return record(d, "payment_continue(" + num(a) + "," + num(debit) + ")");
  };
  o.payment_complete = [](KD_dev_t* d, std::string_view icc, bool offline) {
    return record(d, "payment_complete(" + str(icc) + "," + num(offline) + ")");
  };
  o.nonfinancial_swipe = [](KD_dev_t* d) { return record(d, "nonfinancial_swipe()"); };
  o.keyed = [](KD_dev_t* d, KD_trantype_t t, std::uint64_t a, std::uint32_t v) {
    return record(d, "keyed(" + num(t) + "," + num(a) + "," + num(v) + ")");
  };
  o.pin = [](KD_dev_t* d, std::string_view account, KD_pin_type_t t) {
    return record(d, "pin(" + str(account) + "," + num(t) + ")");
  };
  o.signature = [](KD_dev_t* d) { return record(d, "signature()"); };
  o.input = [](KD_dev_t* d, KD_input_type_t t) { return record(d, "input(" + num(t) + ")"); };
  o.cardclass = [](KD_dev_t* d, std::uint32_t c) { return record(d, "cardclass(" + num(c) + ")"); };
  o.select_amount = [](KD_dev_t* d, std::uint32_t kind, KD_trantype_t t, std::uint64_t a,
                       std::span<const std::uint64_t> presets, bool other) {
    std::string list;
    // Presets are joined with '|', e.g. {5, 10} gives "[5|10]" and no presets gives "[]".
    for (auto p : presets) list += (list.empty() ? "" : "|") + num(p);
    return record(d, "select_amount(" + num(kind) + "," + num(t) + "," + num(a) + ",[" + list + "]," + num(other) + ")");
  };
  o.confirm = [](KD_dev_t* d, std::string_view p) { return record(d, "confirm(" + str(p) + ")"); };
  o.e2e_load = [](KD_dev_t* d, std::string_view p, bool r) {
    return record(d, "e2e_load(" + str(p) + "," + num(r) + ")");
  };
  o.load_ms_keys = [](KD_dev_t* d, std::string_view p, std::string_view m, std::string_view k) {
    return record(d, "load_ms_keys(" + str(p) + "," + str(m) + "," + str(k) + ")");
  };
  o.macgen = [](KD_dev_t* d, std::string_view m) { return record(d, "macgen(" + str(m) + ")"); };
  o.macverify = [](KD_dev_t* d, std::string_view m, std::string_view mac) {
    return record(d, "macverify(" + str(m) + "," + str(mac) + ")");
  };
  o.display_string = [](KD_dev_t* d, std::string_view t) { return record(d, "display_string(" + str(t) + ")"); };
  o.upload_file = [](KD_dev_t* d, std::span<const std::uint8_t> data, std::string_view name) {
    // Bytes are copied as characters, so text payloads read back as written.
    return record(d, "upload_file(" + std::string(data.begin(), data.end()) + "," + str(name) + ")");
  };
  o.print = [](KD_dev_t* d, std::span<const std::uint8_t> data) {
    return record(d, "print(" + std::string(data.begin(), data.end()) + ")");
  };
  o.info = [](KD_dev_t* d) { return record(d, "info()"); };
  o.loas = [](KD_dev_t* d) { return record(d, "loas()"); };
  o.set_datetime = [](KD_dev_t* d, std::int64_t s) { return record(d, "set_datetime(" + sgn(s) + ")"); };
  o.get_loadid = [](KD_dev_t* d) { return record(d, "get_loadid()"); };
  o.update_pole = [](KD_dev_t* d, std::string_view t) { return record(d, "update_pole(" + str(t) + ")"); };
}

bool create(KD_dev_t* dev) {
  // Each device gets fresh DriverData; destroy releases it.
  dev->driver_data = std::make_unique<DriverData>();
  KD_dev_ops_t& o = dev->ops;
  o.open = open_slot;
  o.open_reboot = open_slot;
  o.open_ipclient = [](KD_dev_t* d) { return start_flow(d, "SERIAL", kSerial, exchange_def()); };
  o.heartbeat = [](KD_dev_t* d) { return start_flow(d, "PING", kPing, exchange_def()); };
  // reboot, close and load use the ACK flows, so they never reach st_reply.
  o.reboot = [](KD_dev_t* d) { return start_flow(d, "REBOOT", kPing, ack_def()); };
  o.close = [](KD_dev_t* d) { return start_flow(d, "CLOSE", kPing, ack_def()); };
  o.load = [](KD_dev_t* d, bool) { return start_flow(d, "AUTOREBOOT", kPing, auto_reboot_def()); };
  o.remove_card = [](KD_dev_t* d) {
    // remove_card writes nothing to the store; st_delay uses only delay_ms.
    KD_dev_set_flow(d, delay_def());
    return KD_RESULT_SUCCESS;
  };
  o.op_done = [](KD_dev_t* d, int reason) {
    // Reason 0 is only counted; every other reason is kept in arrival order.
    if (reason == 0) {
      ++data(d).op_done_normal;
    } else {
      data(d).op_done.push_back(reason);
    }
  };
  o.destroy = [](KD_dev_t* d) { d->driver_data.reset(); };
  // With fill_all_slots false, the remaining slots keep whatever the ops table held before.
  if (g_config.fill_all_slots) fill_recording_slots(o);
  return true;
}

}  // namespace

DriverConfig& config() { return g_config; }

void install_driver() {
  // Starts from a copy of the driver registered for the type, so fields not overridden here keep
  // its values.
  g_driver = *KD_driver_find(KD_DEV_TYPE_INGENICO_RBA);
  g_driver.conns = g_config.conns;
  // An empty span keeps the copied HID ids.
  if (!g_config.hid_ids.empty()) g_driver.hid_ids = g_config.hid_ids;
  g_driver.reconnect_interval_ms = g_config.reconnect_interval_ms;
  g_driver.max_reconnect_attempts = g_config.max_reconnect_attempts;
  g_driver.retry_on_open_failure = g_config.retry_on_open_failure;
  g_driver.fan_resend_timeout_ms = 1000;
  g_driver.create = create;
  KD_driver_set_for_test(KD_DEV_TYPE_INGENICO_RBA, &g_driver);
}

void remove_driver() { KD_driver_set_for_test(KD_DEV_TYPE_INGENICO_RBA, nullptr); }

DriverData& data(KD_dev_t* dev) { return *KD_driver_data<DriverData>(dev); }

void DeviceTest::SetUp() {
  // The config is reset before the driver is installed, so no test sees settings left by another.
  g_config = DriverConfig{};
  KD_init();
  install_driver();
  std::string error;
  // Port 0 lets the system choose; create_ip reads the chosen port back through tcp_port().
  ASSERT_TRUE(term.listen_tcp(0, error)) << error;
  term.add_rule({"OPEN", {"OPEN OK"}, 0, {}});
  term.add_rule({"PING", {"PONG"}, 0, {}});
  term.add_rule({"RESUME", {"RESUMED"}, 0, {}});
}

void DeviceTest::TearDown() {
  // The device is destroyed first, while its driver is still installed and the engine is still
  // initialised.
  dev.reset();
  remove_driver();
  KD_deinit();
}

void DeviceTest::create(std::uint32_t conn, const std::string& text) {
  install_driver();  // with the config as the test left it
  std::string error;
  dev = KD_create(loop, conn, KD_DEV_TYPE_INGENICO_RBA, text, nullptr, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  // The log buffer is on from creation, so log() also covers the open.
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
}

KD_result_t DeviceTest::open() {
  Done done;
  std::string error;
  const KD_result_t r = KD_open(dev.get(), Done::cb, &done, &error);
  // A synchronous failure is reported and returned without running the loop.
  if (r != KD_RESULT_SUCCESS) {
    ADD_FAILURE() << "KD_open: " << r << " " << error;
    return r;
  }
  // The loop runs until the callback has counted; done.result is read only after that.
  EXPECT_TRUE(wait(done));
  return done.result;
}

std::string DeviceTest::log() {
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  // Re-enabling starts a fresh buffer, which is what makes the next log() return only newer lines.
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace kdtest
