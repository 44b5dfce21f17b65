// The XPI housekeeping operations against the simulator: reboot with reconnect, reset, display,
// remove card, and what is not offered yet.
#include "xpi_rig.h"

#include <unistd.h>

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;

const xpisim::Traffic* find_received(const xpisim::XpiSim& sim, std::string_view prefix) {
  for (const auto& t : sim.traffic()) {
    if (t.direction == '>' && t.payload.starts_with(prefix)) return &t;
  }
  return nullptr;
}

class XpiFlows : public XpiDeviceTest {
protected:
  void SetUp() override {
    XpiDeviceTest::SetUp();
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    sim.clear_record();
  }
};

TEST_F(XpiFlows, RebootShowsTheMessageWaitsThenReconnectsWhenTheTerminalIsBack) {
  Done done;
  done.loop = &loop;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(done, 30000, 20));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // Deaf while it boots: only the status request after it is heard.
  EXPECT_EQ(sim.received(), (Strings{"S14REBOOTING\x1c \x1c\x1c\x1c" "99999", "M421", "S01"}));
  const auto* shown = find_received(sim, "S14");
  const auto* reboot = find_received(sim, "M421");
  const auto* back = find_received(sim, "S01");
  ASSERT_TRUE(shown && reboot && back);
  EXPECT_GE(reboot->at_ms - shown->at_ms, 2000u);
  EXPECT_GE(back->at_ms - reboot->at_ms, sim.state().reboot_ms);
  EXPECT_TRUE(dev->connected);
  EXPECT_TRUE(contains(log(), "KD REBOOT: Retrying reconnect"));
}

// A terminal that never comes back: on the same path it stays deaf (each reopen times out); a
// link that went with the reboot cannot even be opened again, and the last reason is told.
TEST_F(XpiFlows, ATerminalThatNeverComesBackEndsTheRebootWithReconnectTimeout) {
  struct Case {
    const char* name;
    bool link;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"deaf on the same path", false, "Reconnect timeout"},
      {"link gone", true, "Reconnect timeout: Failed to connect via serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xpisim::XpiSim gone(loop);
    gone.state().reboot_ms = 24 * 3600 * 1000;
    const std::string link = ::testing::TempDir() + "xpi_sim_link_" + std::to_string(::getpid());
    std::string error;
    ASSERT_TRUE(gone.terminal().open_pty(c.link ? link : "", error)) << error;
    dev.reset();
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, gone.terminal().pty_path(), nullptr, 0, &error);
    ASSERT_NE(dev, nullptr) << error;
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    Done done;
    ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(pump_done(done, 200000, 250));
    EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
    EXPECT_TRUE(done.error().starts_with(c.error_prefix)) << done.error();
    EXPECT_FALSE(dev->connected);
    EXPECT_EQ(gone.received(), (Strings{"S00200", "Z8", "S01", "S95", "E00", "S14REBOOTING\x1c \x1c\x1c\x1c" "99999",
                                        "M421"}));
  }
}

TEST_F(XpiFlows, CloseAndAnEmptyDisplayStringReset) {
  Done shown;
  ASSERT_EQ(KD_dev_display_string(dev.get(), "", Done::cb, &shown), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(shown));
  EXPECT_EQ(shown.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), (Strings{"S00211", "S01"}));
  sim.clear_record();
  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(pump_done(closed));
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), (Strings{"S00211", "S01"}));
  EXPECT_FALSE(dev->connected);
}

TEST_F(XpiFlows, DisplayStringBreaksTheTextIntoTheTerminalsLines) {
  Done done;
  ASSERT_EQ(KD_dev_display_string(dev.get(), "HELLO WORLD FROM XPI", Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump_done(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), Strings{"S14HELLO WORLD\x1c" "FROM XPI\x1c\x1c\x1c" "99999"});
  EXPECT_EQ(sim.state().screen, (Strings{"HELLO WORLD", "FROM XPI", "", ""}));
}

TEST_F(XpiFlows, RemoveCardCompletesWhenTheCardLeaves) {
  sim.state().card.in_reader = true;
  Done done;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump([&] { return !sim.received().empty(); }));
  EXPECT_FALSE(pump_done(done, 10000, 100));  // the card is still in
  sim.remove_card();
  ASSERT_TRUE(pump_done(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.received(), Strings{"I02"});
}

// Closing while the terminal waits for the card: the reset ends that wait (ACK and EOT in one
// go) and the close completes without waiting for a timeout.
TEST_F(XpiFlows, CloseWhileTheTerminalWaitsForTheCard) {
  sim.state().card.in_reader = true;
  Done removed;
  ASSERT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &removed), KD_RESULT_SUCCESS);
  ASSERT_TRUE(pump([&] { return !sim.received().empty(); }));
  const std::uint64_t start = loop.now_ms();
  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(pump_done(closed));
  const std::uint64_t took = loop.now_ms() - start;
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  // The close ends once its last frame is written; the terminal may read it a moment later.
  EXPECT_TRUE(pump([&] { return sim.received().size() >= 3; }));
  EXPECT_EQ(sim.received(), (Strings{"I02", "S00211", "S01"}));
  EXPECT_EQ(sim.sent(), Strings{"\x04"});
  // Less than the reset's 5 s reply timeout: nothing timed out. (The clock of this rig also moves
  // while the pseudo-terminal's bytes are on their way, so a busy machine adds to it.)
  EXPECT_LT(took, 5000u);
  EXPECT_EQ(removed.count, 0);  // a close never calls back the operation it cancelled
}

// Operations whose flows are not built are not offered; signature capture and file upload are
// not supported by this driver at all.
TEST_F(XpiFlows, OperationsWithoutAFlowAnswerFuncNotSupported) {
  Done done;
  EXPECT_EQ(KD_dev_signature(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_upload_file_data(dev.get(), base::as_bytes("x"), "f", Done::cb, &done),
            KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  loop.run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.count, 0);
  EXPECT_TRUE(sim.received().empty());
}

}  // namespace
}  // namespace xpitest
