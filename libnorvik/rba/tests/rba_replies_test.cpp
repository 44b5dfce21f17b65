// Reply bodies as terminals send them, taken apart by the readers the flows use.
#include "libnorvik/rba/rba_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// ASCII group and file separators that delimit the reply bodies below.
const std::string GS(1, 0x1D);
const std::string FS(1, 0x1C);

// Shorter serials are left-padded with zeros to eight characters, so an empty one becomes
// 00000000. Eight or more characters pass through as they are.
TEST(RbaReplies, StoredSerialIsPaddedOnlyWhenShort) {
  const struct {
    const char* serial;
    const char* stored;
  } cases[] = {
      {"", "00000000"}, {"42", "00000042"}, {"12345678", "12345678"}, {"1234567890", "1234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_rba_stored_serial(c.serial), c.stored) << c.serial;
}

// The body must start with status 2, then group, index and value separated by GS, with FS ending
// the value. A wrong status (94), group (241) or index (1), or no separator after the index, gives
// nothing, while an empty value still counts as a value.
TEST(RbaReplies, OneConfigurationValue) {
  const struct {
    std::string body;
    std::optional<std::string> value;  // for group 4, index 10
  } cases[] = {
      {"24" + GS + "10" + GS + "12345678", "12345678"},
      {"24" + GS + "10" + GS + "1234567890" + FS, "1234567890"},
      {"24" + GS + "10" + GS, ""},
      {"24" + GS + "10", std::nullopt},
      {"24" + GS + "1" + GS + "12345678", std::nullopt},
      {"241" + GS + "10" + GS + "12345678", std::nullopt},
      {"94" + GS + "10" + GS + "12345678", std::nullopt},
      {"9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto value = KD_rba_config_value(c.body, "4", "10");
    EXPECT_EQ(value.has_value(), c.value.has_value());
    if (value && c.value) {
      EXPECT_EQ(*value, *c.value);
    }
  }
}

// The id is the leading run of hex digits, in either case, at group 14 index 3. A non-hex first
// character, an empty value or another index gives an empty id.
TEST(RbaReplies, LoadIdentifier) {
  const struct {
    std::string body;
    const char* loadid;
  } cases[] = {
      {"214" + GS + "3" + GS + "12ABz", "12AB"},
      {"214" + GS + "3" + GS + "deadBEEF09", "deadBEEF09"},
      {"214" + GS + "3" + GS + "g12", ""},
      {"214" + GS + "3" + GS, ""},
      {"214" + GS + "4" + GS + "12AB", ""},
      {"9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_rba_loadid(c.body), c.loadid) << c.body;
}

// Each failure names the first check it fails, in the order status, group, index, value. The value
// is a signed decimal that must fill the field up to FS and fit in 64 bits.
TEST(RbaReplies, EncryptionTypeAndItsFailures) {
  const struct {
    std::string body;
    std::optional<std::int64_t> value;
    const char* error;
  } cases[] = {
      {"291" + GS + "1" + GS + "7", 7, nullptr},
      {"291" + GS + "1" + GS + "11" + FS, 11, nullptr},
      {"291" + GS + "1" + GS + "-1", -1, nullptr},
      {"9", std::nullopt, "Encryption type lookup failed"},
      {"", std::nullopt, "Encryption type lookup failed"},
      {"2", std::nullopt, "Group parse failed"},
      {"29x", std::nullopt, "Group parse failed"},
      {"290" + GS + "1" + GS + "7", std::nullopt, "Incorrect group returned"},
      {"291" + GS, std::nullopt, "Index parse failed"},
      {"291" + GS + "2" + GS + "7", std::nullopt, "Incorrect index returned"},
      {"291" + GS + "1" + GS, std::nullopt, "Encryption value parse failed"},
      {"291" + GS + "1" + GS + "7x", std::nullopt, "Encryption value parse failed"},
      {"291" + GS + "1" + GS + "99999999999999999999", std::nullopt, "Encryption value parse failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const KD_rba_encryption_reply_t reply = KD_rba_encryption(c.body);
    EXPECT_EQ(reply.value, c.value);
    EXPECT_STREQ(reply.error, c.error);
  }
}

// pieces counts the six FS-separated pieces after the status piece, empty ones included. entries
// keeps only the two with a numeric group and index and a value. The piece without a value, the
// one with group x, the empty one and the one with a fourth field are dropped.
TEST(RbaReplies, SettingsEntries) {
  const std::string body = "2" + GS + FS + "10" + GS + "1" + GS + "1" + FS + "7" + GS + "22" + FS + "x" + GS + "1" + GS +
                      "0" + FS + FS + "11" + GS + "1" + GS + "1 0 2" + FS + "9" + GS + "2" + GS + "1" + GS + "4";
  const auto reply = KD_rba_settings(body);
  ASSERT_EQ(reply.status, 2u);
  EXPECT_EQ(reply.pieces, 6u);
  ASSERT_EQ(reply.entries.size(), 2u);
  EXPECT_EQ(reply.entries[0].group, 10);
  EXPECT_EQ(reply.entries[0].index, 1);
  EXPECT_EQ(reply.entries[0].value, "1");
  EXPECT_EQ(reply.entries[1].group, 11);
  EXPECT_EQ(reply.entries[1].value, "1 0 2");

  EXPECT_EQ(KD_rba_settings("9").status, 9u);
  EXPECT_EQ(KD_rba_settings("2").pieces, 0u);
  EXPECT_FALSE(KD_rba_settings("").status);
  EXPECT_FALSE(KD_rba_settings("x2").status);
}

// decimal takes an optional minus and digits only, and fails at 2^63. status needs two leading
// digits and ignores the rest. A variable reply needs its eight-character prefix but may have an
// empty value. The card flag is character 10, so an 11-character prefix is enough and a
// 10-character one is not.
TEST(RbaReplies, NumbersStatusesVariablesAndCardFlags) {
  EXPECT_EQ(KD_rba_decimal("-15"), -15);
  EXPECT_EQ(KD_rba_decimal("0"), 0);
  EXPECT_FALSE(KD_rba_decimal(""));
  EXPECT_FALSE(KD_rba_decimal("+1"));
  EXPECT_FALSE(KD_rba_decimal("1 "));
  EXPECT_FALSE(KD_rba_decimal("9223372036854775808"));

  EXPECT_EQ(KD_rba_status("00"), 0u);
  EXPECT_EQ(KD_rba_status("15x"), 15u);
  EXPECT_FALSE(KD_rba_status("1"));
  EXPECT_FALSE(KD_rba_status("x5"));

  EXPECT_EQ(KD_rba_variable_value("20000409" "3"), "3");
  EXPECT_EQ(KD_rba_variable_value("20000409"), "");
  EXPECT_FALSE(KD_rba_variable_value("2000040"));
  EXPECT_FALSE(KD_rba_variable_value("60000409" "3"));

  const std::string card = "01.0000" + FS + "00I" + std::string(26, '0') + "N";
  EXPECT_EQ(KD_rba_card_flag(card), 'I');
  EXPECT_EQ(KD_rba_card_flag(card.substr(0, 11)), 'I');
  EXPECT_FALSE(KD_rba_card_flag(card.substr(0, 10)));
}

// Splitting keeps empty fields, so three separators give four fields and an empty body gives one.
// Field text is cut to 127 characters before trimming, so 126 spaces then ab leaves a.
TEST(RbaReplies, UnitDataFields) {
  const std::string body = FS + "iPP350" + FS + FS;
  const auto fields = KD_rba_unit_fields(body);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1], "iPP350");
  EXPECT_EQ(KD_rba_unit_fields("").size(), 1u);

  EXPECT_EQ(KD_rba_unit_field_text("  iSC250 \t"), "iSC250");
  EXPECT_EQ(KD_rba_unit_field_text("   "), "");
  EXPECT_EQ(KD_rba_unit_field_text(std::string(200, 'a')), std::string(127, 'a'));
  EXPECT_EQ(KD_rba_unit_field_text(std::string(126, ' ') + "ab"), "a");
}

}  // namespace
