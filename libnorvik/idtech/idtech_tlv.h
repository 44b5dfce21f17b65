// BER-TLV over hex text, as the ID TECH EMV messages carry it.
//
// The readers put two flag bits in a long-form length byte: 0x40 (the value is encrypted) and 0x20
// (the value is masked). A long-form length byte is 1xxx nnnn: bit 6 is the 0x40 flag, bit 5 the
// 0x20 flag, and the low four bits count the big-endian length bytes that follow.
#pragma once

#include "base/cursor.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Appends tag, length ("81 xx" from 128, "82 xx xx" from 256 bytes) and value. Refused (nothing
// appended): empty tag or value, an odd number of value digits, more than 65535 bytes.
bool KD_idtech_write_tlv_hex(std::string& out, std::string_view tag, std::string_view value);
// The value padded on the left with '0' to `width` digits (0: its length rounded up to even); a
// value longer than the width is refused.
bool KD_idtech_write_tlv_hex_leftpad(std::string& out, std::string_view tag, std::string_view value,
                                     std::size_t width);

// One TLV: the whole TLV as hex text with the flag bits cleared in its length, or nothing (no
// move) when the bytes run out. `value` receives the value's hex; the flags whether they were set.
std::optional<std::string> KD_idtech_read_next_tlv_strdup(base::Cursor& in, std::string* value, bool* flag_20,
                                                          bool* flag_40);

// The tag of a whole TLV text (its leading tag digits); empty when it does not parse.
std::string_view KD_idtech_tlv_tag(std::string_view tlv);
// The TLV for a log line: its tag, length and value, the value replaced by '*' for tags that carry
// cardholder data.
std::string KD_idtech_tlv_for_log(std::string_view tlv);
