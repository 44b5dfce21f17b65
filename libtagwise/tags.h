// The EMV data elements libtagwise knows by tag: name (for dumps), value type and allowed
// lengths. Tags outside the table are binary with no length limits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tagwise {

// How a tag's value is read and built.
enum class ValueType : std::uint32_t {
  binary = 0,         // b: any bytes, shown as hex
  numeric = 1,        // n: BCD digits, right-aligned, zero-padded to the minimum length
  cnumeric = 2,       // cn: BCD digits, left-aligned, padded with F; D stands for "=" (track 2 separator)
  money_numeric = 3,  // n holding an amount in hundredths
  money_binary = 4,   // a 4-byte big-endian amount in hundredths
  ascii = 5,          // an, ans: text bytes
};

struct TagRow {
  std::uint32_t tag;       // the tag's bytes read big-endian
  ValueType type;
  std::uint32_t min_len;   // bytes; 0 = no minimum
  std::uint32_t max_len;   // bytes; 0 = no limit
  std::string_view name;   // EMV element name
};

struct TagLens {
  std::uint32_t min = 0;  // bytes; 0 = no minimum
  std::uint32_t max = 0;  // bytes; 0 = no limit
};

// All 125 rows in their stored order.
std::span<const TagRow> tlv_tags();

// The first row with this tag number, or nullptr.
const TagRow* find_tag(std::uint32_t tag);

}  // namespace tagwise
