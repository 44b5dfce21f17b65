// EMV start, continue and complete against the simulated reader, the cancel with its clean-up,
// and the wait for the card's removal.

#include "augusta_rig.h"

#include <algorithm>

namespace augtest {
namespace {

using Strings = std::vector<std::string>;
// Hex prefixes of the commands the tests look for in the reader's log.
constexpr std::string_view kStart = "72460501";
constexpr std::string_view kCancel = "724606";
constexpr std::string_view kStatus = "724624";
constexpr std::string_view kBlink = "7246200201F4";
constexpr std::string_view kLedOff = "724620000000";
// Both chip and stripe, the default for a start.
constexpr std::uint32_t kChipAndStripe = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT;

class AugustaEmvTest : public AugustaTest {
public:
  // An opened reader that holds the standard test card.
  void make_reader() {
    idtechsim::Options o;
    o.card = test_card();
    make_open(o);
  }
  // A purchase of 1000; a wait of -1 is the default passed when the test sets none.
  KD_result_t start(Done& done, std::uint32_t interfaces = kChipAndStripe, std::int64_t wait_ms = -1) {
    return KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, interfaces, wait_ms, Done::cb, Done::emv_cb,
                                &done);
  }
  // False when the store has no flag at all.
  bool emv_started() { return store().get_bool(KD_AUGUSTA_KEY_EMV_STARTED).value_or(false); }
  // True when the EMV callback reported waiting for card removal at least once.
  bool waiting_removal(const Done& done) {
    return std::count(done.emv.begin(), done.emv.end(), KD_EMVSTATUS_WAITING_CARD_REMOVAL) > 0;
  }
};

TEST_F(AugustaEmvTest, ChipSaleThroughStartContinueAndComplete) {
  make_reader();
  reader().card_in = true;
  const std::size_t from = mark();
  Done started;
  ASSERT_EQ(start(started), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(started));
  EXPECT_EQ(started.result, KD_RESULT_SUCCESS) << started.error();
  EXPECT_EQ(started.get("needcontinue"), "yes");
  EXPECT_FALSE(started.get("e_trackdata").empty());
  EXPECT_TRUE(emv_started());
  Done continued;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 1000, false, Done::cb, Done::emv_cb, &continued), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(continued));
  EXPECT_EQ(continued.result, KD_RESULT_SUCCESS) << continued.error();
  EXPECT_EQ(continued.get("goonline"), "yes");
  Done completed;
  ASSERT_EQ(KD_dev_payment_complete(dev.get(), "8A023030", Done::cb, Done::emv_cb, &completed), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(completed));
  EXPECT_EQ(completed.result, KD_RESULT_SUCCESS) << completed.error();
  EXPECT_FALSE(emv_started());
  EXPECT_FALSE(reader().emv_open);

  // Exactly five commands: the one ahead of the start, start, continue, complete, and LED off.
  const Strings got = commands(from);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "72462001");
  // The start body: flag 00, FFFFFFFF, then the TLVs without a length ahead of them (the amount
  // first).
  EXPECT_TRUE(got[1].starts_with("72460501" "00" "FFFFFFFF" "9F0206000000001000")) << got[1];
  // The continue carries sub-command 02, then 00FFFF, then the amount TLV again.
  EXPECT_TRUE(got[2].starts_with("72460502" "00FFFF" "9F0206000000001000")) << got[2];
  // The complete carries sub-command 03, flag 01, then the 8A023030 TLV passed to
  // payment_complete.
  EXPECT_TRUE(got[3].starts_with("72460503" "01" "8A023030")) << got[3];
  EXPECT_EQ(got[4], kLedOff);
  EXPECT_EQ(reader().icc_led, "off");
}

TEST_F(AugustaEmvTest, StartOutcomes) {
  struct Case {
    const char* name;
    std::vector<idtechsim::Bytes> shown;  // display requests sent after the start's ACK
    std::uint32_t interfaces;
    bool swiped;
    KD_result_t result;
    const char* error;
  };
  // The length is two bytes little-endian after the three header bytes, so byte 3 is its low byte;
  // adding 2 makes it claim two bytes more than follow.
  idtechsim::Bytes bad_length = idtechsim::output_message(3, {35});
  bad_length[3] = static_cast<std::uint8_t>(bad_length[3] + 2);
  // The chip-reader display fails the sale only when stripe is also allowed; a menu is
  // unsupported; the bad length is named with the start's reply; a swipe needs no display.
  const Case cases[] = {
      {"use chip reader, stripe allowed", {idtechsim::output_message(3, {14})}, kChipAndStripe, false,
       KD_RESULT_CHIPCARDSWIPED, "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode"},
      {"use chip reader, chip only", {idtechsim::output_message(3, {14})}, KD_INTERFACE_CONTACT, false,
       KD_RESULT_SUCCESS, ""},
      {"menu", {idtechsim::output_message(1, {35})}, kChipAndStripe, false, KD_RESULT_FUNCNOTSUPPORTED,
       "USER INTERACTION NOT YET SUPPORTED"},
      {"inconsistent length", {bad_length}, kChipAndStripe, false, KD_RESULT_DEVICE_ERROR,
       "emv start response: length of output message is inconsistent"},
      {"swipe", {}, kChipAndStripe, true, KD_RESULT_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_reader();
    reader().start_swiped = c.swiped;
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(start(done, c.interfaces), KD_RESULT_SUCCESS);
    ASSERT_TRUE(sent_reaches(kStart, 1, from));
    // The displays are injected only once the start request has gone out.
    for (const auto& message : c.shown) sim->send_payload(message);
    run_ms(500);
    reader().insert_card();
    if (c.result != KD_RESULT_SUCCESS) {
      // The transaction is cancelled on the reader, and the card waited out.
      ASSERT_TRUE(sent_reaches(kBlink, 1, from));
      reader().remove_card();
    }
    ASSERT_TRUE(finished(done, 30000));
    EXPECT_EQ(done.result, c.result) << done.error();
    EXPECT_EQ(done.error(), c.error);
    // Every failure sends exactly one cancel; a success sends none.
    EXPECT_EQ(count_of(kCancel, from), c.result == KD_RESULT_SUCCESS ? 0u : 1u);
    EXPECT_EQ(waiting_removal(done), c.result != KD_RESULT_SUCCESS);
    // A swipe ends the transaction on the reader: there is nothing to continue.
    EXPECT_EQ(emv_started(), c.result == KD_RESULT_SUCCESS && !c.swiped);
    if (c.swiped) {
      EXPECT_TRUE(done.get("e_trackdata").starts_with("%B411111******1111^")) << done.get("e_trackdata");
      EXPECT_TRUE(done.get("needcontinue").empty());
    }
    // Each case gets a fresh rig before make_reader builds the next one.
    TearDown();
  }
}

// A failure after the start request: the transaction is cancelled on the reader, which gets its
// 4 s; the POS is told to have the card taken out; the bezel LED blinks until it is, then goes off.
TEST_F(AugustaEmvTest, FailedStartRunsTheCleanUp) {
  make_reader();
  reader().card_in = true;
  reader().start_code = 0x5005;  // no matching application
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches(kBlink, 1, from));
  // With the card still in, the flow is not yet done after 3 s.
  run_ms(3000);
  EXPECT_EQ(done.count, 0);
  reader().remove_card();
  ASSERT_TRUE(finished(done, 30000));
  EXPECT_EQ(done.result, KD_RESULT_UNSUPPORTEDCARD);
  EXPECT_EQ(done.error(), "emv start - unsupported card (no matching AID)");
  EXPECT_TRUE(waiting_removal(done));
  const Strings got = commands(from);
  // LED on, start, cancel, LED off at once, the first status (card in), blink, polls, LED off.
  ASSERT_GE(got.size(), 9u);
  // Commands 2 to 5: cancel, LED off, the first status, then blink.
  EXPECT_EQ(Strings(got.begin() + 2, got.begin() + 6), (Strings{"724606", "724620000000", "724624", "7246200201F4"}));
  EXPECT_EQ(got.back(), kLedOff);
  // At least 4000 ms pass between the cancel and the first status check.
  EXPECT_GE(times_of(kStatus, from).front() - times_of(kCancel, from).front(), 4000u);
  const auto polls = times_of(kStatus, from);
  // The gap between the first two status checks is not held to the 500 ms poll spacing; every
  // later one is.
  for (std::size_t i = 2; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 500u);
  EXPECT_FALSE(emv_started());
  EXPECT_EQ(reader().icc_led, "off");
}

TEST_F(AugustaEmvTest, SilentCancelIsResentThenTimesOut) {
  make_reader();
  reader().card_in = true;
  reader().start_code = 0x5005;
  // The simulated reader never replies to the cancel.
  sim->add_command({std::string(kCancel), "silent", [](idtechsim::Sim&, auto, auto) {
                      return idtechsim::Reply::none();
                    }});
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done, 30000));
  // The result of the failure stands; the clean-up ended with the cancel's time.
  EXPECT_EQ(done.result, KD_RESULT_UNSUPPORTEDCARD);
  const auto cancels = times_of(kCancel, from);
  // The first cancel and three resends, each 2000 ms after the last.
  ASSERT_EQ(cancels.size(), 4u);
  for (std::size_t i = 1; i < cancels.size(); ++i) EXPECT_EQ(cancels[i] - cancels[i - 1], 2000u);
  // The flow finishes 6400 to 6600 ms after the first cancel.
  EXPECT_GE(loop.now_ms() - cancels.front(), 6400u);
  EXPECT_LT(loop.now_ms() - cancels.front(), 6600u);
}

TEST_F(AugustaEmvTest, CancelWithoutTransactionSendsNothing) {
  make_reader();
  const std::size_t from = mark();
  Done closed;
  // Closing with no transaction open returns 1 and sends no command.
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(finished(closed));
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(commands(from).empty());
}

TEST_F(AugustaEmvTest, StartCancelEndsTheOpenTransaction) {
  make_reader();
  reader().card_in = true;
  Done started;
  ASSERT_EQ(start(started), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(started));
  ASSERT_TRUE(emv_started());
  const std::size_t from = mark();
  const std::uint64_t begun = loop.now_ms();
  Done cancelled;
  ASSERT_EQ(KD_dev_payment_start_cancel(dev.get(), Done::cb, &cancelled), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(cancelled));
  EXPECT_EQ(cancelled.result, KD_RESULT_SUCCESS) << cancelled.error();
  // Only the cancel and LED off are sent, and the cancel takes at least 4000 ms.
  EXPECT_EQ(commands(from), (Strings{"724606", "724620000000"}));
  EXPECT_GE(loop.now_ms() - begun, 4000u);
  EXPECT_FALSE(emv_started());
  EXPECT_FALSE(reader().emv_open);
}

// With no card in, one status check answers it.
TEST_F(AugustaEmvTest, RemovalWithoutCardAsksOnce) {
  make_reader();
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(commands(from), Strings{"724624"});
}

TEST_F(AugustaEmvTest, ThreeFailedStatusChecksEndTheRemoval) {
  make_reader();
  reader().card_in = true;
  // The status command always answers with NAK 0x9042.
  sim->add_command({std::string(kStatus), "failing", [](idtechsim::Sim&, auto, auto) {
                      return idtechsim::Reply::nak(0x9042);
                    }, true});
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
  // The error text is the one for NAK 0x9042.
  EXPECT_EQ(done.error(), "icc status check response failed: [State Err] Invalid LCL-KEK");
  // One failed check before the blinking counts as a card still in, then three in a row end it.
  EXPECT_EQ(count_of(kStatus, from), 4u);
  EXPECT_EQ(commands(from).back(), kLedOff);  // the blink's clean-up
}

}  // namespace
}  // namespace augtest
