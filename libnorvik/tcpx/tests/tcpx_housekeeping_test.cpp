// Cancels, the terminal's clock and the wait for the card to be taken out, against the simulated
// terminal on the manual clock.
#include "tcpx_test.h"

#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdlib>
#include <ctime>

namespace tcpxtest {
namespace {

class Housekeeping : public TcpxTest {
protected:
  // Sets the model in both the simulator and the device information, so the two agree on which
  // card reader the terminal has.
  void set_model(const char* model) {
    sim.config().model = model;
    tcpx().info.set("device_model", model);
  }
  // Status callback; `arg` must point to a `std::vector<int>`, and each status is appended in the
  // order it arrives.
  static void on_emv_status(KD_emvstatus_t status, void* arg) {
    static_cast<std::vector<int>*>(arg)->push_back(static_cast<int>(status));
  }
  // `emv_statuses` is a fixture member, so the pointer stays valid for the whole test. Statuses
  // reported before this call are not seen.
  void watch_emv_status() {
    dev->emvstatus_cb = on_emv_status;
    dev->emvstatus_arg = &emv_statuses;
  }
  // Arrival times in milliseconds of every host message with this id, in the order the simulator
  // recorded them.
  std::vector<std::uint64_t> times(std::string_view id) const {
    std::vector<std::uint64_t> at;
    for (const auto& m : sim.from_host(id)) at.push_back(m.at_ms);
    return at;
  }

  std::vector<int> emv_statuses;
};

// ---- Cancels ----

TEST_F(Housekeeping, CancelInputFailsOnAnErrorUnlessErrorsAreSuppressed) {
  const struct {
    const char* name;
    KD_flow_def_t flow;
    char status;
    KD_result_t result;
  } cases[] = {
      {"cancel", KD_tcpx_flow_cancel(), '0', KD_RESULT_SUCCESS},
      {"cancel", KD_tcpx_flow_cancel(), '1', KD_RESULT_DEVICE_ERROR},
      {"cancel (ignore errors)", KD_tcpx_flow_cancel_ignore_errors(), '1', KD_RESULT_SUCCESS},
      {"cancel (ignore errors)", KD_tcpx_flow_cancel_ignore_errors(), '0', KD_RESULT_SUCCESS},
  };
  // The record is never cleared between cases, so the count at the end covers all four runs. Only
  // the reply status to "50" changes from case to case.
  for (const auto& c : cases) {
    sim.config().status["50"] = c.status;
    const Done done = run(c.flow);
    EXPECT_EQ(done.result, c.result) << c.name << " " << c.status;
    EXPECT_EQ(done.error(), c.result == KD_RESULT_SUCCESS ? "" : "cancel request failed") << c.name;
    // Neither flow leaves the suppress-errors key in the store, whether it succeeded or not.
    EXPECT_FALSE(dev->store.contains(KD_TCPX_KEY_SUPPRESS_ERRORS)) << c.name;
  }
  // One cancel message per case, four cases.
  EXPECT_EQ(sim.from_host("50").size(), 4u);
}

// Each cancel flow sends its card command only for the model whose reader it covers. When `reply`
// is set, the terminal answers for a different reader, which turns into a device error.
TEST_F(Housekeeping, CardWaitCancelsByReader) {
  const struct {
    const char* model;
    KD_flow_def_t flow;
    std::optional<std::uint8_t> reply;  // the reader that answers, when not the simulator's own
    bool sent;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"iPP320", KD_tcpx_flow_cancel_insert(), {}, true, KD_RESULT_SUCCESS, ""},
      {"iUP250", KD_tcpx_flow_cancel_insert(), {}, false, KD_RESULT_SUCCESS, ""},
      {"iUP250", KD_tcpx_flow_cancel_hybrid(), {}, true, KD_RESULT_SUCCESS, ""},
      {"iPP320", KD_tcpx_flow_cancel_hybrid(), {}, false, KD_RESULT_SUCCESS, ""},
      {"iPP320", KD_tcpx_flow_cancel_insert(), KD_TCPX_CARD_HYBRID, true, KD_RESULT_DEVICE_ERROR,
       "cancel insert failed"},
      {"iUP250", KD_tcpx_flow_cancel_hybrid(), KD_TCPX_CARD_CHIP, true, KD_RESULT_DEVICE_ERROR,
       "cancel hybrid swipe/insert failed"},
  };
  for (const auto& c : cases) {
    set_model(c.model);
    if (c.reply) {
      sim.on_card(7, 18, [r = *c.reply](tcpxsim::TcpxSim& s, const tcpxsim::CardCommand&) { s.send_card_reply(r, 0); });
    }
    // Cleared per case so that the "F0" count below covers only this run.
    sim.clear_record();
    const Done done = run(c.flow);
    EXPECT_EQ(done.result, c.result) << c.model;
    EXPECT_EQ(done.error(), c.error) << c.model;
    const auto sent = sim.from_host("F0");
    // Asserted rather than expected, so that `sent[0]` is only read when it exists.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.model;
    if (c.sent) {
      const auto command = tcpxsim::parse_card_command(sent[0].bytes);
      ASSERT_TRUE(command);
      // The same 7/18 card command that the `on_card` handler above intercepts.
      EXPECT_EQ(command->command, 7);
      EXPECT_EQ(command->sub, 18);
    }
  }
}

// ---- Date and time ----

class PinnedTimeZone {
public:
  // Keeps any existing `TZ` before overwriting it. `tzset()` makes the local-time conversions that
  // follow use the new zone.
  explicit PinnedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts the old zone back, or removes `TZ` if there was none, then calls `tzset()` again so later
  // tests see the restored zone.
  ~PinnedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  // Empty when `TZ` was not set at construction.
  std::optional<std::string> old_;
};

TEST_F(Housekeeping, DateAndTimeGoOutInLocalTime) {
  // POSIX rule: EST/EDT, with daylight time from the second Sunday of March to the first Sunday of
  // November.
  const PinnedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  // `sent` is '1' followed by local YYYYMMDDhhmmss. For example, 1700000000 is 22:13:20 UTC, minus
  // 5 h, giving 20231114171320. 1690000000 is 04:26:40 UTC, minus 4 h, giving 00:26:40 on the
  // 22nd.
  const struct {
    std::int64_t now;
    const char* sent;  // nullptr: refused before sending
  } cases[] = {
      {1700000000, "120231114171320"},  // 22:13:20 UTC, standard time
      {1690000000, "120230722002640"},  // 04:26:40 UTC, daylight time
      {0, nullptr},
  };
  for (const auto& c : cases) {
    sim.clear_record();
    loop.set_wall_time(c.now);
    Done done;
    // Starting the call succeeds even for a zero time; the refusal only shows up in the
    // completion.
    ASSERT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(wait(done));
    if (c.sent == nullptr) {
      EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
      EXPECT_EQ(done.error(), "timestamp is invalid");
      EXPECT_TRUE(sim.from_host("6T").empty());
      continue;
    }
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    ASSERT_EQ(sim.from_host("6T").size(), 1u);
    EXPECT_EQ(sim.from_host("6T")[0].bytes, c.sent);
    // The simulated clock holds the 14 digits after the leading '1'.
    EXPECT_EQ(sim.clock(), std::string(c.sent).substr(1));
  }

  // A year the command cannot hold.
  dev->store.set_int(KD_TCPX_KEY_TIMESTAMP, 400000000000);
  // Run as the flow itself, so that it uses the timestamp placed in the store. 400000000000 s
  // falls in a five-digit year.
  EXPECT_EQ(run(KD_tcpx_flow_set_datetime()).error(), "timestamp is invalid");

  // A failure status to "6T" turns into a device error.
  sim.config().status["6T"] = '1';
  loop.set_wall_time(1700000000);
  Done failed;
  ASSERT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &failed), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(failed));
  EXPECT_EQ(failed.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(failed.error(), "set date/time failed");

  // Not during an EMV transaction, whose state stays.
  dev->store.set_bool(KD_TCPX_KEY_EMV_ACTIVE, true);
  Done refused;
  // Refused at once with `KD_RESULT_CANNOTRUN`, so the callback is never waited for, and the EMV
  // flag is left as it was.
  EXPECT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &refused), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE), true);
}

// ---- Remove card ----

TEST_F(Housekeeping, CardOutAtOnceGivesNoMessageAndNoBeep) {
  // The simulated card comes out 60 ms into the wait, before the 100 ms message is due.
  sim.config().remove_after_ms = 60;
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  watch_emv_status();
  // The removal wait has reached the terminal before the clock moves.
  await_host("F0");
  loop.advance(60);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_TRUE(sim.from_host("58").empty());
  EXPECT_TRUE(sim.from_host("5B").empty());
  // The first status reported after watching began.
  EXPECT_EQ(emv_statuses.front(), KD_EMVSTATUS_IDLE);
}

TEST_F(Housekeeping, CardLeftInGivesTheMessageBeepsAndTimesOut) {
  // The card is never taken out.
  sim.config().remove_after_ms.reset();
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  watch_emv_status();
  await_host("F0");
  // At 99 ms there is no message yet; it is sent exactly at 100 ms.
  loop.advance(99);
  settle();
  EXPECT_TRUE(sim.from_host("58").empty());
  loop.advance(1);
  EXPECT_EQ(await_host("58")[0].at_ms, 100u);
  EXPECT_EQ(sim.screen(), (std::vector<std::string>{"PLEASE REMOVE", "CARD", "", ""}));
  ASSERT_TRUE(line_quiet());
  // The clock reaches 1999 ms without a beep; the first beep is due at 2000 ms.
  loop.advance(1899);
  settle();
  EXPECT_TRUE(sim.from_host("5B").empty());
  // Then a beep every 500 ms: the removal wait is not cut short by the first message.
  std::size_t beeps = 0;
  // Beeps at 2000, 2500, … 89500 ms, which is 176 beeps. At the first pass the clock advances only
  // 1 ms, from 1999.
  for (std::uint64_t at = 2000; at < 90000; at += 500) {
    loop.advance(at == 2000 ? 1 : 500);
    // Waits until the `beeps`-th "5B" has arrived.
    await_host("5B", ++beeps);
    ASSERT_TRUE(line_quiet());
  }
  const std::vector<std::uint64_t> beep_times = times("5B");
  for (std::size_t i = 0; i < beep_times.size(); ++i) ASSERT_EQ(beep_times[i], 2000 + 500 * i) << i;
  // Not finished before 90000 ms.
  EXPECT_EQ(done.count, 0);
  // The clock reaches 90000 ms, and the wait ends in a timeout.
  loop.advance(500);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "timeout");
  // The clean-up told the terminal to stop waiting.
  const auto last = tcpxsim::parse_card_command(sim.from_host("F0").back().bytes);
  ASSERT_TRUE(last);
  // Sub 18, the same card command the cancel flows send.
  EXPECT_EQ(last->sub, 18);
  EXPECT_FALSE(sim.removal_pending());
  EXPECT_EQ(emv_statuses.front(), KD_EMVSTATUS_WAITING_CARD_REMOVAL);
}

TEST_F(Housekeeping, CardTakenOutAfterThreeBeepsEndsOnceTheRepliesAreIn) {
  // The card comes out at 3200 ms, after the beeps at 2000, 2500 and 3000 ms.
  sim.config().remove_after_ms = 3200;
  // The third beep's reply is held back until the test lets it go.
  sim.on("5B", [](tcpxsim::TcpxSim& s, const tcpxsim::Message&) {
    // Only the first two beeps are answered. At the third, the record already holds three, so no
    // reply is sent until the test sends one below.
    if (s.from_host("5B").size() < 3) s.send_reply("5B", '0');
  });
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  watch_emv_status();
  await_host("F0");
  // Each step waits for the terminal's reply to what it brought, so that a slow reply cannot
  // stand in for a later one.
  const auto answered = [&](KD_tcpx_key_t pending) {
    // A key that is absent counts as not pending.
    return run_until([&] { return !dev->store.get_bool(pending).value_or(false); }) && line_quiet();
  };
  ASSERT_TRUE(line_quiet());
  loop.advance(100);
  await_host("58");
  ASSERT_TRUE(answered(KD_TCPX_KEY_DISPLAY_PENDING));
  for (const std::size_t beep : {1, 2}) {
    // The first beep comes 1900 ms after the 100 ms message, the second 500 ms later.
    loop.advance(beep == 1 ? 1900 : 500);
    await_host("5B", beep);
    ASSERT_TRUE(answered(KD_TCPX_KEY_BEEP_PENDING));
  }
  loop.advance(500);
  await_host("5B", 3);
  ASSERT_TRUE(line_quiet());
  ASSERT_EQ(times("5B"), (std::vector<std::uint64_t>{2000, 2500, 3000}));
  loop.advance(200);  // the card comes out
  // The idle status arrives while the third beep is still unanswered.
  ASSERT_TRUE(run_until([&] { return emv_statuses.size() >= 2; }));
  settle();
  // Completion waits for the outstanding beep reply, not only for the card.
  EXPECT_EQ(done.count, 0);
  EXPECT_EQ(emv_statuses, (std::vector<int>{KD_EMVSTATUS_WAITING_CARD_REMOVAL, KD_EMVSTATUS_IDLE}));
  // Releasing the held reply is what lets the flow finish.
  sim.send_reply("5B", '0');
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(sim.from_host("5B").size(), 3u);
  // No clean-up: the terminal stopped waiting by itself.
  EXPECT_EQ(sim.from_host("F0").size(), 1u);
}

// Each case makes one step of the removal wait fail and checks that the flow reports that step's
// error.
TEST_F(Housekeeping, RemoveCardFailures) {
  const struct {
    const char* name;
    std::function<void(tcpxsim::TcpxSim&)> set;
    const char* error;
  } cases[] = {
      {"a beep refused", [](auto& s) { s.config().status["5B"] = '1'; }, "beep failed"},
      {"the message refused", [](auto& s) { s.config().status["58"] = '1'; }, "display failed"},
      {"another card reply",
       [](auto& s) {
         // Answers the card command with status 1 for reader 7.
         s.on_card(7, 12, [](tcpxsim::TcpxSim& t, const tcpxsim::CardCommand&) { t.send_card_reply(7, 1); });
       },
       "remove card failed"},
      {"another message",
       [](auto& s) {
         // Answers the card command with an unrelated "51" message instead of a card reply.
         s.on_card(7, 12, [](tcpxsim::TcpxSim& t, const tcpxsim::CardCommand&) { t.send_reply("51", '0'); });
       },
       "remove card failed: received incorrect message response"},
  };
  for (const auto& c : cases) {
    // Statuses from the previous case are cleared and the card is left in, so each case can reach
    // the message and the beeps.
    sim.config().status.clear();
    sim.config().remove_after_ms.reset();
    c.set(sim);
    Done done;
    ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    // The completion has to come while the clock is stepped. The beep case needs the clock to
    // reach the first beep at 2000 ms.
    ASSERT_TRUE(step_until(done, 500, 10)) << c.name;
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tcpxtest
