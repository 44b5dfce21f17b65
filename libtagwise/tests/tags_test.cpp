/*
 * Checks the tag table and the BER tag helpers. It tests the table's size, first and last rows,
 * unique tags and sane length ranges, and that find_tag agrees with a linear scan. It also tests
 * the name, type and length lookups from tag text, and reading a tag off the front of hex text.
 */
#include "libtagwise/tlv.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using tagwise::ValueType;

// Each tag must appear once and, where a maximum is set, the minimum must not exceed it.
TEST(TagTable, RowsAsTabled) {
  const auto rows = tagwise::tlv_tags();
  ASSERT_EQ(rows.size(), 125u);
  EXPECT_EQ(rows.front().tag, 0x9F01u);
  EXPECT_EQ(rows.front().name, "Acquirer Identifier");
  EXPECT_EQ(rows.back().tag, 0x9F6Eu);
  EXPECT_EQ(rows.back().name, "Form Factor Indicator");
  std::set<std::uint32_t> seen;
  for (const auto& row : rows) {
    EXPECT_TRUE(seen.insert(row.tag).second) << std::hex << row.tag;
    EXPECT_TRUE(row.max_len == 0 || row.min_len <= row.max_len) << std::hex << row.tag;
  }
}

// The look-up by number answers the row a scan of the table finds, for every one- and two-byte
// tag and for longer tags whose low bytes spell a tabled tag.
TEST(TagTable, FindTagAgreesWithATableScan) {
  const auto rows = tagwise::tlv_tags();
  // The reference lookup returns the first row whose tag number is equal, the same rule find_tag
  // promises.
  const auto scan = [&](std::uint32_t tag) -> const tagwise::TagRow* {
    for (const auto& row : rows) {
      if (row.tag == tag) return &row;
    }
    return nullptr;
  };
  std::size_t found = 0;
  // Covers every one- and two-byte number. Tags are unique, so a found count equal to the table
  // size shows that no row has a tag above 0xFFFF.
  for (std::uint32_t tag = 0; tag <= 0xFFFF; ++tag) {
    ASSERT_EQ(tagwise::find_tag(tag), scan(tag)) << std::hex << tag;
    found += scan(tag) ? 1 : 0;
  }
  EXPECT_EQ(found, rows.size());
  for (const auto& row : rows) {
    // Higher bytes set above a tabled tag must not match it, so the lookup has to compare the
    // whole number and not just its low bytes.
    for (const std::uint32_t high : {0x010000u, 0x9F0000u, 0xDF810000u, 0xFF000000u}) {
      EXPECT_EQ(tagwise::find_tag(high | row.tag), nullptr) << std::hex << (high | row.tag);
    }
  }
}

// Tag text is read without regard to case. Untabled or malformed text gives no name, the binary
// type and zero (unlimited) lengths.
TEST(TagTable, LookupsByTagText) {
  struct Case {
    const char* tag;
    const char* name;  // nullptr: not in the table
    ValueType type;
    std::uint32_t min, max;
  } cases[] = {
      {"9F02", "Amount, Authorised (Numeric)", ValueType::money_numeric, 6, 6},
      {"9f02", "Amount, Authorised (Numeric)", ValueType::money_numeric, 6, 6},
      {"81", "Amount, Authorised (Binary)", ValueType::money_binary, 4, 4},
      {"57", "Track 2 Equivalent Data", ValueType::cnumeric, 0, 19},
      {"5A", "Application Primary Account Number (PAN)", ValueType::cnumeric, 0, 10},
      {"8A", "Authorisation Response Code", ValueType::ascii, 1, 2},
      {"91", "Issuer Authentication Data", ValueType::binary, 8, 16},
      {"9F39", "Point-of-Service (POS) Entry Mode", ValueType::numeric, 1, 1},
      {"9F5B", "Issuer Script Results", ValueType::binary, 0, 256},
      {"BF0C", "File Control Information (FCI) Issuer Discretionary Data", ValueType::binary, 0, 222},
      {"9F0B", "Cardholder Name Extended", ValueType::ascii, 27, 45},
      {"C2", nullptr, ValueType::binary, 0, 0},
      {"DF8101", nullptr, ValueType::binary, 0, 0},
      {"9G02", nullptr, ValueType::binary, 0, 0},
      {"", nullptr, ValueType::binary, 0, 0},
  };
  for (const auto& c : cases) {
    const auto name = K_tlv_tag_name(c.tag);
    if (c.name) {
      EXPECT_EQ(name, c.name) << c.tag;
    } else {
      EXPECT_FALSE(name) << c.tag;
    }
    EXPECT_EQ(K_tlv_tag_type(c.tag), c.type) << c.tag;
    const auto lens = K_tlv_tag_lens(c.tag);
    EXPECT_EQ(lens.min, c.min) << c.tag;
    EXPECT_EQ(lens.max, c.max) << c.tag;
  }
}

// K_tlv_read_tag takes the tag's hex off the front of the view and returns its number; on any
// failure it returns 0 and leaves the view as it was. A first byte whose low five bits are all set
// (9F, DF, 1F) announces another byte. Each later byte with its top bit set announces one more, up
// to four bytes in all.
TEST(Ber, ReadTagAdvances) {
  struct Case {
    std::string text;
    std::uint32_t tag;
    std::string rest;  // what is left; on failure the text is untouched
  } cases[] = {
      {"5A021234", 0x5A, "021234"},
      {"9F0206", 0x9F02, "06"},
      {"9f02", 0x9F02, ""},
      {"DF810101", 0xDF8101, "01"},
      {"DF81810102", 0xDF818101, "02"},
      {"DF81818101", 0, "DF81818101"},  // the fourth byte announces a fifth
      {"1F00", 0x1F00, ""},
      {"00", 0, "00"},
      {"9F", 0, "9F"},
      {"5", 0, "5"},
      {"", 0, ""},
      {"ZZ", 0, "ZZ"},
  };
  for (const auto& c : cases) {
    std::string_view text = c.text;
    EXPECT_EQ(K_tlv_read_tag(text), c.tag) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
  // Converting whole text gives 0 for more than four tag bytes, and K_tlv_hexval gives 0 for a
  // non-hex character.
  EXPECT_EQ(K_tlv_tag_from_str("9F02"), 0x9F02u);
  EXPECT_EQ(K_tlv_tag_from_str("df818101"), 0xDF818101u);
  EXPECT_EQ(K_tlv_tag_from_str("DF81810101"), 0u);
  EXPECT_EQ(K_tlv_hexval('b'), 11u);
  EXPECT_EQ(K_tlv_hexval('x'), 0u);
}

}  // namespace
