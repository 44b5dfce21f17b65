/*
 * Table-driven checks that pin down the text converters and parsers from kd_types.h, with one test
 * per enumeration or bitmask. Each table pairs a raw number with the exact text expected,
 * including values outside the named range, so that the fallback texts are fixed as well as the
 * names. Mask converters are fed combinations, which also fixes the order in which names are
 * joined. Parsers are checked for case handling, whole-name matching and what they return for text
 * they don't know.
 */
#include "libnorvik/core/kd_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

// Codes 35 and 0xFFFFFFFF sit past the last named code, so both must fall back to "UNKNOWN".
TEST(ResultCodes, EveryCodeHasItsText) {
  struct Case {
    std::uint32_t code;
    std::string_view text;
  } cases[] = {
      {0, "NONE"},           {1, "SUCCESS"},          {2, "FUNCNOTSUPPORTED"},    {5, "INVALIDUSE"},
      {8, "OPRUNNING"},      {12, "GENERICFAIL"},     {13, "DEVICECONNUNSUPPORTED"}, {14, "DEVICE_SWAPPED"},
      {17, "DEVICE_DISCONNECTED"}, {19, "CANCEL"},    {21, "TIMEOUT"},            {30, "CHIPCARDSWIPED"},
      {31, "FAILURE_ICC"},   {33, "CLESS_OVERLIMIT"}, {34, "DEVICENOTLOADED"},
      {35, "UNKNOWN"},       {0xFFFFFFFF, "UNKNOWN"},
  };
  // Streaming the code into the assertion names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(KD_result_to_str(KD_result_t{c.code}), c.text) << c.code;
  // No gap in 0-34: every code has its own text.
  for (std::uint32_t code = 0; code <= 34; ++code) EXPECT_NE(KD_result_to_str(KD_result_t{code}), "UNKNOWN") << code;
}

// Levels are single bits, so a combined value such as 3 (ERROR|WARN) or the next bit, 128, is not
// a level and gives "UNKNOWN".
TEST(LogLevels, OneBitEach) {
  struct Case {
    std::uint32_t level;
    std::string_view text;
  } cases[] = {{0, "NONE"}, {1, "ERROR"}, {2, "WARN"},   {4, "INFO"},     {8, "DETAIL"},
               {16, "TRACE"}, {32, "IO"}, {64, "DEBUG"}, {3, "UNKNOWN"}, {128, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_EQ(KD_loglevel_to_str(c.level), c.text) << c.level;
}

// Value 3 is past the last language, so both the short and the long form give "UNKNOWN".
TEST(Languages, ShortAndLongNames) {
  struct Case {
    std::uint32_t lang;
    std::string_view code, name;
  } cases[] = {{0, "EN", "ENGLISH"}, {1, "ES", "ESPANOL"}, {2, "FR", "FRANCAIS"}, {3, "UNKNOWN", "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KD_lang_to_string(KD_lang_t{c.lang}), c.code);
    EXPECT_EQ(KD_lang_to_string_long(KD_lang_t{c.lang}), c.name);
  }
}

// Only an exact two-letter code matches, in any case: "fra" and "ENGLISH" are not codes and, like
// "" and "de", fall back to English.
TEST(Languages, FromTextIgnoresCaseAndDefaultsToEnglish) {
  struct Case {
    std::string_view text;
    KD_lang_t lang;
  } cases[] = {{"en", KD_LANG_EN}, {"FR", KD_LANG_FR}, {"Es", KD_LANG_ES},  {"", KD_LANG_EN},
               {"de", KD_LANG_EN}, {"fra", KD_LANG_EN}, {"ENGLISH", KD_LANG_EN}};
  for (const auto& c : cases) EXPECT_EQ(KD_lang_from_string(c.text), c.lang) << c.text;
}

// Names round-trip in lower case; the parser also accepts upper case but no prefix.
TEST(DeviceTypes, TextBothWays) {
  struct Case {
    std::uint32_t type;
    std::string_view text;
  } cases[] = {{1, "ingenico_rba"},        {2, "ingenico_tcpx"},  {3, "verifone_vx"},
               {4, "idtech_spectrum_pro"}, {5, "idtech_augusta"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KD_dev_type_to_str(KD_dev_type_t{c.type}), c.text);
    EXPECT_EQ(KD_dev_type_from_string(c.text), c.type);
  }
  // Type 0 is NONE, which has no text of its own here, and 6 is past the last type.
  EXPECT_EQ(KD_dev_type_to_str(KD_dev_type_t{0}), "UNKNOWN");
  EXPECT_EQ(KD_dev_type_to_str(KD_dev_type_t{6}), "UNKNOWN");
  EXPECT_EQ(KD_dev_type_from_string("INGENICO_RBA"), KD_DEV_TYPE_INGENICO_RBA);
  EXPECT_EQ(KD_dev_type_from_string("ingenico"), KD_DEV_TYPE_NONE);
  EXPECT_EQ(KD_dev_type_from_string(""), KD_DEV_TYPE_NONE);
}

// Here the argument is one connection, not a mask, so 3 (HID|SERIAL) is "UNKNOWN" and zero is
// "NONE".
TEST(Connections, OneValue) {
  struct Case {
    std::uint32_t conn;
    std::string_view text;
  } cases[] = {{0, "NONE"}, {1, "HID"},      {2, "SERIAL"},  {4, "BLUETOOTH"},
               {8, "IP"},   {16, "IPCLIENT"}, {3, "UNKNOWN"}, {32, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_EQ(KD_conn_to_string(c.conn), c.text) << c.conn;
}

// Names are joined with '|' in bit order; bits without a name are dropped, so 33 gives "HID" and
// 32 alone gives "NONE".
TEST(Connections, MaskText) {
  struct Case {
    std::uint32_t conns;
    std::string_view text;
  } cases[] = {
      {31, "HID|SERIAL|BLUETOOTH|IP|IPCLIENT"}, {0, "NONE"}, {9, "HID|IP"}, {18, "SERIAL|IPCLIENT"},
      {32, "NONE"},  // no named bit
      {33, "HID"},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_conns_to_string(c.conns), c.text) << c.conns;
}

// Names are split on '|', empty pieces are skipped and each piece adds its bit, so
// "bluetooth|serial" gives 4 + 2 = 6; the full list gives 1 + 2 + 4 + 8 = 15.
TEST(Connections, FromText) {
  struct Case {
    std::string_view text;
    std::uint32_t conns;
  } cases[] = {
      {"hid|Ip|IPCLIENT", 9},  // an IP client is never asked for
      {"", 0},
      {"SERIAL", 2},
      {"bluetooth|serial", 6},
      {"HID||IP|", 9},
      {"USB|HID ", 0},  // names must match whole, blanks included
      {"HID|SERIAL|BLUETOOTH|IP|IPCLIENT", 15},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_conn_from_string(c.text), c.conns) << c.text;
}

// The bits are MSR 1, CONTACT 2 and CONTACTLESS 4, but the text lists CONTACT first. An unnamed
// bit alone (8) gives "UNKNOWN", while 9 keeps only its named MSR bit.
TEST(Interfaces, MaskText) {
  struct Case {
    std::uint32_t mask;
    std::string_view text;
  } cases[] = {{0, "NONE"},        {7, "CONTACT|CONTACTLESS|MSR"}, {6, "CONTACT|CONTACTLESS"},
               {5, "CONTACTLESS|MSR"}, {3, "CONTACT|MSR"},         {2, "CONTACT"},
               {4, "CONTACTLESS"},  {1, "MSR"},                    {8, "UNKNOWN"},
               {9, "MSR"}};
  for (const auto& c : cases) EXPECT_EQ(KD_interface_to_string(c.mask), c.text) << c.mask;
}

// EXP is 1, CVV is 2 and ZIP is 4. As with interfaces, 8 gives "UNKNOWN" and 9 gives only "EXP".
TEST(KeyedVerify, MaskText) {
  struct Case {
    std::uint32_t mask;
    std::string_view text;
  } cases[] = {{0, "NONE"},    {7, "EXP|CVV|ZIP"}, {6, "CVV|ZIP"}, {3, "EXP|CVV"}, {5, "EXP|ZIP"},
               {4, "ZIP"},     {2, "CVV"},         {1, "EXP"},     {8, "UNKNOWN"}, {9, "EXP"}};
  for (const auto& c : cases) EXPECT_EQ(KD_keyedverify_to_string(c.mask), c.text) << c.mask;
}

TEST(SmallEnumerations, Texts) {
  EXPECT_EQ(KD_pin_type_to_string(KD_PIN_TYPE_DUKPT), "DUKPT");
  EXPECT_EQ(KD_pin_type_to_string(KD_PIN_TYPE_MASTERSESSION), "MASTERSESSION");
  EXPECT_EQ(KD_pin_type_to_string(KD_PIN_TYPE_SECCODE), "SECCODE");
  EXPECT_EQ(KD_pin_type_to_string(KD_pin_type_t{0}), "UNKNOWN");

  // Input types use lower-case texts, including the "unknown" fallback for 4.
  EXPECT_EQ(KD_inputtype_to_str(KD_INPUT_TYPE_NONE), "none");
  EXPECT_EQ(KD_inputtype_to_str(KD_INPUT_TYPE_PHONENUM), "phonenum");
  EXPECT_EQ(KD_inputtype_to_str(KD_INPUT_TYPE_INVOICENUM), "invoicenum");
  EXPECT_EQ(KD_inputtype_to_str(KD_INPUT_TYPE_ZIP), "zip");
  EXPECT_EQ(KD_inputtype_to_str(KD_input_type_t{4}), "unknown");

  // 31 sets all five card-class bits, and the names come out in bit order.
  EXPECT_EQ(KD_cardclasses_to_string(0), "NONE");
  EXPECT_EQ(KD_cardclasses_to_string(31), "CREDIT|DEBIT|EBTCB|EBTFS|GIFT");
  EXPECT_EQ(KD_cardclasses_to_string(KD_CARDCLASS_DEBIT | KD_CARDCLASS_GIFT), "DEBIT|GIFT");
}

}  // namespace
