// A chip sale through the library's calls against the rba_sim program, run as its own process
// and reached over the pseudo-terminal it opens: the same path a terminal on a serial port takes.
#include "base/event_loop.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/testing/kd_done.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The simulator program with a pseudo-terminal; its standard input stays open while it runs.
class SimProcess {
public:
  explicit SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {RBA_SIM_PATH, "--pty"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parent writes the child's standard input through in[1] and reads its standard output
    // from out[0]. O_CLOEXEC keeps the original descriptors out of the child, while the dup2
    // copies on 0 and 1 survive the exec.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // On a failed spawn pid_ stays -1, which skips the read loop and leaves path_ empty; the test
    // checks for that.
    if (posix_spawn(&pid_, RBA_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's pipe ends are closed here so that a read on out[0] returns 0 once the child
    // exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The "pty <path>" line says it is ready.
    std::string line;
    // The read ends at the first newline, at end of file or on a read error, or after 30 s. The 1
    // s poll timeout lets the deadline be checked about once a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // For example, "pty /dev/pts/3\n" gives "/dev/pts/3". Anything after the first newline is
    // dropped.
    if (line.starts_with("pty ") && line.find('\n') != std::string::npos) path_ = line.substr(4, line.find('\n') - 4);
  }
  // Standard input is closed first, then the child gets SIGTERM and waitpid reaps it.
  ~SimProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and signal the same process twice, so copying is
  // deleted.
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& path() const { return path_; }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string path_;
};

using kd_testing::Done;

TEST(RbaProgram, ChipSaleOverAPseudoTerminal) {
  SimProcess sim({"--insert", "--card-delay", "20", "--remove-delay", "20"});
  ASSERT_FALSE(sim.path().empty()) << "rba_sim did not start";
  // KD_init comes before the inner block and KD_deinit after it, so the device and the loop are
  // destroyed between the two calls.
  KD_init();
  {
    base::EventLoop loop;
    std::string error;
    std::unique_ptr<KD_dev_t> dev =
        KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_RBA, sim.path(), nullptr, 0, &error);
    ASSERT_NE(dev, nullptr) << error;
    // Each step waits up to 60 s, since the simulator's card and removal delays run in real time.
    const auto until = [&](const Done& d) { return loop.run_until([&] { return d.count > 0; }, std::chrono::seconds(60)); };

    Done opened;
    ASSERT_EQ(KD_open(dev.get(), Done::cb, &opened, &error), KD_RESULT_SUCCESS) << error;
    ASSERT_TRUE(until(opened));
    ASSERT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.kvs.get_or("error");

    Done started;
    ASSERT_EQ(KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1000, 7, 60000, Done::cb, nullptr, &started),
              KD_RESULT_SUCCESS);
    ASSERT_TRUE(until(started));
    ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << started.kvs.get_or("error");
    EXPECT_EQ(started.kvs.get_or("needcontinue"), "yes");

    Done continued;
    ASSERT_EQ(KD_dev_payment_continue(dev.get(), 1000, false, Done::cb, nullptr, &continued), KD_RESULT_SUCCESS);
    ASSERT_TRUE(until(continued));
    ASSERT_EQ(continued.result, KD_RESULT_SUCCESS) << continued.kvs.get_or("error");
    EXPECT_EQ(continued.kvs.get_or("goonline"), "yes");

    Done completed;
    ASSERT_EQ(KD_dev_payment_complete(dev.get(), "8A023030", Done::cb, nullptr, &completed), KD_RESULT_SUCCESS);
    ASSERT_TRUE(until(completed));
    EXPECT_EQ(completed.result, KD_RESULT_SUCCESS) << completed.kvs.get_or("error");
    EXPECT_FALSE(completed.kvs.get_or("icc").empty());

    Done closed;
    ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
    // The close is awaited before dev is destroyed, but its result is not checked.
    until(closed);
  }
  KD_deinit();
}

}  // namespace
