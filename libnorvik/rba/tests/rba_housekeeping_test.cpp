// The operations that keep an open RBA terminal in a known state: heartbeat, close, card
// removal, reboot, load id, date and time, languages, display string; the small settings other
// flows insert (transaction type, pole line, load id write); and the clean-up machines.
#include "rba_rig.h"

#include "libnorvik/core/kd_flow.h"
#include "libnorvik/rba/rba_builders.h"

#include <cstdlib>
#include <ctime>

namespace rbatest {
namespace {

using Frames = std::vector<std::string>;

class Housekeeping : public RbaTest {
protected:
  // Each test starts on an opened IP connection, with the terminal's record and the log cleared so
  // it sees only its own frames and log lines.
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
    open();
    sim.terminal().clear_record();
    log();
  }
};

// EMV statuses heard, in order.
struct Statuses {
  std::vector<KD_emvstatus_t> seen;
  // A C-style callback: arg must point to the Statuses that collects the calls.
  static void cb(KD_emvstatus_t status, void* arg) { static_cast<Statuses*>(arg)->seen.push_back(status); }
};

TEST_F(Housekeeping, HeartbeatAsksForTheStatus) {
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
  EXPECT_EQ(frames(), Frames{"11."});

  // A terminal that does not answer within a second.
  sim.terminal().set_fault(faketerm::Fault::withhold_ack);
  Done silent;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &silent), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return frames().size() == 2; }));
  settle();
  // Exactly 1000 ms of simulated time after the frame trips the timeout.
  loop.advance(1000);
  EXPECT_EQ(finish(silent).result, KD_RESULT_TIMEOUT);
}

TEST_F(Housekeeping, CloseClearsThePoleWaitsForTheCardAndResets) {
  Done done;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &done), 1);
  EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
  // Close sends "15.8" to clear the pole display, asks for the card status, then resets with
  // "00.0000", and leaves the device disconnected.
  EXPECT_EQ(frames(), (Frames{"15.8", kCardStatus, "00.0000"}));
  EXPECT_FALSE(dev->connected);
}

TEST_F(Housekeeping, RemoveCardWithoutACard) {
  Statuses statuses;
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  // The status callback is set after the operation starts; the statuses still arrive while finish
  // runs the flow.
  dev->emvstatus_cb = Statuses::cb;
  dev->emvstatus_arg = &statuses;
  EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
  EXPECT_EQ(frames(), Frames{kCardStatus});
  // The flow's idle, then the completion's.
  EXPECT_EQ(statuses.seen, (std::vector<KD_emvstatus_t>{KD_EMVSTATUS_IDLE, KD_EMVSTATUS_IDLE}));
}

TEST_F(Housekeeping, RemoveCardWaitsUntilTheCardLeaves) {
  sim.state().card.in_reader = true;
  // The simulated card leaves 200 ms after removal is requested, so the flow must ask for the card
  // status more than once.
  sim.state().card.remove_delay_ms = 200;
  Statuses statuses;
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  dev->emvstatus_cb = Statuses::cb;
  dev->emvstatus_arg = &statuses;
  ASSERT_TRUE(advance_until([&] { return done.count > 0; }, 50, 1000));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  ASSERT_GE(frames().size(), 3u);
  // The first status check, the reset, then the wait's first status question.
  EXPECT_EQ((Frames{frames()[0], frames()[1], frames()[2]}), (Frames{kCardStatus, "00.0000", kCardStatus}));
  EXPECT_FALSE(sim.state().card.in_reader);
  // Waiting for removal while the card is there, idle once it is gone (and at the end).
  ASSERT_GE(statuses.seen.size(), 3u);
  EXPECT_EQ(statuses.seen.front(), KD_EMVSTATUS_WAITING_CARD_REMOVAL);
  const auto first_idle = std::find(statuses.seen.begin(), statuses.seen.end(), KD_EMVSTATUS_IDLE);
  // From the first IDLE to the end there are exactly two IDLE statuses, and they are the last two
  // heard.
  EXPECT_EQ(std::count(first_idle, statuses.seen.end(), KD_EMVSTATUS_IDLE), 2);
  EXPECT_EQ(first_idle + 2, statuses.seen.end());
}

TEST_F(Housekeeping, ACardLeftInTheReaderTimesOutAfter150Seconds) {
  sim.state().card.in_reader = true;
  // A removal delay of 1,000,000 ms keeps the card in the reader for longer than the 150000 ms the
  // wait allows.
  sim.state().card.remove_delay_ms = 1000000;
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return frames().size() >= 3; }));
  expect_timeout_after(done, 150000);
}

// A terminal answers the card-status question at once: the wait asks again after a pause, not
// as fast as the answers come.
TEST_F(Housekeeping, TheRemovalWaitAsksAgainAfterAPause) {
  sim.state().card.in_reader = true;
  sim.state().card.remove_delay_ms = 1000000;
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  const auto asked = [&] { return std::count(frames().begin(), frames().end(), kCardStatus); };
  ASSERT_TRUE(run_until([&] { return asked() == 2; }));  // the check, the reset, the wait's first question
  settle();
  EXPECT_EQ(asked(), 2);
  // 249 ms and then 1 ms show the pause between questions is exactly 250 ms.
  loop.advance(249);
  settle();
  EXPECT_EQ(asked(), 2);
  loop.advance(1);
  ASSERT_TRUE(run_until([&] { return asked() == 3; }));
  settle();
  EXPECT_EQ(asked(), 3);
  // The 250 ms pause already ran inside the 150000 ms limit, so only the rest remains before the
  // timeout.
  expect_timeout_after(done, 150000 - 250);
}

TEST_F(Housekeeping, RebootShowsAMessageRestartsAndReopens) {
  sim.reboot_ms = 500;
  const std::string message = "24.MSG.K3Z" + std::string(1, rba::kFs) + "TPROMPTLINE1,REBOOTING";
  Done done;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return frames().size() == 1; }));
  EXPECT_EQ(frames(), Frames{message});
  settle();
  // 1999 ms and then 1 ms show the restart command "97." goes out exactly 2000 ms after the
  // message.
  loop.advance(1999);
  settle();
  EXPECT_EQ(frames().size(), 1u);
  loop.advance(1);
  ASSERT_TRUE(run_until([&] { return frames().size() == 2; }));
  EXPECT_EQ(frames()[1], "97.");
  ASSERT_TRUE(advance_until([&] { return done.count > 0; }, 250, 10000));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  // After the restart the device is opened again, which repeats the opening exchange and ends with
  // a reset; the terminal sees a second connection.
  EXPECT_EQ(frames(), (Frames{message, "97.", "11.", "07.", kStoredSerialRead, kEncryptionRead, "29.00000409",
                              "29.00000410", "00.0000"}));
  EXPECT_EQ(sim.terminal().connections(), 2u);
  EXPECT_TRUE(dev->connected);
}

TEST_F(Housekeeping, LoadIdIsTheLeadingHexadecimalRun) {
  const struct {
    std::string reply;
    const char* loadid;
  } cases[] = {
      {"61.2" + gs({"14", "3", "12ABz"}), "12AB"},
      {"61.2" + gs({"14", "3", "00ff" + std::string(1, rba::kFs)}), "00ff"},
      {"61.2" + gs({"14", "3", ""}), ""},
      {"61.9", ""},
      {"61.2" + gs({"14", "4", "12AB"}), ""},
      {"61.2" + gs({"4", "3", "12AB"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    sim.terminal().clear_rules();
    sim.replace_replies("61.14", {c.reply});
    Done done;
    ASSERT_EQ(KD_dev_get_loadidentifier(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(done.get("loadid"), c.loadid);
    // The key is present even when the id is empty.
    EXPECT_TRUE(done.kvs.contains("loadid"));
  }
  // The request names fields 14 and 3 and ends with a field separator.
  EXPECT_EQ(frames().back(), "61." + gs({"14", "3"}) + rba::kFs);
}

TEST_F(Housekeeping, LoadIdWrittenFromTheLoadDataThenReset) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_LOAD_ID, "5A3C", false);
  KD_dev_set_ld(dev.get(), ld.get(), false);
  EXPECT_EQ(run_flow(KD_dev_rba_flow_set_loadid).result, KD_RESULT_SUCCESS);
  settle();
  // The load id from the load data is written with "60." into fields 14 and 3, followed by a
  // reset; reading it back returns the same value.
  EXPECT_EQ(frames(), (Frames{"60." + gs({"14", "3", "5A3C"}), "00.0000"}));
  Done read;
  ASSERT_EQ(KD_dev_get_loadidentifier(dev.get(), Done::cb, &read), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(read).get("loadid"), "5A3C");
}

TEST_F(Housekeeping, DateAndTimeInLocalTime) {
  const char* tz = std::getenv("TZ");
  const std::string saved = tz != nullptr ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  loop.set_wall_time(1700000000);
  Done done;
  ASSERT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
  // One wall time becomes two writes, to variables 000201 and 000202.
  EXPECT_EQ(frames(), (Frames{"28.90000201221320", "28.90000202111423"}));

  // A wall time of 0 is refused as invalid before any frame is sent, so the count stays at two.
  loop.set_wall_time(0);
  Done invalid;
  ASSERT_EQ(KD_dev_set_datetime(dev.get(), Done::cb, &invalid), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(invalid).result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(invalid.get("error"), "Timestamp is invalid");
  EXPECT_EQ(frames().size(), 2u);
  if (tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(Housekeeping, LanguagesAreWrittenOnlyWhenTheyDiffer) {
  const struct {
    const char* terminal_default;  // "": the terminal has no such variable
    const char* terminal_current;
    KD_lang_t wanted_default;
    KD_lang_t wanted_current;
    Frames frames;
  } cases[] = {
      {"1", "1", KD_LANG_EN, KD_LANG_EN, {"29.00000409", "29.00000410"}},
      {"2", "1", KD_LANG_ES, KD_LANG_FR, {"29.00000409", "29.00000410", "28.900004103"}},
      {"3", "3", KD_LANG_EN, KD_LANG_EN, {"29.00000409", "28.900004091", "29.00000410", "28.900004101"}},
      {"9", "2", KD_LANG_FR, KD_LANG_ES, {"29.00000409", "28.900004093", "29.00000410"}},
      {"", "", KD_LANG_ES, KD_LANG_ES, {"29.00000409", "28.900004092", "29.00000410", "28.900004102"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.terminal_default << c.terminal_current << c.wanted_default << c.wanted_current);
    auto& vars = sim.state().variables;
    for (const auto& [id, value] : {std::pair{"000409", c.terminal_default}, {"000410", c.terminal_current}}) {
      // An empty value removes the variable so the terminal has none.
      if (*value != '\0') {
        vars[id] = value;
      } else {
        vars.erase(id);
      }
    }
    dev->default_lang = c.wanted_default;
    dev->current_lang = c.wanted_current;
    sim.terminal().clear_record();
    EXPECT_EQ(run_flow(KD_dev_rba_flow_set_lang).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(frames(), c.frames);
  }
  // Through the operation: the current language only, for a transaction.
  sim.terminal().clear_record();
  Done done;
  // For a transaction only the current language is set: 000410 is written with FR's 3 while 000409
  // keeps the "2" left by the last case.
  ASSERT_EQ(KD_dev_set_language(dev.get(), KD_LANG_FR, true, Done::cb, &done), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
  EXPECT_EQ(frames(), (Frames{"29.00000409", "29.00000410", "28.900004103"}));
  EXPECT_EQ(sim.state().variables["000409"], "2");
}

TEST_F(Housekeeping, TransactionTypes) {
  const struct {
    std::uint64_t type;
    std::uint32_t version;
    const char* frame;  // nullptr: refused
  } cases[] = {
      {KD_TRANTYPE_PURCHASE, 230004, "14.01"},        {KD_TRANTYPE_ACTIVATION, 230004, "14.01"},
      {KD_TRANTYPE_REFUND, 230004, "14.03"},          {KD_TRANTYPE_RELOAD, 230004, "14.03"},
      {KD_TRANTYPE_CASHOUT, 230004, "14.03"},         {KD_TRANTYPE_ADMINISTRATIVE, 230004, "14.03"},
      {KD_TRANTYPE_NON_FINANCIAL, 230004, "14.03"},   {KD_TRANTYPE_BALANCE_INQUIRY, 169999, "14.01"},
      {KD_TRANTYPE_BALANCE_INQUIRY, 170000, "14.05"}, {KD_TRANTYPE_VERIFICATION, 169999, "14.01"},
      {KD_TRANTYPE_VERIFICATION, 170000, "14.05"},    {10, 230004, "14."},
      {0, 230004, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " at " << c.version);
    sim.terminal().clear_record();
    const Done done = run_flow(KD_dev_rba_flow_set_trantype, [&](KD_dev_t* d) {
      // Type 0 leaves the key unset, which the flow refuses without sending any frame.
      if (c.type != 0) d->store.set_uint(KD_RBA_KEY_TRANTYPE, c.type);
      KD_dev_rba(d)->version = c.version;
    });
    if (c.frame != nullptr) {
      EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
      EXPECT_EQ(frames(), Frames{c.frame});
    } else {
      EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
      EXPECT_EQ(done.get("error"), "Failed to determine transaction type");
      EXPECT_TRUE(frames().empty());
    }
  }
}

TEST_F(Housekeeping, PoleLine) {
  const struct {
    std::uint32_t model;
    std::uint64_t variable;
    const char* text;
    Frames frames;
  } cases[] = {
      {KD_RBA_MODEL_IPP350, 104, "TOTAL 1.00", {"28.90000104TOTAL 1.00"}},
      {KD_RBA_MODEL_ISC250, 120, "A\x1c" "B", {"28.90000120AB"}},
      {KD_RBA_MODEL_IPP320, 104, "TOTAL 1.00", {}},
      {KD_RBA_MODEL_IPP350, 104, "", {}},
      {KD_RBA_MODEL_IPP350, 0, "TOTAL 1.00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim.terminal().clear_record();
    const Done done = run_flow(KD_dev_rba_flow_set_pole_line, [&](KD_dev_t* d) {
      KD_dev_rba(d)->model = c.model;
      d->store.set_uint(KD_RBA_KEY_POLE_VAR, c.variable);
      d->store.set_text(KD_RBA_KEY_TEXT, c.text);
    });
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
    settle();
    EXPECT_EQ(frames(), c.frames);
  }
}

TEST_F(Housekeeping, DisplayStringAndClearScreen) {
  const struct {
    std::string text;
    Frames frames;
  } cases[] = {
      {"HELLO", {"24.MSG.K3Z" + std::string(1, rba::kFs) + "TPROMPTLINE1,HELLO"}},
      {"", {"15.8", "00.0000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim.terminal().clear_record();
    Done done;
    ASSERT_EQ(KD_dev_display_string(dev.get(), c.text, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_EQ(finish(done).result, KD_RESULT_SUCCESS);
    EXPECT_EQ(frames(), c.frames);
  }
}

// ---- Clean-up machines ----

// How the machine that carries the clean-up ends: well, failed, or waiting on a silent terminal.
enum class End { well, failed, silent };
// The state function gets no test context, so it reads the wanted ending from this global.
End g_end = End::well;

// Ending well starts a 1000 ms timer and moves on, leaving the timer running for the clean-up.
// Silent sends "11." only while no timer runs, so each later call just waits and nothing is sent
// again.
int st_end(KD_dev_t* dev, NextId*) {
  switch (g_end) {
    case End::well:
      KD_op_timeout_start(dev, 1000);  // a timer nobody waits for any more
      return kNext;
    case End::failed:
      return kError;
    case End::silent:
      if (!dev->timeout_timer.running()) {
        KD_dev_rba_send(dev, "11.");
        KD_op_timeout_start(dev, 1000);
      }
      return kWait;
  }
  return kError;
}

template <KD_flow_def_t (*Cleanup)()>
KD_flow_def_t carrying() {
  return Builder("Carrier", 0, kFlagDefaultWithCleanup)
      .add_state(1, "Ending", st_end, Cleanup())
      .build();
}

TEST_F(Housekeeping, ResetCleanUpsByHowTheirMachineEnded) {
  const struct {
    const char* name;
    KD_flow_def_t (*flow)();
    End end;
    KD_result_t result;
    bool reset;
  } cases[] = {
      {"reset, ended well", carrying<KD_dev_rba_cleanup_reset>, End::well, KD_RESULT_SUCCESS, false},
      {"reset, failed", carrying<KD_dev_rba_cleanup_reset>, End::failed, KD_RESULT_DEVICE_ERROR, true},
      {"always, ended well", carrying<KD_dev_rba_cleanup_reset_always>, End::well, KD_RESULT_SUCCESS, true},
      {"always, failed", carrying<KD_dev_rba_cleanup_reset_always>, End::failed, KD_RESULT_DEVICE_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_end = c.end;
    sim.terminal().clear_record();
    log();
    EXPECT_EQ(run_flow(c.flow).result, c.result);
    settle();
    EXPECT_EQ(frames(), c.reset ? Frames{"00.0000"} : Frames{});
    // The reset clean-up stops the timer of a machine that ended well.
    if (c.end == End::well && !c.reset) {
      EXPECT_FALSE(contains(log(), "Auto stopping timeout timer"));
    }
  }
}

TEST_F(Housekeeping, AResetCleanUpOnASilentTerminalStillEnds) {
  g_end = End::silent;
  // Acknowledged, never answered.
  sim.replace_replies("11.", {});
  sim.replace_replies("00.", {});
  Done done;
  start_flow(done, carrying<KD_dev_rba_cleanup_reset>);
  ASSERT_TRUE(run_until([&] { return frames().size() == 1; }));
  settle();
  // The heartbeat times out after 1000 ms and the clean-up sends the reset, which is acknowledged
  // but never answered.
  loop.advance(1000);  // the operation times out; the clean-up resets
  ASSERT_TRUE(run_until([&] { return frames().size() == 2; }));
  EXPECT_EQ(frames()[1], "00.0000");
  settle();
  // 4999 ms and then 1 ms show the clean-up waits exactly 5000 ms for its reset before the flow
  // ends with a timeout.
  loop.advance(4999);
  settle();
  EXPECT_EQ(done.count, 0);
  loop.advance(1);
  EXPECT_EQ(finish(done).result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.get("error"), "timeout");
}

TEST_F(Housekeeping, EmvStateCleanUpForgetsTheTransaction) {
  g_end = End::failed;
  run_flow(carrying<KD_dev_rba_cleanup_emv_state>, [](KD_dev_t* d) {
    for (const std::uint64_t key :
         {KD_RBA_KEY_EMV_STATE, KD_RBA_KEY_CARD_TXN_OPEN, KD_RBA_KEY_TRANTYPE, KD_RBA_KEY_EMV_TLV}) {
      // Each key is set only so that it is present; the value does not matter.
      d->store.set_bool(key, true);
    }
  });
  // The EMV state, open-transaction and transaction-type keys are removed, while the EMV TLV key
  // is kept.
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_EMV_STATE));
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_CARD_TXN_OPEN));
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_TRANTYPE));
  EXPECT_TRUE(dev->store.contains(KD_RBA_KEY_EMV_TLV));
}

}  // namespace
}  // namespace rbatest
