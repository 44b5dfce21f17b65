// Group 4 fax (ITU-T T.6) coding of bilevel images, as TIFF stores it under Compression 4.
//
// An image is `height` rows of `width` pixels, bit 1 = black, most significant bit first in each
// byte. Rows follow each other bit for bit, or, with `byte_align`, each row starts on a byte
// boundary (8 - width % 8 zero bits after each row when the width is not a multiple of 8, which
// is how TIFF scanlines are laid out).
//
// Both directions are synchronous and keep no state between calls. The code starts from an
// all-white reference line and ends with the end-of-facsimile block (two EOL codes), padded
// with 0 bits to a whole byte.
#pragma once

#include "base/codec.h"

#include <cstdint>
#include <optional>
#include <span>

// Why a decoding failed.
enum KD_fax4_error_t : std::uint32_t {
  KD_FAX4_OK = 0,
  KD_FAX4_BAD_ARGUMENT = 1,        // empty code, width or height 0, or an image too large to address
  KD_FAX4_BAD_MODE_CODE = 2,       // bits that form no mode code (nor EOL) within 12 bits
  KD_FAX4_BAD_RUN_CODE = 3,        // bits that form no run code of the expected colour
  KD_FAX4_BEFORE_A0 = 4,           // a vertical code would put a1 before a0
  KD_FAX4_PAST_WIDTH = 5,          // a vertical code or a run would carry a0 past the row width
  KD_FAX4_LONE_EOL = 6,            // an EOL not followed at once by a second one
  KD_FAX4_CODE_ENDED = 7,          // the code ran out inside a row
  KD_FAX4_MISSING_EOFB = 8,        // no two EOL codes after the last row
  KD_FAX4_OUT_OF_MEMORY = 9,
};

// The T.6 code of `image`, which must hold exactly the bytes of the image's rows (the last byte
// padded with 0 bits). Nothing when width or height is 0 or the size is not that of the image.
std::optional<base::Bytes> KD_encode_image_fax4(std::span<const std::uint8_t> image, std::uint32_t width,
                                                std::uint32_t height, bool byte_align);

// The image that `code` holds, laid out as above and rounded up to whole bytes. A code that ends
// early with its end-of-facsimile block gives the rows decoded so far, the rest white. Nothing
// on any fault; `error` (optional) says which.
std::optional<base::Bytes> KD_decode_image_fax4(std::span<const std::uint8_t> code, std::uint32_t width,
                                                std::uint32_t height, bool byte_align,
                                                KD_fax4_error_t* error = nullptr);
