// Display (LCD) output messages the readers send while a transaction runs: the display modes, the
// reader's message codes as message tags with their texts in three languages, and the display
// field of an output message.
#pragma once

#include "base/cursor.h"
#include "libnorvik/core/kd_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct KD_dev_t;

// Display modes as the flows know them.
enum KD_idtech_display_t : int {
  KD_IDTECH_DISPLAY_MENU = 0,        // menu, then the line the user selected
  KD_IDTECH_DISPLAY_PROMPT = 1,      // prompt, then a function key
  KD_IDTECH_DISPLAY_MESSAGE = 2,     // message, no input
  KD_IDTECH_DISPLAY_LANGUAGE = 3,    // language menu
  KD_IDTECH_DISPLAY_CLEAR = 4,       // clear screen
  KD_IDTECH_DISPLAY_UNKNOWN = 5,
};

// The mode byte of an output message (1, 2, 3, 8, 16) as a KD_idtech_display_t; each known mode
// is logged at INFO.
int KD_idtech_display_mode_to_tag(KD_dev_t* dev, std::uint8_t mode);

// Message tags: the reader's codes 1-39 are tags 1-39, 64 is 40, 65 is 41, anything else 0.
// Tag 42 stands for a line of free text.
inline constexpr std::uint32_t KD_IDTECH_MSGTAG_CUSTOM = 42;
std::uint32_t KD_idtech_code_to_msgtag(std::uint8_t code);
// The tag's text: French for KD_LANG_FR, Spanish for KD_LANG_ES, English otherwise; "<NULL>" for
// a tag beyond the table.
std::string_view KD_idtech_msgtag_to_str(std::uint32_t tag, KD_lang_t lang);

// The body of an output message after its mode and keypad time-out fields: a language field and
// the display field of lines. Each line adds its tag to `codes` and its text to `texts` (both
// emptied first): a free-text line tag 42 and its text, a message line its tag and text in the
// device's current language. false with result 16 and "<name>: ..." set on a malformed body.
bool KD_nga_parse_output_message(base::Cursor& in, KD_dev_t* dev, const char* name, std::vector<std::uint32_t>& codes,
                                 std::vector<std::string>& texts);
