// The EMV load against the simulated reader: the order of its commands, the records the reader
// decodes from them, the clears' NAKs, the checks that fail before a command, and when the PIN
// pad is paired after it.
#include "spectrum_pro_rig.h"

#include "libnorvik/core/kd_load.h"

namespace sptest {
namespace {

constexpr const char* kRidVisa = "A000000003";
constexpr const char* kRidMc = "A000000004";
// Only an AID set with the last argument true falls under this RID, so the reader's contact AID
// records leave it out.
constexpr const char* kRidCtlsOnly = "A000000025";
// Forty hex characters make a 20-byte checksum; the bad-key case passes 38 characters, and the
// load reports 19 bytes.
const std::string kHash(40, 'C');
// The whole pairing frame, counted among the sent frames to tell whether a load paired the PIN
// pad.
constexpr const char* kPair = "7646380000";

class SpectrumProLoadTest : public SpectrumProTest {
protected:
  // Builds the reader with the given PIN pad state, opens it and gives the device a new, empty
  // load object, so each loop case starts without an earlier case's keys or AIDs.
  void make_reader(const std::string& pinpad) {
    make(pinpad);
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    dev->load = KD_load_create();
  }

  KD_load_t* ld() { return dev->load.get(); }

  // Terminal fields for a configuration: 3C takes PINs online and offline, 4C none.
  void terminal(std::string_view loa, std::string_view termcaps = {}) {
    KD_load_set_emvfield(ld(), "", KD_EMVFIELD_LOA_ID, loa, false);
    KD_load_set_emvfield(ld(), "", KD_EMVFIELD_TERMTYPE, "25", false);
    // An explicit termcaps wins; otherwise a LOA starting with "3" gets 60D8C8 and any other gets
    // 6008C8. So "3C" and "3c" both give 60D8C8, and "4C" gives 6008C8.
    const std::string_view caps = !termcaps.empty() ? termcaps : loa.starts_with("3") ? "60D8C8" : "6008C8";
    KD_load_set_emvfield(ld(), "", KD_EMVFIELD_TERMCAPS, caps, false);
    KD_load_set_emvfield(ld(), "", KD_EMVFIELD_LOAD_ID, "4C4F41443031", false);
  }

  // Two RIDs with keys and contact AIDs, and one with a contactless AID only.
  void two_rids() {
    // The exponents "3" and "010001" come back on the reader left-padded to four bytes (00000003,
    // 00010001); the moduli are 176 and 248 bytes.
    KD_load_add_capk(ld(), kRidVisa, "92", std::string(352, 'A'), "3", kHash);
    KD_load_add_capk(ld(), kRidVisa, "94", std::string(496, 'B'), "010001", kHash);
    KD_load_add_capk(ld(), kRidMc, "05", std::string(352, 'D'), "03", kHash);
    KD_load_set_emvfield(ld(), "A0000000031010", KD_EMVFIELD_AID_VERSION, "0096", false);
    KD_load_set_emvfield(ld(), "A0000000032010", KD_EMVFIELD_AID_VERSION, "0096", false);
    KD_load_set_emvfield(ld(), "A0000000251010", KD_EMVFIELD_AID_VERSION, "0001", true);
    KD_load_set_emvfield(ld(), "A0000000041010", KD_EMVFIELD_AID_VERSION, "0002", false);
  }

  // EXPECT rather than ASSERT still returns the Done when the load fails, so the caller checks its
  // result and error; the manual clock may run up to 60000 ms.
  Done load(bool full) {
    Done done;
    EXPECT_EQ(KD_dev_load(dev.get(), full, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(finished(done, 60000));
    return done;
  }

  // The command of each frame from `from` on: its first four bytes.
  std::vector<std::string> heads(std::size_t from) const {
    std::vector<std::string> out;
    // Frames beginning with 7646 keep only six hex characters, so the pairing frame 7646380000
    // shows as 764638.
    for (const auto& c : commands(from)) out.push_back(c.substr(0, c.starts_with("7646") ? 6 : 8));
    return out;
  }
};

TEST_F(SpectrumProLoadTest, LoadsEachPartInOrderAndTheReaderHoldsTheRecords) {
  make_reader("connected");
  terminal("3C");
  two_rids();
  // Twice: a fresh reader has nothing to clear and NAKs the clears; the second load clears what
  // the first one loaded.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Only frames sent after this mark count, so each round is checked on its own.
    const std::size_t from = mark();
    const Done done = load(true);
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    // Both rounds send the same frames whether or not the clears are NAKed. The three repeated key
    // frames and the three repeated AID frames match the three keys and three contact AIDs of
    // two_rids, and the pairing frame comes last.
    const std::vector<std::string> expected = {
        "72460404", "72460403", "72460403", "72460403", "72460202", "72468803", "72460203",
        "72460104", "72460103", "72460103", "72460103", "764638",
    };
    EXPECT_EQ(heads(from), expected);
    // The sixth frame carries the terminal configuration. Its last byte, 33, is the term_config
    // the reader records for 3C; 4C gives 34.
    EXPECT_EQ(commands(from)[5], "724688030300010033");
  }
  // After two full loads there are still three keys and three AIDs: the second load's clears
  // removed the first load's records before adding them again.
  const auto& r = reader();
  ASSERT_EQ(r.capks.size(), 3u);
  EXPECT_EQ(r.capks[0].rid, kRidVisa);
  EXPECT_EQ(r.capks[0].index, "92");
  EXPECT_EQ(r.capks[0].exponent, "00000003");
  EXPECT_EQ(r.capks[0].modulus, std::string(352, 'A'));
  EXPECT_EQ(r.capks[1].exponent, "00010001");
  EXPECT_EQ(r.capks[2].rid, kRidMc);
  ASSERT_EQ(r.aids.size(), 3u);
  EXPECT_EQ(r.aids[0].aid, "A0000000031010");
  EXPECT_EQ(r.aids[1].aid, "A0000000032010");
  EXPECT_EQ(r.aids[2].aid, "A0000000041010");  // the contactless-only RID was passed over
  EXPECT_EQ(r.term_config, 0x33);
  bool load_id = false;
  // The load id reaches the reader as the value of terminal tag 9F4E, and the driver also keeps it
  // in its info as loadid.
  for (const auto& t : r.terminal) load_id = load_id || (t.tag == "9F4E" && t.value == "4C4F41443031");
  EXPECT_TRUE(load_id);
  EXPECT_EQ(driver().info.get_or("loadid"), "4C4F41443031");
  // A connected PIN pad under a 3C configuration ends the load paired, both on the reader and in
  // the driver.
  EXPECT_TRUE(r.pinpad_paired);
  EXPECT_TRUE(driver().pinpad_paired);
}

TEST_F(SpectrumProLoadTest, LoadDataWithoutKeysOrAidsStillLoadsTheTerminal) {
  make_reader("none");
  terminal("4C");
  const std::size_t from = mark();
  const Done done = load(false);
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // Without keys or AIDs, no 0403 or 0103 frame goes out, and with no PIN pad nothing is paired.
  const std::vector<std::string> expected = {"72460404", "72460202", "72468803", "72460203", "72460104"};
  EXPECT_EQ(heads(from), expected);
  // Under 4C the configuration byte is 34.
  EXPECT_EQ(commands(from)[2], "724688030300010034");
}

TEST_F(SpectrumProLoadTest, PairsOnlyWhenTheConfigurationTakesPinsAndThePadIsNotPaired) {
  struct Case {
    const char* pinpad;
    const char* loa;
    bool full;
    bool pairs;
  };
  const Case cases[] = {
      {"paired", "3C", true, true},    // a full load pairs again
      {"paired", "3c", false, false},  // already paired
      {"connected", "1C", false, true},
      {"connected", "4C", true, false},  // no PIN in this configuration
      {"none", "3C", true, false},       // no PIN pad
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pinpad) + " " + c.loa + (c.full ? " full" : ""));
    make_reader(c.pinpad);
    // Only the 1C case passes its own termcaps; "3c" still reaches 60D8C8 through the default.
    terminal(c.loa, std::string_view(c.loa).starts_with("1") ? "60F0C8" : "");
    const std::size_t from = mark();
    const Done done = load(c.full);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    const auto sent = commands(from);
    // Each load sends the pairing frame exactly once or not at all.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kPair), c.pairs ? 1 : 0);
  }
}

TEST_F(SpectrumProLoadTest, PairingRefusedFailsAtOnce) {
  make_reader("connected");
  terminal("3C");
  // The reader answers the pairing frame with this status instead of an ACK.
  reader().pair_nak = 0x9061;
  const std::size_t from = mark();
  const Done done = load(true);
  EXPECT_NE(done.result, KD_RESULT_SUCCESS);
  EXPECT_NE(done.error().find("pinpad pairing failed"), std::string::npos) << done.error();
  const auto sent = commands(from);
  // The refused pairing is not tried again, and the driver does not count the pad as paired.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), kPair), 1);
  EXPECT_FALSE(driver().pinpad_paired);
}

TEST_F(SpectrumProLoadTest, BadLoadDataFailsBeforeItsCommand) {
  struct Case {
    const char* name;
    const char* termcaps;
    bool bad_key;
    const char* last_sent;
    const char* error;
  };
  // With 6008C8 under 3C, the PIN check fails after 72460202 and before the configuration frame.
  // The 38-character checksum fails right after the first frame, before any key frame.
  const Case cases[] = {
      {"CVM mismatch", "6008C8", false, "72460202",
       "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings"},
      {"bad key", "", true, "72460404", "Invalid CAPK checksum length: 19 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_reader("connected");
    terminal("3C", c.termcaps);
    if (c.bad_key) KD_load_add_capk(ld(), kRidVisa, "92", std::string(352, 'A'), "03", std::string(38, 'C'));
    const std::size_t from = mark();
    const Done done = load(true);
    EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(done.error(), c.error);
    ASSERT_FALSE(commands(from).empty());
    // starts_with, because the full text of the last frame depends on the step at which the load
    // stopped.
    EXPECT_TRUE(commands(from).back().starts_with(c.last_sent)) << commands(from).back();
  }
}

TEST_F(SpectrumProLoadTest, RefusedWhileATransactionRuns) {
  make_reader("none");
  // A running transaction in the store makes KD_dev_load refuse at once, so there is no callback
  // to wait for.
  store().set_bool(KD_SP_KEY_EMV_STARTED, true);
  Done done;
  EXPECT_EQ(KD_dev_load(dev.get(), true, Done::cb, &done), KD_RESULT_CANNOTRUN);
}

}  // namespace
}  // namespace sptest
