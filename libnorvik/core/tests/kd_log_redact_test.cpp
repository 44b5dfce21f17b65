/*
 * Checks that card-data redaction keeps the first six and last four digits of a card number in
 * text and masks the digits between with '*'. It also masks track data after '=' or '^' up to the
 * end sentinel, and leaves short digit runs, dates and plain text as they were. Binary frames are
 * checked with two calls. The plain call reads bytes as packed decimal digits and sets masked
 * bytes to 0xFF. The tagged call masks only the value of a recognised tag, and still applies the
 * text rule.
 */
#include "libnorvik/core/kd_log_redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Views the string's characters as unsigned bytes so text cases go through the same byte call as
// binary frames, then copies the result back into a string.
std::string redact(const std::string& text) {
  const auto out = KD_log_redact_card_data({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return {out.begin(), out.end()};
}

std::vector<std::uint8_t> redact(const std::vector<std::uint8_t>& bytes) { return KD_log_redact_card_data(bytes); }

// In '4111 1111 1111 1111' the first six digits span '4111 11' and the last four are '1111', so
// the six between are masked and the spaces stay. A 15-digit dashed number keeps six and four the
// same way and masks five.
TEST(RedactCardData, TextFrames) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"track 2 with sentinels", ";4111111111111111=25121010000012345678?",
       ";411111******1111=" + std::string(20, '*') + "?"},
      {"track 1 masks the name and what follows",
       "%B4111111111111111^DOE/JOHN^2512101000000000?",
       "%B411111******1111^" + std::string(25, '*') + "?"},
      {"the field separator ends track data", "23.4111111111111111=2512\x1c" "0100",
       "23.411111******1111=****\x1c" "0100"},
      {"a bare card number", "PAN:5500000000000004;", "PAN:550000******0004;"},
      {"short digit runs stay", "04.0000\x1c" "T1:1000\x1c" "20201212", "04.0000\x1c" "T1:1000\x1c" "20201212"},
      {"12 digits are masked", "123456789012", "123456**9012"},
      {"groups split by spaces", "Card 4111 1111 1111 1111 ok", "Card 4111 11** **** 1111 ok"},
      {"groups split by dashes, 4-6-5", "3782-822463-10005", "3782-82****-*0005"},
      {"grouped number before its expiry", "4111 1111 1111 1111=3012101?", "4111 11** **** 1111=*******?"},
      {"track 2 as hex text, lower case", "57134111111111111111d30121010000012345678f",
       "571341**********1111d" + std::string(21, '*')},
      {"groups of two digits stay", "12 34 56 78 90 12 34", "12 34 56 78 90 12 34"},
      {"a date and a time stay", "2026-12-13 01:42:13", "2026-12-13 01:42:13"},
      {"a run too long to take the next group", "4111111111111111 3012", "411111******1111 3012"},
      {"plain text stays", "Please insert card", "Please insert card"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(RedactCardData, PackedDigitsInBinaryFrames) {
  // Tag 5A with an 8-byte packed PAN, then tag 57 with a track 2 equivalent padded with F. Tag
  // and length bytes read as packed digits too, so the run begins at 5A's length.
  const std::vector<std::uint8_t> in = {0x5A, 0x08, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                        0x57, 0x09, 0x54, 0x13, 0x33, 0x00, 0x89, 0x02, 0x0D, 0x25, 0x1F};
  // Every byte from the fifth on is expected to be 0xFF. The bytes 08 41 11 carry the six kept
  // digits, and this packed run keeps no trailing digits, so tag 57, its length, the D separator
  // and the F pad are all masked.
  std::vector<std::uint8_t> want(in.size(), 0xFF);
  std::copy(in.begin(), in.begin() + 4, want.begin());
  EXPECT_EQ(redact(in), want);

  // Five packed bytes are too short to be a card number; text with a control byte stays.
  const std::vector<std::uint8_t> short_run = {0x9F, 0x1A, 0x02, 0x08, 0x40, 0x12, 0x34, 0x5A};
  EXPECT_EQ(redact(short_run), short_run);
}

// The tagged call masks a value only when tag 5A, 57 or 9F6B has a length that fits inside the
// frame and a value of packed digits. It then keeps the value's first three bytes and sets the
// rest to 0xFF, and bytes outside such a value stay.
TEST(RedactCardData, TaggedCardNumbersInFramesWithBinaryHeaders) {
  using Bytes = std::vector<std::uint8_t>;
  const auto tagged = [](const Bytes& in) { return KD_log_redact_card_data_tagged(in); };
  struct Case {
    const char* name;
    Bytes in, out;
  };
  const Case cases[] = {
      {"a header of lengths and zeros stays", {0x00, 0x12, 0x04, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43},
       {0x00, 0x12, 0x04, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43}},
      {"5A keeps its first 3 bytes",
       {0x00, 0x0C, 0x5A, 0x08, 0x47, 0x61, 0x73, 0x92, 0x73, 0x58, 0x46, 0x19, 0x9F, 0x02},
       {0x00, 0x0C, 0x5A, 0x08, 0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9F, 0x02}},
      {"57 with its separator and pad",
       {0x57, 0x0A, 0x47, 0x61, 0x73, 0x92, 0x73, 0x58, 0x46, 0x19, 0xD3, 0x0F},
       {0x57, 0x0A, 0x47, 0x61, 0x73, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"9F6B", {0x9F, 0x6B, 0x05, 0x54, 0x13, 0x33, 0x00, 0x89}, {0x9F, 0x6B, 0x05, 0x54, 0x13, 0x33, 0xFF, 0xFF}},
      {"a length past the frame's end stays", {0x5A, 0x08, 0x41, 0x11, 0x11}, {0x5A, 0x08, 0x41, 0x11, 0x11}},
      {"a value that is not packed digits stays", {0x5A, 0x04, 0x41, 0x42, 0xAB, 0x11},
       {0x5A, 0x04, 0x41, 0x42, 0xAB, 0x11}},
      {"a 'Z' in text before a control byte", {'Z', 0x02}, {'Z', 0x02}},
      {"text card numbers as well",
       {0x00, 0x02, ';', '4', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '?'},
       {0x00, 0x02, ';', '4', '1', '1', '1', '1', '1', '*', '*', '*', '*', '*', '*', '1', '1', '1', '1', '?'}},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged(c.in), c.out) << c.name;
}

}  // namespace
