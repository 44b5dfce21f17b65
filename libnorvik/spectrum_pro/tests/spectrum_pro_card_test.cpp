// Card entry against the simulated reader: the swipe sale, the insert wait with its keys and
// missed polls, and the card removal.
#include "spectrum_pro_rig.h"

#include "base/codec.h"

namespace sptest {
namespace {

// These are the command hex strings as the simulated reader records them. The expected sequences
// below show pass-through on and off bracketing each group of PIN pad commands.
constexpr const char* kPassthroughOn = "724620010001";
constexpr const char* kPassthroughOff = "724620010000";
// This is the status poll sent during the insert and removal waits.
constexpr const char* kStatus = "7646250000";
constexpr const char* kCardData = "7646300000";
constexpr const char* kListen = "75460B";
constexpr const char* kTripleBeep = "754601024130304636343030";  // 100 ms

// Builds a display line command from the prefix, the line index as decimal text and the text's
// hex. For example, line(2, "INSERT CARD") is "8A462602" followed by the hex of those eleven
// characters; an index above 9 would add two digits.
std::string line(int index, std::string_view text) {
  return "8A46260" + std::to_string(index) + base::hex_encode(base::as_bytes(text));
}

// Key 13 goes with the operation's end: it is looked at just before.
std::string g_scheme_at_end;
// This holds the driver's own op_done, kept so that keep_scheme can chain to it after recording
// the scheme.
void (*g_op_done)(KD_dev_t*, int) = nullptr;
void keep_scheme(KD_dev_t* dev, int reason) {
  // The scheme text is read before the original callback runs, and an absent key records an empty
  // string.
  g_scheme_at_end = std::string(dev->store.get_text(KD_SP_KEY_SCHEME).value_or(""));
  g_op_done(dev, reason);
}

class CardTest : public SpectrumProTest {
protected:
  // A reader holding the test card.
  void make_with_card(const std::string& pinpad, int scheme = 1, KD_conn_t c = KD_CONN_HID) {
    idtechsim::Options o;
    o.pinpad = pinpad;
    o.card = test_card(scheme);
    make(o, c);
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    // The hook goes in after each open, so g_op_done holds this device's callback. The recorded
    // scheme is cleared so that a previous case's value cannot carry over.
    g_op_done = dev->ops.op_done;
    dev->ops.op_done = keep_scheme;
    g_scheme_at_end.clear();
  }

  // A card_wait_ms of -1 is the default most tests use; a test below passes 0 to wait without a
  // limit.
  KD_result_t start_sale(Done& sale, std::int64_t card_wait_ms = -1) {
    return KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR, card_wait_ms, Done::cb,
                                Done::emv_cb, &sale);
  }

  std::size_t count(std::string_view prefix, std::size_t from = 0) const {
    std::size_t n = 0;
    // Counts the sent commands from index from onward that begin with prefix.
    for (const auto& c : commands(from)) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  bool polls_reach(std::size_t n, std::size_t from) {
    return advance_until([&] { return count(kStatus, from) >= n; });
  }

  // The swipe sale through: the card goes in at the third poll and comes out `out_after_ms`
  // after the removal wait began.
  void swipe(Done& sale, std::uint64_t out_after_ms) {
    const std::size_t from = mark();
    ASSERT_EQ(start_sale(sale), KD_RESULT_SUCCESS);
    ASSERT_TRUE(polls_reach(3, from));
    reader().insert_card();
    // A first EMV status marks the card as seated and the removal wait as begun.
    ASSERT_TRUE(advance_until([&] { return !sale.emv.empty(); }));
    const std::uint64_t removal = loop.now_ms();
    ASSERT_TRUE(advance_until([&] { return loop.now_ms() >= removal + out_after_ms; }));
    reader().remove_card();
    // The calling test fails if the sale never completes.
    ASSERT_TRUE(finished(sale));
  }
};

TEST_F(CardTest, SwipeSaleWithAPinpad) {
  make_with_card("paired");
  const std::size_t from = mark();
  Done sale;
  swipe(sale, 4200);
  EXPECT_EQ(sale.result, KD_RESULT_SUCCESS) << sale.error();
  EXPECT_EQ(sale.get("e_id"), "Vexora|FFFF9876543210E00001");
  EXPECT_TRUE(sale.get("e_trackdata").starts_with("%B411111******1111^"));
  EXPECT_EQ(g_scheme_at_end, "Vexora");
  EXPECT_EQ(sale.emv, (std::vector<KD_emvstatus_t>{KD_EMVSTATUS_WAITING_CARD_REMOVAL, KD_EMVSTATUS_IDLE}));

  const auto sent = commands(from);
  // The sale opens with the purchase prompt on four lines, then starts listening for keys before
  // the first status poll.
  const std::vector<std::string> prompt = {
      kPassthroughOn,          line(0, "PURCHASE $1.00"), line(1, " "), line(2, "INSERT CARD"), line(3, " "),
      "7546010100",            kPassthroughOff,          kListen,       kStatus,
  };
  ASSERT_GE(sent.size(), prompt.size());
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + prompt.size()), prompt);
  const auto polls = times_of(kStatus);
  // The insert wait polls every 500 ms (the first three after the open's own status).
  EXPECT_EQ(polls[2] - polls[1], 500u);
  EXPECT_EQ(polls[3] - polls[2], 500u);

  // Seated: listening stops, the beeper is back on, the reader's card data is cleared (NAK 8500
  // is fine), the removal prompt shows; once the card is out its stripe is fetched.
  const auto seated = std::find(sent.begin(), sent.end(), kCardData);
  ASSERT_NE(seated, sent.end());
  const std::vector<std::string> after_seated = {kPassthroughOn, "754609", "7546010101", kPassthroughOff, kCardData,
                                                 kPassthroughOn, line(0, "PLEASE REMOVE CARD")};
  // The window spans the four commands before the seated card-data request and the two after it.
  EXPECT_EQ(std::vector<std::string>(seated - 4, seated + 3), after_seated);
  // The last command is the stripe fetch after removal, so card data is asked for twice in all.
  EXPECT_EQ(sent.back(), kCardData);
  EXPECT_EQ(count(kCardData, from), 2u);
  const std::vector<std::string> end = {kPassthroughOn, "8A4601FF", kPassthroughOff, kCardData};
  EXPECT_EQ(std::vector<std::string>(sent.end() - 4, sent.end()), end);

  // Beeps of 500 ms while the card stays in, the first 3000 ms into the removal wait.
  const std::uint64_t removal = times_of(line(0, "PLEASE REMOVE CARD"))[0];
  ASSERT_GE(reader().beeps.size(), 2u);
  EXPECT_GE(reader().beeps[0].at_ms, removal + 3000);
  // The first beep must land between 3000 and 3600 ms after the prompt.
  EXPECT_LT(reader().beeps[0].at_ms, removal + 3600);
  for (const auto& beep : reader().beeps) EXPECT_EQ(beep.ms, 500u);
  EXPECT_FALSE(reader().passthrough);
  EXPECT_FALSE(reader().listening);
}

TEST_F(CardTest, SwipeSaleWithoutAPinpadOnlyPolls) {
  struct Case {
    int scheme;
    KD_result_t result;
    const char* error;
  };
  const Case cases[] = {
      {1, KD_RESULT_SUCCESS, ""},
      {2, KD_RESULT_UNSUPPORTEDCARD, "get card data failed: unsupported encryption type 'AES'"},
  };
  // Each case builds its own rig and tears it down, so the next make starts with a fresh reader.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    make_with_card("none", c.scheme);
    const std::size_t from = mark();
    Done sale;
    swipe(sale, 1000);
    EXPECT_EQ(sale.result, c.result);
    EXPECT_EQ(sale.error(), c.error);
    // Card data goes back only with the sale it is for.
    EXPECT_EQ(sale.kvs.contains("e_trackdata"), c.result == KD_RESULT_SUCCESS);
    EXPECT_EQ(sale.kvs.contains("e_id"), c.result == KD_RESULT_SUCCESS);
    // Without a PIN pad, no display, beep or listen command is ever sent.
    for (const auto& cmd : commands(from)) EXPECT_TRUE(cmd == kStatus || cmd == kCardData) << cmd;
    EXPECT_TRUE(reader().beeps.empty());
    TearDown();
  }
}

TEST_F(CardTest, TwoSalesWithTheScriptedCustomer) {
  idtechsim::Options o;
  o.pinpad = "paired";
  o.card = test_card();
  // The scripted customer inserts the card by itself and takes it out again later.
  o.action = idtechsim::Options::CardAction::insert;
  make(o);
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  int dips = 0;
  bool was_in = false;
  auto sale_through = [&] {
    Done sale;
    EXPECT_EQ(start_sale(sale), KD_RESULT_SUCCESS);
    EXPECT_TRUE(advance_until([&] {
      // A dip is counted on each change of card_in from out to in, checked at every step of the
      // loop.
      if (reader().card_in && !was_in) ++dips;
      was_in = reader().card_in;
      return sale.count > 0;
    }));
    EXPECT_EQ(sale.result, KD_RESULT_SUCCESS) << sale.error();
    EXPECT_EQ(sale.get("e_id"), "Vexora|FFFF9876543210E00001");
  };
  sale_through();
  run_ms(5000);
  sale_through();
  EXPECT_EQ(dips, 2);
  // After a further 5000 ms the card is out and no third dip has happened.
  run_ms(5000);
  EXPECT_FALSE(reader().card_in);
  EXPECT_EQ(dips, 2);
}

TEST_F(CardTest, CancelKeyEndsTheInsertWaitWithATripleBeep) {
  make_with_card("paired");
  const std::size_t from = mark();
  Done sale;
  ASSERT_EQ(start_sale(sale), KD_RESULT_SUCCESS);
  // The cancel key is pressed during the insert wait, after the second poll.
  ASSERT_TRUE(polls_reach(2, from));
  ASSERT_TRUE(reader().press_key("cancel"));
  ASSERT_TRUE(finished(sale));
  EXPECT_EQ(sale.result, KD_RESULT_CANCEL);
  // The cancel key reports "Canceled", whereas KD_cancel in the next test reports "Cancel".
  EXPECT_EQ(sale.error(), "Canceled");
  const auto sent = commands(from);
  // The PIN pad stopped listening by itself: nothing to stop.
  const std::vector<std::string> end = {kPassthroughOn, "7546010101", kTripleBeep, kTripleBeep, kTripleBeep,
                                        kPassthroughOff};
  ASSERT_GE(sent.size(), end.size());
  EXPECT_EQ(std::vector<std::string>(sent.end() - end.size(), sent.end()), end);
  EXPECT_EQ(reader().beeps.size(), 3u);
  EXPECT_FALSE(reader().passthrough);
}

TEST_F(CardTest, OtherKeysAndKeyTimeoutsRestartListeningAndAWaitOf0EndsOnlyByCancel) {
  make_with_card("paired");
  const std::size_t from = mark();
  Done sale;
  // A card wait of 0 leaves the insert wait without its own limit.
  ASSERT_EQ(start_sale(sale, 0), KD_RESULT_SUCCESS);
  ASSERT_TRUE(polls_reach(2, from));
  ASSERT_TRUE(reader().press_key("enter"));
  // Each non-cancel key or key time-out sends one more listen command; the first one came with the
  // prompt.
  ASSERT_TRUE(advance_until([&] { return count(kListen, from) == 2; }));
  ASSERT_TRUE(logged("Ignoring button press (\"Enter\")"));
  ASSERT_TRUE(reader().press_key("timeout"));
  ASSERT_TRUE(advance_until([&] { return count(kListen, from) == 3; }));
  ASSERT_TRUE(logged("Button press timeout received, restarting fkey listening."));
  // Well past the usual 150 s card wait: still waiting.
  run_ms(200000);
  EXPECT_EQ(sale.count, 0);
  // Polling every 500 ms over 200000 ms gives about 400 polls, so more than 390 shows that polling
  // never stopped.
  EXPECT_GT(count(kStatus, from), 390u);
  ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(sale));
  EXPECT_EQ(sale.result, KD_RESULT_CANCEL);
  EXPECT_EQ(sale.error(), "Cancel");
  EXPECT_EQ(reader().beeps.size(), 3u);
  EXPECT_FALSE(reader().listening);
  EXPECT_FALSE(reader().passthrough);
}

TEST_F(CardTest, InsertWaitEnds) {
  struct Case {
    const char* name;
    std::int64_t card_wait_ms;
    bool silent;  // the reader stops answering its status
    KD_result_t result;
    const char* error;
    std::uint64_t after_ms;  // of loop time since the start
  };
  // With the reader silent, the sale ends 2500 ms after the start with no response. A 3000 ms card
  // wait ends at exactly 3000 ms with a plain timeout.
  const Case cases[] = {
      {"three polls in a row without an answer", -1, true, KD_RESULT_TIMEOUT, "No response from device", 2500},
      {"the card wait's own time", 3000, false, KD_RESULT_TIMEOUT, "timeout", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_with_card("none");
    const std::size_t from = mark();
    Done sale;
    const std::uint64_t start = loop.now_ms();
    ASSERT_EQ(start_sale(sale, c.card_wait_ms), KD_RESULT_SUCCESS);
    ASSERT_TRUE(polls_reach(2, from));
    if (c.silent) sim->set_fault({idtechsim::Fault::silence, -1, 0});
    ASSERT_TRUE(finished(sale));
    EXPECT_EQ(sale.result, c.result);
    EXPECT_EQ(sale.error(), c.error);
    EXPECT_EQ(loop.now_ms() - start, c.after_ms);
    // Without a PIN pad, only status polls go out in either case.
    for (const auto& cmd : commands(from)) EXPECT_EQ(cmd, kStatus);
    TearDown();
  }
}

TEST_F(CardTest, ARefusedPollIsCountedButNotReported) {
  make_with_card("none");
  const std::size_t from = mark();
  Done sale;
  ASSERT_EQ(start_sale(sale), KD_RESULT_SUCCESS);
  ASSERT_TRUE(polls_reach(1, from));
  // The next 2 polls are refused with NAK 6B00. The sale still succeeds and reports no error.
  sim->set_fault({idtechsim::Fault::nak, 2, 0x6B00});
  ASSERT_TRUE(polls_reach(4, from));
  reader().insert_card();
  ASSERT_TRUE(advance_until([&] { return !sale.emv.empty(); }));
  reader().remove_card();
  ASSERT_TRUE(finished(sale));
  EXPECT_EQ(sale.result, KD_RESULT_SUCCESS) << sale.error();
  EXPECT_FALSE(sale.kvs.contains("error"));
}

TEST_F(CardTest, RemoveCard) {
  struct Case {
    const char* name;
    std::string pinpad;
    bool card_in;
    std::uint64_t out_after_ms;  // 0: left in
    std::vector<std::string> first_commands;
    std::uint64_t min_ms;
  };
  // With no card and no PIN pad, the first status ends the removal at once. A card left in ends it
  // only after 150000 ms, and still without an error.
  const Case cases[] = {
      {"no card, no PIN pad: the first status ends it", "none", false, 0, {kStatus}, 0},
      {"no card: the PIN pad is cleared", "paired", false, 0, {kStatus, kPassthroughOn, "8A4601FF", kPassthroughOff},
       0},
      {"card taken out", "paired", true, 4000,
       {kStatus, kPassthroughOn, line(0, "PLEASE REMOVE CARD"), line(1, " "), line(2, " "), line(3, " "),
        kPassthroughOff, kStatus},
       4000},
      {"card left in: 150 s, no error", "none", true, 0, {kStatus, kStatus}, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_with_card(c.pinpad);
    if (c.card_in) reader().insert_card();
    const std::size_t from = mark();
    const std::uint64_t start = loop.now_ms();
    Done removed;
    ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &removed), KD_RESULT_SUCCESS);
    if (c.out_after_ms != 0) {
      ASSERT_TRUE(advance_until([&] { return loop.now_ms() >= start + c.out_after_ms; }));
      reader().remove_card();
    }
    // The 160000 ms limit covers the 150 s removal wait.
    ASSERT_TRUE(finished(removed, 160000));
    EXPECT_EQ(removed.result, KD_RESULT_SUCCESS) << removed.error();
    EXPECT_GE(loop.now_ms() - start, c.min_ms);
    // Each case must finish within 600 ms of its expected time.
    EXPECT_LT(loop.now_ms() - start, c.min_ms + 600);
    const auto sent = commands(from);
    ASSERT_GE(sent.size(), c.first_commands.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + c.first_commands.size()), c.first_commands);
    if (c.card_in && c.out_after_ms == 0) {
      EXPECT_TRUE(logged("TIME OUT while waiting for card removal. Card still in device."));
    }
    if (c.out_after_ms != 0) {
      // The full form shows the prompt each poll, and beeps from 3000 ms on.
      ASSERT_FALSE(reader().beeps.empty());
      EXPECT_GE(reader().beeps[0].at_ms, start + 3000);
      EXPECT_EQ(sent.back(), kPassthroughOff);
    }
    // Nothing of the operation runs on.
    EXPECT_FALSE(driver().poll_timer.running());
    EXPECT_FALSE(driver().overall_timer.running());
    TearDown();
  }
}

TEST_F(CardTest, CancelStopsTheDriverTimers) {
  make_with_card("none");
  reader().insert_card();
  Done removed;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &removed), KD_RESULT_SUCCESS);
  run_ms(1200);
  // After 1200 ms with the card still in, the removal's overall timer is running, so the cancel
  // has a timer to stop.
  ASSERT_TRUE(driver().overall_timer.running());
  ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(removed));
  EXPECT_EQ(removed.result, KD_RESULT_CANCEL);
  EXPECT_FALSE(driver().overall_timer.running());
  EXPECT_FALSE(driver().poll_timer.running());
  const std::size_t after = mark();
  run_ms(2000);
  // No command is sent during the 2000 ms after the cancel.
  EXPECT_EQ(mark(), after);
}

TEST_F(CardTest, SwipeSaleOverASerialLine) {
  make_with_card("paired", 1, KD_CONN_SERIAL);
  // The serial connection adds one IDTECH_SERIAL layer, and the open still reads the serial number
  // and the PIN pad status.
  EXPECT_EQ(dev->io->layers("IDTECH_SERIAL").size(), 1u);
  EXPECT_EQ(driver().info.get_or("serialnum"), "SIM0000001");
  EXPECT_EQ(driver().info.get_or("pinpad_status"), "connected and paired");
  Done sale;
  swipe(sale, 1000);
  EXPECT_EQ(sale.result, KD_RESULT_SUCCESS) << sale.error();
  EXPECT_EQ(sale.get("e_id"), "Vexora|FFFF9876543210E00001");
  EXPECT_EQ(g_scheme_at_end, "Vexora");
}

}  // namespace
}  // namespace sptest
