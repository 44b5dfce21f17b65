// The parts of the message layer that work on bytes alone: ids, the 8-bit encoding, caller
// texts in message fields, the E2E key package and the loas answer.
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_models.h"

#include <gtest/gtest.h>

namespace {

// Tests of the message layer's pure byte helpers: each test runs a table of inputs through one
// helper and compares the result with the expected bytes, and `text` turns an encoded buffer into
// a string so such comparisons can be made.
std::string text(const base::Buffer& b) { return std::string(b.view()); }

// By these cases an id is read only from two decimal digits and a dot at the start; one digit,
// letters, a sign or an empty payload give no id.
TEST(RbaText, MessageIds) {
  const struct {
    std::string payload;
    std::optional<std::int64_t> id;
  } cases[] = {{"07.", 7}, {"00.0000", 0}, {"99.", 99}, {"61.2", 61}, {"7.", std::nullopt},
               {"", std::nullopt}, {"0", std::nullopt}, {"a1.", std::nullopt}, {"-1.", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(KD_rba_msg_id(base::as_bytes(c.payload)), c.id) << c.payload;
  // The body is the payload after the "61." prefix; a default message has an empty body.
  KD_rba_msg_t m{61, base::Buffer(std::string_view("61.24\x1d" "10"))};
  EXPECT_EQ(m.body(), "24\x1d" "10");
  EXPECT_EQ(KD_rba_msg_t{}.body(), "");
}

// By these cases a byte below 0x20 becomes 0xFF then the byte plus 0x20 (0x02 gives FF 22, 0x1F
// gives FF 3F), 0xFF is doubled, and other bytes pass unchanged.
TEST(RbaText, EightBitEncoding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(1, '\0'), "\xff\x20"},
      {"\x1f", "\xff\x3f"},
      {"\x20", "\x20"},
      {"\xff", "\xff\xff"},
      {"A\x02" "B\x7f\x80\xfe", "A\xff\x22" "B\x7f\x80\xfe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(KD_dev_rba_encode_8bit(base::as_bytes(c.in))), c.out);
}

// A max of 0 sets no limit, and a text of framing bytes alone comes back empty.
TEST(RbaText, CallerTextsInMessages) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"THANK YOU", 24, "THANK YOU"},
      {std::string(30, 'A'), 24, std::string(24, 'A')},
      // FS, GS, STX and ETX would end the frame or start a field: they go.
      {"A\x1c" "B\x1d" "C\x02" "D\x03" "E", 24, "ABCDE"},
      // 24 characters, not bytes; a character is never split.
      {std::string(23, 'a') + "\xc3\xa9\xc3\xa9", 24, std::string(23, 'a') + "\xc3\xa9"},
      {"\xe2\x82\xac" + std::string(30, 'x'), 24, "\xe2\x82\xac" + std::string(23, 'x')},
      {std::string(40, 'p'), 0, std::string(40, 'p')},
      {"\x1c\x1d", 24, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_rba_message_text(c.in, c.max), c.out) << c.in;
}

// Pieces split on '|', empty ones skipped; only a piece with exactly one colon becomes a pair. No
// pieces at all gives no result, while pieces of the wrong shape give an empty, case-insensitive
// dictionary.
TEST(RbaText, E2EPackageKeepsOnlyKeyValuePairs) {
  const auto keys = KD_rba_split_e2e_package("KEY1:VALUE1|nocolon|a:b:c");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (base::Dict{{"KEY1", "VALUE1"}}));
  EXPECT_TRUE(keys->caseless());
  EXPECT_EQ(keys->get_or("key1"), "VALUE1");
  const auto two = KD_rba_split_e2e_package("a:1||b:2|");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(KD_rba_split_e2e_package(""));
  EXPECT_FALSE(KD_rba_split_e2e_package("|||"));
  const auto shapeless = KD_rba_split_e2e_package("nothing");
  ASSERT_TRUE(shapeless);  // pieces, none of the right shape
  EXPECT_TRUE(shapeless->empty());
}

// The rows depend on kernel and model: the IPP350 adds two rows to kernel 526's three, and kernels
// 525 and 0 have none.
TEST(RbaText, LoasByKernelAndModel) {
  const std::string header = "id,termtype,termcaps,addltermcaps,pinbypass\n";
  const std::string k526 = "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n";
  EXPECT_EQ(KD_rba_loas_csv(526, KD_RBA_MODEL_IUC285), header + k526);
  EXPECT_EQ(KD_rba_loas_csv(526, KD_RBA_MODEL_IPP350),
            header + k526 + "1C,22,E0F8C8,F000F0A001,yes\n11C,25,60D8C8,6000F05001,no\n");
  EXPECT_EQ(KD_rba_loas_csv(467, KD_RBA_MODEL_IUC285),
            header + "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,no\n6C,22,E008C8,F000F0A001,no\n"
                     "11C,22,E028C8,F000F0A001,no\n");
  EXPECT_FALSE(KD_rba_loas_csv(525, KD_RBA_MODEL_IPP350));
  EXPECT_FALSE(KD_rba_loas_csv(0, KD_RBA_MODEL_IPP350));
}

}  // namespace
