// The clean-ups XPI flows attach to their states, run by a test flow that fails: the XPI driver
// with one more slot (heartbeat) that installs it.
#include "xpi_rig.h"

#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;

// The test flow: sends a command (the clean-up attached to this state), waits for its ACK, fails.
const char* g_command = "I02";

int st_send(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, g_command, 5000);
  return kNext;
}

int st_fail(KD_dev_t* dev, NextId*) {
  if (!KD_dev_xpi_take_ack(dev)) return kWait;
  KD_op_timeout_stop(dev);
  KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "test failure");
  return kError;
}

KD_flow_def_t failing_flow(KD_flow_def_t cleanup) {
  return Builder("Failing")
      .add_state(1, "Sending", st_send, std::move(cleanup))
      .add_state(2, "Failing", st_fail)
      .build();
}

KD_flow_def_t g_flow;

bool create_with_test_slot(KD_dev_t* dev) {
  KD_dev_create_xpi(dev);
  dev->ops.heartbeat = [](KD_dev_t* d) {
    KD_dev_set_flow(d, g_flow);
    return KD_RESULT_SUCCESS;
  };
  return true;
}

class XpiCleanup : public XpiDeviceTest {
protected:
  void SetUp() override {
    row_ = *KD_driver_find(KD_DEV_TYPE_VERIFONE_VX);
    row_.create = create_with_test_slot;
    KD_driver_set_for_test(KD_DEV_TYPE_VERIFONE_VX, &row_);
    XpiDeviceTest::SetUp();
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    sim.clear_record();
  }
  void TearDown() override {
    XpiDeviceTest::TearDown();
    KD_driver_set_for_test(KD_DEV_TYPE_VERIFONE_VX, nullptr);
  }

  Done run(KD_flow_def_t flow, const std::function<void()>& after_command = nullptr) {
    g_flow = std::move(flow);
    Done done;
    done.loop = &loop;
    EXPECT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    if (after_command) {
      EXPECT_TRUE(pump([&] { return !sim.received().empty(); }));
      after_command();
    }
    started_ms_ = loop.now_ms();
    EXPECT_TRUE(pump_done(done, 20000, 50));
    return done;
  }
  std::uint64_t elapsed(const Done& done) const { return done.at_ms - started_ms_; }

  KD_driver_t row_{};
  std::uint64_t started_ms_ = 0;
};

// A terminal busy with the command ends it with an EOT when cancelled: then comes the idle screen.
TEST_F(XpiCleanup, CancelAfterAFailureShowsIdleOnceTheTerminalEndedItsCommand) {
  sim.state().card.in_reader = true;  // the remove request waits
  const Done done = run(failing_flow(KD_dev_xpi_cleanup_cancel()));
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "test failure");
  EXPECT_EQ(sim.received(), (Strings{"I02", "S00200", "S01"}));
  EXPECT_EQ(sim.sent(), Strings{"\x04"});
  EXPECT_LT(elapsed(done), 1000u);
  EXPECT_TRUE(sim.state().idle);
}

// Whether the terminal only ACKs the cancel or says nothing at all, the clean-up gives up when
// the cancel's timeout fires: the operation ends with its own result, without a second cancel.
TEST_F(XpiCleanup, CancelGivesUpAfterItsTimeoutWhenTheTerminalSaysNothingMore) {
  struct Case {
    const char* name;
    bool silent;
    Strings heard;
  };
  const Case cases[] = {
      {"ACK only", false, {"I02", "S00200"}},
      {"silent", true, {"I02", "S00200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_record();
    sim.clear_faults();
    const Done done = run(failing_flow(KD_dev_xpi_cleanup_cancel()), [&] {
      if (c.silent) sim.set_fault(xpisim::Fault::silence);
    });
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(done.error(), "test failure");
    EXPECT_EQ(sim.received(), c.heard);
    EXPECT_LE(elapsed(done), 5000u + 100u);
    EXPECT_FALSE(dev->op_running);
  }
}

// A flow that ends well leaves the terminal alone.
TEST_F(XpiCleanup, CancelDoesNothingAfterANormalEnd) {
  const auto flow = Builder("Succeeding", 0, kFlagDefaultWithCleanup)
                        .add_state(1, "Sending", st_send, KD_dev_xpi_cleanup_cancel())
                        .add_state(2, "Waiting", KD_xpi_st_wait_ack)
                        .build();
  const Done done = run(flow);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), Strings{"I02"});
}

TEST_F(XpiCleanup, EmvStateCleanupForgetsTheCardAndClearsTheScreen) {
  dev->store.set_bool(KD_XPI_KEY_CLESS_CHIP, true);
  dev->store.set_text(KD_XPI_KEY_CARD_TLV, "5A08");
  dev->store.set_text(KD_XPI_KEY_ICC_RESPONSE, "8A023030");
  g_command = "S01";
  const Done done = run(failing_flow(KD_dev_xpi_cleanup_emv_state()));
  g_command = "I02";
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(sim.received(), (Strings{"S01", "S002"}));
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_CLESS_CHIP));
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_CARD_TLV));
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_ICC_RESPONSE));
  EXPECT_TRUE(sim.state().screen.empty());
}

}  // namespace
}  // namespace xpitest
