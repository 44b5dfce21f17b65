// The EMV configuration load against the simulated reader, which decodes what it receives.

#include "augusta_rig.h"
#include "libnorvik/core/kd_load.h"

namespace augtest {
namespace {

using Strings = std::vector<std::string>;
// The two CA keys are filed under this RID, and the tests look for it right after the command
// prefix of each key command.
const std::string kRid = "A000000003";
// One 40-character hex checksum is given to every key; no test reads its content.
const std::string kHash(40, 'A');

// Terminal-wide fields use the empty AID, and two AIDs each get a country code; with capks it also
// adds two keys of one RID, indexes 92 and 94, which differ in modulus filler and exponent.
std::unique_ptr<KD_load_t> load_data(bool capks) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_LOA_ID, "4", false);
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_TERMTYPE, "25", false);
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_TERMCAPS, "6008C8", false);
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_LOAD_ID, "4C4F41443031", false);
  KD_load_set_emvfield(ld.get(), "A0000000031010", KD_EMVFIELD_COUNTRYCODE, "0840", false);
  KD_load_set_emvfield(ld.get(), "A0000000041010", KD_EMVFIELD_COUNTRYCODE, "0840", false);
  if (capks) {
    KD_load_add_capk(ld.get(), kRid, "92", std::string(496, 'B'), "03", kHash);
    KD_load_add_capk(ld.get(), kRid, "94", std::string(496, 'C'), "010001", kHash);
  }
  return ld;
}

class AugustaLoadTest : public AugustaTest {
public:
  // EXPECT rather than ASSERT lets a failed start still return the Done for the caller to check;
  // the 60 s limit is on the rig's manual clock.
  Done run_load() {
    Done done;
    EXPECT_EQ(KD_dev_load(dev.get(), true, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(finished(done, 60000));
    return done;
  }
};

TEST_F(AugustaLoadTest, ClearsAndLoadsKeysTerminalAndAids) {
  const auto ld = load_data(true);
  make_open({}, ld.get());
  EXPECT_EQ(driver().info.get_or("loadid"), "");
  const std::size_t from = mark();
  const Done done = run_load();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  const Strings got = commands(from);
  // Nine commands: the key group (one command plus one per key, 1 + 2), then the terminal group
  // (three), then the AID group (one plus one per AID, 1 + 2).
  ASSERT_EQ(got.size(), 9u);
  // The reader had nothing loaded: each clear is NAKed (no CA keys, no terminal data, no AID).
  EXPECT_EQ(got[0], "72460404");
  for (const std::size_t i : {1, 2}) {
    EXPECT_TRUE(got[i].starts_with("72460403" + kRid)) << got[i];
    EXPECT_TRUE(got[i].ends_with("0000")) << got[i];
  }
  EXPECT_EQ(got[3], "72460202");
  EXPECT_EQ(got[4], "725301280134");
  EXPECT_TRUE(got[5].starts_with("72460203")) << got[5];
  EXPECT_EQ(got[6], "72460104");
  EXPECT_TRUE(got[7].starts_with("72460103")) << got[7];
  EXPECT_TRUE(got[8].starts_with("72460103")) << got[8];

  ASSERT_EQ(reader().capks.size(), 2u);
  // The reader keeps the keys in the order sent; the first 12 hex characters are the 10 of the RID
  // and the 2 of the index.
  EXPECT_EQ(idtechsim::to_hex(reader().capks[0]).substr(0, 12), kRid + "92");
  EXPECT_EQ(idtechsim::to_hex(reader().capks[1]).substr(0, 12), kRid + "94");
  EXPECT_EQ(reader().loa, 0x34);
  EXPECT_EQ(reader().aids.size(), 2u);
  bool load_id = false;
  // The load data's LOAD_ID reaches the reader as the value of a 9F4E terminal TLV.
  for (const auto& t : reader().terminal_tlvs) load_id |= idtechsim::to_hex(t) == "9F4E064C4F41443031";
  EXPECT_TRUE(load_id);

  // The load id of the load data is answered without asking the reader.
  const std::size_t after = mark();
  Done loadid;
  ASSERT_EQ(KD_dev_get_loadidentifier(dev.get(), Done::cb, &loadid), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(loadid));
  EXPECT_EQ(loadid.get("loadid"), "4C4F41443031");
  EXPECT_TRUE(commands(after).empty());

  // A second load clears what the first wrote: the clears are acknowledged now.
  const Done again = run_load();
  EXPECT_EQ(again.result, KD_RESULT_SUCCESS) << again.error();
  // The counts stay at two rather than four, so the clears removed what the first load wrote.
  EXPECT_EQ(reader().capks.size(), 2u);
  EXPECT_EQ(reader().aids.size(), 2u);
}

TEST_F(AugustaLoadTest, WithoutCapksTheKeyLoopEndsAtOnce) {
  const auto ld = load_data(false);
  make_open({}, ld.get());
  const std::size_t from = mark();
  const Done done = run_load();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // With no keys, the key group sends only its first command, so the terminal group's first
  // command is second.
  EXPECT_EQ(count_of("72460403", from), 0u);
  EXPECT_EQ(commands(from)[1], "72460202");
  EXPECT_EQ(reader().aids.size(), 2u);
}

TEST_F(AugustaLoadTest, AFullAidListFails) {
  const auto ld = load_data(true);
  make_open({}, ld.get());
  // NAK F203 on every AID command makes the load fail after the keys and the terminal data have
  // gone through.
  sim->add_command({"72460103", "full", [](idtechsim::Sim&, auto, auto) { return idtechsim::Reply::nak(0xF203); }});
  const Done done = run_load();
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "receive EMV AID load response failed: [EMV-L2 Err] AID list is full (max is 16)");
  // Nothing is rolled back.
  EXPECT_EQ(reader().capks.size(), 2u);
}

TEST_F(AugustaLoadTest, UnsuitableLoadDataSendNoConfiguration) {
  const auto ld = load_data(false);
  // Only the terminal capabilities change from the loading case, and the driver refuses before
  // sending any terminal configuration.
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_TERMCAPS, "6028C8", false);  // signature on LOA 4
  make_open({}, ld.get());
  const std::size_t from = mark();
  const Done done = run_load();
  EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(done.error(), "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings");
  EXPECT_EQ(count_of("7253012801", from), 0u);
}

}  // namespace
}  // namespace augtest
