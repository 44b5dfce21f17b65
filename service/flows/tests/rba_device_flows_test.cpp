// The device flows with the RBA driver against the in-process RBA terminal simulator, on the
// request path: what the driver offers today (open, terminal information, clock, reboot).
#include <gtest/gtest.h>

#include <algorithm>

#include "rba_sim.h"
#include "service/flows/tests/device_flow_fixture.h"

namespace {

using namespace device_flow_test;

class RbaFlowsTest : public DeviceFlowTest {
protected:
  RbaFlowsTest() { scripted_driver_ = false; }

  void SetUp() override {
    DeviceFlowTest::SetUp();
    std::string error;
    ASSERT_TRUE(sim.terminal().listen_tcp(0, error)) << error;
  }
  // A request for the simulator.
  Sent submit_rba(Items items) {
    base::Dict request(true);
    request.set("username", clerk);
    request.set("password", clerk_password);
    request.set("v_device", "IP:127.0.0.1:" + std::to_string(sim.terminal().tcp_port()));
    request.set("v_devicetype", rba);
    for (const auto& [k, v] : items) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = comm_start_txn(registry, std::move(request), sink);
    return {sink, txn.ref()};
  }
  std::string ask_rba(Items items) {
    const Sent s = submit_rba(items);
    EXPECT_TRUE(wait_gone(s)) << request_path().outcome(s);
    return request_path().outcome(s);
  }
  // Whether the simulator received a message beginning with `prefix`.
  bool received(std::string_view prefix) {
    const auto& frames = sim.terminal().frames();
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  }

  // Whether a display message (24.) showed `text`.
  bool shown(std::string_view text) {
    const auto& frames = sim.terminal().frames();
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& f) {
      return f.starts_with("24.") && f.find(text) != std::string::npos;
    });
  }

  rbasim::RbaSim sim{loop};
};

TEST_F(RbaFlowsTest, DeviceInformationFromTheTerminal) {
  std::string error;
  ASSERT_TRUE(sim.apply_line("--model iSC250 --serial 80012345", error)) << error;
  const Sent s = submit_rba({{"v_action", "deviceinfo"}});
  ASSERT_TRUE(wait_gone(s));
  EXPECT_EQ(request_path().outcome(s), "SUCCESS: Device info");
  EXPECT_EQ(reply(s).get_or("serialnum"), "80012345");
  EXPECT_EQ(reply(s).get_or("v_version"), request_test::version_text);
  EXPECT_EQ(reply(s).get_or("code"), "AUTH");
  // Kept, closed, and opened again for the next request.
  EXPECT_EQ(ask_rba({{"v_action", "deviceinfo"}}), "SUCCESS: Device info");
}

TEST_F(RbaFlowsTest, CapabilityRefusalsNeverReachTheTerminal) {
  std::string error;
  ASSERT_TRUE(sim.apply_line("--model iSC250", error)) << error;
  EXPECT_EQ(ask_rba({{"v_action", "deviceprint"}, {"v_text", "receipt"}}),
            "DEVICE_ERROR: Device does not support printing");
  // No RBA model generates MACs.
  EXPECT_EQ(ask_rba({{"v_action", "passthroughmac"}, {"action", "sale"}, {"amount", "1.00"}}),
            "INVALID_USE: MACing is required but device cannot perform MACing");
  EXPECT_FALSE(received("91."));  // no print message
  EXPECT_TRUE(received("07."));   // the terminal information was asked
}

TEST_F(RbaFlowsTest, ARebootingTerminalIsHeldByItsRequest) {
  const Sent reboot = submit_rba({{"v_action", "devicereboot"}, {"v_id", "A"}});
  // The terminal shows its reboot message for a while of the loop's clock, then restarts.
  ASSERT_TRUE(loop.run_until([&] { return shown("REBOOTING"); }, 20s)) << request_path().outcome(reboot);
  tick_clock_ = true;
  ASSERT_TRUE(terminals().wait_until([&] { return sim.terminal().rebooting(); }));
  tick_clock_ = false;

  const Sent other = submit_rba({{"v_action", "deviceinfo"}, {"v_id", "B"}});
  ASSERT_TRUE(wait_gone(other));
  EXPECT_EQ(request_path().outcome(other), "DEVICE_INUSE: Device is currently in use by another caller");
  EXPECT_EQ(reply(other).get_or("v_id"), "A");

  // Back once the terminal accepts connections again and the driver has reconnected.
  tick_clock_ = true;
  ASSERT_TRUE(wait_gone(reboot));
  tick_clock_ = false;
  EXPECT_EQ(request_path().outcome(reboot), "SUCCESS: Reboot complete");
  EXPECT_TRUE(received("97."));
  EXPECT_EQ(ask_rba({{"v_action", "deviceinfo"}, {"v_id", "B"}}), "SUCCESS: Device info");
}

}  // namespace
