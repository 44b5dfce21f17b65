// Encrypted card data (TRA): the E07 reply and its block read into the result, and the swipe,
// keyed and chip flows against a simulator that encrypts.
#include "xpi_rig.h"

#include "base/codec.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/xpi/xpi_replies.h"

namespace xpitest {
namespace {

using namespace std::literals;
// Separates the fields of a reply.
constexpr char kFs = '\x1c';

// Encodes a tag as three big-endian bytes. A length under 0x80 takes one byte; from 0x80 up it
// becomes 0x82 plus two bytes, which the 200-byte case exercises. Tags must fit in 24 bits.
std::string item(std::uint32_t tag, std::string_view value) {
  std::string out{static_cast<char>(tag >> 16), static_cast<char>((tag >> 8) & 0xFF), static_cast<char>(tag & 0xFF)};
  if (value.size() < 0x80) {
    out += static_cast<char>(value.size());
  } else {
    out += "\x82"s + static_cast<char>(value.size() >> 8) + static_cast<char>(value.size() & 0xFF);
  }
  return out + std::string(value);
}

// The block is a four-byte format word, a two-byte big-endian length of the items, then the items,
// all base64-encoded. The word is read big-endian, so 01 00 00 00 is reported as 16777216.
std::string block(std::string_view items, std::string_view format = "\x02\x00\x00\x00"sv) {
  const std::string raw = std::string(format) + static_cast<char>(items.size() >> 8) +
                          static_cast<char>(items.size() & 0xFF) + std::string(items);
  return base::base64_encode(base::as_bytes(raw));
}

// The head, "S1", FS, the data type "02", FS, then the block. e_id takes "S1", while "0007" as
// head and "06" as type are refused in the cases.
std::string reply(std::string_view b, std::string_view head = "0008") {
  return std::string(head) + "S1" + kFs + "02" + kFs + std::string(b);
}

// The simulator's encryption of a value.
std::string sim_encrypted(std::string_view value) {
  // The flows build their expected values from this XOR with 0x5A plus base64, so it has to match
  // what the simulator does.
  std::string s(value);
  for (char& c : s) c = static_cast<char>(c ^ 0x5A);
  return base::base64_encode(base::as_bytes(s));
}

constexpr std::string_view kTracks = "%B4111^X?;4111=25?";
// Tag 57 with length 0x13 holds the chip track 2. The chip case turns its D into '=' and drops the
// trailing F, giving ";4111111111111111=25121010000000000000?".
const std::string kIcc = "57134111111111111111D25121010000000000000F";

TEST(XpiEncryptedData, BlockReadIntoTheResult) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
    base::Dict expected;
  };
  // A success keeps "icc" and replaces the clear data with e_ fields. DF9003 "1225" becomes
  // expdate "2512", and of two track 1 items only the first is kept. Bare two-digit bodies are
  // error codes that come back as text.
  const Case cases[] = {
      {"swiped, track 2", reply(block(item(0xDF9052, "ENC2"))), "",
       {{"icc", kIcc}, {"e_id", "TransArmor|S1"}, {"e_trackdata", ";4111=25?|ENC2"}}},
      {"keyed account", reply(block(item(0xDF9053, "ENCA") + item(0xDF9003, "1225") + item(0xDF9004, "999"))), "",
       {{"icc", kIcc}, {"e_id", "TransArmor|S1"}, {"expdate", "2512"}, {"cv", "999"}, {"e_account", "4111|ENCA"}}},
      {"chip, tag 57", reply(block(item(0xDF9020, "ENC4") + item(0xDF9008, "TEST/CARD"))), "",
       {{"icc", kIcc},
        {"e_id", "TransArmor|S1"},
        {"cardholdername", "TEST/CARD"},
        {"e_trackdata", ";4111111111111111=25121010000000000000?|ENC4"}}},
      {"two track 1 items: the first", reply(block(item(0xDF9051, "FIRST") + item(0xDF9051, "SECOND"))), "",
       {{"icc", kIcc}, {"e_id", "TransArmor|S1"}, {"e_trackdata", "%B4111^X?|FIRST"}}},
      {"ignored tags, long length",
       reply(block(item(0xDF901A, "x") + item(0xDF9052, std::string(200, 'E')) + item(0xDF901B, "y"))), "",
       {{"icc", kIcc}, {"e_id", "TransArmor|S1"}, {"e_trackdata", ";4111=25?|" + std::string(200, 'E')}}},
      {"code 1", "01", "No Encrypted Track Data", base::Dict()},
      {"code 2", "02", "Crypto Error", base::Dict()},
      {"code 99", "99", "Command currently not supported", base::Dict()},
      {"code 5", "05", "Unknown response code (5)", base::Dict()},
      {"kind 07", reply(block(item(0xDF9052, "E")), "0007"), "Unknown or unsuppored encrypted used (7)", base::Dict()},
      {"data type 6", "0008S1"s + kFs + "06" + kFs + block(item(0xDF9052, "E")), "Unknown data type returned (6)", base::Dict()},
      {"not base64", reply("@@@"), "Could not decode encrypted payload", base::Dict()},
      {"format word", reply(block(item(0xDF9052, "E"), "\x01\x00\x00\x00"sv)),
       "Unsupported Encrypted TLV format (16777216)", base::Dict()},
      {"length 0", reply(block("")), "No encrypted payload", base::Dict()},
      {"no encrypted item", reply(block(item(0xDF9003, "1225"))), "No encrypted payload", base::Dict()},
  };
  // Every case starts from the same clear trackdata, account and icc, so the expected dictionaries
  // show what was removed as well as what was added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Dict out(true);
    out.set("trackdata", kTracks);
    out.set("account", "4111");
    out.set("icc", kIcc);
    std::string decoded;
    // Fills decoded with the log line for the block, if one was read.
    const KD_xpi_outcome_t o = KD_xpi_read_e07(c.body, out, &decoded);
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok()) << o.error;
      base::Dict expected(true);
      expected.merge(c.expected);
      // Comparing against a dictionary built only from the expected entries proves trackdata and
      // account are gone and nothing else was added.
      EXPECT_EQ(out, expected);
      // The log line names the tags, never their values.
      EXPECT_TRUE(decoded.starts_with("Encrypted Data Payload Decoded:")) << decoded;
      EXPECT_FALSE(contains(decoded, "ENC") || contains(decoded, "TEST") || contains(decoded, "1225")) << decoded;
    } else {
      EXPECT_EQ(o.result, KD_RESULT_DEVICE_ERROR);
      EXPECT_EQ(o.error, c.error);
    }
    // Where a block was read, the clear card data are gone, also when it failed.
    if (!decoded.empty()) {
      EXPECT_FALSE(out.contains("trackdata"));
      EXPECT_FALSE(out.contains("account"));
    }
  }
  // A chip block without tag 57 in "icc".
  base::Dict out(true);
  // An odd number of hex digits fails to parse at all; the even one below parses but has no tag
  // 57.
  out.set("icc", "5A0841111111111111111");
  EXPECT_TRUE(KD_xpi_read_e07(reply(block(item(0xDF9020, "E"))), out)
                  .error.starts_with("Failed to parse icc data for masked track 2: "));
  out.set("icc", "5A084111111111111111");
  EXPECT_EQ(KD_xpi_read_e07(reply(block(item(0xDF9020, "E"))), out).error,
            "Failed to parse icc tag 57 for masked track 2");
}

class XpiEncrypted : public XpiDeviceTest {
protected:
  // Encryption is on in the simulator and the Visa AID has TERMCAPS before the open, so every flow
  // here runs encrypted.
  void SetUp() override {
    XpiDeviceTest::SetUp();
    sim.state().identity.encryption = "TRA";
    KD_load_set_emvfield(KD_dev_get_ld(dev.get()), "A0000000031010", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
    ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
    sim.clear_record();
    log();
  }
  // The simulated card that each flow presents; its presentation is set before each run.
  xpisim::Card& card() { return sim.state().card; }
};

// Three flows on one open device, with the record cleared between them so each check sees only its
// own commands.
TEST_F(XpiEncrypted, SwipeKeyedAndChipEndWithTheEncryptedCard) {
  card().presentation = xpisim::Presentation::swipe;
  Done done = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_MSR, -1, cb, nullptr, arg);
  });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(sim.received().back(), "E06");
  EXPECT_EQ(done.get("e_id"), "TransArmor|RSA2048v1");
  // The masked track shows the first six and last four digits, followed by the simulator's
  // encryption of the card's track 2.
  EXPECT_EQ(done.get("e_trackdata"), ";411111******1111=25121010000000000000?|" + sim_encrypted(card().track2));
  EXPECT_EQ(done.get("expdate"), "2512");
  EXPECT_EQ(done.get("cardholdername"), "TEST/CARD");
  EXPECT_FALSE(done.kvs.contains("trackdata"));
  const std::string text = log();
  const std::size_t at = text.find("Encrypted Data Payload Decoded:");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  // The log line gives the payload size and its tags in the order received, never their values.
  EXPECT_EQ(line, "Encrypted Data Payload Decoded: 155 bytes, tags: DF9051 DF9052 DF9003 DF9008");

  sim.clear_record();
  card().presentation = xpisim::Presentation::keyed;
  done = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_keyed(dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_KEYEDVERIFY_CVV, cb, arg);
  });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // The keyed flow masks the account the same way and keeps the CVV in clear as cv.
  EXPECT_EQ(done.get("e_account"), "411111******1111|" + sim_encrypted(card().pan));
  EXPECT_EQ(done.get("cv"), "123");
  EXPECT_FALSE(done.kvs.contains("account"));

  sim.clear_record();
  card().presentation = xpisim::Presentation::insert;
  done = run([&](KD_done_cb_t cb, void* arg) {
    return KD_dev_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_CONTACT, -1, cb, nullptr, arg);
  });
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(sim.received().back(), "E06");
  EXPECT_EQ(done.get("e_trackdata"), ";4111111111111111=25121010000000000000?|" + sim_encrypted(card().track2));
  // The chip flow keeps "icc" next to the encrypted track taken from it.
  EXPECT_TRUE(done.kvs.contains("icc"));
}

}  // namespace
}  // namespace xpitest
