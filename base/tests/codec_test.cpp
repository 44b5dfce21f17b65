/*
 * Checks hex, base64, CRC-32 and LRC from base/codec against fixed vectors. The decoders return an
 * empty optional on malformed input, which is distinct from a decoded empty result.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

namespace {

using base::Bytes;

TEST(Hex, EncodesAndDecodes) {
  const Bytes data{0x00, 0x9F, 0x02, 0xAB};
  EXPECT_EQ(base::hex_encode(data), "009F02AB");
  EXPECT_EQ(base::hex_encode(data, false), "009f02ab");
  EXPECT_EQ(base::hex_decode("009f02AB"), data);
  EXPECT_EQ(base::hex_decode(""), Bytes{});
  // Odd length and a non-hex digit are refused. Decoding accepts mixed case.
  EXPECT_FALSE(base::hex_decode("ABC"));
  EXPECT_FALSE(base::hex_decode("0G"));
  EXPECT_TRUE(base::is_hex("09afAF"));
  EXPECT_FALSE(base::is_hex("12 3"));
}

TEST(Base64, KnownVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(base::as_bytes(c.plain)), c.encoded) << c.plain;
    auto back = base::base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Refused: short padding, a character outside the alphabet, too much padding, and data after
  // padding.
  for (const char* bad : {"Zg=", "Zm9v!", "Z===", "Zg==Zg=="}) EXPECT_FALSE(base::base64_decode(bad)) << bad;
}

TEST(Base64, WrapsAtTheGivenColumn) {
  const std::string plain(100, 'a');
  // 100 bytes encode to 136 characters. With column 72 there is one line break, at offset 72, and
  // decoding skips it.
  const std::string enc = base::base64_encode(base::as_bytes(plain), 72);
  ASSERT_EQ(enc.find('\n'), 72u);
  EXPECT_EQ(enc.find('\n', 73), std::string::npos);
  auto back = base::base64_decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), plain);
}

TEST(Checksums, Crc32AndLrc) {
  // "123456789" gives the usual CRC-32 check value; empty input gives 0.
  EXPECT_EQ(base::crc32(base::as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(base::crc32(base::as_bytes("")), 0u);
  // "00.0000" followed by ETX.
  EXPECT_EQ(base::lrc(base::as_bytes("00.0000\x03")), 0x2D);
}

}  // namespace
