// The EMV configuration upload against the simulator: the commands in order, the records the
// terminal parsed, the skips without RIDs, a refused file and the wait for the load.
#include "xpi_rig.h"

#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_ops.h"

namespace xpitest {
namespace {

using Strings = std::vector<std::string>;

// SetUp opens the device against the simulator, then clears its record, so the helpers below see
// only the traffic of the test itself.
class XpiLoad : public XpiDeviceTest {
protected:
  void SetUp() override {
    XpiDeviceTest::SetUp();
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    sim.clear_record();
  }
  // The wait for the load spans minutes of the manual clock: coarser steps keep it quick.
  Done load(std::uint64_t step_ms = 10) {
    Done done;
    done.loop = &loop;
    EXPECT_EQ(KD_dev_load(dev.get(), true, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(pump_done(done, 200000, step_ms));
    return done;
  }
  // The commands sent, by their first three characters (D12, D16, D25 and S0x whole).
  Strings commands() const {
    Strings out;
    for (const std::string& r : sim.received()) {
      // Commands whose digits carry meaning are kept whole; every other command is cut to its
      // first three characters. For example, "D1601002" stays as it is, while a D15 record becomes
      // "D15".
      const bool whole = r.starts_with("D12") || r.starts_with("D16") || r.starts_with("D25") || r.starts_with("S0");
      out.push_back(whole ? r : r.substr(0, 3));
    }
    return out;
  }
  // Collects the clock time of each S95 sent to the terminal, so the spacing between load-status
  // questions can be measured.
  std::vector<std::uint64_t> s95_times() const {
    std::vector<std::uint64_t> out;
    for (const auto& t : sim.traffic()) {
      if (t.direction == '>' && t.payload == "S95") out.push_back(t.at_ms);
    }
    return out;
  }
  const std::vector<std::vector<std::string>>& records(const std::string& command) {
    return sim.state().emv.records[command];
  }
};

// Two global fields use an empty RID. Descriptions go to one RID and two Visa AIDs. Contactless
// floor limits (flag true) go to one Visa AID and one AID under A000000999. Three CAPKs go under
// A000000003.
void fill(KD_load_t* ld) {
  KD_load_set_emvfield(ld, "", KD_EMVFIELD_COUNTRYCODE, "840", false);
  KD_load_set_emvfield(ld, "", KD_EMVFIELD_CURRENCYCODE, "840", false);
  KD_load_set_emvfield(ld, "A000000003", KD_EMVFIELD_DESCRIPTION, "Visa", false);
  KD_load_set_emvfield(ld, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "Visa Credit", false);
  KD_load_set_emvfield(ld, "A0000000032010", KD_EMVFIELD_DESCRIPTION, "Visa Electron", false);
  KD_load_set_emvfield(ld, "A0000000033010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "25.00", true);
  KD_load_set_emvfield(ld, "A000000003", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "10.50", false);
  KD_load_set_emvfield(ld, "A000000003", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  for (const char* index : {"92", "94", "99"}) KD_load_add_capk(ld, "A000000003", index, "C0FFEE", "03", "AB");
  KD_load_set_emvfield(ld, "A0000009991010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "5.00", true);
}

TEST_F(XpiLoad, LoadsEveryTableInOrderAndTheTerminalHoldsTheLoadData) {
  fill(KD_dev_get_ld(dev.get()));
  const Done done = load();
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // Tables go out in fixed order, each D16 announcing the next group. Then come D25, the S95 load
  // query, S07, and the closing S00211 and S01.
  Strings want = {"S14", "D1200", "D1601002", "D15", "D11", "D11", "D11", "D15", "D13", "D13", "D1602002",
                  "D14", "D14", "D1603004", "D17", "D17", "D17", "D1604002", "D19", "D19", "D18",
                  "D251100010100000000", "S95", "S0700\x1c" "00\x1c" "00", "S00211", "S01"};
  EXPECT_EQ(commands(), want);

  const auto& d15 = records("D15");
  ASSERT_EQ(d15.size(), 2u);
  EXPECT_EQ(d15[0][2], "Visa");
  EXPECT_EQ(d15[0][3], "A000000003");
  // The second D15 record names the RID A000000999, the first ten characters of the last AID that
  // fill adds.
  EXPECT_EQ(d15[1][4], "A000000999.CSN");
  const auto& d11 = records("D11");
  ASSERT_EQ(d11.size(), 3u);
  EXPECT_EQ(d11[2][2], "99");
  // The CAPK text "C0FFEE" reaches the terminal as the three bytes C0 FF EE.
  EXPECT_EQ(d11[2][3], "\xC0\xFF\xEE");
  const auto& d13 = records("D13");
  ASSERT_EQ(d13.size(), 2u);
  EXPECT_EQ(d13[1][2], "A0000000032010");
  EXPECT_EQ(d13[1][7], "Visa Electron");
  const auto& d17 = records("D17");
  ASSERT_EQ(d17.size(), 3u);
  EXPECT_EQ(d17[2][1], "A0000000033010");
  EXPECT_EQ(d17[2][7], "1");  // contactless
  const auto& d19 = records("D19");
  ASSERT_EQ(d19.size(), 2u);
  EXPECT_EQ(d19[0][1], "VISA");
  // The offline floor limit "10.50" becomes twelve digits with the point dropped: 000000001050.
  EXPECT_EQ(d19[0][2], "000000001050");
  EXPECT_EQ(d19[1][1], "OTHER: 99");
  const auto& d14 = records("D14");
  ASSERT_EQ(d14.size(), 2u);
  EXPECT_EQ(d14[0][21], "E0F8C8");
  EXPECT_EQ(d14[0][26], "123-456-7");  // the serial number, 9 characters
}

TEST_F(XpiLoad, PayPassRecordsFollowWhenMastercardHasContactlessFields) {
  KD_load_t* ld = KD_dev_get_ld(dev.get());
  KD_load_set_emvfield(ld, "A000000004", KD_EMVFIELD_TERMCAPS, "E0F8C8", true);
  ASSERT_EQ(load().result, KD_RESULT_SUCCESS);
  const Strings got = commands();
  const auto d19 = std::find(got.begin(), got.end(), "D19");
  ASSERT_GE(got.end() - d19, 4);
  // A contactless termcaps field for A000000004 inserts D21 and D23 between D19 and D18.
  EXPECT_EQ(Strings(d19 + 1, d19 + 4), (Strings{"D21", "D23", "D18"}));
  EXPECT_EQ(records("D21")[0][2], "E0");
  EXPECT_EQ(records("D21")[0][5], "08");  // no-CVM capabilities
  EXPECT_EQ(records("D23")[0][3], "E0F8C8");
}

TEST_F(XpiLoad, WithoutRidsOnlyTheTablesThatNeedNone) {
  const Done done = load();
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // With no RIDs, only the display, D12, an empty third group, D18, D25 and the status and reset
  // commands are sent.
  EXPECT_EQ(commands(), (Strings{"S14", "D1200", "D1603000", "D18", "D251100010100000000", "S95",
                                 "S0700\x1c" "00\x1c" "00", "S00211", "S01"}));
}

TEST_F(XpiLoad, ARefusedCapkFileEndsTheLoad) {
  fill(KD_dev_get_ld(dev.get()));
  // The D11 reply "D1104" ends the load as a device error, and nothing follows that D11.
  sim.replace_replies("D11", {"D1104"});
  const Done done = load();
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "Error opening file");
  EXPECT_EQ(commands().back(), "D11");
}

// A terminal reporting loading three times is asked four times, with each gap from 5000 up to 8000
// ms.
TEST_F(XpiLoad, AStillLoadingTerminalIsAskedEveryFiveSecondsWithinOneMinute) {
  sim.state().loading = 3;
  // Fine steps: the manual clock moves on while a reply crosses the pseudo-terminal, so on a busy machine coarse
  // steps would add whole seconds between two questions.
  ASSERT_EQ(load(10).result, KD_RESULT_SUCCESS);
  auto times = s95_times();
  ASSERT_EQ(times.size(), 4u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 5000u);
    EXPECT_LT(times[i] - times[i - 1], 8000u);
  }

  sim.clear_record();
  // A terminal that never finishes ends in TIMEOUT. Questions at least 5000 ms apart within 60000
  // ms give at most 60000/5000 + 1 = 13 S95s.
  sim.state().loading = 1000;
  const Done late = load(100);
  EXPECT_EQ(late.result, KD_RESULT_TIMEOUT);
  times = s95_times();
  ASSERT_GE(times.size(), 2u);
  EXPECT_LE(times.size(), 13u);
  EXPECT_LE(times.back() - times.front(), 60000u);
}

}  // namespace
}  // namespace xpitest
