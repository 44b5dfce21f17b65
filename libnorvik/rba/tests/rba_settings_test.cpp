// The device settings table against the simulator: what is read for which terminal, when the
// whole set is written (and the terminal reset after it), and the read and write failures.
#include "rba_rig.h"

#include "libnorvik/rba/rba_builders.h"

namespace rbatest {
namespace {

using Frames = std::vector<std::string>;

// Each test starts from an IP device already opened against the simulator. configure() returns
// only the frames of its own run, and `last` holds that run's Done so the tests can check its
// result and error text.
class Settings : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
    open();
  }
  // Runs the settings flow for a terminal of `model` at `version`, forced or not; the frames.
  Frames configure(std::uint32_t model = KD_RBA_MODEL_IPP350, std::uint32_t version = 230004, bool force = false) {
    // Clearing the record first keeps the frames from the open flow, or from an earlier
    // configure(), out of the returned list.
    sim.terminal().clear_record();
    // The prepare hook runs after the entry point cleared the store, so the model, the version and
    // the force key are set where the flow reads them. The captures are by value.
    last = run_flow(KD_dev_rba_flow_configure_settings, [=](KD_dev_t* d) {
      KD_dev_rba(d)->model = model;
      KD_dev_rba(d)->version = version;
      if (force) d->store.set_bool(KD_RBA_KEY_FORCE, true);
    });
    // Lets the terminal take the trailing frames, such as the reset after a write, before the
    // record is read.
    settle();
    return sim.terminal().frames();
  }
  // substr(3) drops the "61."/"60." type prefix. Putting FS around both the body and the entry
  // makes a whole entry match, so asking for 7/34 does not match "17 GS 34" or "7 GS 345".
  static bool asks(const std::string& frame, std::string_view group, std::string_view index) {
    const std::string entry = gs({group, index});
    return contains(rba::kFs + frame.substr(3) + rba::kFs, rba::kFs + entry + rba::kFs);
  }
  // Matches the same way as asks(), with the value included, so 7/22 at "1" does not match an
  // entry that writes "10".
  static bool writes(const std::string& frame, std::string_view group, std::string_view index, std::string_view value) {
    const std::string entry = gs({group, index, value});
    return contains(rba::kFs + frame.substr(3) + rba::kFs, rba::kFs + entry + rba::kFs);
  }
  Done last;
};

// The simulator's default configuration is what an IPP350 at 230004 wants, so the only frame is
// the 61.10 read, with no write and no reset.
TEST_F(Settings, ATerminalAsWantedIsOnlyRead) {
  const Frames frames = configure();
  EXPECT_EQ(last.result, KD_RESULT_SUCCESS);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("61.10"));
}

// Each case changes one key in a fresh simulator state. Some differences are ignored: debit
// configuration that differs only in letter case, and the idle screen 10.11. Any other difference
// gives a read, then the full 60.10 write, then the 00.0000 reset.
TEST_F(Settings, WhatDiffersLeadsToAFullWriteAndAReset) {
  const struct {
    const char* name;
    rbasim::ConfigKey key;
    const char* value;
    bool write;
  } cases[] = {
      {"debit configuration in lower case", {11, 1}, "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 d 0 0 88e 1", false},
      {"idle screen is never compared", {10, 11}, "OTHER", false},
      {"7.15 differs", {7, 15}, "0", true},
      {"credit configuration differs", {11, 2}, "1 0 4", true},
      {"7.22 shows ads at 230004", {7, 22}, "1", true},
      {"8.1 has contactless without load data", {8, 1}, "9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt on every pass, because a write in an earlier case changes the simulator's
    // configuration.
    sim.state() = rbasim::make_state(rbasim::Unit{}, 0);
    sim.state().config[c.key] = c.value;
    const Frames frames = configure();
    EXPECT_EQ(last.result, KD_RESULT_SUCCESS);
    if (c.write) {
      // The three frames are the read, the write and the reset, in that order.
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_TRUE(frames[1].starts_with("60.10"));
      EXPECT_EQ(frames[2], "00.0000");
      EXPECT_TRUE(contains(log(), "Setting need write"));
    } else {
      EXPECT_EQ(frames.size(), 1u);
    }
  }
}

TEST_F(Settings, ASettingLeftOutOfTheReplyLeadsToAWrite) {
  // The terminal's reply without 9.15, every other entry as wanted.
  configure();
  sim.terminal().clear_rules();
  // The replacement lists every other wanted entry, an unknown 99.1 that is skipped and an idle
  // screen that is never compared. So the logged reason can only be the missing 9.15.
  sim.replace_replies("61.10", {"61.2" + fs({gs({"10", "1", "1"}), gs({"10", "2", "0"}), gs({"10", "3", "2"}),
                                              gs({"7", "1", "0"}), gs({"7", "15", "1"}), gs({"7", "22", "0"}),
                                              gs({"7", "28", "1"}), gs({"13", "11", "1"}), gs({"13", "14", "1"}),
                                              gs({"9", "2", "1"}), gs({"22", "1", "1"}), gs({"22", "2", "1"}),
                                              gs({"22", "3", "1"}), gs({"22", "4", "1"}), gs({"22", "5", "1"}),
                                              gs({"22", "6", "1"}),
                                              gs({"11", "1", "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1"}),
                                              gs({"11", "2", "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0"}),
                                              gs({"8", "1", "1"}), gs({"19", "1", "1"}), gs({"19", "2", "1"}),
                                              gs({"19", "3", "2"}), gs({"19", "13", "0"}), gs({"10", "11", "x"}),
                                              gs({"99", "1", "ignored"})})});
  const Frames frames = configure();
  EXPECT_EQ(last.result, KD_RESULT_SUCCESS);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[1].starts_with("60.10"));
  EXPECT_EQ(frames[2], "00.0000");
  EXPECT_TRUE(contains(log(), "Setting need write: Not all settings seen"));
}

// The force key skips the 61.10 read, so the write is the first frame and the reset is the second.
TEST_F(Settings, AForcedWriteSkipsTheRead) {
  const Frames frames = configure(KD_RBA_MODEL_IPP350, 230004, true);
  EXPECT_EQ(last.result, KD_RESULT_SUCCESS);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("60.10"));
  // The idle-screen line ends the message, with no FS after it.
  EXPECT_TRUE(frames[0].ends_with(std::string(1, rba::kFs) + gs({"10", "11", "VNAD.K3Z      50 1111111 00:00 24:00 101"})));
  EXPECT_EQ(frames[1], "00.0000");
}

// At each model and version, the rows the read asks for are checked against the rows the forced
// write sends. The table shows 19.13 appearing for the IPP350 between 169999 and 170006, and
// 7.34/7.35 only for the models flagged mobile.
TEST_F(Settings, RowsFollowModelAndVersion) {
  const struct {
    std::uint32_t model;
    std::uint32_t version;
    bool mobile_rows;      // 7.34 and 7.35
    bool row_19_13;
    const char* admsg;     // 7.22 as written
  } cases[] = {
      {KD_RBA_MODEL_IWL250, 230004, true, true, "0"},
      {KD_RBA_MODEL_ISC250, 230004, false, true, "0"},
      {KD_RBA_MODEL_IMP352, 170000, true, true, "1"},
      {KD_RBA_MODEL_IPP350, 169999, false, false, "1"},
      {KD_RBA_MODEL_IPP350, 170006, false, true, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " at " << c.version);
    // Both runs use the same model and version: first a plain read, then a forced write.
    const Frames read = configure(c.model, c.version);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(asks(read[0], "7", "34"), c.mobile_rows);
    EXPECT_EQ(asks(read[0], "7", "35"), c.mobile_rows);
    EXPECT_EQ(asks(read[0], "19", "13"), c.row_19_13);
    EXPECT_TRUE(asks(read[0], "10", "11"));
    const Frames written = configure(c.model, c.version, true);
    ASSERT_FALSE(written.empty());
    // When 7.34 is present, it is written as 10.
    EXPECT_EQ(writes(written[0], "7", "34", "10"), c.mobile_rows);
    EXPECT_EQ(writes(written[0], "19", "13", "0"), c.row_19_13);
    EXPECT_TRUE(writes(written[0], "7", "22", c.admsg));
  }
}

// Load data with a contactless floor limit make 8.1 wanted at 9 from version 170000. The
// simulator's 1 then causes a write, and that write stores 9 in the simulator.
TEST_F(Settings, ContactlessLoadDataWantsEightOneAtNine) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "0", false);
  // Attaches the load data to the device before the flow runs.
  KD_dev_set_ld(dev.get(), ld.get(), false);
  const Frames frames = configure(KD_RBA_MODEL_IPP350, 170000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(writes(frames[1], "8", "1", "9"));
  EXPECT_TRUE(contains(log(), "Setting need write: Does not have cless: got 1, expected 9"));
  EXPECT_EQ(sim.state().config[rbasim::ConfigKey(8, 1)], "9");
  // Below the contactless version the same load data want 1.
  const Frames older = configure(KD_RBA_MODEL_IPP350, 169999, true);
  EXPECT_TRUE(writes(older[0], "8", "1", "1"));
}

// Each failure ends in KD_RESULT_DEVICE_ERROR with a fixed error text. The cases are a status 9 on
// the read or the write, a reply with no entries, a non-numeric 7.15 and a 256-character 7.22.
TEST_F(Settings, ReadAndWriteFailures) {
  const struct {
    const char* match;
    std::string reply;
    bool force;
    const char* error;
  } cases[] = {
      {"61.10", "61.9", false, "Device settings read failure: 9"},
      {"61.10", "61.2", false, "Settings parse failed: No data."},
      {"61.10", "61.2" + gs({"7", "15", "x"}), false, "Failed to parse config value (7:15)"},
      {"61.10", "61.2" + gs({"7", "22", std::string(256, '1')}), false, "Failed to parse config value (7:22)"},
      {"60.10", "60.9", true, "Device settings write failure: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Drops the previous case's replacement, so only this case's reply answers.
    sim.terminal().clear_rules();
    sim.replace_replies(c.match, {c.reply});
    const Frames frames = configure(KD_RBA_MODEL_IPP350, 230004, c.force);
    EXPECT_EQ(last.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(last.get("error"), c.error);
    // A write, answered or not, is followed by a reset.
    if (c.force) {
      // The reset is still sent after a write that failed.
      EXPECT_EQ(frames.back(), "00.0000");
    }
  }
}

}  // namespace
}  // namespace rbatest
