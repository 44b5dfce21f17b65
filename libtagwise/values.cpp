// Typed values: decoding stored hex by the tag's type, and building values from numbers,
// amounts, digit strings and text.
#include "libtagwise/tlv.h"

#include "base/codec.h"
#include "base/money.h"
#include "base/text.h"
#include "libtagwise/ber.h"

#include <algorithm>
#include <limits>

namespace tagwise {
namespace {

// True only for a non-empty run of ASCII digits, so an empty numeric or money value never decodes.
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts bytes 0x20 to 0x7E. A byte of 0x80 or more fails whether char is signed or not. An empty
// text passes.
bool is_printable(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Digit text without leading zeros ("0" for all zeros). Done on the text, so any number of
// digits works.
std::string_view strip_zeros(std::string_view digits) {
  // Needs at least one digit, which both callers ensure: "000" keeps its last "0", and "0120"
  // gives "120".
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

// Padding to three digits gives two decimals and at least one unit digit: "5" becomes "005" and
// gives "0.05", and "0012345" splits into "00123" and "45" to give "123.45".
std::string money_text(std::string_view digits) {
  std::string padded(digits.size() < 3 ? 3 - digits.size() : 0, '0');
  padded.append(digits);
  WipeOnExit wipe(padded);
  std::string out(strip_zeros(std::string_view(padded).substr(0, padded.size() - 2)));
  out.push_back('.');
  out.append(padded, padded.size() - 2, 2);
  return out;
}

// Adds one digit at a time in 64 bits and stops once the total passes 4294967295, so no step can
// wrap: "4294967296" gives nothing.
std::optional<std::uint32_t> to_u32(std::string_view digits) {
  if (!is_digits(digits)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<std::string> decode_value(ValueType type, std::string_view hex) {
  switch (type) {
    case ValueType::binary:
      return std::string(hex);
    case ValueType::numeric:
      // The hex digits of BCD bytes are the number's digits: "000000012345" gives "12345".
      if (!is_digits(hex)) return std::nullopt;
      return std::string(strip_zeros(hex));
    case ValueType::cnumeric: {
      std::string out;
      out.reserve(hex.size());
      for (char c : hex) {
        // Both letter cases are read because stored values keep the case they were read in:
        // "1234d56F" gives "1234=56", and anything after the first F is not looked at.
        if (c == 'F' || c == 'f') break;
        if (c == 'D' || c == 'd') {
          out.push_back('=');
        } else if (c >= '0' && c <= '9') {
          out.push_back(c);
        } else {
          base::secure_wipe(out);
          return std::nullopt;
        }
      }
      return out;
    }
    case ValueType::money_numeric:
      if (!is_digits(hex)) return std::nullopt;
      return money_text(hex);
    case ValueType::money_binary: {
      if (hex.size() % 2 != 0 || !base::is_hex(hex)) return std::nullopt;
      // Leading zeros do not count toward the 16-digit limit: "000004D2" gives 1234, then "12.34",
      // and all zeros give "0.00".
      const std::size_t first = hex.find_first_not_of('0');
      const std::string_view significant = first == std::string_view::npos ? std::string_view{} : hex.substr(first);
      if (significant.size() > 16) return std::nullopt;  // more than 64 bits
      std::uint64_t v = 0;
      for (char c : significant) v = v << 4 | static_cast<std::uint64_t>(hex_digit(c));
      return format("%llu.%02llu", static_cast<unsigned long long>(v / 100), static_cast<unsigned long long>(v % 100));
    }
    case ValueType::ascii: {
      auto bytes = base::hex_decode(hex);
      if (!bytes) return std::nullopt;
      std::string out(bytes->begin(), bytes->end());
      // The byte copy is zeroed once out holds the text, and a non-printable text is wiped before
      // failing.
      std::fill(bytes->begin(), bytes->end(), 0);
      if (!is_printable(out)) {
        base::secure_wipe(out);
        return std::nullopt;
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace tagwise

using tagwise::ValueType;
using tagwise::WipeOnExit;
using tagwise::format;

// ---- typed reads ----

std::optional<std::string_view> K_tlv_tag_get_data_raw(const base::Dict& tlv, std::string_view tag) {
  const std::string* value = tlv.get(tag);
  if (!value) return std::nullopt;
  return *value;
}

bool K_tlv_tag_get_data(const base::Dict& tlv, std::string_view tag, std::string& out) {
  // Wiped first, so a false answer leaves out empty and its earlier contents cleared.
  base::secure_wipe(out);
  const std::string* value = tlv.get(tag);
  if (!value) return false;
  // A tag missing from the table reads as binary, so its value comes back as the stored hex.
  auto text = tagwise::decode_value(K_tlv_tag_type(tag), *value);
  // Not a conditional expression: its operands differ in const, so its result is a const
  // temporary copy, copied again into out and freed unwiped.
  if (text) {
    out = std::move(*text);
  } else {
    // A value that does not decode by its type comes back as stored, such as "12AB" under a
    // numeric tag.
    out = *value;
  }
  return true;
}

bool K_tlv_tag_get_data_numeric(const base::Dict& tlv, std::string_view tag, std::uint32_t& out) {
  const std::string* value = tlv.get(tag);
  if (!value) return false;
  const ValueType type = K_tlv_tag_type(tag);
  if (type == ValueType::binary) return false;
  // Read the decoded text only: the hex shown for a value that does not decode is no number.
  auto text = tagwise::decode_value(type, *value);
  if (!text) return false;
  WipeOnExit wipe(*text);
  // Money text is turned back into hundredths: "000000001234" under a money numeric tag decodes to
  // "12.34" and answers 1234.
  if (type == ValueType::money_numeric || type == ValueType::money_binary) {
    const auto cents = base::money_to_cents(*text);
    if (!cents) return false;
    out = static_cast<std::uint32_t>(*cents);
    return true;
  }
  // Numeric, compressed numeric and ascii texts must be all digits and fit in 32 bits, so
  // "1234=56" and "4 2" fail.
  const auto n = tagwise::to_u32(*text);
  if (!n) return false;
  out = *n;
  return true;
}

// ---- typed inserts ----

bool K_tlv_tag_insert_binary(base::Dict& tlv, std::string_view tag, std::string_view hex, std::string& error) {
  // Tags missing from the table get no length or type check, and the hex is stored in the case it
  // was given.
  const auto t = tagwise::whole_tag(tag);
  if (!t) {
    error = "Invalid tag format";
    return false;
  }
  if (hex.size() % 2 != 0) {
    error = "hex length must be even";
    return false;
  }
  if (!base::is_hex(hex)) {
    error = "not a hex-encoded value";
    return false;
  }
  // Table lengths count bytes, and 0 means no bound: with a minimum of 6, "1234" fails with "Need
  // 6, have 2".
  const auto bytes = static_cast<unsigned long long>(hex.size() / 2);
  const tagwise::TagRow* row = tagwise::find_tag(t->number);
  if (row && row->min_len != 0 && bytes < row->min_len) {
    error = format("binary form too short. Need %u, have %llu", row->min_len, bytes);
    return false;
  }
  if (row && row->max_len != 0 && bytes > row->max_len) {
    error = format("binary form too long. Max %u, have %llu", row->max_len, bytes);
    return false;
  }
  // A typed tag takes only hex its type can decode, so a numeric tag refuses "12AB". The decoded
  // copy serves only as the check and is wiped.
  if (row && row->type != ValueType::binary) {
    auto decoded = tagwise::decode_value(row->type, hex);
    if (!decoded) {
      error = "binary form can not be decoded for tag type";
      return false;
    }
    base::secure_wipe(*decoded);
  }
  tlv.set(t->key(), hex);
  return true;
}

bool K_tlv_tag_insert_ascii(base::Dict& tlv, std::string_view tag, std::string_view text, std::string& error) {
  // Binary also covers tags missing from the table.
  const ValueType type = K_tlv_tag_type(tag);
  if (type != ValueType::binary && type != ValueType::ascii) {
    error = "Not an ASCII field";
    return false;
  }
  if (!tagwise::is_printable(text)) {
    error = "string is not printable";
    return false;
  }
  // Lengths are counted in characters, which are the value's bytes. K_tlv_tag_insert_binary checks
  // the same bounds again on the hex.
  const auto lens = K_tlv_tag_lens(tag);
  if (lens.min != 0 && text.size() < lens.min) {
    error = format("minimum length is %u", lens.min);
    return false;
  }
  if (lens.max != 0 && text.size() > lens.max) {
    error = format("maximum length is %u", lens.max);
    return false;
  }
  std::string hex = base::hex_encode(base::as_bytes(text));
  WipeOnExit wipe(hex);
  return K_tlv_tag_insert_binary(tlv, tag, hex, error);
}

bool K_tlv_tag_insert_number(base::Dict& tlv, std::string_view tag, std::uint32_t number, std::string& error) {
  // Minimum lengths in the table are below 64 bytes, so the widths fit an int.
  const int min = static_cast<int>(K_tlv_tag_lens(tag).min);
  switch (K_tlv_tag_type(tag)) {
    case ValueType::numeric:
    case ValueType::money_numeric:
      // Two BCD digits per byte, padded to the minimum: with a 6-byte minimum, 1234 becomes
      // "000000001234". With no minimum there is no padding, so only numbers with an even count of
      // digits pass the even-length check.
      return K_tlv_tag_insert_binary(tlv, tag, format("%0*u", 2 * min, number), error);
    case ValueType::cnumeric: {
      // One digit short of the minimum, then an F pad: with an 8-byte minimum, 1234 becomes 15
      // digits plus "F". With no minimum, 123 becomes "123F".
      std::string digits = format("%0*u", min == 0 ? 0 : 2 * min - 1, number);
      if (digits.size() % 2 != 0) digits.push_back('F');
      return K_tlv_tag_insert_binary(tlv, tag, digits, error);
    }
    case ValueType::money_binary:
      // Four bytes, high byte first: 1234 becomes "000004D2".
      return K_tlv_tag_insert_binary(tlv, tag, format("%08X", number), error);
    case ValueType::ascii:
      // Padded to the minimum in characters: with a minimum of 2, 7 becomes "07".
      return K_tlv_tag_insert_ascii(tlv, tag, format("%0*u", min, number), error);
    case ValueType::binary:
      break;
  }
  error = "cannot convert number into tag type";
  return false;
}

bool K_tlv_tag_insert_money(base::Dict& tlv, std::string_view tag, std::string_view amount, std::string& error) {
  // Under a money numeric tag with a 6-byte minimum, "12.34" becomes 1234 and is stored as
  // "000000001234".
  const auto cents = base::money_to_cents(amount);
  if (!cents) {
    error = "invalid amount";
    return false;
  }
  return K_tlv_tag_insert_number(tlv, tag, static_cast<std::uint32_t>(*cents), error);
}

bool K_tlv_tag_insert_cnumber(base::Dict& tlv, std::string_view tag, std::string_view digits, std::string& error) {
  switch (K_tlv_tag_type(tag)) {
    case ValueType::binary:
      error = "cannot convert number into binary";
      return false;
    case ValueType::numeric:
    case ValueType::money_numeric: {
      // The digits must fit in 32 bits and hold no "=", because K_tlv_tag_insert_number rewrites
      // the value with its own padding.
      const auto n = tagwise::to_u32(digits);
      if (!n) {
        error = "Cannot convert into numeric form";
        return false;
      }
      return K_tlv_tag_insert_number(tlv, tag, *n, error);
    }
    case ValueType::cnumeric: {
      std::string hex;
      // The reserve leaves room for every character plus the F pad, so the buffer WipeOnExit
      // clears is the only one written. An early failure clears it too.
      hex.reserve(digits.size() + 1);
      WipeOnExit wipe(hex);
      for (char c : digits) {
        if (c == '=') {
          hex.push_back('D');
        } else if (c == 'F' || c == 'f') {
          hex.push_back('F');
        } else if (c >= '0' && c <= '9') {
          hex.push_back(c);
        } else {
          error = "Invalid character set";
          return false;
        }
      }
      // "1234=56" becomes "1234D56" and then "1234D56F". An F inside the digits is kept, and
      // decoding later stops there.
      if (hex.size() % 2 != 0) hex.push_back('F');
      return K_tlv_tag_insert_binary(tlv, tag, hex, error);
    }
    case ValueType::ascii:
      return K_tlv_tag_insert_ascii(tlv, tag, digits, error);
    case ValueType::money_binary:
      break;
  }
  error = "cannot convert number into tag type";
  return false;
}
