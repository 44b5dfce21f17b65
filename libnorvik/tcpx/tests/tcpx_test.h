// The TCPX driver against the simulated terminal over a pseudo-terminal, on a manual-clock loop,
// with small flows written in the tests and run as operations through the engine.
#pragma once

#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/kd_vega.h"
#include "libnorvik/testing/kd_done.h"
#include "tcpx_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tcpxtest {

// Store keys of the tests' flows, above the driver's (KD_TCPX_FIRST_KEY to KD_TCPX_LAST_KEY).
enum TestKey : std::uint64_t {
  kTestId = 100,       // text: command id to send
  kTestData = 101,     // bytes: payload or EMV data
  kTestScode = 102,    // uint
  kTestCode = 103,     // uint
  kTestResend = 104,   // uint: resend interval (0: the default)
  kTestTimeout = 105,  // uint: operation timeout (absent: 5000)
  kTestCount = 106,    // uint: messages a drain state saw
};
static_assert(kTestId > KD_TCPX_LAST_KEY);

using kd_testing::Done;

class TcpxTest : public ::testing::Test {
protected:
  // Opens the pseudo-terminal (through `link_` when set), creates the device and, unless
  // `open_in_setup_` was cleared, opens it and clears the simulator's record and the log.
  void SetUp() override;
  void TearDown() override;
  // KD_open / KD_close, waiting for the completion.
  Done open();
  Done close();

  // Runs an exported operation that takes (device, callback, argument) and waits for it.
  template <class Op>
  Done call(Op op) {
    Done done;
    EXPECT_EQ(op(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(wait(done));
    return done;
  }
  // Starts `def` as an operation; the callback goes to `done`.
  void start(KD_flow_def_t def, Done& done);
  // Starts it and waits for its completion (the clock stands still).
  Done run(KD_flow_def_t def);
  bool wait(const Done& done, int count = 1) {
    return loop.run_until([&] { return done.count >= count; }, std::chrono::seconds(10));
  }
  bool run_until(const std::function<bool()>& pred) { return loop.run_until(pred, std::chrono::seconds(10)); }
  // Runs the loop for a moment of real time (the pseudo-terminal's bytes to settle). Only where no
  // event can be waited for: a reconnect, or a message that must not come.
  void settle(int ms = 20) { loop.run_for(std::chrono::milliseconds(ms)); }
  // Waits until no frame of the driver waits for its ACK: moving the clock past the resend
  // timeout while one does would send it again (a slow machine may not have read the ACK yet).
  bool line_quiet();
  // Moves the clock in steps, letting the line settle around each, until `done` completes.
  bool step_until(const Done& done, std::uint64_t step_ms, int steps);
  // Messages of `id` from the host, once there are `count` of them (fewer after 10 s).
  std::vector<tcpxsim::Message> await_host(std::string_view id, std::size_t count = 1);
  // The device's log since the last call.
  std::string log();
  KD_tcpx_data_t& tcpx() { return *KD_tcpx_data(dev.get()); }

  base::EventLoop loop{base::ClockMode::manual};
  tcpxsim::TcpxSim sim{loop};
  std::unique_ptr<KD_dev_t> dev;
  std::string link_;
  bool open_in_setup_ = true;
};

bool contains(const std::string& text, const std::string& part);
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);
// Bytes of hex text (spaces allowed).
std::string unhex(std::string_view text);

// ---- States the tests' flows share ----

// Sends the message kTestId with kTestData and starts the operation timeout.
int st_send_message(KD_dev_t* dev, NextId*);
// Sends an EMV packet (kTestScode, kTestCode, kTestData, kTestResend) and starts the timeout.
int st_send_emv(KD_dev_t* dev, NextId*);
// Waits for its acknowledgement ("test send").
int st_receive_ack(KD_dev_t* dev, NextId*);
// Takes VEGA's EMV packet ("test receive"): results "scode", "code", "data" (hex).
int st_receive_emv(KD_dev_t* dev, NextId*);
// Reads the next message, taking VEGA traffic ("test read"): results "kind", "a", "b", "seq",
// "data" (hex), "from_queue".
int st_read_any(KD_dev_t* dev, NextId*);
// Reads a generic reply ("test basic"): result "reply" = "<id>/<status>/<data>".
int st_read_basic(KD_dev_t* dev, NextId*);

}  // namespace tcpxtest
