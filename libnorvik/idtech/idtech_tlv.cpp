/*
 * Writes and reads BER-TLV records as hex text. The writers append tag, length and value digits,
 * and they run every check before the first append, so a refused call leaves `out` as it was. The
 * reader takes one record off a byte cursor and returns its full hex with the reader's two flag
 * bits cleared from the length byte. On any shortfall it rewinds the cursor. The tag and log
 * helpers parse such text, and the log form keeps tag and length but stars the value of
 * cardholder-data tags.
 */
#include "libnorvik/idtech/idtech_tlv.h"

#include "base/codec.h"
#include "base/text.h"
#include "libtagwise/tlv.h"

namespace {

// The largest length that the two-byte 82 form can carry.
constexpr std::size_t kMaxValueBytes = 65535;

std::string hex_byte(std::uint8_t b) { return base::hex_encode(std::span(&b, 1)); }

}  // namespace

bool KD_idtech_write_tlv_hex(std::string& out, std::string_view tag, std::string_view value) {
  if (tag.empty() || value.empty() || value.size() % 2 != 0) return false;
  const std::size_t bytes = value.size() / 2;
  if (bytes > kMaxValueBytes) return false;
  out += tag;
  // 150 bytes (300 digits) give "8196" and 600 bytes give "820258". Up to 127 bytes the length is
  // a single byte, for example 100 gives "64".
  if (bytes > 255) {
    out += "82" + hex_byte(static_cast<std::uint8_t>(bytes >> 8)) + hex_byte(static_cast<std::uint8_t>(bytes));
  } else if (bytes > 127) {
    out += "81" + hex_byte(static_cast<std::uint8_t>(bytes));
  } else {
    out += hex_byte(static_cast<std::uint8_t>(bytes));
  }
  out += value;
  return true;
}

bool KD_idtech_write_tlv_hex_leftpad(std::string& out, std::string_view tag, std::string_view value,
                                     std::size_t width) {
  // With width 0, "ABC" gets width 4 and is written as "0ABC".
  if (width == 0) width = value.size() + value.size() % 2;
  if (value.size() > width) return false;
  std::string padded(width - value.size(), '0');
  padded += value;
  const bool ok = KD_idtech_write_tlv_hex(out, tag, padded);
  base::secure_wipe(padded);
  return ok;
}

std::optional<std::string> KD_idtech_read_next_tlv_strdup(base::Cursor& in, std::string* value, bool* flag_20,
                                                          bool* flag_40) {
  const base::Cursor at_start = in;
  const auto start = in.mark();
  auto fail = [&]() -> std::optional<std::string> {
    in.rewind(start);
    return std::nullopt;
  };
  auto first = in.read_byte();
  if (!first) return fail();
  std::size_t tag_len = 1;
  // When the low five bits are all set, the tag goes on while each next byte has 0x80 set. So DF
  // EE 25 is a three-byte tag and 9F 26 a two-byte one.
  if ((*first & 0x1F) == 0x1F) {
    for (;;) {
      const auto b = in.read_byte();
      if (!b) return fail();
      ++tag_len;
      if ((*b & 0x80) == 0) break;
    }
  }
  const auto len_byte = in.read_byte();
  if (!len_byte) return fail();
  std::size_t length = *len_byte;
  bool f20 = false;
  bool f40 = false;
  std::size_t extra = 0;
  // C1 reads as the 0x40 flag with one length byte, and A1 as the 0x20 flag with one length byte.
  if ((*len_byte & 0x80) != 0) {
    f40 = (*len_byte & 0x40) != 0;
    f20 = (*len_byte & 0x20) != 0;
    extra = *len_byte & 0x0F;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) {
      const auto b = in.read_byte();
      if (!b) return fail();
      length = (length << 8) | *b;
      // Past what is left it can never be read; stop before the shifts overflow.
      if (length > in.remaining()) return fail();
    }
  }
  const auto bytes = in.read_bytes(length);
  if (!bytes) return fail();
  base::Cursor whole = at_start;
  // A copy of the starting cursor re-reads everything that was consumed, tag through value, to
  // form the returned text.
  std::string text = base::hex_encode(*whole.read_bytes(in.pos() - start.pos));
  // The flags belong to this reader's framing, not to BER: the text carries a plain length.
  const std::uint8_t plain = (*len_byte & 0x80) != 0 ? static_cast<std::uint8_t>(*len_byte & 0x9F) : *len_byte;
  // C1 and A1 both become 81, so "DFEF4DC108…" comes back as "DFEF4D8108…". Short-form length
  // bytes pass through unchanged.
  text.replace(2 * tag_len, 2, hex_byte(plain));
  if (value != nullptr) *value = base::hex_encode(*bytes);
  if (flag_20 != nullptr) *flag_20 = f20;
  if (flag_40 != nullptr) *flag_40 = f40;
  return text;
}

std::string_view KD_idtech_tlv_tag(std::string_view tlv) {
  std::string_view rest = tlv;
  if (K_tlv_read_tag(rest) == 0) return {};
  return tlv.substr(0, tlv.size() - rest.size());
}

std::string KD_idtech_tlv_for_log(std::string_view tlv) {
  const std::string_view tag = KD_idtech_tlv_tag(tlv);
  std::string out(tlv);
  if (tag.empty() || !K_tlv_tag_is_cardholder_data(tag)) return out;
  // Tag, then the length bytes (one, or 8x and x more), then the value.
  std::size_t value_at = tag.size() + 2;
  // A first length digit of 8 or more means long form, and the second digit counts the extra
  // length bytes. "5A08…" is starred from its fifth character, "57A108…" from its seventh.
  if (out.size() >= value_at && K_tlv_hexval(out[tag.size()]) >= 8) {
    value_at += 2 * K_tlv_hexval(out[tag.size() + 1]);
  }
  if (value_at < out.size()) std::fill(out.begin() + static_cast<std::ptrdiff_t>(value_at), out.end(), '*');
  return out;
}
