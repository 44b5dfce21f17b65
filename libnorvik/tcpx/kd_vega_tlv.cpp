// VEGA TLV (tag u16, length u16, value) and its conversion from and to standard BER-TLV hex.
#include "base/text.h"
#include "libnorvik/tcpx/kd_vega.h"
#include "libtagwise/tlv.h"

#include <cstdio>

namespace {

// Converts between standard BER-TLV hex and VEGA's TLV layout of a big-endian u16 tag, a
// big-endian u16 length and the value. Conversion from standard TLV parses the whole hex text
// first, logs each tag with cardholder data masked, and writes each tag through KD_vega_write_tlv.
// Reading runs the other way: one VEGA TLV is taken from a cursor and rendered as upper-case BER
// hex.
constexpr std::size_t kMaxValue = 0xFFFF;
constexpr std::size_t kVegaTlvHeader = 4;
constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
}

// The value as a log shows it: cardholder data masked, as the TLV dump masks it.
std::string shown_value(std::string_view tag, std::string_view value) {
  return K_tlv_tag_is_cardholder_data(tag) ? std::string(value.size(), '*') : std::string(value);
}

}  // namespace

bool KD_vega_convert_tlv_from_std(KD_dev_t* dev, base::Buffer& buf, std::string_view tlv_hex, std::string_view label) {
  // Empty input succeeds without parsing and leaves buf unchanged.
  if (tlv_hex.empty()) return true;
  std::string error;
  const auto tlv = K_tlv_parse_tlv(tlv_hex, error);
  if (!tlv) return false;
  // Output builds in a local buffer and is appended only after every tag has decoded, so a failure
  // part-way leaves buf as it was.
  base::Buffer out;
  for (const auto& [tag, value] : *tlv) {
    base::Buffer tag_bytes, value_bytes;
    if (!tag_bytes.add_hex_decoded(tag) || !value_bytes.add_hex_decoded(value)) return false;
    const std::string length = K_tlv_tag_get_data_length(*tlv, tag).value_or("");
    std::string shown = shown_value(tag, value);
    // VEGA's tag field holds two bytes and its length field holds at most 0xFFFF, so such tags are
    // logged and skipped while conversion continues.
    if (tag_bytes.size() > 2 || value_bytes.size() > kMaxValue) {
      KD_dev_log(dev, KD_LOG_WARN, "ignoring host tag, can't convert to VEGA format: %s%s%s", tag.c_str(),
                 length.c_str(), shown.c_str());
      // The masked or plain value text is wiped once it has been logged.
      base::secure_wipe(shown);
      continue;
    }
    if (!label.empty()) {
      KD_dev_log(dev, KD_LOG_DEBUG, "%.*s - tag: %s%s%s", static_cast<int>(label.size()), label.data(), tag.c_str(),
                 length.c_str(), shown.c_str());
    }
    base::secure_wipe(shown);
    // A one-byte tag such as "5A" becomes 0x005A, and a two-byte tag such as "9F02" becomes
    // 0x9F02.
    const std::uint32_t number = tag_bytes.size() == 1 ? tag_bytes[0] : (tag_bytes[0] << 8) | tag_bytes[1];
    KD_vega_write_tlv(out, number, value_bytes.bytes(), 0);
  }
  buf.append(out.bytes());
  return true;
}

bool KD_vega_write_tlv(base::Buffer& buf, std::uint32_t tag, std::span<const std::uint8_t> data, std::size_t width) {
  // Checks run before any byte is written, so a rejected call leaves buf unchanged.
  if (tag == 0 || tag > 0xFFFF || data.size() > kMaxValue) return false;
  if (width != 0 && data.size() > width) return false;
  buf.add_uintbin(tag, 2);
  buf.add_uintbin(data.size(), 2);
  if (width == 0) {
    buf.append(data);
  } else {
    // Pads the value to exactly width bytes with zeros; the length field still holds the unpadded
    // data size.
    buf.add_bytes_just(data, width, base::Justify::exact_left, 0);
  }
  return true;
}

bool KD_vega_write_tlv_merge(base::Buffer& buf, std::uint32_t tag, base::Buffer value, std::size_t width) {
  return KD_vega_write_tlv(buf, tag, value.bytes(), width);
}

bool KD_vega_read_next_tlv_buf(base::Cursor& parser, std::string& out, std::size_t* header_len,
                               std::size_t* value_len) {
  // The mark lets any failure rewind, so a short buffer consumes nothing.
  const auto start = parser.mark();
  const auto tag = parser.read_uint(2, base::UintKind::big_endian);
  const auto length = parser.read_uint(2, base::UintKind::big_endian);
  const auto value = length ? parser.read_bytes(*length) : std::nullopt;
  if (!tag || !value) {
    parser.rewind(start);
    return false;
  }
  char head[16];
  // Tags below 0x100 print as two hex digits, so 0x005A is rendered as "5A".
  if (*tag < 0x100) {
    std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(*tag));
  } else {
    std::snprintf(head, sizeof head, "%04X", static_cast<unsigned>(*tag));
  }
  out += head;
  // BER length: up to 127 in one byte, else 0x80 + the number of length bytes, then the length.
  if (*length <= 0x7F) {
    // For example, length 100 becomes "64", 200 becomes "81C8", and 300 becomes "82012C".
    std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(*length));
  } else if (*length <= 0xFF) {
    std::snprintf(head, sizeof head, "81%02X", static_cast<unsigned>(*length));
  } else {
    std::snprintf(head, sizeof head, "82%04X", static_cast<unsigned>(*length));
  }
  out += head;
  append_hex(out, *value);
  // The VEGA header is always 4 bytes, whatever the tag's printed width.
  if (header_len != nullptr) *header_len = kVegaTlvHeader;
  if (value_len != nullptr) *value_len = static_cast<std::size_t>(*length);
  return true;
}

std::optional<std::string> KD_vega_read_next_tlv_strdup(base::Cursor& parser) {
  std::string out;
  if (!KD_vega_read_next_tlv_buf(parser, out, nullptr, nullptr)) return std::nullopt;
  return out;
}
