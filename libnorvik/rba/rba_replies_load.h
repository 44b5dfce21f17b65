// Readers of the RBA replies that file transfers, printing and key loading take apart: the
// file-find reply "63.", the final verdicts of "62." and "91.", and a "61." configuration value
// compared with the one to load. Like rba_replies.h: functions of the reply body alone, every
// read checked, safe on any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The one-digit status a reply body begins with; nothing when it does not begin with a digit.
std::optional<unsigned> KD_rba_status_digit(std::string_view body);

// A file-find reply "63.": its status (0: the file exists) and, after the first FS, the CRC-32
// the terminal reports for the file, read as the hexadecimal digits there (nothing when there
// are none, or more than fit 32 bits).
struct KD_rba_find_reply_t {
  std::optional<unsigned> status;
  std::optional<std::uint32_t> crc;
};
KD_rba_find_reply_t KD_rba_find_file(std::string_view body);

// The final reply of a file write "62.": the terminal took the file ("0").
bool KD_rba_upload_accepted(std::string_view body);
// The final reply of a print "91.": printed ("0", or "1").
bool KD_rba_print_accepted(std::string_view body);

// Whether a configuration read "61." shows the terminal holding `value` at `group`, `index`:
// status "2", then the group and the index as decimal numbers (leading zeros allowed) each
// followed by one separator, then the stored value. The whole stored value is compared, up to
// an FS or the end, with its trailing blanks trimmed and without regard to case: a stored value
// that merely begins with `value` is not the same. An empty `value` is never held.
bool KD_rba_config_holds(std::string_view body, std::uint32_t group, std::uint32_t index, std::string_view value);
