// Reboot and reconnect against a terminal that closes on "REBOOT" and turns connections away
// while it boots. The reconnect interval and the terminal's boot time run on the manual clock.
#include "kd_test_driver.h"

#include <unistd.h>

namespace kdtest {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Reboot : public DeviceTest {
protected:
  // Opens a device whose terminal boots for `boot_ms` after "REBOOT" (and "AUTOREBOOT").
  void open_device(std::uint64_t boot_ms, bool over_pty = false) {
    term.add_rule({"REBOOT", {}, 0, boot_ms});
    term.add_rule({"AUTOREBOOT", {}, 0, boot_ms});
    if (over_pty) {
      std::string error;
      faketerm::FakeTerminal* pty = &pty_term;
      pty->add_rule({"OPEN", {"OPEN OK"}, 0, {}});
      pty->add_rule({"REBOOT", {}, 0, boot_ms});
      link = ::testing::TempDir() + "kd_reboot_pty_" + std::to_string(::getpid());
      ASSERT_TRUE(pty->open_pty(link, error)) << error;
      create(KD_CONN_SERIAL, link);
    } else {
      create_ip();
    }
    ASSERT_EQ(open(), KD_RESULT_SUCCESS);
    log();
  }
  // Moves the clock a step at a time until `done` completes. The io runs on real time, so
  // before each step the device must have finished what the last one started: it is done, or
  // idle between attempts with its reconnect timer armed. Stepping earlier would fire timers
  // too soon: the resend of a frame whose ACK is on its way, or an attempt one step late.
  bool step_until(const Done& done, std::uint64_t step_ms, int steps) {
    for (int i = 0; i < steps; ++i) {
      if (!run_until([&] { return done.count > 0 || dev->reconnect_timer.running(); })) return false;
      if (done.count > 0) return true;
      loop.advance(step_ms);
    }
    return wait(done);
  }

  // A reboot of a terminal that boots for 3 s, reconnected a second apart: the third attempt
  // finds it back, and the device is usable again.
  void reboot_and_reconnect() {
    config().retry_on_open_failure = true;
    config().max_reconnect_attempts = 120;
    config().reconnect_interval_ms = 1000;
    open_device(3000);
    dev->needs_reboot = true;
    Done rebooted;
    ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
    EXPECT_FALSE(dev->needs_reboot);
    ASSERT_TRUE(step_until(rebooted, 1000, 10));
    EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS);
    EXPECT_FALSE(rebooted.kvs.contains("error"));
    EXPECT_TRUE(dev->connected);
    EXPECT_FALSE(dev->rebooting);
    EXPECT_FALSE(dev->op_running);
    EXPECT_EQ(term.connections(), 2u);
    EXPECT_EQ(term.frames(), (std::vector<std::string>{"OPEN", "REBOOT", "OPEN"}));
    const std::string lines = log();
    EXPECT_EQ(count(lines, "KD REBOOT: Attempting reconnect"), 3u) << lines;
    EXPECT_EQ(count(lines, "KD REBOOT: Retrying reconnect: GENERICFAIL"), 2u) << lines;
    EXPECT_TRUE(contains(lines, "KD REBOOT: Not retrying reconnect: SUCCESS"));
    Done ping;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &ping), KD_RESULT_SUCCESS);
    ASSERT_TRUE(wait(ping));
    EXPECT_EQ(ping.result, KD_RESULT_SUCCESS);
  }

  faketerm::FakeTerminal pty_term{loop};
  std::string link;
};

TEST_F(Reboot, CompletesAfterTheReopen) { reboot_and_reconnect(); }

// A terminal may also take a connect while it boots and reset it at once: the reconnect counts
// that as a failed attempt, as it does a refused connect.
TEST_F(Reboot, AConnectResetWhileTheTerminalBootsIsAFailedAttemptAsARefusedOneIs) {
  term.boot_refusal = faketerm::FakeTerminal::BootRefusal::reset;
  reboot_and_reconnect();
}

TEST_F(Reboot, ConnectsResetUntilTheAttemptsRunOutEndInReconnectTimeout) {
  config().retry_on_open_failure = true;
  config().max_reconnect_attempts = 3;
  config().reconnect_interval_ms = 100;
  term.boot_refusal = faketerm::FakeTerminal::BootRefusal::reset;
  open_device(1000000);
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 100, 20));
  EXPECT_EQ(rebooted.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(rebooted.error().rfind("Reconnect timeout: ", 0), 0u) << rebooted.error();
  const std::string lines = log();
  EXPECT_EQ(count(lines, "KD REBOOT: Retrying reconnect"), 4u) << lines;  // the maximum and one more
  EXPECT_EQ(data(dev.get()).op_done, std::vector<int>{KD_OP_DONE_RECONNECT_TIMEOUT});
  EXPECT_EQ(term.connections(), 1u);
  EXPECT_FALSE(dev->rebooting);
  EXPECT_FALSE(dev->op_running);
}

TEST_F(Reboot, OneAttemptMoreThanTheMaximumThenReconnectTimeout) {
  config().retry_on_open_failure = true;
  config().max_reconnect_attempts = 1;
  config().reconnect_interval_ms = 100;
  open_device(1000000);
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 100, 10));
  EXPECT_EQ(rebooted.result, KD_RESULT_TIMEOUT);
  const std::string error = rebooted.error();
  EXPECT_EQ(error.rfind("Reconnect timeout: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Reconnect timeout: ").size());
  const std::string lines = log();
  EXPECT_EQ(count(lines, "KD REBOOT: Retrying reconnect"), 2u) << lines;  // two attempts
  EXPECT_EQ(data(dev.get()).op_done, std::vector<int>{KD_OP_DONE_RECONNECT_TIMEOUT});
  EXPECT_FALSE(dev->rebooting);
  EXPECT_FALSE(dev->op_running);
}

TEST_F(Reboot, WithoutRetryAFailedReopenEndsTheReboot) {
  config().retry_on_open_failure = false;
  config().reconnect_interval_ms = 100;
  open_device(1000000);
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 100, 10));
  EXPECT_EQ(rebooted.result, KD_RESULT_CANCEL);
  EXPECT_FALSE(rebooted.error().empty());  // the connection's own error text
  EXPECT_TRUE(contains(log(), "KD REBOOT: Reboot failed"));
  EXPECT_EQ(data(dev.get()).op_done, std::vector<int>{KD_OP_DONE_OPEN_FAILURE});
}

TEST_F(Reboot, CancelDuringTheReconnect) {
  config().retry_on_open_failure = true;
  config().max_reconnect_attempts = 120;
  config().reconnect_interval_ms = 1000;
  open_device(1000000);
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return dev->reconnect_timer.running(); }));
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 1000, 3));
  EXPECT_EQ(rebooted.result, KD_RESULT_CANCEL);
  EXPECT_EQ(rebooted.error(), "Reboot canceled");
  EXPECT_TRUE(contains(log(), "KD REBOOT: Reboot canceled"));
  EXPECT_EQ(data(dev.get()).op_done, std::vector<int>{KD_OP_DONE_REBOOT_CANCELED});
  EXPECT_FALSE(dev->op_running);
}

TEST_F(Reboot, AnnouncedRebootResumesTheOperation) {
  config().retry_on_open_failure = true;
  config().max_reconnect_attempts = 20;
  config().reconnect_interval_ms = 100;
  open_device(500);
  Done loaded;
  ASSERT_EQ(KD_dev_load(dev.get(), false, Done::cb, &loaded), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(loaded, 100, 20));
  EXPECT_EQ(loaded.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(loaded.kvs.get_or("resumed"), "RESUMED");
  EXPECT_EQ(term.frames(), (std::vector<std::string>{"OPEN", "AUTOREBOOT", "OPEN", "RESUME"}));
  EXPECT_FALSE(dev->auto_reboot);
  EXPECT_EQ(dev->ops.autoreboot_resume, nullptr);
  EXPECT_TRUE(dev->connected);
}

TEST_F(Reboot, OverAPseudoTerminal) {
  config().retry_on_open_failure = true;
  config().max_reconnect_attempts = 20;
  config().reconnect_interval_ms = 500;
  open_device(2000, true);
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 500, 12));
  EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(pty_term.frames(), (std::vector<std::string>{"OPEN", "REBOOT", "OPEN"}));
  EXPECT_TRUE(contains(log(), "Failed to connect via serial"));
}

}  // namespace
}  // namespace kdtest
