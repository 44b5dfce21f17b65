/*
 * Checks the typed insert and read functions, which convert between caller values and the hex
 * stored for a tag according to its value type and length limits. The small factories wrap each
 * insert in one Insert signature so that a single table can mix them. Insert cases start from an
 * empty dictionary and inspect the one stored entry or the error text, and a refused insert must
 * leave the dictionary empty. Read cases store hex directly with set and check the text or the
 * 32-bit number read back from it.
 */
#include "libtagwise/tlv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using Insert = std::function<bool(base::Dict&, std::string&)>;

// The closure captures its arguments by value, so it stays usable after the factory returns.
Insert number(const char* tag, std::uint32_t n) {
  return [=](base::Dict& d, std::string& e) { return K_tlv_tag_insert_number(d, tag, n, e); };
}
Insert money(const char* tag, const char* amount) {
  return [=](base::Dict& d, std::string& e) { return K_tlv_tag_insert_money(d, tag, amount, e); };
}
Insert cnumber(const char* tag, const char* digits) {
  return [=](base::Dict& d, std::string& e) { return K_tlv_tag_insert_cnumber(d, tag, digits, e); };
}
// text is copied into the closure as a std::string, so a temporary argument is fine.
Insert ascii(const char* tag, std::string text) {
  return [=](base::Dict& d, std::string& e) { return K_tlv_tag_insert_ascii(d, tag, text, e); };
}
Insert binary(const char* tag, const char* hex) {
  return [=](base::Dict& d, std::string& e) { return K_tlv_tag_insert_binary(d, tag, hex, e); };
}

// A number is padded to a numeric tag's minimum length (840 in the n2 tag 9F1A becomes 0840). For
// money_binary it becomes a 4-byte big-endian amount (1234 is 0x4D2), odd cn digits get an F pad
// on the right, and an ans tag gets eight ASCII digit bytes. Money text is scaled to hundredths,
// so 1.5 becomes 150. Keys are stored upper-case, and binary inserts are still checked against the
// tag's type.
TEST(Insert, StoresTheEncodedValue) {
  struct Case {
    const char* what;
    Insert insert;
    const char* key;
    const char* stored;
  } cases[] = {
      {"number n6", number("9F02", 1234), "9F02", "000000001234"},
      {"number n2", number("9F1A", 840), "9F1A", "0840"},
      {"number n2 full", number("9F1A", 1234), "9F1A", "1234"},
      {"number money binary", number("81", 1234), "81", "000004D2"},
      {"number cn, no minimum", number("5A", 1234), "5A", "1234"},
      {"number cn, odd digits", number("5A", 123), "5A", "123F"},
      {"number ans", number("9F1C", 1234), "9F1C", "3030303031323334"},
      {"money n", money("9F03", "12.34"), "9F03", "000000001234"},
      {"money one decimal", money("9F02", "1.5"), "9F02", "000000000150"},
      {"money b", money("9F04", "0.99"), "9F04", "00000063"},
      {"cnumber track 2", cnumber("57", "1234=5678"), "57", "1234D5678F"},
      {"cnumber even", cnumber("5A", "4761739001010010"), "5A", "4761739001010010"},
      {"cnumber n", cnumber("9F02", "1234"), "9F02", "000000001234"},
      {"cnumber ans", cnumber("9F1C", "12345678"), "9F1C", "3132333435363738"},
      {"ascii 8A", ascii("8A", "00"), "8A", "3030"},
      {"ascii unknown tag", ascii("DF01", "Hi"), "DF01", "4869"},
      {"binary", binary("9F26", "1122334455667788"), "9F26", "1122334455667788"},
      {"binary lower-case tag", binary("9f26", "aabbccddeeff0011"), "9F26", "aabbccddeeff0011"},
      {"binary four-byte tag", binary("DF818101", "01"), "DF818101", "01"},
      {"binary decodes by type", binary("57", "1234D5678F"), "57", "1234D5678F"},
  };
  for (const auto& c : cases) {
    base::Dict d(true);
    std::string error;
    ASSERT_TRUE(c.insert(d, error)) << c.what << ": " << error;
    ASSERT_EQ(d.size(), 1u) << c.what;
    EXPECT_EQ(d.begin()->key, c.key) << c.what;
    EXPECT_EQ(d.begin()->value, c.stored) << c.what;
  }
}

// A cn insert into a binary tag fails as "cannot convert number into binary", and into a
// money_binary tag with the tag-type error. The track 2 insert accepts "=" but not a literal D.
// 4294967296 does not fit 32 bits. 12345 in the two-byte 9F1A gives five digits, which fails as an
// odd hex length. A twenty-one-digit PAN needs 11 bytes against a maximum of 10.
TEST(Insert, RefusesWithTheReason) {
  struct Case {
    Insert insert;
    const char* error;
  } cases[] = {
      {binary("9F", "00"), "Invalid tag format"},
      {binary("9F0201", "00"), "Invalid tag format"},
      {binary("00", "00"), "Invalid tag format"},
      {binary("9G", "00"), "Invalid tag format"},
      {binary("", "00"), "Invalid tag format"},
      {binary("9F26", "123"), "hex length must be even"},
      {binary("9F26", "12ZZ"), "not a hex-encoded value"},
      {binary("9F02", "1234"), "binary form too short. Need 6, have 2"},
      {binary("9F26", "112233445566778899"), "binary form too long. Max 8, have 9"},
      {binary("9F02", "0000000012AB"), "binary form can not be decoded for tag type"},
      {binary("8A", "0102"), "binary form can not be decoded for tag type"},
      {binary("57", "12E4"), "binary form can not be decoded for tag type"},
      {ascii("9F02", "00"), "Not an ASCII field"},
      {ascii("8A", "\x01" "0"), "string is not printable"},
      {ascii("8A", ""), "minimum length is 1"},
      {ascii("8A", "000"), "maximum length is 2"},
      {ascii("ZZ", "00"), "Invalid tag format"},
      {number("9F26", 1), "cannot convert number into tag type"},
      {number("C2", 1), "cannot convert number into tag type"},
      {number("9F1A", 12345), "hex length must be even"},
      {money("9F02", "12.345"), "invalid amount"},
      {money("9F02", "-1"), "invalid amount"},
      {money("9F26", "1.00"), "cannot convert number into tag type"},
      {cnumber("9F26", "1234"), "cannot convert number into binary"},
      {cnumber("C2", "3"), "cannot convert number into binary"},
      {cnumber("9F02", "12x4"), "Cannot convert into numeric form"},
      {cnumber("9F02", ""), "Cannot convert into numeric form"},
      {cnumber("9F02", "4294967296"), "Cannot convert into numeric form"},
      {cnumber("57", "1234D5678"), "Invalid character set"},
      {cnumber("57", "1234 5678"), "Invalid character set"},
      {cnumber("81", "1234"), "cannot convert number into tag type"},
      {cnumber("5A", "123456789012345678901"), "binary form too long. Max 10, have 11"},
  };
  for (const auto& c : cases) {
    base::Dict d(true);
    std::string error;
    EXPECT_FALSE(c.insert(d, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(d.empty()) << c.error;
  }
}

// A later insert of the same tag replaces the value in its earlier position, whatever kind of
// insert is used; 2.00 is stored as 000000000200.
TEST(Insert, ReplacesAnEarlierValue) {
  base::Dict d(true);
  std::string error;
  ASSERT_TRUE(K_tlv_tag_insert_number(d, "9F02", 1, error));
  ASSERT_TRUE(K_tlv_tag_insert_binary(d, "5A", "1234", error));
  ASSERT_TRUE(K_tlv_tag_insert_money(d, "9F02", "2.00", error));
  EXPECT_EQ(K_tlv_output_tlv("", d, error), "9F02060000000002005A021234");
}

// Text reads drop the leading zeros of numbers (0840 gives 840, 00 gives 0) and show amounts with
// two decimals. They turn the track 2 D into "=" and drop the F pad in either case, and they fall
// back to the stored hex when the value does not decode. Values wider than 64 bits are still
// converted.
TEST(GetData, TypedText) {
  struct Case {
    const char* tag;
    const char* stored;
    const char* text;
  } cases[] = {
      {"5F24", "251231", "251231"},
      {"9F1A", "0840", "840"},
      {"9F35", "00", "0"},
      {"9F02", "000000001234", "12.34"},
      {"9F02", "000000000005", "0.05"},
      {"9F02", "0000000012AB", "0000000012AB"},  // does not decode: the hex
      {"81", "000004D2", "12.34"},
      {"81", "FFFFFFFF", "42949672.95"},
      {"57", "1234D5678F", "1234=5678"},
      {"57", "1234d5678f", "1234=5678"},
      {"5A", "4761739001010010", "4761739001010010"},
      {"8A", "3030", "00"},
      {"8A", "0102", "0102"},
      {"9F26", "1122334455667788", "1122334455667788"},
      {"C2", "03", "03"},
      // Longer than 64 bits: leading zeros go as text, nothing wraps.
      {"9F20", "000000000000000000000012345678901234567890", "12345678901234567890"},
      {"9F02", "0000000000000000000000000123456789012345678901", "1234567890123456789.01"},
  };
  for (const auto& c : cases) {
    base::Dict d(true);
    d.set(c.tag, c.stored);
    // Starting from non-empty text shows that the read replaces the output rather than appending
    // to it.
    std::string text = "old";
    EXPECT_TRUE(K_tlv_tag_get_data(d, c.tag, text)) << c.tag;
    EXPECT_EQ(text, c.text) << c.tag << " " << c.stored;
  }
  std::string text = "old";
  EXPECT_FALSE(K_tlv_tag_get_data(base::Dict(true), "9F02", text));
  EXPECT_EQ(text, "");
}

// A numeric read succeeds only where the value decodes to a 32-bit number; text-typed 8A holding
// 3132 reads as 12. On failure the output must stay as it was.
TEST(GetData, Numeric) {
  struct Case {
    const char* tag;
    const char* stored;
    bool ok;
    std::uint32_t value;
  } cases[] = {
      {"9F02", "000000001234", true, 1234},  // hundredths
      {"81", "000004D2", true, 1234},
      {"9F1A", "0840", true, 840},
      {"5A", "1234", true, 1234},
      {"8A", "3132", true, 12},
      {"9F41", "4294967295", true, 4294967295u},
      {"9F41", "4294967296", false, 0},
      {"9F20", "000000000000000000000012345678901234567890", false, 0},
      {"57", "1234D5678F", false, 0},
      {"8A", "0102", false, 0},  // not text, so not read as the digits of its hex
      {"8A", "3041", false, 0},
      {"9F26", "1122334455667788", false, 0},
      {"C2", "03", false, 0},
      {"81", "FFFFFFFF", false, 0},  // above the largest amount
  };
  for (const auto& c : cases) {
    base::Dict d(true);
    d.set(c.tag, c.stored);
    // 77 is a sentinel that every refused read must leave in place.
    std::uint32_t value = 77;
    EXPECT_EQ(K_tlv_tag_get_data_numeric(d, c.tag, value), c.ok) << c.tag << " " << c.stored;
    EXPECT_EQ(value, c.ok ? c.value : 77u) << c.tag << " " << c.stored;
  }
  std::uint32_t value = 77;
  EXPECT_FALSE(K_tlv_tag_get_data_numeric(base::Dict(true), "9F02", value));
  EXPECT_EQ(value, 77u);
}

// The raw read returns the stored hex unchanged, or nothing when the tag is absent.
TEST(GetData, Raw) {
  base::Dict d(true);
  d.set("9F02", "000000001234");
  EXPECT_EQ(K_tlv_tag_get_data_raw(d, "9F02"), "000000001234");
  EXPECT_FALSE(K_tlv_tag_get_data_raw(d, "5A"));
}

}  // namespace
