// The scripted driver as the flows see it: through the exported KD_ functions and the real core.
#include "libnorvik/testing/kd_scripted.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"

namespace {

using namespace std::chrono_literals;
using kd_script::Answer;
using kd_script::Op;
using Names = std::vector<std::string>;

using kd_testing::Done;

// Each test gets one loop on a manual clock, one installed scripted driver and one IP terminal on
// it; time moves only when a test calls loop.advance.
class ScriptedDriverTest : public ::testing::Test {
protected:
  void SetUp() override { KD_init(); }
  void TearDown() override {
    // The device goes before the driver, as the driver requires every device of its terminals to
    // be destroyed first, and both before KD_deinit.
    dev.reset();
    driver.reset();
    KD_deinit();
  }

  void create() {
    std::string error;
    // serial_flags 7 and a null load are passed so the test can check them in term->created().
    dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, term->address(), nullptr, 7, &error);
    ASSERT_NE(dev, nullptr) << error;
  }
  bool wait(const Done& done, int count = 1) {
    // Returns false if the count is not reached within 10 s of waiting.
    return loop.run_until([&] { return done.count >= count; }, 10s);
  }
  KD_result_t open() {
    Done done;
    // EXPECT rather than ASSERT, so open() still returns the result when the start or the wait
    // fails.
    EXPECT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(wait(done));
    return done.result;
  }

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<kd_script::Driver> driver = std::make_unique<kd_script::Driver>(loop);
  // The pointer stays valid while the driver lives, since the driver owns each terminal through a
  // unique_ptr.
  kd_script::Terminal* term = &driver->add_ip_terminal();
  std::unique_ptr<KD_dev_t> dev;
};

TEST_F(ScriptedDriverTest, AnswersInQueueOrderThenTheDefault) {
  term->caps = KD_CAPS_CONFIRM | KD_CAPS_PRINT;
  term->info = base::Dict({{"serialnum", "S1"}}, true);
  term->script(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
  term->script(Op::confirm, Answer::done(KD_RESULT_CANCEL, {{"error", "Canceled"}}));
  term->set_default(Op::print, Answer::refused(KD_RESULT_DEVICE_ERROR));
  create();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_capabilities(dev.get()), KD_CAPS_CONFIRM | KD_CAPS_PRINT);

  const struct {
    const char* prompt;
    KD_result_t result;
    const char* key;
    const char* value;
  } rows[] = {
      {"First?", KD_RESULT_SUCCESS, "confirmed", "yes"},
      {"Second?", KD_RESULT_CANCEL, "error", "Canceled"},
      {"Third?", KD_RESULT_SUCCESS, "confirmed", ""},  // the queue is empty: success, nothing more
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prompt);
    Done done;
    ASSERT_EQ(KD_dev_confirm(dev.get(), row.prompt, Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(wait(done));
    EXPECT_EQ(done.result, row.result);
    EXPECT_EQ(done.kvs.get_or(row.key), row.value);
  }
  Done info;
  ASSERT_EQ(KD_dev_info(dev.get(), Done::cb, &info), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(info));
  EXPECT_EQ(info.kvs.get_or("serialnum"), "S1");

  // A refused start runs nothing and calls nothing back.
  const std::uint8_t text[] = {'h', 'i'};
  Done print;
  EXPECT_EQ(KD_dev_print(dev.get(), text, Done::cb, &print), KD_RESULT_DEVICE_ERROR);
  // A refused start must never call back: the callback is still absent after 50 ms.
  EXPECT_FALSE(loop.run_until([&] { return print.count > 0; }, 50ms));

  // The refused print is recorded even though it never ran.
  EXPECT_EQ(term->ops(), (Names{"open", "confirm", "confirm", "confirm", "info", "print"}));
  EXPECT_EQ(term->last_args(Op::confirm), "Third?");
  EXPECT_EQ(term->last_args(Op::print), "hi");
  ASSERT_EQ(term->created().size(), 1u);
  EXPECT_EQ(term->created()[0].conn, KD_CONN_IP);
  EXPECT_EQ(term->created()[0].address, term->address());
  EXPECT_EQ(term->created()[0].serial_flags, 7u);
  EXPECT_EQ(term->device(), dev.get());
}

TEST_F(ScriptedDriverTest, OpenResultsAndAReopenedDevice) {
  // One scripted open result with its dictionary; later opens fall back to the default.
  term->script(Op::open, Answer::done(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "S2"}, {"serialnum_previous", "S1"}}));
  create();
  Done done;
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(done.kvs.get_or("serialnum_previous"), "S1");

  // The next open takes the default, and the device works.
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(wait(closed));
  EXPECT_EQ(open(), KD_RESULT_SUCCESS);
  EXPECT_EQ(term->ops(), (Names{"open", "open", "close", "open"}));
  // Each of the three opens made its own connection to the endpoint.
  EXPECT_EQ(term->endpoint()->connections(), 3u);
}

TEST_F(ScriptedDriverTest, HeldOperationsEndByReleaseOrCancel) {
  // Two held answers, one for each signature call below.
  term->script(Op::signature, Answer::hold());
  term->script(Op::signature, Answer::hold());
  create();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);

  Done first;
  ASSERT_EQ(KD_dev_signature(dev.get(), Done::cb, &first), KD_RESULT_SUCCESS);
  // A held operation does not complete by itself: no callback within 50 ms.
  EXPECT_FALSE(loop.run_until([&] { return first.count > 0; }, 50ms));
  ASSERT_TRUE(term->holding());
  // release sends a byte on the endpoint; the device's flow wakes and completes with the given
  // dictionary.
  ASSERT_TRUE(term->release(KD_RESULT_SUCCESS, {{"image", "AAAA"}}));
  ASSERT_TRUE(wait(first));
  EXPECT_EQ(first.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(first.kvs.get_or("image"), "AAAA");
  EXPECT_FALSE(term->holding());

  Done second;
  ASSERT_EQ(KD_dev_signature(dev.get(), Done::cb, &second), KD_RESULT_SUCCESS);
  // The hold exists only once the loop has run the start, so the cancel waits for it.
  ASSERT_TRUE(loop.run_until([&] { return term->holding(); }, 1s));
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(second.result, KD_RESULT_CANCEL);
  EXPECT_FALSE(term->holding());
  // The cancel dropped the held answer, so there is nothing left to release.
  EXPECT_FALSE(term->release(KD_RESULT_SUCCESS));
}

TEST_F(ScriptedDriverTest, RebootReconnectsOnTheLoopClock) {
  kd_script::Answer marks = Answer::done(KD_RESULT_SUCCESS);
  // The mark is set on the device when the load starts.
  marks.needs_reboot = true;
  term->script(Op::load, std::move(marks));
  create();
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  Done load;
  ASSERT_EQ(KD_dev_load(dev.get(), true, Done::cb, &load), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(load));
  EXPECT_TRUE(KD_dev_needs_reboot(dev.get()));

  Done reboot;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &reboot), KD_RESULT_SUCCESS);
  // Starting a reboot clears the mark at once.
  EXPECT_FALSE(KD_dev_needs_reboot(dev.get()));
  // The reconnect waits for the loop's clock.
  ASSERT_TRUE(loop.run_until([&] { return !term->endpoint()->connected(); }, 5s));
  // Each step advances 100 ms, the reconnect interval; 20 steps leave room beyond the 5 attempts
  // allowed.
  for (int i = 0; i < 20 && reboot.count == 0; ++i) {
    loop.advance(100ms);
    loop.run_until([&] { return reboot.count > 0; }, 200ms);
  }
  ASSERT_EQ(reboot.count, 1);
  EXPECT_EQ(reboot.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(term->ops(), (Names{"open", "load", "reboot", "open_reboot"}));
  // load(true) is recorded as "1".
  EXPECT_EQ(term->last_args(Op::load), "1");
}

}  // namespace
