// Chip transactions against the simulated reader: a sale through start, continue and complete,
// the ways a start ends, and the slots' refusals and cancels.
#include "spectrum_pro_rig.h"

#include "base/codec.h"

#include <algorithm>

namespace sptest {
namespace {

using idtechsim::Bytes;

constexpr const char* kStart = "72460501";
constexpr const char* kContinue = "72460502";
constexpr const char* kComplete = "72460503";
constexpr const char* kCancel = "7246060000";
constexpr const char* kStatus = "7646250000";
constexpr std::uint32_t kChip = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT;

// A display request of the reader: mode, the extra fields of the mode, English, one line.
Bytes display_request(std::uint8_t mode, const Bytes& extra, const Bytes& line) {
  Bytes body{mode};
  body.insert(body.end(), extra.begin(), extra.end());
  const Bytes lang_and_length{0x02, 0x00, 'E', 'N', static_cast<std::uint8_t>(line.size()), 0x00};
  body.insert(body.end(), lang_and_length.begin(), lang_and_length.end());
  body.insert(body.end(), line.begin(), line.end());
  Bytes out{0x27, 0x46, 0xB0, static_cast<std::uint8_t>(body.size()), 0x00};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Message 39 (REMOVE CARD) on line 1, and a menu of one free-text line.
const Bytes kRemoveCardShown = display_request(0x03, {}, {0x81, 39, 0x1C});
const Bytes kMenuShown = display_request(0x01, {0x01, 0x00, 0x1E, 0x01, 0x00, 0x0A}, {0x01, 'A', 0x1C});

class EmvTest : public SpectrumProTest {
protected:
  void make_reader(const std::string& pinpad) {
    idtechsim::Options o;
    o.pinpad = pinpad;
    o.card = test_card();
    make(o);
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  }

  KD_result_t start(Done& done, KD_trantype_t type = KD_TRANTYPE_PURCHASE) {
    return KD_dev_payment_start(dev.get(), type, 100, kChip, -1, Done::cb, Done::emv_cb, &done);
  }

  bool emv_started() { return store().get_bool(KD_SP_KEY_EMV_STARTED).value_or(false); }

  std::vector<std::string> sent_with(std::string_view prefix, std::size_t from) const {
    std::vector<std::string> out;
    for (const auto& c : commands(from)) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  bool sent_reaches(std::string_view prefix, std::size_t n, std::size_t from, std::uint64_t max_ms = 20000) {
    return advance_until([&] { return sent_with(prefix, from).size() >= n; }, max_ms);
  }

  // A start with the card already in the reader.
  void started(Done& done) {
    reader().insert_card();
    ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
  }
};

TEST_F(EmvTest, ChipSaleThroughStartContinueAndComplete) {
  for (const std::string pinpad : {"none", "paired"}) {
    SCOPED_TRACE(pinpad);
    make_reader(pinpad);
    std::size_t from = mark();
    Done begun;
    ASSERT_EQ(start(begun), KD_RESULT_SUCCESS);
    if (pinpad == "none") {
      // The reader itself waits for the card: the start goes out at once.
      settle();
      ASSERT_FALSE(commands(from).empty());
      EXPECT_TRUE(commands(from).front().starts_with(kStart));
      reader().insert_card();
    } else {
      // The insert prompt polls until the card is seated; the start follows 250 ms later.
      ASSERT_TRUE(sent_reaches(kStatus, 2, from));
      EXPECT_TRUE(sent_with(kStart, from).empty());
      reader().insert_card();
      ASSERT_TRUE(sent_reaches(kStart, 1, from));
      const auto polls = times_of(kStatus);
      const auto starts = times_of(kStart);
      ASSERT_FALSE(polls.empty());
      EXPECT_GE(starts.back(), polls.back() + 250);
    }
    ASSERT_TRUE(finished(begun));
    EXPECT_EQ(begun.result, KD_RESULT_SUCCESS) << begun.error();
    EXPECT_EQ(begun.get("needcontinue"), "yes");
    EXPECT_EQ(begun.get("e_id"), "Vexora|FFFF9876543210E00001");
    EXPECT_NE(begun.get("e_trackdata").find("|"), std::string::npos);
    EXPECT_NE(begun.get("icc").find("4F07A0000000031010"), std::string::npos) << begun.get("icc");
    EXPECT_TRUE(emv_started());
    ASSERT_EQ(reader().emv_bodies.size(), 1u);
    EXPECT_EQ(reader().emv_bodies[0][0], 0x01);

    from = mark();
    Done continued;
    ASSERT_EQ(KD_dev_payment_continue(dev.get(), 100, true, Done::cb, Done::emv_cb, &continued), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(continued));
    EXPECT_EQ(continued.result, KD_RESULT_SUCCESS) << continued.error();
    EXPECT_EQ(continued.get("goonline"), "yes");
    EXPECT_EQ(continued.get("needcomplete"), "yes");
    EXPECT_NE(continued.get("icc").find("9F270180"), std::string::npos) << continued.get("icc");
    EXPECT_EQ(sent_with(kContinue, from).size(), 1u);
    EXPECT_TRUE(emv_started());

    from = mark();
    Done completed;
    ASSERT_EQ(KD_dev_payment_complete(dev.get(), "8A023030", Done::cb, Done::emv_cb, &completed), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(completed));
    EXPECT_EQ(completed.result, KD_RESULT_SUCCESS) << completed.error();
    EXPECT_NE(completed.get("icc").find("9F270140"), std::string::npos);
    const auto complete = sent_with(kComplete, from);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_TRUE(complete[0].substr(12).starts_with("018A023030")) << complete[0];
    EXPECT_FALSE(emv_started());
    // No step asked for the card to come out, and nothing was cancelled.
    for (const Done* d : {&begun, &continued, &completed}) {
      EXPECT_EQ(std::count(d->emv.begin(), d->emv.end(), KD_EMVSTATUS_WAITING_CARD_REMOVAL), 0);
    }
    EXPECT_TRUE(sent_with("724606", 0).empty());
    TearDown();
  }
}

TEST_F(EmvTest, StartOutcomes) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::vector<Bytes> shown;
    bool pull;  // the card comes out before the reader answers
    KD_result_t result;
    const char* error;
    bool swipe;
  };
  const Case cases[] = {
      {"remove card shown", 0x0010, {kRemoveCardShown}, false, KD_RESULT_SUCCESS, "", false},
      {"menu shown", 0x0010, {kMenuShown}, false, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED",
       false},
      {"card pulled", 0x0010, {}, true, KD_RESULT_CARDREMOVED, "emv start - card removed prematurely", false},
      {"stripe read", 0x0011, {}, false, KD_RESULT_SUCCESS, "", true},
      {"timeout", 0x0008, {}, false, KD_RESULT_TIMEOUT, "emv start - timeout", false},
      {"no application", 0x5005, {}, false, KD_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_reader("none");
    reader().start_code = c.code;
    reader().display_requests = c.shown;
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(sent_reaches(kStart, 1, from));
    if (c.pull) {
      reader().remove_card();  // gone before the reader could answer
    } else {
      reader().insert_card();
    }
    if (c.result != KD_RESULT_SUCCESS) {
      // A failed start cancels the transaction on the reader, then waits for the card to come out.
      ASSERT_TRUE(sent_reaches(kCancel, 1, from));
      if (!c.pull) {
        run_ms(2000);
        EXPECT_EQ(done.count, 0);
        reader().remove_card();
      }
    }
    ASSERT_TRUE(finished(done, 30000));
    EXPECT_EQ(done.result, c.result) << done.error();
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(std::count(done.emv.begin(), done.emv.end(), KD_EMVSTATUS_WAITING_CARD_REMOVAL) > 0,
              !c.shown.empty() || c.result != KD_RESULT_SUCCESS);
    EXPECT_EQ(sent_with(kCancel, from).size(), c.result == KD_RESULT_SUCCESS ? 0u : 1u);
    // Only a chip start that went well leaves the transaction open for its continue step.
    EXPECT_EQ(emv_started(), c.result == KD_RESULT_SUCCESS && !c.swipe);
    if (c.swipe) {
      EXPECT_TRUE(done.get("e_trackdata").starts_with("%B411111******1111^")) << done.get("e_trackdata");
      EXPECT_TRUE(done.get("needcontinue").empty());
    }
    TearDown();
  }
}

TEST_F(EmvTest, StepTimeoutsAndLimits) {
  // Continue waits 1500 ms without a paired PIN pad, 150 s with one (the PIN is asked there).
  for (const auto& [pinpad, wait_ms] : {std::pair<std::string, std::uint64_t>{"none", 1500}, {"paired", 150000}}) {
    SCOPED_TRACE(pinpad);
    make_reader(pinpad);
    Done begun;
    started(begun);
    ASSERT_EQ(begun.result, KD_RESULT_SUCCESS) << begun.error();
    sim->set_fault({idtechsim::Fault::silence, 1, 0});
    const std::size_t from = mark();
    Done continued;
    ASSERT_EQ(KD_dev_payment_continue(dev.get(), 100, true, Done::cb, Done::emv_cb, &continued), KD_RESULT_SUCCESS);
    // No answer: the time-out ends the step, and its clean-up cancels the transaction.
    ASSERT_TRUE(sent_reaches(kCancel, 1, from, wait_ms + 5000));
    const std::uint64_t waited = times_of("724606").back() - times_of(kContinue).back();
    EXPECT_GE(waited, wait_ms);
    EXPECT_LT(waited, wait_ms + 1000);
    reader().remove_card();
    ASSERT_TRUE(finished(continued, 30000));
    EXPECT_EQ(continued.result, KD_RESULT_TIMEOUT) << continued.error();
    TearDown();
  }
}

TEST_F(EmvTest, CompleteDeclineAndSlotRules) {
  make_reader("none");
  // Without a started transaction the later steps refuse.
  Done refused;
  EXPECT_EQ(KD_dev_payment_continue(dev.get(), 100, true, Done::cb, Done::emv_cb, &refused), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(KD_dev_payment_complete(dev.get(), "", Done::cb, Done::emv_cb, &refused), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(KD_dev_payment_start_cancel(dev.get(), Done::cb, &refused), KD_RESULT_CANNOTRUN);

  Done begun;
  started(begun);
  Done continued;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 100, true, Done::cb, Done::emv_cb, &continued), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(continued));
  reader().complete_code = 0x0001;  // the card declines offline
  const std::size_t from = mark();
  Done completed;
  ASSERT_EQ(KD_dev_payment_complete(dev.get(), "8A023035", Done::cb, Done::emv_cb, &completed), KD_RESULT_SUCCESS);
  // A failed step waits for the card to come out.
  ASSERT_TRUE(sent_reaches(kComplete, 1, from));
  run_ms(2000);
  EXPECT_EQ(completed.count, 0);
  reader().remove_card();
  ASSERT_TRUE(finished(completed));
  EXPECT_EQ(completed.result, KD_RESULT_DECLINE) << completed.error();
  // The reader ended the transaction itself: nothing is left to cancel.
  EXPECT_TRUE(sent_with("724606", from).empty());
  EXPECT_FALSE(emv_started());
}

TEST_F(EmvTest, RefundWithoutGoAheadIsCancelled) {
  make_reader("none");
  const std::size_t from = mark();
  Done begun;
  ASSERT_EQ(start(begun, KD_TRANTYPE_REFUND), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches(kStart, 1, from));
  reader().insert_card();
  ASSERT_TRUE(finished(begun));
  Done cancelled;
  ASSERT_EQ(KD_dev_payment_continue(dev.get(), 100, false, Done::cb, Done::emv_cb, &cancelled), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches(kCancel, 1, from));
  reader().remove_card();
  ASSERT_TRUE(finished(cancelled));
  EXPECT_EQ(cancelled.result, KD_RESULT_SUCCESS) << cancelled.error();
  EXPECT_TRUE(sent_with(kContinue, from).empty());
  EXPECT_FALSE(emv_started());
}

TEST_F(EmvTest, BeginRunsContinueOnlyWhenAskedFor) {
  for (const auto& [code, continues] : {std::pair<std::uint16_t, bool>{0x0010, true}, {0x0011, false}}) {
    SCOPED_TRACE(code);
    make_reader("none");
    reader().start_code = code;
    reader().insert_card();
    // The reader offers the core no chip capability, so its payment begin stops before the slot;
    // the slot is run as an operation of its own.
    Done refused;
    EXPECT_EQ(KD_dev_payment_begin(dev.get(), KD_TRANTYPE_PURCHASE, 100, kChip, Done::cb, Done::emv_cb, &refused),
              KD_RESULT_INVALIDUSE);
    const std::size_t from = mark();
    dev->ops.heartbeat = [](KD_dev_t* d) { return d->ops.payment_begin(d, KD_TRANTYPE_PURCHASE, 100, kChip); };
    Done done;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(sent_with(kStart, from).size(), 1u);
    EXPECT_EQ(sent_with(kContinue, from).size(), continues ? 1u : 0u);
    EXPECT_TRUE(done.get("needcontinue").empty());
    EXPECT_EQ(done.get("goonline"), continues ? "yes" : "");
    TearDown();
  }
}

}  // namespace
}  // namespace sptest
