#include "libnorvik/core/kd_fax4.h"
#include "libnorvik/core/tests/sigimage_fixtures.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Bytes of a bit text ("001 1011 ..."; spaces ignored), padded with 0 bits.
base::Bytes bits(std::string_view text) {
  base::Bytes out;
  int n = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

constexpr std::string_view kEofb = "000000000001 000000000001";

// Our code is libtiff's code, and each side decodes the other's code to the image.
TEST(Fax4, SameCodeAsLibtiffAndEachDecodesTheOther) {
  for (const auto& img : sigfix::corpus()) {
    SCOPED_TRACE(img.name);
    const auto ours = KD_encode_image_fax4(img.bits, img.width, img.height, true);
    ASSERT_TRUE(ours);
    const auto theirs = sigfix::libtiff_g4_strip(img);
    EXPECT_EQ(*ours, theirs);

    const auto by_libtiff = sigfix::libtiff_g4_decode(*ours, img.width, img.height);
    ASSERT_TRUE(by_libtiff);
    EXPECT_EQ(*by_libtiff, img.bits);
    KD_fax4_error_t err = KD_FAX4_OK;
    const auto by_us = KD_decode_image_fax4(theirs, img.width, img.height, true, &err);
    ASSERT_TRUE(by_us) << err;
    EXPECT_EQ(*by_us, img.bits);
  }
}

// Rows laid out bit for bit come back the same way; width 13 leaves 3 padding bits a row when
// aligned, none otherwise.
TEST(Fax4, RoundTripWithAndWithoutByteAlignment) {
  for (const auto& img : {sigfix::noise("noise 13", 13, 11, 0.4, 3), sigfix::checkerboard("check 13", 13, 7, 2),
                          sigfix::noise("noise 1", 1, 9, 0.5, 4), sigfix::noise("noise 203", 203, 5, 0.2, 5)}) {
    SCOPED_TRACE(img.name);
    const auto aligned = KD_encode_image_fax4(img.bits, img.width, img.height, true);
    ASSERT_TRUE(aligned);
    EXPECT_EQ(KD_decode_image_fax4(*aligned, img.width, img.height, true), img.bits);

    const base::Bytes packed = sigfix::unaligned_rows(img);
    const auto unaligned = KD_encode_image_fax4(packed, img.width, img.height, false);
    ASSERT_TRUE(unaligned);
    EXPECT_EQ(*unaligned, *aligned);  // the layout changes nothing in the code
    EXPECT_EQ(KD_decode_image_fax4(*unaligned, img.width, img.height, false), packed);
  }
  // Padding bits of an aligned image are not pixels.
  sigfix::Image img = sigfix::white("white 13", 13, 2);
  img.bits[1] = 0x07;
  EXPECT_EQ(KD_encode_image_fax4(img.bits, 13, 2, true), KD_encode_image_fax4(base::Bytes(4, 0), 13, 2, true));
}

TEST(Fax4, EncoderChecksItsArguments) {
  const base::Bytes four(4, 0);
  EXPECT_FALSE(KD_encode_image_fax4(four, 0, 2, true));
  EXPECT_FALSE(KD_encode_image_fax4(four, 16, 0, true));
  EXPECT_FALSE(KD_encode_image_fax4({}, 16, 2, true));
  EXPECT_FALSE(KD_encode_image_fax4(four, 16, 3, true));  // too short
  EXPECT_FALSE(KD_encode_image_fax4(four, 8, 3, true));   // too long
  EXPECT_TRUE(KD_encode_image_fax4(four, 16, 2, true));
  EXPECT_TRUE(KD_encode_image_fax4(base::Bytes(4, 0), 13, 2, false));  // 26 bits
  EXPECT_FALSE(KD_encode_image_fax4(base::Bytes(3, 0), 13, 2, false));
}

// Hand-made codes, decoded: what they give, or why they fail.
TEST(Fax4, DecoderCases) {
  const base::Bytes white16x2(4, 0);
  base::Bytes black_row(2, 0xFF);
  black_row.resize(6, 0);
  base::Bytes mid_row = {0x0F, 0x00, 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::string code;
    std::uint32_t width;
    std::uint32_t height;
    KD_fax4_error_t error;
    base::Bytes image;
  } cases[] = {
      {"one V0 a row on a white reference", "1 1" + std::string(kEofb), 16, 2, KD_FAX4_OK, white16x2},
      {"EOFB after the first row: the rest is white", "001 00110101 0000010111" + std::string(kEofb), 16, 3,
       KD_FAX4_OK, black_row},
      {"EOFB inside a row keeps what it has", "001 1011 011" + std::string(kEofb), 16, 3, KD_FAX4_OK, mid_row},
      {"no end-of-facsimile block", "1 1", 16, 2, KD_FAX4_MISSING_EOFB, {}},
      {"a single EOL", "1 000000000001 1", 16, 2, KD_FAX4_LONE_EOL, {}},
      {"EOL at the end of the code", "1 000000000001", 16, 2, KD_FAX4_LONE_EOL, {}},
      {"uncompressed-mode extension", "0000001111 1111111111", 16, 1, KD_FAX4_BAD_MODE_CODE, {}},
      {"twelve zero bits", "000000000000 1111", 16, 1, KD_FAX4_BAD_MODE_CODE, {}},
      {"white run code that does not exist", "001 000000000000 1111", 16, 1, KD_FAX4_BAD_RUN_CODE, {}},
      {"code ends inside a run", "001 1011", 16, 1, KD_FAX4_CODE_ENDED, {}},
      {"code ends before a row", "", 16, 1, KD_FAX4_BAD_ARGUMENT, {}},
      {"code ends inside a mode code", "1 000", 8, 2, KD_FAX4_CODE_ENDED, {}},
      // H: white 7, black 0; a0 = 7 on a white reference, b1 = 8, VL3 puts a1 at 5.
      {"vertical code before a0", "001 1111 0000110111 0000010", 8, 1, KD_FAX4_BEFORE_A0, {}},
      // b1 = 8 on a white reference, VR1 puts a1 at 9.
      {"vertical code past the width", "011", 8, 1, KD_FAX4_PAST_WIDTH, {}},
      {"white run past the width", "001 10100 0000110111", 8, 1, KD_FAX4_PAST_WIDTH, {}},
      {"black run past the width", "001 0111 00011", 8, 1, KD_FAX4_PAST_WIDTH, {}},
      {"make-up codes past the width", "001 11011 11011 0111", 100, 1, KD_FAX4_PAST_WIDTH, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KD_fax4_error_t err = KD_FAX4_OK;
    const auto out = KD_decode_image_fax4(bits(c.code), c.width, c.height, true, &err);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(out.has_value(), c.error == KD_FAX4_OK);
    if (out) {
      EXPECT_EQ(*out, c.image);
    }
  }
  KD_fax4_error_t err = KD_FAX4_OK;
  EXPECT_FALSE(KD_decode_image_fax4(bits("1"), 0, 1, true, &err));
  EXPECT_EQ(err, KD_FAX4_BAD_ARGUMENT);
  EXPECT_FALSE(KD_decode_image_fax4(bits("1"), 8, 0, true, &err));
  EXPECT_EQ(err, KD_FAX4_BAD_ARGUMENT);
}

// A first row starting with 3000 black pixels: horizontal mode with the white code for 0, then
// a 2560 make-up code, the black make-up code for 384 and the black code for 56.
TEST(Fax4, LongBlackRunAcrossTheExtendedMakeupCodes) {
  const std::string code =
      "001 00110101 000000011111 000000110100 000000101000 1" + std::string(kEofb);
  sigfix::Image img = sigfix::white("3000 black", 3008, 1);
  for (std::uint32_t x = 0; x < 3000; ++x) img.set(x, 0);
  EXPECT_EQ(KD_decode_image_fax4(bits(code), 3008, 1, true), img.bits);
  EXPECT_EQ(KD_encode_image_fax4(img.bits, 3008, 1, true), bits(code));
}

// A code cut anywhere before its end never decodes, and never reads past what it has.
TEST(Fax4, TruncatedCodesFail) {
  const auto img = sigfix::noise("noise", 40, 6, 0.3, 9);
  const auto code = KD_encode_image_fax4(img.bits, img.width, img.height, true);
  ASSERT_TRUE(code);
  for (std::size_t n = 1; n < code->size(); ++n) {
    const base::Bytes cut(code->begin(), code->begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(KD_decode_image_fax4(cut, img.width, img.height, true)) << n;
  }
}

}  // namespace
