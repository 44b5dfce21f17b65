// The EMV configuration records, each written alone from a small load: widths, order, fills
// and the values taken from the load data.
#include "libnorvik/xpi/xpi_emv_records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Turns a record buffer into a std::string so that EXPECT_EQ compares it whole, embedded NULs
// included.
std::string str(const base::Buffer& b) { return std::string(b.view()); }
std::string nul(std::size_t n) { return std::string(n, '\0'); }
// A text of `width` characters: the text, then NULs.
std::string t(std::string_view s, std::size_t width) { return std::string(s) + nul(width - s.size()); }

// Each test gets a fresh load built in SetUp, so records read only the fields set there plus
// whatever the test adds itself.
class XpiEmvRecords : public ::testing::Test {
protected:
  void SetUp() override {
    // Fields are set on a RID (A000000003), on single AIDs (A0000000031010, A0000000032010) or
    // with an empty AID. The last argument keeps two values of one field apart: TERMCAPS for
    // A000000003 is E0F8C8 with false and E068C8 with true. D14 below carries the first and D19
    // the second.
    ld = KD_load_create();
    auto* l = ld.get();
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_DESCRIPTION, "Visa", false);
    KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "Visa Credit", false);
    KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_PARTIAL_MATCHING, "1", false);
    KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_AID_VERSION, "008C", false);
    KD_load_set_emvfield(l, "A0000000032010", KD_EMVFIELD_AID_VERSION, "0096", false);
    // Fields set with an empty AID reach records of every AID. For example, 12.34 shows up in D19
    // as the twelve digits 000000001234, and 840 fills both code fields.
    KD_load_set_emvfield(l, "", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "12.34", false);
    KD_load_set_emvfield(l, "", KD_EMVFIELD_COUNTRYCODE, "840", false);
    KD_load_set_emvfield(l, "", KD_EMVFIELD_CURRENCYCODE, "840", false);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_TARGET_PERCENT_RANDOM, "20", false);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "1.5", false);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_MAX_PERCENT_BIASED, "80", false);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_TAC_DEFAULT, "DC4000A800", false);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_TERMCAPS, "E068C8", true);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "50", true);
    KD_load_set_emvfield(l, "A000000003", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "100.00", true);
    KD_load_set_emvfield(l, "A000000004", KD_EMVFIELD_TERMCAPS, "E0F8C8", true);
    KD_load_set_emvfield(l, "A000000004", KD_EMVFIELD_CTLS_DEFAULT_UDOL, "9F6A04", true);
    KD_load_set_emvfield(l, "A000000004", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "25", true);
    KD_load_set_emvfield(l, "A000000004", KD_EMVFIELD_TAC_DENY, "0000000000", true);
    // The one CAPK that D11 reads: RID, index 92, modulus AABBCC, exponent 03, checksum 0102.
    KD_load_add_capk(l, "A000000003", "92", "AABBCC", "03", "0102");
  }
  std::unique_ptr<KD_load_t> ld;
};

TEST_F(XpiEmvRecords, TableCreationAndCapks) {
  // Both numbers go out as zero-padded digits, two for the first and three for the second.
  EXPECT_EQ(str(KD_xpi_record_d16(3, 4)), "03004");

  // Index 10 gives "10" at the front and 0x0A in the four index bytes. Between them come 4 NULs,
  // the description in 36, the RID in 11 and the file name RID.CSN in 32 (14 characters and 18
  // NULs), with 31 NULs at the end.
  const std::string d15 = str(KD_xpi_record_d15(ld.get(), "A000000003", 10));
  EXPECT_EQ(d15, "10" + nul(4) + t("Visa", 36) + t("A000000003", 11) + "A000000003.CSN" + nul(18) +
                     "\x0A\x00\x00\x00"s + nul(31));
  // The index goes out as its hex text read back as bytes, NUL-filled to four.
  const std::pair<std::size_t, std::string> indexes[] = {
      {0, "\x00\x00\x00\x00"s}, {0x1A, "\x1A\x00\x00\x00"s}, {0x123, "\x01\x23\x00\x00"s},
      {0x12345678, "\x12\x34\x56\x78"s},
  };
  // The offset 2+4+36+11+14+18 = 85 skips straight to the index field. For example, 0x123 is the
  // text "123"; its odd length makes 0x01 alone the first byte, then 0x23, then two NULs.
  for (const auto& [index, bytes] : indexes) {
    EXPECT_EQ(str(KD_xpi_record_d15(ld.get(), "A000000003", index)).substr(2 + 4 + 36 + 11 + 14 + 18, 4), bytes)
        << index;
  }

  // Exponent right-aligned in at least one byte; checksum zero-filled to 20 bytes.
  const std::string d11 = str(KD_xpi_record_d11(ld.get(), "A000000003", "92"));
  // Modulus and exponent each follow a three-digit byte count ("003", "001"), and the two checksum
  // bytes are padded with 18 NULs to 20.
  EXPECT_EQ(d11, "010A000000003002" "92" "003\xAA\xBB\xCC" "001\x03" "\x01\x02"s + nul(18));

  // Hex of odd length gives its first digit alone as the first byte: an exponent written "3" is
  // the key's exponent 3, not a missing one; a checksum of 20 bytes or more is kept whole.
  KD_load_add_capk(ld.get(), "A000000004", "F1", "ABBCC", "3", std::string(42, '1'));
  // "ABBCC" gives 0A BB CC, "3" gives 03, and the 42 digits give 21 bytes of 0x11 with none cut.
  const std::string odd = str(KD_xpi_record_d11(ld.get(), "A000000004", "F1"));
  EXPECT_EQ(odd, "010A000000004002" "F1" "003\x0A\xBB\xCC" "001\x03"s + std::string(21, '\x11'));
}

TEST_F(XpiEmvRecords, AidRecords) {
  // The two numbers lead the record, the second written one higher: (0,0) gives 0001 and (2,1)
  // gives 0202. Partial matching "1" comes out as byte 2, and the AID version fills two six-wide
  // fields.
  EXPECT_EQ(str(KD_xpi_record_d13(ld.get(), "A0000000031010", 0, 0)),
            "0001" + t("A0000000031010", 32) + "\x02"s + nul(3) + t("008C", 6) + t("008C", 6) + t("Visa Credit", 16));
  // No partial matching (byte 1) and no description of its own: the RID's.
  EXPECT_EQ(str(KD_xpi_record_d13(ld.get(), "A0000000032010", 2, 1)),
            "0202" + t("A0000000032010", 32) + "\x01"s + nul(3) + t("0096", 6) + t("0096", 6) + t("Visa", 16));

  struct Case {
    std::string aid;
    std::string tail;  // scheme, partial, "0", contactless, number
  };
  // Only AIDs that D17 knows give a record; A0000009991010 below gets an empty one.
  const Case cases[] = {
      {"A0000000031010", "06" "1" "0" "1" "192"},
      {"A0000000041010", "01" "0" "0" "1" "209"},
      {"A00000002501", "02" "0" "0" "0" "194"},
      {"A0000000651010", "13" "0" "0" "0" "128"},
      {"A0000003241010", "14" "0" "0" "0" "128"},
  };
  for (const Case& c : cases) {
    // Every record shares the prefix: the index in three digits, the AID in 32, then "07" "16"
    // before the AID's own tail.
    EXPECT_EQ(str(KD_xpi_record_d17(ld.get(), c.aid, 7)), "007" + t(c.aid, 32) + "07" "16" + c.tail) << c.aid;
  }
  EXPECT_TRUE(KD_xpi_record_d17(ld.get(), "A0000009991010", 7).empty());
}

TEST_F(XpiEmvRecords, EmvtRecords) {
  // The name field holds "VISA", not the load's description "Visa". The TAC default is 10 wide,
  // and the contactless TERMCAPS E068C8 is used.
  const std::string visa = str(KD_xpi_record_d19(ld.get(), "A000000003", 0));
  EXPECT_EQ(visa, "000" + t("VISA", 20) + "000000001234" "000000005000" "000000010000" + t("DC4000A800", 10) +
                      nul(10) + nul(10) + "B2000000" "00" + t("E068C8", 6) + nul(10) + "840" "840");
  const std::string other = str(KD_xpi_record_d19(ld.get(), "A000000999", 3));
  EXPECT_EQ(other.substr(0, 23), "003" + t("OTHER: 99", 20));
  // 23+36+30 = 89 is where Visa has B2000000; an RID with nothing set gets eight zeros there.
  EXPECT_EQ(other.substr(23 + 36 + 30, 8), "00000000");
}

TEST_F(XpiEmvRecords, MvtRecord) {
  // Only the first nine of the twelve digits passed in show up in the record ("123456789").
  const std::string d14 = str(KD_xpi_record_d14(ld.get(), "A000000003", 12, "123456789012"));
  std::string want = "12" "\x00\x12\x00\x12\x01\x00"s;
  want += "\x00\x14"s + "\x00\x00\x12\x34"s + "\x00\x00\x00\x96"s + "\x00\x50"s;
  want += nul(2) + "\x00\x00\x01\x00"s;
  want += t("DC4000A800", 12) + nul(12) + nul(12) + nul(66) + nul(66);
  want += "\xFF\xFF\x00\x00"s + nul(4) + "0840" + nul(2) + "0840" + nul(2);
  want += t("E0F8C8", 8) + nul(12) + nul(4) + t("0000", 6) + nul(4);
  want += "123456789";
  want += t("000000000000000", 16) + t("000000000000", 14) + t("FF", 3) + t("1", 2) + t("010", 4) + t("0", 2) +
          t("8", 2) + t("0", 3) + t("0", 2) + t("0", 3) + t("1", 2);
  want += nul(6) + "\x01\x00"s + nul(84);
  EXPECT_EQ(d14, want);
}

TEST_F(XpiEmvRecords, PayPassRecords) {
  // E0F8C8: T1 E0, T2 F8, T3 C8; no-CVM caps E008C8, N2 08.
  EXPECT_EQ(str(KD_xpi_record_d21(ld.get(), 1)),
            "001" "01" "E0" "C8" "F8" "08" "F8" "08" + t("9F6A04", 20) + "000000002500" "000000000000" "00");
  const std::string d23 = str(KD_xpi_record_d23(ld.get(), 1));
  // The record has a fixed size of 94 bytes, whatever the field values.
  EXPECT_EQ(d23.size(), 94u);
  EXPECT_EQ(d23, "01" "000000002500" "000000000000" "E0F8C8" + nul(10) + t("0000000000", 10) + nul(10) +
                     "C8" "F8" "08" "000000002500" "000000000000" "00");
}

TEST(XpiNoCvmCaps, ClearsTheCvmNibble) {
  // Six hex digits lose the high nibble of the second byte (F8 becomes 08), and lowercase comes
  // back uppercase. Input that is four characters long or not hex is returned as given, and ten
  // digits come back as their first eight.
  const std::pair<std::string, std::string> cases[] = {
      {"E0F8C8", "E008C8"}, {"e0f8c8", "E008C8"}, {"E008C8", "E008C8"},
      {"E0F8", "E0F8"},     {"XYZ123", "XYZ123"}, {"0123456789", "01234567"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gen_no_cvm_caps(in), want) << in;
}

}  // namespace
