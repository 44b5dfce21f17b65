// EMV and load-data bodies built from load data, and the transaction reply parsers fed with
// canned replies.
#include "base/codec.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/idtech/idtech.h"
#include "idtech_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using base::Bytes;

// Store slots that the tests hand to the driver functions, which read and write dev->store under
// them. The values only need to be distinct.
enum Key : std::uint64_t { kType = 1, kStarted = 2, kIcc = 3, kE2e = 13, kFallback = 14, kAmount = 15, kIface = 16,
                           kRid = 18, kCapk = 19, kAid = 20, kHost = 21, kOffline = 22 };

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test starts with a fresh library and a Spectrum Pro device on a manual loop, with full log
// buffering.
class Emv : public ::testing::Test {
protected:
  // UTC makes the date and time TLVs (9A, 9F21), built from the loop's wall time, come out the
  // same on any machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    KD_init();
    make(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  }
  void TearDown() override {
    dev.reset();
    KD_deinit();
  }
  // Replaces the device, so each call starts with fresh load data, store and results. Looped tests
  // call it per case to keep the cases apart.
  void make(KD_dev_type_t type) {
    dev = std::make_unique<KD_dev_t>(loop, KD_CONN_HID, type, "");
    dev->load = KD_load_create();
    KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  }
  KD_load_t* ld() { return dev->load.get(); }
  // The empty AID key stores a terminal-level field. The false is the same flag that
  // AidLoopSkipsARidWithoutContactAids sets to true for a contactless-only AID.
  void terminal(KD_emvfield_t f, std::string_view v) { KD_load_set_emvfield(ld(), "", f, v, false); }
  std::string error() { return dev->results ? std::string(dev->results->get_or("error")) : std::string(); }
  std::string result(std::string_view key) {
    return dev->results ? std::string(dev->results->get_or(key)) : std::string();
  }
  std::string log() { return KD_dev_logging_get_buffer(dev.get()).value_or(""); }
  // Clears both, so one case's failure does not show up in the next case's checks.
  void reset_result() {
    dev->result = KD_RESULT_NONE;
    dev->results.reset();
  }

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
};

// ---- Transaction bodies ----

constexpr std::string_view kStartTlvs =
    "9F0206000000000123" "9F0306000000000000" "9A03240229" "9F2103134507" "DF1006656E66726573"
    "DFEE1A274F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F099F1A9F339F35" "9C0100";

TEST_F(Emv, StartBodyPerReader) {
  loop.set_wall_time(1709214307);  // 2024-02-29 13:45:07 UTC
  dev->store.set_uint(kIface, KD_INTERFACE_CONTACT | KD_INTERFACE_MSR);
  dev->store.set_uint(kAmount, 0);  // sent as 123
  dev->store.set_uint(kType, KD_TRANTYPE_PURCHASE);
  std::string body;
  // kIface, kAmount and kType name the store slots that the function reads.
  ASSERT_TRUE(KD_idtech_write_start_payment(dev.get(), body, false, kIface, kAmount, kType));
  // 0x54 is 84, the byte length of kStartTlvs: 9F02 9, 9F03 9, 9A 5, 9F21 6, DF10 9, DFEE1A 43 (a
  // 39-byte tag list plus 4) and 9C 3. The Spectrum Pro sends this length low byte first, and the
  // leading 00 or 01 follows the third argument.
  EXPECT_EQ(body, "00FFFFFFFF5400" + std::string(kStartTlvs));
  make(KD_DEV_TYPE_IDTECH_AUGUSTA);  // no length on the Augusta
  dev->store.set_uint(kIface, KD_INTERFACE_CONTACT);
  body.clear();
  ASSERT_TRUE(KD_idtech_write_start_payment(dev.get(), body, true, kIface, kAmount, kType));
  EXPECT_EQ(body, "01FFFFFFFF" + std::string(kStartTlvs));

  dev->store.set_uint(kIface, KD_INTERFACE_MSR);
  // With only the swipe interface set, the EMV start is refused.
  EXPECT_FALSE(KD_idtech_write_start_payment(dev.get(), body, false, kIface, kAmount, kType));
  EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(error(), "emv start called when emv support is disabled");
}

TEST_F(Emv, StartBodyAmountAndTransactionType) {
  dev->store.set_uint(kIface, KD_INTERFACE_CONTACT);
  struct Case {
    std::uint64_t amount;
    std::uint64_t type;
    std::string amount_tlv, type_tlv;
  };
  // 9C carries 00 for purchase, verification and activation, 30 for balance inquiry, and 20 for
  // the other listed types.
  const Case cases[] = {
      {1234, KD_TRANTYPE_PURCHASE, "9F0206000000001234", "9C0100"},
      {999999999999, KD_TRANTYPE_REFUND, "9F0206999999999999", "9C0120"},
      {5, KD_TRANTYPE_BALANCE_INQUIRY, "9F0206000000000005", "9C0130"},
      {5, KD_TRANTYPE_VERIFICATION, "9F0206000000000005", "9C0100"},
      {5, KD_TRANTYPE_RELOAD, "9F0206000000000005", "9C0120"},
      {5, KD_TRANTYPE_CASHOUT, "9F0206000000000005", "9C0120"},
      {5, KD_TRANTYPE_ADMINISTRATIVE, "9F0206000000000005", "9C0120"},
      {5, KD_TRANTYPE_NON_FINANCIAL, "9F0206000000000005", "9C0120"},
      {5, KD_TRANTYPE_ACTIVATION, "9F0206000000000005", "9C0100"},
  };
  for (const auto& c : cases) {
    dev->store.set_uint(kAmount, c.amount);
    dev->store.set_uint(kType, c.type);
    std::string body;
    ASSERT_TRUE(KD_idtech_write_start_payment(dev.get(), body, false, kIface, kAmount, kType));
    // The body begins with 14 prefix digits (00, FFFFFFFF, 5400), so 9F02 starts at offset 14 and
    // is 18 digits long. An amount of 1234 becomes 000000001234, twelve decimal digits.
    EXPECT_EQ(body.substr(14, 18), c.amount_tlv);
    EXPECT_EQ(body.substr(body.size() - 6), c.type_tlv) << c.type;
  }
  // An amount with no 12-digit form is refused, never cut.
  dev->store.set_uint(kAmount, 1000000000000);
  std::string body;
  EXPECT_FALSE(KD_idtech_write_start_payment(dev.get(), body, false, kIface, kAmount, kType));
  EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
}

TEST_F(Emv, ContinueAndCompleteBodies) {
  dev->current_lang = KD_LANG_FR;
  dev->store.set_uint(kAmount, 2500);
  std::string body;
  ASSERT_TRUE(KD_idtech_write_continue_payment(dev.get(), body, kAmount));
  const std::string tlvs = "9F0206000000002500" "DF10066672656E6573"
                           "DFEE1A1B959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99";
  // 0x31 is 49 bytes: amount 9, language 9 and DFEE1A 31 (a 27-byte tag list plus 4). The language
  // TLV follows current_lang, here in FR's order.
  EXPECT_EQ(body, "00FFFF" "3100" + tlvs);

  dev->store.set_text(kHost, "8A023030910A1122334455667788990000");
  dev->store.set_bool(kOffline, false);
  body.clear();
  ASSERT_TRUE(KD_idtech_write_complete_payment(dev.get(), body, kHost, kOffline));
  // kOffline false gives 01 and true gives 00. The host TLVs pass through unchanged, followed by
  // the language TLV.
  EXPECT_EQ(body, "01" "8A023030910A1122334455667788990000" "DF10066672656E6573");
  dev->store.set_bool(kOffline, true);
  body.clear();
  // The return value is not checked here, only the leading flag.
  KD_idtech_write_complete_payment(dev.get(), body, kHost, kOffline);
  EXPECT_EQ(body.substr(0, 2), "00");
}

TEST_F(Emv, LanguageOrderAndSwitch) {
  // Each language gives the same three two-byte codes, rotated so that the chosen language's code
  // comes first. An unknown language writes nothing.
  const std::pair<KD_lang_t, std::string> cases[] = {{KD_LANG_EN, "DF1006656E66726573"},
                                                     {KD_LANG_ES, "DF10066573656E6672"},
                                                     {KD_LANG_FR, "DF10066672656E6573"},
                                                     {static_cast<KD_lang_t>(7), ""}};
  for (const auto& [lang, text] : cases) {
    std::string out;
    idtech::write_lang_tlv_buf(out, lang);
    EXPECT_EQ(out, text);
  }
  // The log shows that the language before this call was EN, the device's starting value. An
  // unsupported code leaves current_lang alone.
  idtech::update_language(dev.get(), "FR");
  EXPECT_EQ(dev->current_lang, KD_LANG_FR);
  EXPECT_EQ(result("language"), "FR");
  idtech::update_language(dev.get(), "de");
  EXPECT_EQ(dev->current_lang, KD_LANG_FR);
  const std::string text = log();
  EXPECT_TRUE(contains(text, "Changing language from \"EN\" to \"FR\" due to card or user request."));
  EXPECT_TRUE(contains(text, "Requested language \"de\" is unsupported, keeping current language setting \"FR\"."));
}

// ---- LOA id and terminal ----

TEST_F(Emv, LoaIdsSelectTheirConfigurations) {
  struct Case {
    std::string loa, config, contact;
  };
  // Five ids map to five configuration bytes, and a trailing C does not stop an id from being
  // found. The unknown "9" and the empty id both give nullopt, and the check after the empty one
  // sees its error.
  const Case cases[] = {
      {"1C", "31", "F0DC3CF0C29E9400"}, {"2", "32", "D0DC20D0C41E1400"}, {"3C", "33", "B0DC24F0C20E1400"},
      {"4", "34", "909C20F0C20E1400"},  {"5C", "35", "D08C20D0C41E1400"},
  };
  for (const auto& c : cases) {
    terminal(KD_EMVFIELD_LOA_ID, c.loa);
    EXPECT_EQ(KD_idtech_get_loa_id_hex(dev.get()), c.config);
    KD_idtech_term_flags_t flags{};
    ASSERT_TRUE(KD_idtech_get_term_config_contact(dev.get(), flags));
    EXPECT_EQ(KD_idtech_term_config_to_hex(flags), c.contact);  // the 40 flags hold all of it
  }
  terminal(KD_EMVFIELD_LOA_ID, "9");
  EXPECT_EQ(KD_idtech_get_loa_id_hex(dev.get()), std::nullopt);
  terminal(KD_EMVFIELD_LOA_ID, "");
  EXPECT_EQ(KD_idtech_get_loa_id_hex(dev.get()), std::nullopt);
  EXPECT_EQ(error(), "[Terminal] Couldn't retrieve LOA ID for major terminal config");
  // Bits outside the flags are not kept.
  KD_idtech_term_flags_t all{};
  all.fill(true);
  // Every per-id contact value above fits inside this mask. For example, F0DC3CF0C29E9400 ANDed
  // with it is unchanged.
  EXPECT_EQ(KD_idtech_term_config_to_hex(all), "F0FC7CF0FEFEFE00");
}

TEST_F(Emv, CvmMustSuitTheLoaId) {
  struct Case {
    std::string loa, termcaps, error;
  };
  const std::string ok;
  const std::string need_pin =
      "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings";
  const std::string no_pin =
      "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings";
  const std::string no_sig =
      "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings";
  const std::string need_sig =
      "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings";
  // Reading across the rows for one id, the second termcaps byte decides. For id 3, changing F0 to
  // D0 (clearing 0x20) removes the signature error, and 90 (clearing 0x40 as well) asks for PIN.
  // For id 1, D0 asks for signature. Termcaps must be exactly three bytes, and id 7 has no rule.
  const Case cases[] = {
      {"3", "60F0C8", no_sig},  {"3", "60D0C8", ok},       {"3", "6090C8", need_pin},
      {"1", "60F0C8", ok},      {"1", "60D0C8", need_sig}, {"2", "6020C8", ok},
      {"5", "6060C8", no_pin},  {"2", "6000C8", need_sig}, {"4", "6008C8", ok},
      {"4", "6028C8", no_sig},
      {"7", "6008C8", "[Terminal] couldn't validate term caps, unrecognized config type"},
      {"4", "6008", "[Terminal] couldn't validate term caps, formatting error"},
  };
  for (const auto& c : cases) {
    reset_result();
    terminal(KD_EMVFIELD_LOA_ID, c.loa);
    terminal(KD_EMVFIELD_TERMCAPS, c.termcaps);
    // Success is exactly the cases with no expected error, and each failure also sets GENERICFAIL.
    EXPECT_EQ(KD_idtech_validate_cvm_config(dev.get()), c.error.empty()) << c.loa << " " << c.termcaps;
    EXPECT_EQ(error(), c.error) << c.loa << " " << c.termcaps;
    if (!c.error.empty()) {
      EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
    }
  }
}

TEST_F(Emv, TerminalBodyWithoutLoadId) {
  terminal(KD_EMVFIELD_LOA_ID, "4");
  terminal(KD_EMVFIELD_TERMTYPE, "25");
  terminal(KD_EMVFIELD_TERMCAPS, "6008C8");
  KD_idtech_term_flags_t flags{};
  ASSERT_TRUE(KD_idtech_get_term_config_contact(dev.get(), flags));
  base::Dict info;
  info.set("loadid", "old");
  std::string body;
  ASSERT_TRUE(KD_idtech_write_terminal(body, dev.get(), flags, info));
  // 0x0B counts the eleven TLVs that follow, low byte first; adding 9F4E makes twelve, giving 0C00
  // below. DFEE1E repeats id 4's contact value from LoaIdsSelectTheirConfigurations. 9F1A, 5F2A
  // and 5F36 appear even though this test sets none of them.
  EXPECT_EQ(body, "0B00"
                  "DFEE1E08909C20F0C20E1400" "DFEF4B03100000" "DFEE150101" "DFEE160100" "DFEE170107" "DFEE180180"
                  "9F350125" "9F33036008C8" "9F1A020840" "5F2A020840" "5F360102");
  // Without a load id, "loadid" is set to empty rather than left as "old".
  EXPECT_EQ(info.get_or("loadid", "absent"), "");

  terminal(KD_EMVFIELD_LOAD_ID, "4C4F41443031");
  terminal(KD_EMVFIELD_CURRENCYEXP, "2");  // padded to its width
  body.clear();
  ASSERT_TRUE(KD_idtech_write_terminal(body, dev.get(), flags, info));
  EXPECT_EQ(body.substr(0, 4), "0C00");
  EXPECT_TRUE(contains(body, "5F360102" "9F4E064C4F41443031"));
  EXPECT_EQ(info.get_or("loadid"), "4C4F41443031");

  terminal(KD_EMVFIELD_TERMCAPS, "6008C800");
  EXPECT_FALSE(KD_idtech_write_terminal(body, dev.get(), flags, info));
  EXPECT_EQ(error(), "[Terminal] Invalid value (too long) for tag <9F33>: 6008C800");
}

TEST_F(Emv, LoadIdFromTerminalTags) {
  // The tags are passed as bytes, and the id comes back as upper-case hex.
  const Bytes tags = base::hex_decode("9F350125" "9f4e03414243" "5F360102").value();
  base::Cursor in(tags);
  std::optional<std::string> id;
  ASSERT_TRUE(KD_idtech_get_loadid_from_terminal_tags(dev.get(), in, &id));
  EXPECT_EQ(id, "414243");
  const Bytes none = base::hex_decode("9F350125").value();
  base::Cursor none_in(none);
  // With no 9F4E the call still succeeds and resets id to nullopt.
  ASSERT_TRUE(KD_idtech_get_loadid_from_terminal_tags(dev.get(), none_in, &id));
  EXPECT_EQ(id, std::nullopt);
  const Bytes cut = base::hex_decode("9F3505").value();
  base::Cursor cut_in(cut);
  // 9F35 claims five bytes that are not there, and this is reported as a failed tag read.
  EXPECT_FALSE(KD_idtech_get_loadid_from_terminal_tags(dev.get(), cut_in, &id));
  EXPECT_EQ(error(), "get loadid failed: couldn't read TLV tag");
  // A null id is refused with its own error.
  EXPECT_FALSE(KD_idtech_get_loadid_from_terminal_tags(dev.get(), cut_in, nullptr));
  EXPECT_EQ(error(), "NULL params passed to get_loadid_from_terminal_tags()");
}

// ---- AIDs and CAPKs ----

TEST_F(Emv, AidBodyFromTheLoadData) {
  const std::string aid = "A0000000031010";
  KD_load_set_emvfield(ld(), aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "25.5", false);
  KD_load_set_emvfield(ld(), aid, KD_EMVFIELD_TAC_DEFAULT, "DC4000A800", false);
  KD_load_set_emvfield(ld(), aid.substr(0, 10), KD_EMVFIELD_PARTIAL_MATCHING, "no", false);  // RID level
  terminal(KD_EMVFIELD_DEFAULT_TDOL, "9F0802");
  std::string body;
  ASSERT_EQ(KD_idtech_write_aid(body, dev.get(), kRid, kAid), KD_IDTECH_LOAD_WRITTEN) << error();
  // 07 is the AID's byte count (14 digits), and 08 counts the eight TLVs after it. A 25.5 floor
  // limit at the default exponent 2 is 2550, giving 9F1B 000009F6. The terminal-level TDOL lands
  // in DF28 and the AID's default TAC in DF13.
  EXPECT_EQ(body, "0700" "A0000000031010" "0800"
                  "9F09020002" "DFEE150100" "9F1A020840" "5F2A020840" "5F360102" "9F1B04000009F6"
                  "DF1305DC4000A800" "DF28039F0802");
  EXPECT_EQ(dev->store.get_uint(kRid), 0u);  // missing counters start at 0
}

TEST_F(Emv, AidMoneyAndLengthChecks) {
  struct Case {
    std::string aid, exp, floor;
    std::string tlv;    // the 9F1B TLV, or
    std::string error;  // the failure
  };
  // 9F1B holds floor × 10^exp as four bytes. 25 at exp 00 is 0x19; 1.5 at exp 3 is 1500 = 0x5DC;
  // 1.5 at exp zz is 150 = 0x96. 42949672.95 gives 0xFFFFFFFF, so one cent more no longer fits.
  // 1.234 has more places than 2, and AIDs may be at most 16 bytes.
  const Case cases[] = {
      {"A0000000031010", "", "0.00", "9F1B0400000000", ""},
      {"A0000000031010", "00", "25", "9F1B0400000019", ""},
      {"A0000000031010", "3", "1.5", "9F1B04000005DC", ""},
      {"A0000000031010", "zz", "1.5", "9F1B0400000096", ""},  // not a byte: 2 places
      {"A0000000031010", "", "42949672.95", "9F1B04FFFFFFFF", ""},
      {"A0000000031010", "", "42949672.96", "",
       "[AID A0000000031010] Value for tag <9F1B> was not a valid monetary amount: 42949672.96"},
      {"A0000000031010", "", "1.234", "", "[AID A0000000031010] Value for tag <9F1B> was not a valid monetary amount: 1.234"},
      {"A0000000031010", "", "abc", "", "[AID A0000000031010] Value for tag <9F1B> was not a valid monetary amount: abc"},
      {"A0000000031010A0000000031010ABCD", "", "1", "9F1B0400000064", ""},  // 32 digits
      {"A0000000031010A0000000031010ABCDEF", "", "1", "", "Invalid AID length: 17 bytes"},
  };
  for (const auto& c : cases) {
    make(KD_DEV_TYPE_IDTECH_AUGUSTA);
    KD_load_set_emvfield(ld(), c.aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, c.floor, false);
    if (!c.exp.empty()) KD_load_set_emvfield(ld(), c.aid, KD_EMVFIELD_CURRENCYEXP, c.exp, false);
    std::string body;
    const int r = KD_idtech_write_aid(body, dev.get(), kRid, kAid);
    if (c.error.empty()) {
      EXPECT_EQ(r, KD_IDTECH_LOAD_WRITTEN) << c.floor << " " << error();
      EXPECT_TRUE(contains(body, c.tlv)) << c.floor << ": " << body;
    } else {
      EXPECT_EQ(r, KD_IDTECH_LOAD_ERROR) << c.floor;
      EXPECT_EQ(error(), c.error);
      EXPECT_EQ(dev->result, KD_RESULT_GENERICFAIL);
    }
  }
}

TEST_F(Emv, AidLoopSkipsARidWithoutContactAids) {
  KD_load_set_emvfield(ld(), "A0000000031010", KD_EMVFIELD_COUNTRYCODE, "0840", false);
  KD_load_set_emvfield(ld(), "A0000000032010", KD_EMVFIELD_COUNTRYCODE, "0840", false);
  KD_load_set_emvfield(ld(), "A0000000041010", KD_EMVFIELD_COUNTRYCODE, "0840", true);  // contactless only
  KD_load_set_emvfield(ld(), "A0000000251010", KD_EMVFIELD_COUNTRYCODE, "0840", false);
  std::vector<std::string> seen;
  // The guard stops a loop that never ends, and each entry reads result@rid,aid. RID 0 has two
  // contact AIDs and writes at aid 0 and 1. RID 1's only AID is contactless, so it returns 2 at
  // aid 0. RID 2 writes once, and then increment returns false.
  for (int guard = 0; guard < 10; ++guard) {
    std::string body;
    const int r = KD_idtech_write_aid(body, dev.get(), kRid, kAid);
    seen.push_back(std::to_string(r) + "@" + std::to_string(*dev->store.get_uint(kRid)) + "," +
                   std::to_string(*dev->store.get_uint(kAid)));
    if (!KD_idtech_increment_aid(dev.get(), kRid, kAid)) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0@0,0", "0@0,1", "2@1,0", "0@2,0"}));
  std::string body;
  dev->store.set_uint(kRid, 3);
  // RID index 3 is past the last RID.
  EXPECT_EQ(KD_idtech_write_aid(body, dev.get(), kRid, kAid), KD_IDTECH_LOAD_END);
}

TEST_F(Emv, CapkRecords) {
  const std::string rid = "A000000003";
  const std::string hash(40, 'A');
  KD_load_add_capk(ld(), rid, "9", "ABC", "03", hash);
  KD_load_add_capk(ld(), rid, "92", std::string(496, 'B'), "010001", hash);
  std::string body;
  ASSERT_EQ(KD_idtech_write_capk(&body, dev.get(), kRid, kCapk), KD_IDTECH_LOAD_WRITTEN) << error();
  // Index 9 is padded to 09 and exponent 03 to four bytes. Modulus ABC becomes 0ABC, with its byte
  // count 2 written low byte first as 0200.
  EXPECT_EQ(body, rid + "09" "0101" + hash + "00000003" "0200" "0ABC");
  ASSERT_TRUE(KD_idtech_increment_capk(dev.get(), kRid, kCapk));
  body.clear();
  ASSERT_EQ(KD_idtech_write_capk(&body, dev.get(), kRid, kCapk), KD_IDTECH_LOAD_WRITTEN);
  // The substring skips the 10-digit RID and takes index 2, 0101 4, hash 40 and exponent 8 digits.
  EXPECT_EQ(body.substr(10, 54), "92" "0101" + hash + "00010001");
  EXPECT_EQ(body.substr(64, 4), "F800");  // 248 bytes
  // There are only two CAPKs, so a third increment fails.
  EXPECT_FALSE(KD_idtech_increment_capk(dev.get(), kRid, kCapk));

  struct Bad {
    std::string index, modulus, exponent, checksum, error;
  };
  const Bad bad[] = {
      {"1", "AB", "123456789", hash, "Invalid CAPK exponent length: 4 bytes"},
      {"1", "AB", "03", std::string(38, 'A'), "Invalid CAPK checksum length: 19 bytes"},
      {"123", "AB", "03", hash, "Invalid CAPK key length: 1 bytes"},
  };
  // Each bad record goes to a fresh device, alone in its load.
  for (const auto& b : bad) {
    make(KD_DEV_TYPE_IDTECH_AUGUSTA);
    KD_load_add_capk(ld(), rid, b.index, b.modulus, b.exponent, b.checksum);
    body.clear();
    EXPECT_EQ(KD_idtech_write_capk(&body, dev.get(), kRid, kCapk), KD_IDTECH_LOAD_ERROR);
    EXPECT_EQ(error(), b.error);
  }
  EXPECT_EQ(KD_idtech_write_capk(nullptr, dev.get(), kRid, kCapk), KD_IDTECH_LOAD_ERROR);
  EXPECT_EQ(error(), "Called write_capk() with null buffer or device");
}

// ---- Replies ----

// Start reply TLVs of an EMV start: ICC data, a masked track 2 (0x20), the encrypted tracks
// (0x40), the KSN, the card's language and its PAN.
std::string start_tlvs(bool with_encrypted = true) {
  // The masked track 2 (57) uses length byte A1 and the encrypted tracks (DFEF4D) use C1. Both are
  // long form with one length byte, 08.
  std::string t = "9F2608" "1122334455667788" "5F2D02" "6672"
                  "57A108" "4111110000001111" "DFEE1204" "FFFF9876";
  if (with_encrypted) t += "DFEF4DC108" "0102030405060708";
  t += "5A08" "4111111111111111";
  return t;
}

TEST_F(Emv, StartResultEmvStartedOnBothReaders) {
  for (const auto type : {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_DEV_TYPE_IDTECH_AUGUSTA}) {
    make(type);
    // The Augusta reply is a bare 0010 status followed by a 00 byte, while the Spectrum Pro wraps
    // the status in DFEE25. The same 00 is what DFEE26 carries on the Spectrum Pro; 02 in either
    // place is refused as AES mode in StartResultFailures.
    const std::string reply = type == KD_DEV_TYPE_IDTECH_AUGUSTA ? "0010" "00" + start_tlvs()
                                                                 : "DFEE25020010" + start_tlvs();
    const Bytes bytes = base::hex_decode(reply).value();
    base::Cursor in(bytes);
    EXPECT_EQ(KD_idtech_process_start_payment_result(dev.get(), in, nullptr, kE2e, kFallback, kIcc, 3),
              KD_IDTECH_START_STARTED) << error();
    // e_trackdata joins the masked and encrypted values with |, and e_id joins a fixed prefix with
    // the DFEE12 value. icc keeps only 9F26, 5F2D and 5A, in reply order.
    EXPECT_EQ(result("e_trackdata"), "4111110000001111|0102030405060708");
    EXPECT_EQ(result("e_id"), "Vexora|FFFF9876");
    EXPECT_EQ(result("needcontinue"), "yes");
    EXPECT_EQ(result("icc"), "9F26081122334455667788" "5F2D026672" "5A084111111111111111");
    EXPECT_EQ(dev->store.get_text(kIcc), result("icc"));
    // 5F2D's value 6672 is the code that FR puts first in LanguageOrderAndSwitch.
    EXPECT_EQ(dev->current_lang, KD_LANG_FR);
    const std::string text = log();
    // The PAN is starred in the log because of its 5A tag: 8 bytes become 16 stars.
    EXPECT_TRUE(contains(text, "emv start tag: 5A08****************"));
    EXPECT_FALSE(contains(text, "4111111111111111"));
  }
}

TEST_F(Emv, StartResultFailures) {
  struct Case {
    KD_dev_type_t type;
    std::string reply;
    std::uint32_t interfaces;
    KD_result_t result;
    std::string error;
  };
  const auto sp = KD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
  const auto au = KD_DEV_TYPE_IDTECH_AUGUSTA;
  // The cases cover missing encryption, a missing status, status-only failures, the AES byte and a
  // cut TLV, then the swipe path. With 2 as the last argument, the 0007 status ends in the
  // max-swipes refusal. With 1, the bytes after 0007 are checked: one byte is malformed, 0500
  // lacks the ACK, and 0600 goes on to the card data type. A Spectrum Pro swipe needs a DFEE23
  // that parses.
  const Case cases[] = {
      {sp, "DFEE25020010" + start_tlvs(false), 3, KD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing."},
      {sp, "9F260100", 3, KD_RESULT_DEVICE_ERROR, "emv start response is missing the response code"},
      {au, "50", 3, KD_RESULT_DEVICE_ERROR, "emv start response is missing the response code"},
      {sp, "DFEE25025025", 3, KD_RESULT_CARDREMOVED, "emv start - card removed prematurely"},
      {au, "0008", 3, KD_RESULT_TIMEOUT, "emv start - timeout"},
      {au, "3007", 3, KD_RESULT_BADREAD, "emv start - bad swipe read"},
      {au, "5005", 3, KD_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)"},
      {au, "5001", 3, KD_RESULT_GENERICFAIL, "emv start - unexpected error code 0x5001: EMV PARSING TAGS FAILED"},
      {au, "0010" "02" + start_tlvs(), 3, KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported"},
      {sp, "DFEE25020010" "DFEE260102" + start_tlvs(), 3, KD_RESULT_FUNCNOTSUPPORTED,
       "emv start icc failed: AES mode not supported"},
      {sp, "DFEE25020010" "9F2608112233", 3, KD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag"},
      {au, "0007" "0600", 2, KD_RESULT_BADREAD, "Cancelling swipe because it exceeds the max number of allowed swipes"},
      {au, "0007" "05", 1, KD_RESULT_DEVICE_ERROR, "emv start magswipe response incorrectly formatted"},
      {au, "0007" "0500", 1, KD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK"},
      {au, "0007" "0600" "42", 1, KD_RESULT_UNSUPPORTEDCARD, "emv start magswipe failed: card data type unsupported (0x42)"},
      {sp, "DFEE25020007", 1, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found"},
      {sp, "DFEE25020007" "DFEE230402010000", 1, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted"},
      {au, "0011" "0600" "80" "00", 1, KD_RESULT_DEVICE_ERROR, "emv start parse magswipe data failed: track lengths were missing"},
  };
  for (const auto& c : cases) {
    make(c.type);
    const Bytes bytes = base::hex_decode(c.reply).value();
    base::Cursor in(bytes);
    EXPECT_EQ(KD_idtech_process_start_payment_result(dev.get(), in, nullptr, kE2e, kFallback, kIcc, c.interfaces),
              KD_IDTECH_START_FAILED) << c.reply;
    EXPECT_EQ(dev->result, c.result) << c.reply;
    EXPECT_EQ(error(), c.error) << c.reply;
  }
}

TEST_F(Emv, StartResultSwipeOnBothReaders) {
  idtechsim::Card card;
  // Fallback set in the record makes emv_fallback chipmalfunction and sets kFallback. The driver's
  // serial number matches the record's.
  card.track2 = ";4111111111111111=25121010000000000000?";
  idtechsim::RecordOptions o;
  o.serial = "SIM0000001";
  o.fallback = true;
  const Bytes record = idtechsim::msr_record(card, o);
  base::Dict driver;
  driver.set("serialnum", "SIM0000001");
  for (const auto type : {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_DEV_TYPE_IDTECH_AUGUSTA}) {
    make(type);
    Bytes reply;
    // The Augusta sends 0007, 0600 and the raw record. The Spectrum Pro sends 0007 inside DFEE25,
    // then the framed record as a DFEE23 TLV.
    if (type == KD_DEV_TYPE_IDTECH_AUGUSTA) {
      reply = {0x00, 0x07, 0x06, 0x00};
      reply.insert(reply.end(), record.begin(), record.end());
    } else {
      reply = base::hex_decode("DFEE25020007").value();
      const Bytes swipe = idtechsim::tlv("DFEE23", idtechsim::frame(record));
      reply.insert(reply.end(), swipe.begin(), swipe.end());
    }
    base::Cursor in(reply);
    ASSERT_EQ(KD_idtech_process_start_payment_result(dev.get(), in, &driver, kE2e, kFallback, kIcc, 3),
              KD_IDTECH_START_SWIPE) << error();
    EXPECT_EQ(result("emv_fallback"), "chipmalfunction");
    // The track 2 PAN keeps its first six and last four digits, and the rest of the track is
    // starred.
    EXPECT_TRUE(contains(result("e_trackdata"), ";411111******1111=********************?|"));
    EXPECT_EQ(result("e_id"), "Vexora|FFFF9876543210E00001");
    EXPECT_EQ(dev->store.get_text(kE2e), "Vexora");
    EXPECT_EQ(dev->store.get_bool(kFallback), true);
  }
}

TEST_F(Emv, ContinueResults) {
  struct Case {
    KD_dev_type_t type;
    std::string reply;
    bool ok;
    KD_result_t result;
    std::string error;
    bool started_after;
  };
  const auto sp = KD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
  const auto au = KD_DEV_TYPE_IDTECH_AUGUSTA;
  // 0004 is the online case: goonline and needcomplete are set and kStarted stays. 0000 succeeds
  // without going online and clears kStarted, as a bad PIN also does, while declines, timeouts and
  // removal keep it. The unexpected-code text shows 0x12 here.
  const Case cases[] = {
      {sp, "DFEE25020004" "9F2701809900", true, KD_RESULT_NONE, "", true},
      {au, "0004" "00" "9F270180" "DFEE260100", true, KD_RESULT_NONE, "", true},
      {au, "0000" "00" "9F270140", true, KD_RESULT_NONE, "", false},
      {au, "0001" "00", false, KD_RESULT_CARDDECLINE, "emv continue - declined by card", true},
      {au, "0003" "00", false, KD_RESULT_DECLINE, "emv continue - declined", true},
      {au, "0008" "00", false, KD_RESULT_TIMEOUT, "emv continue - timeout", true},
      {au, "1001" "00", false, KD_RESULT_BADPIN, "emv continue - bad or canceled PIN", false},
      {au, "5025" "00", false, KD_RESULT_CARDREMOVED, "emv continue - card removed prematurely", true},
      {au, "0012" "00", false, KD_RESULT_GENERICFAIL, "emv continue - unexpected error code 0x12: CARD IN", true},
      {sp, "9F2701", false, KD_RESULT_DEVICE_ERROR, "emv continue response is missing the response code", true},
      {sp, "DFEE25020004" "9F2702", false, KD_RESULT_GENERICFAIL, "emv continue - icc failed: couldn't read TLV tag", true},
  };
  for (const auto& c : cases) {
    make(c.type);
    dev->store.set_bool(kStarted, true);
    // Each case starts as if a start had run, with kStarted set and one icc tag stored.
    dev->store.set_text(kIcc, "9F26081122334455667788");
    const Bytes bytes = base::hex_decode(c.reply).value();
    base::Cursor in(bytes);
    EXPECT_EQ(KD_idtech_process_continue_payment_result(dev.get(), in, kIcc, kStarted), c.ok) << c.reply;
    EXPECT_EQ(dev->result, c.result) << c.reply;
    EXPECT_EQ(error(), c.error) << c.reply;
    EXPECT_EQ(dev->store.contains(kStarted), c.started_after) << c.reply;
    if (!c.ok) continue;
    EXPECT_TRUE(contains(result("icc"), "9F26081122334455667788")) << c.reply;
    EXPECT_TRUE(contains(result("icc"), "9F2701")) << c.reply;
    // icc holds the stored tags plus the reply's, without the DFEE25 status and without the empty
    // 99 TLV.
    EXPECT_FALSE(contains(result("icc"), "DFEE25")) << c.reply;
    EXPECT_FALSE(contains(result("icc"), "9900")) << c.reply;
    const bool online = c.reply.find("0004") != std::string::npos;
    EXPECT_EQ(result("goonline"), online ? "yes" : "");
    EXPECT_EQ(result("needcomplete"), online ? "yes" : "");
  }
}

// A tag the card gives again at the continue is sent once, with its new value, beside the start's.
TEST_F(Emv, ContinueTagsGoOverTheStartsOnce) {
  for (const auto type : {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_DEV_TYPE_IDTECH_AUGUSTA}) {
    make(type);
    dev->store.set_bool(kStarted, true);
    dev->store.set_text(kIcc, "5A084111111111111111" "95050000000000" "9F26081122334455667788");
    const std::string tags = "95050000008000" "9F2608AABBCCDDEEFF0011" "9F270180";
    const std::string reply = type == KD_DEV_TYPE_IDTECH_AUGUSTA ? "0004" "00" + tags : "DFEE25020004" + tags;
    const Bytes bytes = base::hex_decode(reply).value();
    base::Cursor in(bytes);
    ASSERT_TRUE(KD_idtech_process_continue_payment_result(dev.get(), in, kIcc, kStarted)) << error();
    // 5A is kept, 95 and 9F26 are replaced where they stood, and the new 9F27 goes last.
    EXPECT_EQ(result("icc"), "5A084111111111111111" "95050000008000" "9F2608AABBCCDDEEFF0011" "9F270180");
  }
}

TEST_F(Emv, CompleteResults) {
  struct Case {
    std::string reply;
    bool ok;
    KD_result_t result;
    std::string error;
    bool started_after;
  };
  // 0002 and 0000 succeed and 0003 and 0001 decline, and all four clear kStarted. A timeout,
  // removal, any other code or an empty reply leaves it set.
  const Case cases[] = {
      {"DFEE25020002" "9F270140", true, KD_RESULT_NONE, "", false},
      {"DFEE25020000", true, KD_RESULT_NONE, "", false},
      {"DFEE25020003" "9F270100", false, KD_RESULT_DECLINE, "emv complete - transaction declined", false},
      {"DFEE25020001", false, KD_RESULT_DECLINE, "emv complete - transaction declined", false},
      {"DFEE25020008", false, KD_RESULT_TIMEOUT, "emv complete - timeout", true},
      {"DFEE25025025", false, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely", true},
      {"DFEE25020004", false, KD_RESULT_GENERICFAIL, "emv complete - unexpected error code 0x04: GO ONLINE", true},
      {"", false, KD_RESULT_DEVICE_ERROR, "emv complete response is missing the response code", true},
  };
  for (const auto& c : cases) {
    make(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
    dev->store.set_bool(kStarted, true);
    // An empty reply decodes to no bytes at all.
    const Bytes bytes = base::hex_decode(c.reply).value();
    base::Cursor in(bytes);
    EXPECT_EQ(KD_idtech_process_complete_payment_result(dev.get(), in, kStarted), c.ok) << c.reply;
    EXPECT_EQ(dev->result, c.result) << c.reply;
    EXPECT_EQ(error(), c.error) << c.reply;
    EXPECT_EQ(dev->store.contains(kStarted), c.started_after) << c.reply;
  }
  // The card's answer goes into "icc" whether it approved or declined.
  make(KD_DEV_TYPE_IDTECH_AUGUSTA);
  const Bytes declined = base::hex_decode("0003" "00" "9F270100").value();
  base::Cursor in(declined);
  EXPECT_FALSE(KD_idtech_process_complete_payment_result(dev.get(), in, kStarted));
  EXPECT_EQ(result("icc"), "9F270100");
}

}  // namespace
