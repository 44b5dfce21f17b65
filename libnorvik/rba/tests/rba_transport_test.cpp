// An RBA device over each connection type talks to the simulator: "07." out, the reply back,
// the same bytes on every wire (in 32-byte reports over USB HID).
#include "rba_rig.h"

#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/rba/rba_hid.h"

namespace rbatest {
namespace {

const std::string kUnitDataFrame("\x02" "07.\x03\x2A", 6);

class Transport : public RbaTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Transport, UnitDataRoundTrip) {
  KD_rba_set_flow_for_test(KD_rba_flow_t::heartbeat, unit_data_flow);
  sim.state().unit.model = "iSC480";
  create(GetParam());
  open();
  // Only HID connections carry the report layer.
  EXPECT_EQ(dev->io->layers(KD_rba_hid_layer::kName).size(), GetParam() == KD_CONN_HID ? 1u : 0u);
  sim.terminal().clear_record();
  const std::size_t reports_before = sim.hid_reports().size();

  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(done.get("model"), "iSC480");
  // The terminal's view: the frame, then the ACK of its reply.
  ASSERT_TRUE(run_until([&] { return sim.terminal().received().size() > kUnitDataFrame.size(); }));
  EXPECT_EQ(sim.terminal().received(), kUnitDataFrame + "\x06");
  EXPECT_EQ(sim.terminal().frames(), std::vector<std::string>{"07."});
  if (GetParam() == KD_CONN_HID) {
    std::string report("\x02\x06", 2);
    report += kUnitDataFrame;
    report.resize(32, '\0');
    ASSERT_GT(sim.hid_reports().size(), reports_before);
    EXPECT_EQ(sim.hid_reports()[reports_before], report);
  }
}

INSTANTIATE_TEST_SUITE_P(Rba, Transport, ::testing::Values(KD_CONN_IP, KD_CONN_SERIAL, KD_CONN_HID),
                         [](const auto& info) { return std::string(KD_conn_to_string(info.param)); });

TEST_F(RbaTest, AUsbTerminalLeavesTheBusWhileItReboots) {
  KD_rba_set_flow_for_test(KD_rba_flow_t::heartbeat, unit_data_flow);
  sim.reboot_ms = 500;
  create(KD_CONN_HID);
  open();
  sim.reboot();
  ASSERT_TRUE(run_until([&] { return dev->io == nullptr; }));
  Done refused;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &refused), KD_RESULT_GENERICFAIL);  // not on the bus
  loop.advance(500);
  settle();
  open();
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.get("model"), "iPP350");
}

TEST_F(RbaTest, CreateGivesTheDriverAndItsDefaults) {
  create(KD_CONN_IP);
  ASSERT_NE(KD_dev_rba(dev.get()), nullptr);
  EXPECT_EQ(rba().model, 0u);
  EXPECT_EQ(rba().version, 0u);
  EXPECT_FALSE(rba().may_run_trans);
  EXPECT_EQ(dev->reconnect_interval_ms, 1000u);
  EXPECT_EQ(dev->max_reconnect_attempts, 120u);
  EXPECT_TRUE(dev->retry_on_open_failure);
  EXPECT_EQ(dev->serial_baud, 115200u);
  EXPECT_EQ(dev->messaging_type, KD_MESSAGING_FAN);
  EXPECT_EQ(dev->fan->resend_timeout_ms, 3000u);
  // Offered once their flows are built; until then not at all.
  EXPECT_NE(dev->ops.open, nullptr);
  EXPECT_NE(dev->ops.payment_start, nullptr);
  EXPECT_NE(dev->ops.nonfinancial_swipe, nullptr);
  EXPECT_NE(dev->ops.signature, nullptr);
  // Answered without a flow, or not flows at all.
  EXPECT_NE(dev->ops.caps, nullptr);
  EXPECT_NE(dev->ops.info, nullptr);
  EXPECT_NE(dev->ops.loas, nullptr);
  EXPECT_NE(dev->ops.update_pole, nullptr);
  EXPECT_NE(dev->ops.setup_io, nullptr);
  EXPECT_NE(dev->ops.op_done, nullptr);
  EXPECT_NE(dev->ops.destroy, nullptr);
  // Never offered.
  EXPECT_EQ(dev->ops.load_ms_keys, nullptr);
  EXPECT_EQ(dev->ops.macgen, nullptr);
  EXPECT_EQ(dev->ops.macverify, nullptr);
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0u);
}

}  // namespace
}  // namespace rbatest
