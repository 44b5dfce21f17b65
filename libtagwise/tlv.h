// libtagwise: EMV BER-TLV over hex text.
//
// EMV data travel through the system as hex text. A TLV dictionary holds one entry per tag:
//   key   - the tag's bytes in upper-case hex, one to four bytes ("5A", "9F02", "DF8101");
//   value - the value's bytes as hex text, two characters per byte, case kept as read.
// The dictionary is flat: a constructed tag (template) is one entry holding its encoded content.
// K_tlv_parse_tlv creates caseless dictionaries (base::Dict(true)); callers that build their own
// should do the same so lookups do not depend on the case of a tag text.
//
// Failures are values: functions answer false / nothing and, where they take one, put a text in
// `error`. Values may be card data: the library wipes the copies it frees.
#pragma once

#include "base/dict.h"
#include "libtagwise/tags.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- Codec (hex BER-TLV text <-> TLV dictionary) ----

// Parses hex BER-TLV text. Items of length 0 are skipped; a repeated tag replaces the earlier
// value in place. Never answers a partial dictionary.
std::optional<base::Dict> K_tlv_parse_tlv(std::string_view hex, std::string& error);

// Writes BER-TLV hex text. `tag_list` is "|"-separated hex tags, each optionally followed by
// "!" (leave out when the value is empty or all "0") or "*" (required); an empty list writes
// every entry in dictionary order. A tag listed twice is written twice.
std::optional<std::string> K_tlv_output_tlv(std::string_view tag_list, const base::Dict& tlv, std::string& error);

// Parses both texts, merges b's tags into a's (b wins) and writes all tags.
std::optional<std::string> K_tlv_merge_tlv(std::string_view a, std::string_view b, std::string& error);

// Multi-line text for logs: "(N TLV tags):" and one line per entry with the tag's name and its
// typed value. Values that carry cardholder data are masked.
std::string K_tlv_dump_tags(const base::Dict& tlv);

// Whether the tag's values are cardholder data, which K_tlv_dump_tags masks (PAN, tracks, name,
// expiry ...). Drivers that log single TLVs mask the same ones.
bool K_tlv_tag_is_cardholder_data(std::string_view tag);

// The BER length field of the stored value in hex ("06", "81C8", "82012C"), or nothing when the
// tag is absent.
std::optional<std::string> K_tlv_tag_get_data_length(const base::Dict& tlv, std::string_view tag);

// Removes the entry; false when it was absent.
bool K_tlv_tag_remove(base::Dict& tlv, std::string_view tag);

// ---- BER tags over hex text ----

// 0-9, A-F, a-f give their value; any other character counts as 0.
unsigned K_tlv_hexval(char c);

// Reads one tag (one to four bytes) from the front of `text` and advances past it. Answers 0,
// leaving `text` as it was, when the text runs out, holds a non-hex character, the tag is longer
// than four bytes, or the tag number is 0.
std::uint32_t K_tlv_read_tag(std::string_view& text);

// The number of a tag text ("9F02" -> 0x9F02), 0 when the text is not hex or longer than 8 digits.
std::uint32_t K_tlv_tag_from_str(std::string_view text);

// ---- Tag table look-ups (tag text) ----

std::optional<std::string_view> K_tlv_tag_name(std::string_view tag);  // nothing when not in the table
tagwise::ValueType K_tlv_tag_type(std::string_view tag);                // binary when not in the table
tagwise::TagLens K_tlv_tag_lens(std::string_view tag);                   // both 0 when not in the table

// ---- Typed reads ----

// The stored hex text, owned by the dictionary; nothing when absent.
std::optional<std::string_view> K_tlv_tag_get_data_raw(const base::Dict& tlv, std::string_view tag);

// false (and `out` emptied) when absent; else true with the value decoded by the tag's type:
// binary as hex, numeric without leading zeros, compressed numeric up to the first F with D as
// "=", money as "12.34", ascii as its characters. A value that does not decode gives its hex text.
bool K_tlv_tag_get_data(const base::Dict& tlv, std::string_view tag, std::string& out);

// true with the value as a number: numeric, compressed numeric and ascii values must decode to
// digits; money values give hundredths. false, `out` unchanged, when absent, binary, or when the
// value does not decode or fit.
bool K_tlv_tag_get_data_numeric(const base::Dict& tlv, std::string_view tag, std::uint32_t& out);

// ---- Typed inserts ----
// Each checks the value against the tag's type and lengths and stores it under the tag in
// upper-case hex, replacing an earlier value; false with the reason in `error`.

bool K_tlv_tag_insert_binary(base::Dict& tlv, std::string_view tag, std::string_view hex, std::string& error);
bool K_tlv_tag_insert_ascii(base::Dict& tlv, std::string_view tag, std::string_view text, std::string& error);
bool K_tlv_tag_insert_number(base::Dict& tlv, std::string_view tag, std::uint32_t number, std::string& error);
// `amount` is decimal money text ("12.34"), stored as hundredths.
bool K_tlv_tag_insert_money(base::Dict& tlv, std::string_view tag, std::string_view amount, std::string& error);
// `digits` is a digit text; for compressed numeric tags "=" stands for the track 2 separator.
bool K_tlv_tag_insert_cnumber(base::Dict& tlv, std::string_view tag, std::string_view digits, std::string& error);
