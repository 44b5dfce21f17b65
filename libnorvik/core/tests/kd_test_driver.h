// A small driver written for the engine's tests, installed for device type 1, and the fixture
// that runs a device against the fake terminal on a manual-clock loop.
//
// The driver speaks framed messaging with plain-text payloads:
//   open / open_reboot   send "OPEN", wait for a message: "OPEN OK" opens, anything else fails
//                        with "error" "open refused: <message>" (no "OPEN" with open_quiet set)
//   open_ipclient        send "SERIAL", wait for "SERIAL <sn>": result "serialnum" = <sn>
//   heartbeat            send "PING", wait for a message, result "reply" = the message
//   reboot               send "REBOOT", wait for its ACK
//   close                send "CLOSE", wait for its ACK
//   load                 announced reboot: send "AUTOREBOOT", mark the auto reboot (resume:
//                        send "RESUME", wait for a message, result "resumed" = the message)
//   remove_card          a driver delay of delay_ms (result "delay" = "fired" or "interrupted")
// Each flow starts the operation timeout (timeout_ms); its wait state has a clean-up that sets
// "cleanup" = "ran" (with cleanup_waits it also sends "CLEANUP", starts the timeout again and
// waits for any message). A heartbeat answered "FAIL" fails with fail_result and fail_error.
// Every other slot records its name and arguments in calls and answers slot_answer with no flow.
#pragma once

#include "fake_terminal.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kdtest {

struct DriverConfig {
  KD_result_t slot_answer = KD_RESULT_SUCCESS;
  KD_result_t slot_result = KD_RESULT_SUCCESS;  // the result a flow-less slot leaves
  std::uint64_t timeout_ms = 5000;
  std::uint64_t delay_ms = 1000;
  bool open_quiet = false;       // open succeeds without a message exchange
  std::uint32_t caps = 0xFFFFF;
  bool fill_all_slots = true;    // false: only the slots of the flows above
  std::uint64_t reconnect_interval_ms = 100;
  std::uint64_t max_reconnect_attempts = 1;
  bool retry_on_open_failure = false;
  std::uint32_t conns = KD_CONN_HID | KD_CONN_SERIAL | KD_CONN_BLUETOOTH | KD_CONN_IP | KD_CONN_IPCLIENT;
  std::span<const KD_hid_id_t> hid_ids;  // empty: the RBA driver's
  bool cleanup_waits = false;
  KD_result_t fail_result = KD_RESULT_SUCCESS;
  std::string fail_error;  // empty: none set
};

// What the driver saw of one device.
struct DriverData : KD_driver_data_t {
  std::vector<std::string> calls;  // "<slot>(<arguments>)"
  std::vector<int> op_done;        // reasons other than 0
  int op_done_normal = 0;
};

DriverConfig& config();
// Installs the driver for type 1 (with config() as it is when called) / removes it.
void install_driver();
void remove_driver();
DriverData& data(KD_dev_t* dev);

using kd_testing::Done;

class DeviceTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A device of the test driver; the fake terminal listens on TCP.
  void create(std::uint32_t conn, const std::string& text);
  void create_ip() { create(KD_CONN_IP, "127.0.0.1:" + std::to_string(term.tcp_port())); }
  // Opens and waits for the open to complete.
  KD_result_t open();
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return loop.run_until(pred, limit);
  }
  bool wait(const Done& done, int count = 1) {
    return run_until([&] { return done.count >= count; });
  }
  // Runs the loop for a moment of real time (io to settle).
  void settle(int ms = 30) { loop.run_for(std::chrono::milliseconds(ms)); }
  // The device's log since the last call.
  std::string log();

  base::EventLoop loop{base::ClockMode::manual};
  faketerm::FakeTerminal term{loop};
  std::unique_ptr<KD_dev_t> dev;
};

bool contains(const std::string& text, const std::string& part);

}  // namespace kdtest
