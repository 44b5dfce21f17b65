// An RBA terminal (the simulator) that dials in to the IP server: identified by its serial
// number through the driver's IP-client open, kept alive by the driver's heartbeat while idle,
// lent to an IPCLIENT device and given back on close, and dropped when it goes away.
//
// The server runs on its own loop and thread; the simulator and the IPCLIENT device run on the
// rig's loop (manual clock) on the test's thread.

#include "rba_rig.h"

#include "libnorvik/core/kd_ipserver.h"

#include <algorithm>

namespace rbatest {
namespace {

constexpr KD_dev_type_t kRba = KD_DEV_TYPE_INGENICO_RBA;
const std::string kSerial = "80012345";
const std::string kStatus = "11.";

std::size_t count_of(const std::vector<std::string>& frames, const std::string& payload) {
  return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), payload));
}

class DialIn : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    KD_ipserver_set_heartbeat_ms(0);  // the tests run heartbeat rounds themselves
    std::string error;
    ASSERT_EQ(KD_ipserver_start(kRba, 0, 1, &error), 1) << error;
    set("--model iSC250 --serial " + kSerial);
    sim.dial("127.0.0.1", KD_ipserver_ports(kRba).at(0));
  }
  void TearDown() override {
    dev.reset();
    // The terminal hangs up first, so that the server's connection goes down at once.
    sim.terminal().hang_up();
    RbaTest::TearDown();
  }

  bool wait_counts(const std::function<bool(const KD_ipserver_counts_t&)>& pred) {
    return run_until([&] { return pred(KD_ipserver_counts()); }, std::chrono::seconds(20));
  }
  // The terminal is registered under its serial number and idle with the server.
  bool wait_idle() {
    return wait_counts([](const auto& c) { return c.serials == 1 && c.clients == 1 && c.busy == 0 && c.lent == 0; });
  }
  bool wait_gone() {
    return wait_counts([](const auto& c) { return c.clients == 0 && c.serials == 0 && c.conns_by_serial == 0; });
  }
  // Runs a heartbeat round and waits until it has ended with the terminal still registered.
  bool heartbeat_answered() {
    const std::size_t before = count_of(frames(), kStatus);
    KD_ipserver_heartbeat_now();
    return run_until([&] { return count_of(frames(), kStatus) > before; }, std::chrono::seconds(20)) && wait_idle();
  }
  void create_ipclient() {
    std::string error;
    dev = KD_create(loop, KD_CONN_IPCLIENT, kRba, kSerial, nullptr, 0, &error);
    ASSERT_NE(dev, nullptr) << error;
  }
  Done close_device() {
    Done done;
    EXPECT_EQ(KD_close(dev.get(), Done::cb, &done), 1);
    EXPECT_TRUE(wait(done));
    return done;
  }
};

TEST_F(DialIn, IdentifiedBySerialNumberAndKeptAliveWhileIdle) {
  ASSERT_TRUE(wait_idle());
  // The IP-client open: a reset, then the device information the serial number comes from.
  EXPECT_EQ(frames(), (std::vector<std::string>{"00.0000", "07.", kStoredSerialRead, kEncryptionRead}));
  EXPECT_EQ(KD_ipserver_counts().conns_by_serial, 1u);
  // Each round asks for the status once; the terminal answers and stays.
  ASSERT_TRUE(heartbeat_answered());
  ASSERT_TRUE(heartbeat_answered());
  EXPECT_EQ(count_of(frames(), kStatus), 2u);
  EXPECT_EQ(sim.terminal().connections(), 1u);
}

TEST_F(DialIn, LentToAnIpClientDeviceForASaleAndHandedBackOnClose) {
  ASSERT_TRUE(wait_idle());
  create_ipclient();
  open();
  EXPECT_EQ(KD_ipserver_counts().lent, 1u);
  EXPECT_EQ(rba().info.get_or("serialnum"), kSerial);
  // While lent, the heartbeat leaves the terminal to its borrower.
  const std::size_t status_before = count_of(frames(), kStatus);
  KD_ipserver_heartbeat_now();
  settle(300);
  EXPECT_EQ(count_of(frames(), kStatus), status_before);
  EXPECT_EQ(close_device().result, KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(heartbeat_answered());
  // The same device object opens again over the same connection: a reopen (no unit data read,
  // no new dial-in).
  sim.terminal().clear_record();
  open();
  EXPECT_FALSE(frames().empty());
  EXPECT_EQ(count_of(frames(), "07."), 0u);
  EXPECT_EQ(close_device().result, KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sim.terminal().connections(), 1u);
}

TEST_F(DialIn, TerminalThatGoesAwayOrStopsAnsweringIsDroppedAndCannotBeOpened) {
  struct Case {
    const char* name;
    std::function<void()> lose;  // what happens to the terminal while it is idle
  };
  const std::vector<Case> cases = {
      {"hangs up", [&] { sim.terminal().hang_up(); }},
      {"stops answering", [&] { set("--fault silence"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!sim.terminal().linked()) loop.advance(1000);  // the terminal dials again after a second
    ASSERT_TRUE(wait_idle());
    c.lose();
    KD_ipserver_heartbeat_now();  // a hang-up is seen at once, silence at the heartbeat
    ASSERT_TRUE(wait_gone());
    create_ipclient();
    Done done;
    std::string error;
    EXPECT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_GENERICFAIL);
    EXPECT_EQ(error, "Device failed to open connection");
    settle();
    EXPECT_EQ(done.count, 0);
    dev.reset();
    sim.terminal().clear_faults();
  }
}

}  // namespace
}  // namespace rbatest
