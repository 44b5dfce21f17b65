// The operation engine: start checks, timeout, cancel, delays, completion.
#include "kd_test_driver.h"

namespace kdtest {
namespace {

using faketerm::Fault;

// Fixture for the engine tests: every test starts from an IP device whose open has already
// succeeded. log() returns only the lines written since its last call, which is why the `seen +=
// log()` loop further down collects lines across calls.
class Engine : public DeviceTest {
protected:
  void SetUp() override {
    DeviceTest::SetUp();
    create_ip();
    ASSERT_EQ(open(), KD_RESULT_SUCCESS);
    // Drains the open's log lines. Without this, the empty-log check in StartChecksComeInOrder
    // would see them.
    log();
  }
  // A heartbeat the terminal never answers (nor its resends), its frame sent.
  void unanswered_ping(Done& done) {
    term.set_fault(Fault::silence);
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    // Waits on the terminal's frame count rather than a fixed number of loop turns. The tests that
    // use this then move the manual clock only after the request has gone out.
    ASSERT_TRUE(run_until([&] { return term.frames().size() >= 2; }));
  }
};

TEST_F(Engine, AnOperationRunsAndCompletes) {
  Done ping;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  // The operation counts as running as soon as the start call returns, before any reply has been
  // handled.
  EXPECT_TRUE(KD_isop_running(dev.get()));
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(ping.kvs.get_or("reply"), "PONG");
  EXPECT_FALSE(dev->op_running);
  // Completion must stop the timeout timer as well as clear op_running; otherwise a stale timer
  // could fire into the next operation.
  EXPECT_FALSE(dev->timeout_timer.running());
  const std::string lines = log();
  // The number in brackets grows with each start attempt, refused ones included; the refused info
  // start in the next test is logged as (2).
  for (const char* line : {"OP START (1): heartbeat", "OP START RESULT (1): SUCCESS", "State: Sending",
                           "State: Waiting for the reply: WAIT", "OP DONE KVS (1):\n\treply = PONG",
                           "OP DONE RESULT (1): SUCCESS"}) {
    EXPECT_TRUE(contains(lines, line)) << line << "\n" << lines;
  }
}

TEST_F(Engine, StartChecksComeInOrder) {
  Done a, b;
  // The null-device and null-callback refusals come before anything is logged, so the log stays
  // empty.
  EXPECT_EQ(KD_dev_heartbeat(nullptr, Done::cb, &a), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_heartbeat(dev.get(), nullptr, nullptr), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(log(), "");  // nothing logged before the device is known to be usable
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &a), KD_RESULT_SUCCESS);
  // A second start while one runs is refused with OPRUNNING, and that refusal is still logged.
  EXPECT_EQ(KD_dev_info(dev.get(), Done::cb, &b), KD_RESULT_OPRUNNING);
  ASSERT_TRUE(wait(a));
  EXPECT_TRUE(contains(log(), "OP START RESULT (2): OPRUNNING"));
  // A slot that refuses: nothing runs, no callback.
  config().slot_answer = KD_RESULT_CANNOTRUN;
  EXPECT_EQ(KD_dev_info(dev.get(), Done::cb, &b), KD_RESULT_CANNOTRUN);
  EXPECT_FALSE(KD_isop_running(dev.get()));
  // Ten loop turns give any deferred callback a chance to run, so a count of zero shows none was
  // queued.
  settle(10);
  EXPECT_EQ(b.count, 0);
  // Closed: 9.
  config().slot_answer = KD_RESULT_SUCCESS;
  Done closed;
  KD_close(dev.get(), Done::cb, &closed);
  ASSERT_TRUE(wait(closed));
  EXPECT_EQ(KD_dev_info(dev.get(), Done::cb, &b), KD_RESULT_NOTOPEN);
}

TEST_F(Engine, TimeoutEndsWithTimeoutAndRunsCleanups) {
  Done ping;
  unanswered_ping(ping);
  // Advancing 4999 ms and then 1 ms shows the timeout fires at exactly 5000 ms on the manual
  // clock, not a tick earlier; settle(5) flushes queued events first, so the zero count means
  // something.
  loop.advance(4999);
  settle(5);
  EXPECT_EQ(ping.count, 0);
  loop.advance(1);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(ping.error(), "timeout");
  // The "cleanup" key comes from the test driver's clean-up step, so its presence shows clean-ups
  // run on the timeout path.
  EXPECT_EQ(ping.kvs.get_or("cleanup"), "ran");
  EXPECT_TRUE(contains(log(), "TIME OUT!"));
}

TEST_F(Engine, TimeoutKeepsAnErrorAlreadySet) {
  Done ping;
  unanswered_ping(ping);
  // An error the driver sets before the timeout wins over the default "timeout" text, while the
  // result still becomes TIMEOUT.
  KD_dev_set_error(dev.get(), "terminal busy");
  loop.advance(5000);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(ping.error(), "terminal busy");
}

TEST_F(Engine, CancelEndsWithCancel) {
  Done ping;
  // Cancel on an idle device is refused the same way as cancel on a null device.
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_INVALIDUSE);  // idle
  EXPECT_EQ(KD_cancel(nullptr), KD_RESULT_INVALIDUSE);
  unanswered_ping(ping);
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_CANCEL);
  EXPECT_EQ(ping.error(), "Cancel");
  EXPECT_EQ(ping.kvs.get_or("cleanup"), "ran");
  const std::string lines = log();
  // Cancel is logged twice, once at the operation level and once at the state-machine level.
  EXPECT_TRUE(contains(lines, "CANCEL OP"));
  EXPECT_TRUE(contains(lines, "CANCEL SM"));
}

// A clean-up that waits on a silent terminal: whatever led into it, the next timeout or cancel
// ends the operation at once, without a second reset, keeping the result and "error" that
// were set before (a result still at SUCCESS takes the timeout's or the cancel's).
TEST_F(Engine, TimeoutOrCancelDuringACleanupEndsTheOperationAtOnce) {
  enum class Into { failure, timeout, cancel };
  enum class End { timeout, cancel };
  // Each case says how the clean-up was entered (into), what a failing step sets (fail_result,
  // fail_error), how it is ended (end), and the expected result and error. For example, in
  // "timeout, then cancel" the first timeout already set TIMEOUT, so the later cancel changes
  // nothing.
  struct Case {
    const char* name;
    Into into;
    KD_result_t fail_result;
    const char* fail_error;
    End end;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {"failure without result, then timeout", Into::failure, KD_RESULT_SUCCESS, "", End::timeout,
       KD_RESULT_TIMEOUT, "timeout"},
      {"failure with its own result, then timeout", Into::failure, KD_RESULT_DEVICE_ERROR, "boom", End::timeout,
       KD_RESULT_DEVICE_ERROR, "boom"},
      {"failure without result, then cancel", Into::failure, KD_RESULT_SUCCESS, "", End::cancel, KD_RESULT_CANCEL,
       "Cancel"},
      {"failure with its own result, then cancel", Into::failure, KD_RESULT_DEVICE_ERROR, "boom", End::cancel,
       KD_RESULT_DEVICE_ERROR, "boom"},
      {"timeout, then timeout", Into::timeout, {}, "", End::timeout, KD_RESULT_TIMEOUT, "timeout"},
      {"timeout, then cancel", Into::timeout, {}, "", End::cancel, KD_RESULT_TIMEOUT, "timeout"},
      {"cancel, then timeout", Into::cancel, {}, "", End::timeout, KD_RESULT_CANCEL, "Cancel"},
      {"cancel, then cancel", Into::cancel, {}, "", End::cancel, KD_RESULT_CANCEL, "Cancel"},
  };
  // Makes the driver's clean-up send a message and wait for an answer, so the operation is still
  // in the clean-up when the second event arrives.
  config().cleanup_waits = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config().fail_result = c.fail_result;
    config().fail_error = c.fail_error;
    // The terminal is reset for each case. A FAIL reply drives the failure path. The timeout and
    // cancel cases add silence on top of the PING rule, so the first request goes unanswered.
    term.clear_faults();
    term.clear_rules();
    term.add_rule({"PING", {c.into == Into::failure ? "FAIL" : "PONG"}, 0, {}});
    if (c.into != Into::failure) term.set_fault(Fault::silence);
    Done ping;
    // frames() keeps growing across cases, so each case waits for a frame beyond this baseline
    // instead of a fixed count.
    const std::size_t frames = term.frames().size();
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term.frames().size() > frames; }));
    if (c.into == Into::timeout) {
      loop.advance(5000);
    } else if (c.into == Into::cancel) {
      ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
    }
    // The clean-up has sent its message (a terminal that still talks has ACKed it, so that
    // no resend is due) and waits for an answer that never comes.
    std::string seen;
    ASSERT_TRUE(run_until([&] {
      seen += log();
      // In the failure case the terminal still answers, so the loop also waits for
      // dev->fan->can_write before ending the operation.
      return contains(seen, "State: Waiting in the clean-up: WAIT") && (c.into != Into::failure || dev->fan->can_write);
    })) << seen;
    // Checks that the flow really is in its clean-up, so the end event below hits the case under
    // test.
    ASSERT_TRUE(dev->flow && dev->flow->cleaning_up());
    if (c.end == End::timeout) {
      loop.advance(5000);
    } else {
      ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
    }
    ASSERT_TRUE(wait(ping));
    EXPECT_EQ(ping.result, c.result);
    EXPECT_EQ(ping.error(), c.error);
    EXPECT_FALSE(dev->op_running);
    const std::string lines = log();
    EXPECT_FALSE(contains(lines, "State: Cleaning up")) << lines;  // no second clean-up run
    settle(5);
    // After five more loop turns the callback has still run just once, so no second completion
    // followed.
    EXPECT_EQ(ping.count, 1);
  }
  // The device goes on as usual.
  config().cleanup_waits = false;
  term.clear_faults();
  term.clear_rules();
  term.add_rule({"PING", {"PONG"}, 0, {}});
  Done ping;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(ping));
  EXPECT_EQ(ping.result, KD_RESULT_SUCCESS);
}

TEST_F(Engine, CancelWhileClosingAnswersCannotRun) {
  term.set_fault(Fault::silence, 1);  // the close's frame is never ACKed
  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(run_until([&] { return term.frames().size() >= 2; }));
  // Cancel cannot interrupt a close.
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_CANNOTRUN);
  loop.advance(5000);  // the close flow times out; the device disconnects anyway
  ASSERT_TRUE(wait(closed));
  // The close still reports SUCCESS after its flow times out, and the device's io is released.
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->io, nullptr);
}

TEST_F(Engine, EveryOperationStartsWithAnEmptyDictionary) {
  Done first, second;
  // The first operation ends with "error" set and the clean-up's key written. The second one's
  // dictionary must hold neither.
  unanswered_ping(first);
  loop.advance(5000);
  ASSERT_TRUE(wait(first));
  ASSERT_EQ(first.error(), "timeout");
  term.clear_faults();
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &second), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(second.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(second.kvs.contains("error"));
  EXPECT_FALSE(second.kvs.contains("cleanup"));
}

TEST_F(Engine, DriverDelayEndsByTimeOrByARead) {
  config().delay_ms = 1000;
  Done waited;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &waited), KD_RESULT_SUCCESS);
  // Waits until the driver's delay timer has started, so the clock advance below counts against
  // the delay and not against time spent before it.
  ASSERT_TRUE(run_until([&] { return dev->delay_timer.running(); }));
  // 999 ms then 1 ms shows the driver delay ends at exactly the configured 1000 ms.
  loop.advance(999);
  settle(5);
  EXPECT_EQ(waited.count, 0);
  loop.advance(1);
  ASSERT_TRUE(wait(waited));
  EXPECT_EQ(waited.kvs.get_or("delay"), "fired");

  Done interrupted;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &interrupted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return dev->delay_timer.running(); }));
  // An incoming frame ends the delay early, and the driver reports "interrupted" instead of
  // "fired".
  term.send_frame("HELLO");
  ASSERT_TRUE(wait(interrupted));
  EXPECT_EQ(interrupted.kvs.get_or("delay"), "interrupted");
  EXPECT_TRUE(contains(log(), "Delay timer interupted due to read"));
}

TEST_F(Engine, DelayOperationCompletesAfterItsTime) {
  Done waited, other;
  ASSERT_EQ(KD_dev_delay(dev.get(), 250, Done::cb, &waited), KD_RESULT_SUCCESS);
  // The refused second delay never gets a callback, as the zero count after completion shows.
  EXPECT_EQ(KD_dev_delay(dev.get(), 250, Done::cb, &other), KD_RESULT_OPRUNNING);
  EXPECT_TRUE(contains(log(), "Delay for 250 ms"));
  loop.advance(250);
  ASSERT_TRUE(wait(waited));
  EXPECT_EQ(waited.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(other.count, 0);
  EXPECT_EQ(KD_dev_delay(nullptr, 1, Done::cb, &other), KD_RESULT_INVALIDUSE);
  Done closed;
  KD_close(dev.get(), Done::cb, &closed);
  ASSERT_TRUE(wait(closed));
  // Once the device is closed, a delay start answers NOTOPEN, whereas a null device answers
  // INVALIDUSE.
  EXPECT_EQ(KD_dev_delay(dev.get(), 1, Done::cb, &other), KD_RESULT_NOTOPEN);
}

TEST_F(Engine, PaymentsGetIdleEmvStatusAtTheEnd) {
  // The completion callback and the EMV-status callback share the argument.
  struct Both {
    Done done;
    std::vector<int> statuses;
  } both;
  // Adapts the completion callback to Done::cb by pointing it at the embedded Done.
  auto cb = [](KD_result_t r, base::Dict& kvs, void* arg) { Done::cb(r, kvs, &static_cast<Both*>(arg)->done); };
  auto emv = [](KD_emvstatus_t s, void* arg) { static_cast<Both*>(arg)->statuses.push_back(s); };
  ASSERT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 100, 7, 1000, cb, emv, &both), KD_RESULT_SUCCESS);
  // The EMV-status callback is installed while the payment runs and removed at the end.
  EXPECT_EQ(dev->emvstatus_cb, emv);
  KD_emvstatus_update(dev.get(), KD_EMVSTATUS_REQUESTING_PIN);
  ASSERT_TRUE(wait(both.done));
  // First comes the status pushed by the update above, then the one reported at completion.
  EXPECT_EQ(both.statuses, (std::vector<int>{1, 0}));
  EXPECT_EQ(dev->emvstatus_cb, nullptr);
}

TEST_F(Engine, CompletionLogShowsCardDataAsLengthsOnly) {
  // Starts with a null argument. The callback's argument is repointed at ping just before
  // completion, so Done::cb has somewhere to write.
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, nullptr), KD_RESULT_SUCCESS);  // arg unused below
  // Replace the terminal's answer with results a driver would set, then look at the log line.
  Done ping;
  // These values go into the dictionary the completion callback receives, as the final check on
  // "account" shows.
  KD_dev_results(dev.get()).set("account", "4111111111111111");
  KD_dev_results(dev.get()).set("serialnum", "123-456");
  // Relies on the last registered callback being this heartbeat's.
  dev->callbacks.back().arg = &ping;
  ASSERT_TRUE(wait(ping));
  const std::string lines = log();
  // The log shows the account only as its length, while serialnum appears in full; the callback
  // still gets the complete account value.
  EXPECT_TRUE(contains(lines, "\taccount = <16 bytes>")) << lines;
  EXPECT_TRUE(contains(lines, "\tserialnum = 123-456")) << lines;
  EXPECT_FALSE(contains(lines, "4111111111111111"));
  EXPECT_EQ(ping.kvs.get_or("account"), "4111111111111111");
}

}  // namespace
}  // namespace kdtest
