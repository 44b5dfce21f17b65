// Readers of RBA reply bodies (the text after "NN."), as the flows take them apart. Each is a
// function of the body alone: no device, no allocation beyond what it hands out, and every
// read checked against the bytes there are, so any bytes from a terminal are safe to pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Unit data "07." ----

// The body's fields, split at FS (the text before the first FS is field 0).
std::vector<std::string_view> KD_rba_unit_fields(std::string_view body);
// A unit-data field as the driver keeps it: its first 127 characters, without blanks around.
std::string_view KD_rba_unit_field_text(std::string_view field);

// ---- Configuration "61." ----

// The stored form of a serial number: "0"-padded on the left to 8 characters when shorter,
// otherwise unchanged. Written to the terminal and compared with what it holds in full, so a
// serial number of any length matches itself.
std::string KD_rba_stored_serial(std::string_view serial);

// The value of a one-entry reply "2" group GS index GS value (the value ends at an FS or the
// end); nothing when the reply is of another shape or for another entry.
std::optional<std::string_view> KD_rba_config_value(std::string_view body, std::string_view group,
                                                    std::string_view index);

// The load identifier in a "61." reply for group 14, index 3: the run of hexadecimal digits
// the value begins with (possibly empty); empty for a reply of any other shape.
std::string_view KD_rba_loadid(std::string_view body);

// The encryption type reply for group 91, index 1: the value, or the failure text.
struct KD_rba_encryption_reply_t {
  std::optional<std::int64_t> value;
  const char* error = nullptr;  // set exactly when there is no value
};
KD_rba_encryption_reply_t KD_rba_encryption(std::string_view body);

// One entry of a settings reply: group, index and the value text.
struct KD_rba_config_entry_t {
  std::int64_t group = 0;
  std::int64_t index = 0;
  std::string_view value;
};
// The settings reply: its 1-digit status (nothing when the body does not begin with a digit)
// and, after it, the pieces between FS that are group GS index GS value with a decimal group
// and index. `pieces` counts every piece, entry or not.
struct KD_rba_settings_reply_t {
  std::optional<unsigned> status;
  std::size_t pieces = 0;
  std::vector<KD_rba_config_entry_t> entries;
};
KD_rba_settings_reply_t KD_rba_settings(std::string_view body);

// A signed decimal number, the whole text; nothing for anything else or beyond 64 bits.
std::optional<std::int64_t> KD_rba_decimal(std::string_view text);

// ---- Status "11.", variables "29.", card status "33.01" ----

// The 2-digit status of a "11." reply.
std::optional<unsigned> KD_rba_status(std::string_view body);

// The value of a "29." reply of status "2": after the status, one character and the 6-digit
// variable id; nothing for another status or a shorter reply. May be empty.
std::optional<std::string_view> KD_rba_variable_value(std::string_view body);

// The card flag of a "33.01" card-status reply: body character 11; nothing when the reply is
// shorter. "I" means a card is in the reader.
std::optional<char> KD_rba_card_flag(std::string_view body);
