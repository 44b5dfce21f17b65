// The swipe: arming, polling every 500 ms, the record, and the disarm clean-up.

#include "augusta_rig.h"

namespace augtest {
namespace {

using Strings = std::vector<std::string>;
// While armed the driver sends this poll every 500 ms; NAK 8500 means there is no card yet.
constexpr std::string_view kPoll = "7346510130";
// Only the clean-up after a failure or a cancel sends this; a good swipe and a swap do not.
constexpr std::string_view kDisarm = "7346500132";

class AugustaSwipeTest : public AugustaTest {
public:
  void make_reader() {
    idtechsim::Options o;
    o.card = test_card();
    make_open(o);
  }
  // A purchase of 1000 over the stripe; wait_ms bounds the polling, 0 polls until a cancel, and -1
  // is passed when a test gives nothing.
  KD_result_t start(Done& done, std::int64_t wait_ms = -1) {
    return KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, KD_INTERFACE_MSR, wait_ms, Done::cb,
                                Done::emv_cb, &done);
  }
};

TEST_F(AugustaSwipeTest, PollsUntilTheCardIsSwiped) {
  make_reader();
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches(kPoll, 5, from));
  reader().swipe();
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  const Strings got = commands(from);
  // Arming is two commands, 7353011A0132 and 7346500130, and every later command is a poll.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[0], "7353011A0132");
  EXPECT_EQ(got[1], "7346500130");
  for (std::size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i], kPoll);
  // NAK 8500 (no card yet) is no failure: the polls go on 500 ms apart.
  const auto polls = times_of(kPoll, from);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i] - polls[i - 1], 500u);
  EXPECT_TRUE(done.get("e_trackdata").starts_with("%B411111******1111^")) << done.get("e_trackdata");
  EXPECT_TRUE(done.get("e_id").starts_with("Vexora|")) << done.get("e_id");
  EXPECT_EQ(count_of(kDisarm, from), 0u);
  EXPECT_FALSE(driver().swipe_armed);
}

TEST_F(AugustaSwipeTest, FourUnansweredPollsFail) {
  make_reader();
  // The poll never gets an answer, so the fourth unanswered poll fails the swipe.
  sim->add_command({std::string(kPoll), "silent", [](idtechsim::Sim&, auto, auto) { return idtechsim::Reply::none(); },
                    true});
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "get msr data failed: no response from device");
  EXPECT_EQ(count_of(kPoll, from), 4u);
  // The reader may still be armed: the clean-up disarms it.
  EXPECT_EQ(count_of(kDisarm, from), 1u);
  EXPECT_FALSE(reader().armed);
}

TEST_F(AugustaSwipeTest, AnotherReadersRecordIsASwapWithoutDisarm) {
  make_reader();
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches(kPoll, 1, from));
  // Changing the serial in the middle of polling makes the swiped record name another reader.
  sim->options().serial = "AUG0000009";  // the record names another reader
  reader().swipe();
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(count_of(kDisarm, from), 0u);
}

TEST_F(AugustaSwipeTest, CancelDisarmsTheReader) {
  make_reader();
  const std::size_t from = mark();
  Done done;
  ASSERT_EQ(start(done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(sent_reaches(kPoll, 3, from));
  ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_CANCEL);
  // The cancel ends the polling, and the disarm is the last command sent.
  EXPECT_EQ(commands(from).back(), kDisarm);
  EXPECT_FALSE(reader().armed);
}

TEST_F(AugustaSwipeTest, CardWaitTimes) {
  // The card wait bounds the polling; 0 polls until the operation is cancelled.
  make_reader();
  Done timed;
  ASSERT_EQ(start(timed, 3000), KD_RESULT_SUCCESS);
  const std::uint64_t begun = loop.now_ms();
  ASSERT_TRUE(finished(timed));
  EXPECT_EQ(timed.result, KD_RESULT_TIMEOUT);
  EXPECT_GE(loop.now_ms() - begun, 3000u);
  // The timeout is noticed at a poll, within about one 500 ms interval of the 3000 ms.
  EXPECT_LT(loop.now_ms() - begun, 3600u);

  // This pause keeps the next arm out of the reader's window for a repeated command.
  run_ms(2100);
  const std::size_t from = mark();
  Done endless;
  ASSERT_EQ(start(endless, 0), KD_RESULT_SUCCESS);
  run_ms(160000);  // past the 150 s a wait without a time gets
  EXPECT_EQ(endless.count, 0);
  // 160 s at one poll every 500 ms is about 320 polls, which shows the polling never stopped.
  EXPECT_GT(count_of(kPoll, from), 300u);
  ASSERT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(endless));
  EXPECT_EQ(endless.result, KD_RESULT_CANCEL);
}

}  // namespace
}  // namespace augtest
