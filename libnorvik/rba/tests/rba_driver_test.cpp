// The driver frame on an open device: the operations answered without a flow (info, loas,
// pole), and the guard on flow ends.
#include "rba_rig.h"

#include "libnorvik/core/kd_flow.h"

namespace rbatest {
namespace {

// Fixture that opens a device over IP whose heartbeat runs the one-state flow below and whose
// remove_card runs unit_data_flow; each test drives KD_dev_* calls and reads the outcome from a
// Done.
class Driver : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    // The flows are swapped before create() because a device's offered slots follow the flows
    // present when it is created, as the entry tests show by creating a second device after
    // changing them.
    KD_rba_set_flow_for_test(KD_rba_flow_t::heartbeat, guard_flow);
    KD_rba_set_flow_for_test(KD_rba_flow_t::remove_card, unit_data_flow);
    create(KD_CONN_IP);
    open();
  }

  // What the heartbeat test flow's only state does before it fails or ends.
  enum class Step { fail_plain, fail_with_error_text, fail_with_result, fail_after_success, end_well, wait };
  // Shared through a static because st_step sits in the flow definition as a plain function and
  // cannot capture; the value survives from test to test, so each test that runs the heartbeat
  // flow sets it first.
  static inline Step step = Step::fail_plain;

  // Maps the chosen Step to the state's return: kError, after optionally leaving an error text or
  // a result on the device; kNext to end well; or kWait after arming the operation timer.
  static int st_step(KD_dev_t* dev, NextId*) {
    switch (step) {
      case Step::fail_plain:
        return kError;
      case Step::fail_with_error_text:
        KD_dev_set_error(dev, "Info parse failed: Not enough data.");
        return kError;
      case Step::fail_with_result:
        // The format and its argument are combined into the error text, which the table expects as
        // "Unsupported device model: iXX999".
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: %s", "iXX999");
        return kError;
      case Step::fail_after_success:
        // A success stored before returning kError is kept: the table expects KD_RESULT_SUCCESS
        // with no error text for this step.
        KD_dev_rba_set_result(dev, KD_RESULT_SUCCESS, nullptr);
        return kError;
      case Step::end_well:
        return kNext;
      case Step::wait:
        // TheEnginesOwnResultsStay waits until this 1000 ms timer is running, then either expires
        // it with loop.advance(1000) or cancels the operation.
        KD_op_timeout_start(dev, 1000);
        return kWait;
    }
    // Reached only for a value outside the enumerators.
    return kError;
  }
  static KD_flow_def_t guard_flow() {
    // Built once on first call and returned by value on every later call.
    static const auto def = Builder("Guarded").add_state(1, "Stepping", st_step).build();
    return def;
  }
};

// Only a bare kError gets the generic "Device error". An error text set by the state replaces that
// text, and a result set by the state, even success, is kept as it is.
TEST_F(Driver, AFailedFlowWithoutAResultEndsWithDeviceError) {
  const struct {
    Step step;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {Step::fail_plain, KD_RESULT_DEVICE_ERROR, "Device error"},
      {Step::fail_with_error_text, KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data."},
      {Step::fail_with_result, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: iXX999"},
      {Step::fail_after_success, KD_RESULT_SUCCESS, ""},
      {Step::end_well, KD_RESULT_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    step = c.step;
    // A fresh Done for each case, so the count, result and keys of one case never carry into the
    // next.
    Done done;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(wait(done));
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
  }
}

// Timeout and cancel results come from the engine rather than from the state, and they are not
// turned into the generic device error.
TEST_F(Driver, TheEnginesOwnResultsStay) {
  step = Step::wait;
  Done timed_out, cancelled;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &timed_out), KD_RESULT_SUCCESS);
  // Advancing time before the timer is armed would not expire it, so the loop runs until the
  // waiting state has started its timer.
  ASSERT_TRUE(run_until([&] { return dev->timeout_timer.running(); }));
  loop.advance(1000);
  ASSERT_TRUE(wait(timed_out));
  EXPECT_EQ(timed_out.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(timed_out.get("error"), "timeout");
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &cancelled), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return dev->timeout_timer.running(); }));
  ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(cancelled));
  EXPECT_EQ(cancelled.result, KD_RESULT_CANCEL);
  EXPECT_EQ(cancelled.get("error"), "Cancel");
}

TEST_F(Driver, InfoAndLoasAnswerFromTheRecord) {
  // info answers with the record's info dict as its keys. loas picks its table from
  // device_kernver: 526 gives the three-row table, and 600 is refused.
  rba().info.set("serialnum", "12345678");
  rba().info.set("device_kernver", "526");
  rba().model = KD_RBA_MODEL_IUC285;
  Done info, loas, unknown;
  ASSERT_EQ(KD_dev_info(dev.get(), Done::cb, &info), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(info));
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(info.kvs, rba().info);

  ASSERT_EQ(KD_dev_loas(dev.get(), Done::cb, &loas), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(loas));
  EXPECT_EQ(loas.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(loas.get("loa"), "id,termtype,termcaps,addltermcaps,pinbypass\n3C,25,6008C8,6000F05001,no\n"
                             "8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n");

  rba().info.set("device_kernver", "600");
  ASSERT_EQ(KD_dev_loas(dev.get(), Done::cb, &unknown), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(unknown));
  EXPECT_EQ(unknown.result, KD_RESULT_DEVICE_UNSUPPORTED);
  EXPECT_EQ(unknown.get("error"), "Kernel version is not supported");
  // A refused loas leaves no partial "loa" key in the results.
  EXPECT_FALSE(unknown.kvs.contains("loa"));
}

TEST_F(Driver, PoleTextGoesOutFromTheLoopAndAwaitsNothing) {
  rba().model = KD_RBA_MODEL_IPP320;
  // For this model the call is refused with FUNCNOTSUPPORTED before anything is queued, and a null
  // device is an invalid use.
  EXPECT_EQ(KD_dev_update_pole(dev.get(), "TOTAL 1.00"), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_update_pole(nullptr, "x"), KD_RESULT_INVALIDUSE);
  rba().model = KD_RBA_MODEL_IPP350;
  // An empty text sends the frame "15.8" instead of a pole line. In the third case the two
  // separators are dropped, leaving "ABC" and 30 x, which is cut to 24 characters: 3 letters plus
  // 21 x.
  const struct {
    std::string text;
    std::string sent;
  } cases[] = {
      {"TOTAL 1.00", "28.90000104TOTAL 1.00"},
      {"", "15.8"},
      // No field separators from the caller; at most 24 characters.
      {"A\x1c" "B\x1d" "C" + std::string(30, 'x'), "28.90000104ABC" + std::string(21, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    sim.terminal().clear_record();
    ASSERT_EQ(KD_dev_update_pole(dev.get(), c.text), KD_RESULT_SUCCESS);
    EXPECT_TRUE(sim.terminal().frames().empty());  // not inside the caller's call
    ASSERT_TRUE(run_until([&] { return sim.terminal().frames().size() == 1; }));
    EXPECT_EQ(sim.terminal().frames()[0], c.sent);
    // The pole update neither leaves its text in the store nor marks an operation running, so it
    // does not hold up a later operation.
    EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_POLE_TEXT));
    EXPECT_FALSE(dev->op_running);
  }
  // While an operation waits (5 s timer), the pole text goes out beside it; with key 15 set
  // it restarts the operation's timer.
  sim.replace_replies("07.", {});  // ACKed, never answered
  // remove_card stays pending: its request is ACKed but never answered, so its 5000 ms timer keeps
  // running.
  Done unit;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &unit), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return dev->timeout_timer.running(); }));
  // With this key set, the pole text sent at 4000 ms restarts the timer, moving its end from 5000
  // to 9000 ms.
  dev->store.set_bool(KD_RBA_KEY_POLE_RESTARTS_TIMER, true);
  loop.advance(4000);
  sim.terminal().clear_record();
  ASSERT_EQ(KD_dev_update_pole(dev.get(), "TIP?"), KD_RESULT_SUCCESS);
  const auto& frames = sim.terminal().frames();  // a resend of "07." may come too
  // Counts the pole frame rather than all frames, since resends of the pending request can appear
  // as well.
  ASSERT_TRUE(run_until([&] { return std::count(frames.begin(), frames.end(), "28.90000104TIP?") == 1; }));
  // At 8000 ms the first timer would already have fired; the restarted one has 1000 ms left, so
  // the operation must still be open.
  loop.advance(4000);
  settle(5);
  EXPECT_EQ(unit.count, 0);
  // 9000 ms is 5000 ms after the restart, so the operation ends with a timeout.
  loop.advance(1000);
  ASSERT_TRUE(wait(unit));
  EXPECT_EQ(unit.result, KD_RESULT_TIMEOUT);
}

TEST_F(Driver, CloseAndDestroyDropAQueuedPoleText) {
  rba().model = KD_RBA_MODEL_ISC250;
  sim.terminal().clear_record();
  ASSERT_EQ(KD_dev_update_pole(dev.get(), "GONE"), KD_RESULT_SUCCESS);
  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(wait(closed));
  // Runs the loop long enough that a queued pole text would have gone out if the close had not
  // dropped it.
  settle(10);
  // The close itself talks to the terminal; the pole text never goes out.
  for (const std::string& frame : sim.terminal().frames()) EXPECT_FALSE(frame.starts_with("28.")) << frame;

  open();
  sim.terminal().clear_record();
  ASSERT_EQ(KD_dev_update_pole(dev.get(), "GONE"), KD_RESULT_SUCCESS);
  // Destroying the device while a pole text is still queued must send nothing, checked once the
  // loop settles.
  dev.reset();
  settle(10);
  EXPECT_TRUE(sim.terminal().frames().empty());
}

TEST_F(Driver, CapabilitiesFollowTheRecord) {
  rba().model = KD_RBA_MODEL_ISC480;
  rba().version = 190000;
  // The two masks differ only in bit 0x80000, which version 190000 sets for the iSC480 and 189999
  // leaves clear.
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0xEFEFBu);
  rba().version = 189999;
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x6FEFBu);
}

}  // namespace
}  // namespace rbatest
