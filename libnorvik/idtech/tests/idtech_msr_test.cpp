// Swipe records, TLV helpers and display output messages.
#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/idtech/idtech.h"
#include "idtech_sim.h"

#include <gtest/gtest.h>

namespace {

using base::Bytes;

// A record after its type byte, laid out by hand: tracks 1-3 given as text (empty: absent), all
// present tracks encrypted, no hashes.
struct Record {
  // Each non-empty text sets bit (1 << index) in the clear status. Where encrypted_mask also has
  // that bit, the text sets the same bit in the encrypted status.
  std::string tracks[3];
  std::uint8_t clear_extra = 0;   // more bits of the clear/masked status
  std::uint8_t enc_extra = 0x80;  // KSN present
  std::optional<Bytes> extended;  // extended status bytes (sets bit 6 of the track status)
  std::size_t enc_block = 8;      // scheme 1
  std::size_t enc_fixed = 0;      // every encrypted track this long (TransArmor)
  // When non-empty, sets bit 7 of the clear status and is written right after the encrypted fills.
  std::string serial;
  // Count of 0x11 bytes written when bit 7 of the encrypted status is set. Ten of them hex-encode
  // to the twenty '1' characters the tests expect in e_id.
  std::size_t ksn_len = 10;
  // Raw bytes appended after the KSN, used for leftover data and for MAC fields.
  Bytes tail;
  // Bit i marks track i+1 as encrypted. 0 leaves every present track clear only.
  std::uint8_t encrypted_mask = 0x07;

  Bytes bytes() const {
    // The leading track status carries bit 6 only when extended status bytes follow the two status
    // bytes.
    Bytes out{static_cast<std::uint8_t>(extended ? 0x40 : 0)};
    std::uint8_t clear = clear_extra;
    std::uint8_t enc = enc_extra;
    for (int i = 0; i < 3; ++i) {
      out.push_back(static_cast<std::uint8_t>(tracks[i].size()));
      if (!tracks[i].empty()) {
        clear |= static_cast<std::uint8_t>(1 << i);
        enc |= static_cast<std::uint8_t>((encrypted_mask & (1 << i)));
      }
    }
    if (!serial.empty()) clear |= 0x80;
    out.push_back(clear);
    out.push_back(enc);
    if (extended) out.insert(out.end(), extended->begin(), extended->end());
    // Clear texts go in whole, back to back. Empty tracks add nothing; their zero length byte
    // already says so.
    for (const auto& t : tracks) out.insert(out.end(), t.begin(), t.end());
    for (int i = 0; i < 3; ++i) {
      if (tracks[i].empty() || (encrypted_mask & (1 << i)) == 0) continue;
      // Encrypted length is enc_fixed when set, otherwise the text length rounded up to enc_block.
      // For example, 37 characters with block 8 give (37+7)/8*8 = 40, and with block 16 give 48.
      // Block 0 gives none.
      const std::size_t n = enc_fixed != 0   ? enc_fixed
                            : enc_block == 0 ? 0
                                             : (tracks[i].size() + enc_block - 1) / enc_block * enc_block;
      // Fill values 0xE0, 0xE1 and 0xE2 keep tracks 1-3 apart in the hex the tests compare.
      out.insert(out.end(), n, static_cast<std::uint8_t>(0xE0 + i));
    }
    out.insert(out.end(), serial.begin(), serial.end());
    // Keyed on the status byte actually written, so enc_extra = 0 drops the KSN entirely.
    if ((enc & 0x80) != 0) out.insert(out.end(), ksn_len, 0x11);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// Each read() makes a fresh Augusta device, so results of an earlier read never show in a later
// one.
class Msr : public ::testing::Test {
protected:
  void SetUp() override { KD_init(); }
  void TearDown() override {
    dev.reset();
    KD_deinit();
  }
  // Takes a record without its type byte. `driver`, when given, supplies stored values such as
  // serialnum for the swap check.
  KD_result_t read(const Bytes& record, const base::Dict* driver = nullptr) {
    dev = std::make_unique<KD_dev_t>(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "");
    base::Cursor in(record);
    // Cleared first so that a successful read leaves err() empty.
    error = nullptr;
    return KD_idtech_read_msr(dev.get(), driver, in, &error, &outcome);
  }
  std::string result(std::string_view key) {
    return dev->results ? std::string(dev->results->get_or(key, "<none>")) : "<none>";
  }
  std::string err() const { return error != nullptr ? error : ""; }

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
  const char* error = nullptr;
  KD_idtech_msr_t outcome;
};

TEST_F(Msr, TrackLengthLimits) {
  struct Case {
    std::size_t t1, t2, t3;
    std::string error;
  };
  // The first row sits exactly at the limits 79/40/107. Each later row puts one track a single
  // character over its limit.
  const Case cases[] = {
      {79, 40, 107, ""},
      {80, 40, 107, "card data corrupted, track length 1 exceeds max (79 chars)"},
      {79, 41, 107, "card data corrupted, track length 2 exceeds max (40 chars)"},
      {79, 40, 108, "card data corrupted, track legnth 3 exceeds max (107 chars)"},
  };
  for (const auto& c : cases) {
    Record r;
    r.tracks[0] = std::string(c.t1, 'A');
    r.tracks[1] = std::string(c.t2, '2');
    r.tracks[2] = std::string(c.t3, '3');
    const KD_result_t got = read(r.bytes());
    EXPECT_EQ(got, c.error.empty() ? KD_RESULT_SUCCESS : KD_RESULT_DEVICE_ERROR) << err();
    EXPECT_EQ(err(), c.error);
  }
}

TEST_F(Msr, EncryptedLengthsBySchemeAndTheTrackText) {
  const std::string track = ";" + std::string(35, '4') + "?";  // 37 characters
  Record r1;
  r1.tracks[1] = track;
  ASSERT_EQ(read(r1.bytes()), KD_RESULT_SUCCESS) << err();
  // 37 characters rounded up to the 8-byte block give 40.
  EXPECT_EQ(outcome.enc_len[1], 40u);
  EXPECT_EQ(result("e_trackdata"), track + "|" + base::hex_encode(Bytes(40, 0xE1)));
  // e_id joins the scheme name and the hex KSN: 10 bytes of 0x11 give twenty '1' characters.
  EXPECT_EQ(result("e_id"), "Vexora|" + std::string(20, '1'));

  Record r2 = r1;
  r2.clear_extra = 0x10;  // scheme 2
  r2.enc_block = 16;
  r2.enc_extra = 0;       // AES carries no KSN here
  ASSERT_EQ(read(r2.bytes()), KD_RESULT_SUCCESS) << err();
  EXPECT_EQ(outcome.scheme, KD_IDTECH_E2E_AES);
  // The same 37 characters rounded up to a 16-byte block give 48.
  EXPECT_EQ(outcome.enc_len[1], 48u);
  // With no KSN in the record, no e_id is produced.
  EXPECT_EQ(result("e_id"), "<none>");

  // Tracks 1 and 2 with both parts: masked, masked, '|', encrypted 1, '|', encrypted 2.
  Record both;
  // 12 and 9 characters each round up to 16 encrypted bytes. Track 3's 8 bytes of 0xE2 do not
  // appear in the expected e_trackdata.
  both.tracks[0] = "%B4111^X^25?";
  both.tracks[1] = ";4111=25?";
  both.tracks[2] = "333";
  ASSERT_EQ(read(both.bytes()), KD_RESULT_SUCCESS) << err();
  EXPECT_EQ(result("e_trackdata"),
            "%B4111^X^25?;4111=25?|" + base::hex_encode(Bytes(16, 0xE0)) + "|" + base::hex_encode(Bytes(16, 0xE1)));
}

TEST_F(Msr, RecordChecks) {
  // The stored serial the "swapped" and "same serial" rows are checked against.
  base::Dict stored;
  stored.set("serialnum", "SER0000001");
  struct Case {
    std::string name;
    Record record;
    const base::Dict* driver;
    KD_result_t result;
    std::string error;
  };
  // Track 2 is present but encrypted_mask is 0, so no track has both a clear and an encrypted
  // part.
  Record clear_only;
  clear_only.tracks[1] = ";4111=25?";
  clear_only.encrypted_mask = 0;
  // The serial in the record differs from the stored one.
  Record swapped;
  swapped.tracks[1] = ";4111=25?";
  swapped.serial = "OTHER00001";
  Record same = swapped;
  same.serial = "SER0000001";
  // Every encrypted track is 344 bytes long and the KSN is 11 bytes.
  Record transarmor;
  transarmor.tracks[1] = ";4111=25?";
  transarmor.extended = Bytes{0x01, 0x02};  // scheme 3
  transarmor.enc_fixed = 344;
  transarmor.ksn_len = 11;
  // One byte beyond the KSN.
  Record leftover;
  leftover.tracks[1] = ";4111=25?";
  leftover.tail = {0x00};
  Record bad_scheme = transarmor;
  bad_scheme.extended = Bytes{0x01, 0x12};  // value 4
  // Scheme 2 while the default enc_extra still sets the KSN bit.
  Record aes_ksn;
  aes_ksn.tracks[1] = ";4111=25?";
  aes_ksn.clear_extra = 0x10;
  aes_ksn.enc_block = 16;
  // The KSN bit is cleared, so no KSN bytes are written.
  Record no_ksn;
  no_ksn.tracks[1] = ";4111=25?";
  no_ksn.enc_extra = 0;
  // Extended status with the 0x20 bit and a four-byte tail: this fails. mac_full adds ten more
  // bytes, after which the read succeeds.
  Record mac;
  mac.tracks[1] = ";4111=25?";
  mac.extended = Bytes{0x01, 0x20};
  mac.tail = {0x02, 0x00, 0xAA, 0xBB};
  Record mac_full = mac;
  mac_full.tail.insert(mac_full.tail.end(), 10, 0x44);
  // A single zero extended status byte is accepted.
  Record extended_zero;
  extended_zero.tracks[1] = ";4111=25?";
  extended_zero.extended = Bytes{0x00};
  const Case cases[] = {
      {"clear only", clear_only, nullptr, KD_RESULT_UNSUPPORTEDCARD,
       "masked+encrypted track data missing (need at least one track with both)"},
      {"swapped", swapped, &stored, KD_RESULT_DEVICE_SWAPPED,
       "Unexpected device swap! Device serial number in MSR card data doesn't match stored value."},
      {"same serial", same, &stored, KD_RESULT_SUCCESS, ""},
      {"nothing stored", swapped, nullptr, KD_RESULT_SUCCESS, ""},
      {"TransArmor key id", transarmor, nullptr, KD_RESULT_SUCCESS, ""},
      {"leftover", leftover, nullptr, KD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message."},
      {"bad scheme", bad_scheme, nullptr, KD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type"},
      {"AES with KSN", aes_ksn, nullptr, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type"},
      {"no KSN", no_ksn, nullptr, KD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data"},
      {"MAC cut", mac, nullptr, KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing"},
      {"MAC", mac_full, nullptr, KD_RESULT_SUCCESS, ""},
      {"extended 0", extended_zero, nullptr, KD_RESULT_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    // The result code and the error text are both checked, with the row name in failure output.
    EXPECT_EQ(read(c.record.bytes(), c.driver), c.result) << c.name << ": " << err();
    EXPECT_EQ(err(), c.error) << c.name;
  }
  ASSERT_EQ(read(transarmor.bytes()), KD_RESULT_SUCCESS);
  // An 11-byte KSN hex-encodes to 22 '1' characters.
  EXPECT_EQ(result("e_id"), "TransArmor|" + std::string(22, '1'));
  EXPECT_EQ(outcome.ksn_len, 11u);
  // e_trackdata stays when a later step fails.
  ASSERT_EQ(read(leftover.bytes()), KD_RESULT_DEVICE_ERROR);
  // e_trackdata is already stored when the trailing byte is refused.
  EXPECT_NE(result("e_trackdata"), "<none>");
  // Cut anywhere, a record fails cleanly.
  const Bytes whole = mac_full.bytes();
  // Every prefix, from 0 bytes up to one byte short, must fail; the whole record succeeds in the
  // "MAC" row.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_NE(read(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))), KD_RESULT_SUCCESS) << n;
  }
}

TEST_F(Msr, SimulatorRecordsReadBack) {
  for (int scheme : {1, 2, 3, 4}) {
    idtechsim::Card card;
    card.track1 = "%B4111111111111111^TEST/CARD^2512101000000000000000?";
    card.track2 = ";4111111111111111=25121010000000000000?";
    card.scheme = scheme;
    idtechsim::RecordOptions o;
    o.serial = "SIM0000001";
    // The simulator adds a MAC only for scheme 1.
    o.mac = scheme == 1;
    const Bytes record = idtechsim::msr_record(card, o);
    // msr_record's first byte is the record type, which the format check must accept.
    ASSERT_TRUE(KD_idtech_msr_format_valid(record[0]));
    // Skips the type byte, since read() takes what follows it.
    const KD_result_t r = read(Bytes(record.begin() + 1, record.end()));
    EXPECT_EQ(r, KD_RESULT_SUCCESS) << scheme << ": " << err();
    // outcome.scheme uses the same numbers as the simulator's scheme field.
    EXPECT_EQ(outcome.scheme, static_cast<std::uint32_t>(scheme));
  }
}

TEST(IdtechNames, SchemesAndRecordTypes) {
  const std::pair<std::uint32_t, std::string_view> names[] = {
      {1, "Vexora"}, {2, "AES"}, {3, "TransArmor"}, {4, "Voltage"}, {5, "VISA FPE"}, {6, "Verifone FPE"}, {7, "ERROR"}};
  for (const auto& [n, name] : names) {
    EXPECT_EQ(KD_idtech_e2e_to_string(n), name);
    // Only 1-6 round trip; their upper-cased names must map back to the number.
    if (n <= 6) {
      EXPECT_EQ(KD_idtech_string_to_e2e(base::to_upper(name)), n);
    }
  }
  // An unknown name maps to 0.
  EXPECT_EQ(KD_idtech_string_to_e2e("nope"), 0u);
  int valid = 0;
  for (int b = 0; b < 256; ++b) valid += KD_idtech_msr_format_valid(static_cast<std::uint8_t>(b)) ? 1 : 0;
  // Exactly four of the 256 byte values are valid record types.
  EXPECT_EQ(valid, 4);
  EXPECT_TRUE(KD_idtech_msr_format_valid(0x81));
}

// ---- TLVs ----

TEST(IdtechTlv, WritesLengthForms) {
  struct Case {
    std::string tag;
    std::size_t bytes;
    std::string head;  // "" refused
  };
  // Length forms: up to 127 takes one byte, 128-255 takes 81 plus one byte, and 256-65535 takes 82
  // plus two bytes. 65536, an empty tag and an empty value are refused.
  const Case cases[] = {{"9F02", 127, "9F027F"}, {"9F02", 128, "9F028180"}, {"9F02", 255, "9F0281FF"},
                        {"DF10", 256, "DF10820100"}, {"DF10", 65535, "DF1082FFFF"}, {"DF10", 65536, ""},
                        {"", 1, ""}, {"9C", 0, ""}};
  for (const auto& c : cases) {
    std::string out;
    // The value has 2 * bytes hex digits, so `bytes` is the value's length in bytes.
    EXPECT_EQ(KD_idtech_write_tlv_hex(out, c.tag, std::string(2 * c.bytes, 'A')), !c.head.empty()) << c.bytes;
    // Refused rows have an empty head, so only accepted rows constrain what is written.
    EXPECT_EQ(out.substr(0, c.head.size()), c.head);
  }
  std::string out;
  // An odd number of hex digits is refused by the plain writer.
  EXPECT_FALSE(KD_idtech_write_tlv_hex(out, "9C", "123"));
  // Left-pads to the width in hex digits: "2" becomes "02", a one-byte value.
  EXPECT_TRUE(KD_idtech_write_tlv_hex_leftpad(out, "5F36", "2", 2));
  // With width 0, the odd "123" is still padded to "0123", two bytes.
  EXPECT_TRUE(KD_idtech_write_tlv_hex_leftpad(out, "DF28", "123", 0));
  // Five digits exceed width 4, so the write is refused.
  EXPECT_FALSE(KD_idtech_write_tlv_hex_leftpad(out, "9F1A", "08400", 4));
  // Refused writes leave out untouched; only the two accepted elements appear.
  EXPECT_EQ(out, "5F360102" "DF28020123");
}

TEST(IdtechTlv, ReadsFlagsAndClearsThem) {
  struct Case {
    std::string input;
    std::string whole, value;
    bool f20, f40;
  };
  // Length byte A1 comes back as 81 with f20, C1 as 81 with f40, and E1 as 81 with both. The
  // returned element carries the cleared byte.
  const Case cases[] = {
      {"9F020100", "9F020100", "00", false, false},
      {"57A1021234", "5781021234", "1234", true, false},
      {"DFEF4DC1020102", "DFEF4D81020102", "0102", false, true},
      {"DFEF4DE1020102", "DFEF4D81020102", "0102", true, true},
      {"5F2D820002656E", "5F2D820002656E", "656E", false, false},
      {"DFEE2580", "DFEE2580", "", false, false},
  };
  for (const auto& c : cases) {
    const Bytes b = base::hex_decode(c.input).value();
    base::Cursor in(b);
    std::string value;
    bool f20 = false;
    bool f40 = false;
    EXPECT_EQ(KD_idtech_read_next_tlv_strdup(in, &value, &f20, &f40), c.whole) << c.input;
    EXPECT_EQ(value, c.value) << c.input;
    EXPECT_EQ(f20, c.f20) << c.input;
    EXPECT_EQ(f40, c.f40) << c.input;
    // A successful read consumes exactly one element.
    EXPECT_TRUE(in.at_end());
  }
  // Inputs that stop inside the tag, the length or the value.
  for (const std::string cut : {"9F", "9F02", "9F0202AA", "9F0281", "9F02840000000201"}) {
    const Bytes b = base::hex_decode(cut).value();
    base::Cursor in(b);
    EXPECT_EQ(KD_idtech_read_next_tlv_strdup(in, nullptr, nullptr, nullptr), std::nullopt) << cut;
    // A failed read leaves the cursor where it started.
    EXPECT_EQ(in.pos(), 0u) << cut;
  }
}

TEST(IdtechTlv, LogFormMasksCardholderData) {
  // Values of 5A, 5F20 and 57 become one '*' per hex digit, with tag and length kept. 9F26 passes
  // through unchanged.
  EXPECT_EQ(KD_idtech_tlv_for_log("5A084111111111111111"), "5A08****************");
  EXPECT_EQ(KD_idtech_tlv_for_log("5F2006414243444546"), "5F2006************");
  EXPECT_EQ(KD_idtech_tlv_for_log("5781021234"), "578102****");
  EXPECT_EQ(KD_idtech_tlv_for_log("9F26081122334455667788"), "9F26081122334455667788");
}

// ---- Display ----

class Display : public ::testing::Test {
protected:
  void SetUp() override {
    KD_init();
    dev = std::make_unique<KD_dev_t>(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "");
  }
  void TearDown() override {
    dev.reset();
    KD_deinit();
  }
  bool parse(const std::string& hex) {
    const Bytes b = base::hex_decode(hex).value();
    base::Cursor in(b);
    // "show" is the prefix every error text carries.
    return KD_nga_parse_output_message(in, dev.get(), "show", codes, texts);
  }
  std::string error() { return dev->results ? std::string(dev->results->get_or("error")) : std::string(); }

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
  std::vector<std::uint32_t> codes;
  std::vector<std::string> texts;
};

TEST_F(Display, TextAndMessageLines) {
  // Language field "en", then a display field of L = 7: line 01, "HELLO", 1C.
  ASSERT_TRUE(parse("0200656E" "0700" "01" "48454C4C4F" "1C")) << error();
  // A text line is reported as message tag 42, the "<CUSTOM>" entry.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{42}));
  EXPECT_EQ(texts, (std::vector<std::string>{"HELLO"}));

  // French is chosen, so coded lines resolve to French texts.
  dev->current_lang = KD_LANG_FR;
  ASSERT_TRUE(parse("0000" "0A00" "81" "03" "1C" "82" "40" "1C" "02" "4F4B" "1C")) << error();
  // Code 3 stays 3 and code 0x40 (64) maps to tag 40; the text line is 42. The vectors are
  // replaced by each parse, not appended to.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{3, 40, 42}));
  EXPECT_EQ(texts, (std::vector<std::string>{"APPROUVE", "<NULL>", "OK"}));
}

TEST_F(Display, MalformedBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {"02", "show: couldn't read length of language field from output message"},
      {"0300656E", "show: language field missing from output message"},
      {"0000", "show: couldn't read length of display message field from output message"},
      {"0000" "0700" "01" "48454C4C4F", "show: display message string not terminated"},
      {"0000" "0600" "01" "48454C4C4F1C", "show: display message string length invalid"},
      {"0000" "0300" "81" "03", "show: output message ended before end of line"},
      {"0000" "0300" "81" "0300", "show: display message code not terminated"},
      {"0000" "0400" "81" "031C", "show: length inconsistency detected in LCD output message"},
      {"0000" "0300", "show: output message ended before end of line"},
  };
  for (const auto& [hex, text] : cases) {
    // Results are cleared so that each row's error text is its own.
    dev->results.reset();
    EXPECT_FALSE(parse(hex)) << hex;
    EXPECT_EQ(error(), text) << hex;
    EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
  }
}

TEST_F(Display, ModesTagsAndTexts) {
  // Unlisted modes such as 4 and 0 fall to tag 5.
  const std::pair<std::uint8_t, int> modes[] = {{1, 0}, {2, 1}, {3, 2}, {8, 3}, {16, 4}, {4, 5}, {0, 5}};
  for (const auto& [mode, tag] : modes) EXPECT_EQ(KD_idtech_display_mode_to_tag(dev.get(), mode), tag);
  // Codes 0-39 map to themselves and 64/65 map to 40/41. 40 and 66 map to 0.
  const std::pair<std::uint8_t, std::uint32_t> tags[] = {{0, 0}, {1, 1}, {39, 39}, {40, 0}, {64, 40}, {65, 41}, {66, 0}};
  for (const auto& [code, tag] : tags) EXPECT_EQ(KD_idtech_code_to_msgtag(code), tag);
  EXPECT_EQ(KD_idtech_msgtag_to_str(39, KD_LANG_EN), "REMOVE CARD");
  EXPECT_EQ(KD_idtech_msgtag_to_str(39, KD_LANG_FR), "RETIRER LA CARTE");
  EXPECT_EQ(KD_idtech_msgtag_to_str(39, KD_LANG_ES), "RETIRE LA TARGETA");
  EXPECT_EQ(KD_idtech_msgtag_to_str(41, KD_LANG_EN), "LAST SWIPE TRY");
  // Tag 42 stands for custom text; 99 lies outside the table and gives "<NULL>".
  EXPECT_EQ(KD_idtech_msgtag_to_str(42, KD_LANG_ES), "<CUSTOM>");
  EXPECT_EQ(KD_idtech_msgtag_to_str(99, KD_LANG_EN), "<NULL>");
}

}  // namespace
