// Questions to the card holder on the PIN pad: the PIN (a reader command), numbers, a yes/no
// confirmation, and menus (card class, tip percentage, cashback amount). All but the PIN talk
// to the PIN pad in passthrough and turn it off again however they end.

#include "base/buffer.h"
#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <limits>
#include <string>
#include <vector>

namespace {

using Builder = base::StateMachineBuilder<KD_dev_t>;
using Texts = std::vector<std::string>;
using Numbers = std::vector<std::uint64_t>;

// Passed as the timeout of the PIN request itself in st_request_pin; the other three questions use
// their value to start the overall timer instead.
constexpr std::uint64_t kPinMs = 150000;
constexpr std::uint64_t kInputMs = 150000;
// The confirmation's overall timer starts before passthrough is turned on, so its 600000 ms also
// covers the beep, the display and every listening delay.
constexpr std::uint64_t kConfirmMs = 600000;
// Used only when KD_SP_KEY_MENU_TIMEOUT is absent or 0; see st_start_menu_timer.
constexpr std::uint64_t kMenuMs = 150000;
// Written into KD_SP_KEY_MENU_TIMEOUT by st_cardclass_entries, so the card class menu runs for
// 20000 ms rather than kMenuMs.
constexpr std::uint64_t kCardClassMenuMs = 20000;

// Dereferences the result unchecked: every state here assumes the device carries Spectrum Pro
// state.
KD_spectrum_pro_t& sp_of(KD_dev_t* dev) { return *KD_spectrum_pro(dev); }

// A message with no text gives "", which counts as zero width in the footer checks of
// pre_confirm_lines and pre_menu_lines.
std::string text_of(KD_dev_t* dev, KD_msg_t id) { return std::string(KD_msg_to_string_dev(dev, id).value_or("")); }

// Returns kError so that a state can end its flow with `return timed_out(dev)`.
int timed_out(KD_dev_t* dev) {
  KD_dev_log(dev, KD_LOG_INFO, "TIME OUT!");
  KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
  return kError;
}

// ---- PIN ----

constexpr std::string_view kPinCommand = "7646AE";
// Checked both in the header of the PIN reply (KD_spectrum_pro_parse_pin_reply) and in the cancel
// acknowledgement (st_receive_pin_cancel).
constexpr std::uint16_t kPinId = 0xAE;
constexpr std::string_view kPinCancelBody = "00";
// Each of the two fields is written as this length followed by its value; see st_request_pin.
constexpr std::uint16_t kPinFieldLength = 2;
constexpr std::uint16_t kPinTimeoutField = 150;
constexpr std::uint16_t kPinDigitsField = 20;
// Shared by the take_reply in st_receive_pin and by every error message of
// KD_spectrum_pro_parse_pin_reply, so both name the same step.
constexpr const char* kPinReplyName = "receive pin response";

struct LangRow {
  KD_lang_t lang;
  std::string_view code;
};
// A device language missing from this table falls back to "EN" in st_request_pin.
constexpr LangRow kPinLangs[] = {{KD_LANG_EN, "EN"}, {KD_LANG_ES, "ES"}, {KD_LANG_FR, "FR"}};

// Appends `value` in the form KD_nga_write_len writes lengths. Both the field lengths and the
// field values of the PIN request are written this way.
void add_u16(std::string& body, std::uint16_t value) { KD_nga_write_len(body, value); }

// The body starts with "0101". Next come two pairs of kPinFieldLength and a field value: first the
// timeout field, then the digits field. Last come the language code's length and the code itself
// as hex. For French the code is "FR", so its length is written as 2, followed by the hex of those
// two bytes. The send's status becomes this state's result.
int st_request_pin(KD_dev_t* dev, NextId*) {
  std::string_view lang = "EN";
  for (const LangRow& row : kPinLangs) {
    if (row.lang == dev->current_lang) lang = row.code;
  }
  std::string body = "0101";
  add_u16(body, kPinFieldLength);
  add_u16(body, kPinTimeoutField);
  add_u16(body, kPinFieldLength);
  add_u16(body, kPinDigitsField);
  add_u16(body, static_cast<std::uint16_t>(lang.size()));
  body += base::hex_encode(base::as_bytes(lang));
  return KD_spectrum_pro_send_standard_request_ex(dev, kPinCommand, body, 0, 0, kPinMs);
}

// While no reply is there, kWait keeps the state polling. Any other status first ends the wait
// through KD_spectrum_pro_stop_waiting, even a failure, and only then is checked. Only a kNext
// reply is parsed, and a reply the parser refuses turns into kError.
int st_receive_pin(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_take_reply(dev, kPinReplyName, {}, {}, reply);
  if (status == kWait) return kWait;
  KD_spectrum_pro_stop_waiting(dev);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  return KD_spectrum_pro_parse_pin_reply(dev, in) ? kNext : kError;
}

// Clean-up of the PIN request. The cancel body is sent only when the flow ended with kReasonError.
// Any other reason ends the clean-up at once with kDone.
int st_cancel_pin(KD_dev_t* dev, int reason, NextId*) {
  if (reason != kReasonError) return kDone;
  return KD_spectrum_pro_send_standard_request(dev, kPinCommand, kPinCancelBody);
}

// Waits for the reply of type KD_SP_REPLY_76 with id kPinId and ignores its body.
int st_receive_pin_cancel(KD_dev_t* dev, int, NextId*) {
  return KD_spectrum_pro_receive_response_ignore_body(dev, KD_SP_REPLY_76, kPinId, "receive pin cancel ack");
}

// ---- Numeric input ----

constexpr std::string_view kInputCommand = "75462200";

// Supported input types; a type with no row here is refused with "Input type not supported."
struct InputRow {
  KD_input_type_t type;
  std::size_t prompt;       // row of the enciphered prompt table
  std::string_view bytes;   // the entry's two bytes, hex
};
constexpr InputRow kInputs[] = {
    {KD_INPUT_TYPE_PHONENUM, 1, "0A01"},
    {KD_INPUT_TYPE_INVOICENUM, 0, "1001"},
    {KD_INPUT_TYPE_ZIP, 6, "0905"},
};

// Checks the stored type in order: missing, NONE, then absent from kInputs, each an INVALIDUSE
// error. The prompt name is only logged. The command is kInputCommand, then the row's two bytes,
// then the enciphered prompt in the device's language. The state returns kNext without waiting:
// the acknowledgement is read by the next state. The input timer starts only after the command is
// sent.
int st_request_input(KD_dev_t* dev, NextId*) {
  const auto type = dev->store.get_uint(KD_SP_KEY_INPUT_TYPE);
  if (!type) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type missing.");
    return kError;
  }
  if (*type == KD_INPUT_TYPE_NONE) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
    return kError;
  }
  const InputRow* row = nullptr;
  for (const InputRow& r : kInputs) {
    if (r.type == *type) row = &r;
  }
  if (row == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type not supported.");
    return kError;
  }
  // Used only for the log line, so a prompt without a name logs an empty string and nothing fails.
  const std::string name(KD_spectrum_pro_prompt_to_string(row->prompt).value_or(""));
  KD_dev_log(dev, KD_LOG_INFO, "Requesting user input on pinpad: %s", name.c_str());
  const auto prompt = KD_spectrum_pro_prompt_to_enchex(row->prompt, dev->current_lang);
  if (!prompt) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Couldn't get encrypted version of prompt message");
    return kError;
  }
  std::string hex(kInputCommand);
  hex += row->bytes;
  hex += *prompt;
  // The send's own status is not checked here; a failure shows up in st_receive_input_ack.
  KD_spectrum_pro_send_command(dev, hex, 3, 500, 2000);
  sp_of(dev).overall_timer.start(kInputMs);
  return kNext;
}

// Only on an acknowledged request are resends turned off on the messenger and KD_SP_KEY_LISTENING
// set, the flag sp_pinpad::listening reads. Any other status leaves both as they were and is
// passed on.
int st_receive_input_ack(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, "receiving user input request ack", reply);
  if (status == kNext) {
    KD_messaging_idtech_set_max_resends(sp_of(dev).messenger.get(), 0);
    dev->store.set_bool(KD_SP_KEY_LISTENING, true);
  }
  return status;
}

// The timer is checked before the reply is read, so an entry that arrives after kInputMs is never
// read and the flow ends with TIMEOUT. The timer stops on any status other than kWait. The
// listening flag is removed only for a kNext reply, and only then are the digits parsed.
int st_receive_input(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  if (!sp.overall_timer.running()) return timed_out(dev);
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_take_reply(dev, "receiving user input", {}, {}, reply);
  if (status == kWait) return kWait;
  sp.overall_timer.stop();
  if (status != kNext) return status;
  dev->store.remove(KD_SP_KEY_LISTENING);
  base::Cursor in = reply.cursor();
  auto digits = KD_nga_parser_read_numeric(in);
  if (!digits) {
    // The entry is lost, but the PIN pad still has to leave passthrough.
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "error parsing user input response");
    return kNext;
  }
  // The entered digits go into the results under "input"; the local copy is then wiped.
  KD_dev_results(dev).set("input", *digits);
  base::secure_wipe(*digits);
  return kNext;
}

// ---- Function keys ----

// The key presses waiting in the input, in order; a final one also ends the PIN pad's listening.
std::vector<int> take_buttons(KD_dev_t* dev) {
  std::vector<int> buttons;
  while (auto msg = KD_idtech_read_message(dev)) {
    const int button = KD_spectrum_pro_button_from_peek(msg->bytes());
    if (KD_spectrum_pro_button_is_final(button)) dev->store.remove(KD_SP_KEY_LISTENING);
    buttons.push_back(button);
  }
  return buttons;
}

void log_press(KD_dev_t* dev, int button, const char* meaning) {
  const std::string_view name = KD_spectrum_pro_button_to_string(button);
  // The name is a string_view, so it is printed with an explicit length rather than as a C string.
  KD_dev_log(dev, KD_LOG_INFO, "Received %.*s press (\"%s\")", static_cast<int>(name.size()), name.data(), meaning);
}

// A key that neither flow acts on.
void log_other(KD_dev_t* dev, int button) {
  // KD_SP_BUTTON_NONE only gets a warning; any other key is handed to KD_spectrum_pro_note_button.
  if (button == KD_SP_BUTTON_NONE) {
    KD_dev_log(dev, KD_LOG_WARN, "Unexpected message received while waiting for button press");
  } else {
    KD_spectrum_pro_note_button(dev, button);
  }
}

// ---- Confirm ----

constexpr std::size_t kPromptLines = 3;

// Refuses with FUNCNOTSUPPORTED when no PIN pad is connected, before any passthrough is turned on.
int st_start_confirm_timer(KD_dev_t* dev, NextId*) {
  if (!sp_of(dev).pinpad_connected) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "can't request user confirmation, no pinpad connected");
    return kError;
  }
  sp_of(dev).overall_timer.start(kConfirmMs);
  return kNext;
}

// Runs before the display sub-machine. Returning false with *status set to kError stops the flow.
// An empty result from KD_spectrum_pro_wrap stands for a prompt that is empty or needs more than
// kPromptLines lines.
bool pre_confirm_lines(KD_dev_t* dev, int* status, NextId*) {
  const std::string prompt(dev->store.get_text(KD_SP_KEY_CONFIRM_PROMPT).value_or(""));
  const auto lines = KD_spectrum_pro_wrap(prompt, kPromptLines, true);
  if (lines.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                        prompt.c_str());
    *status = kError;
    return false;
  }
  // The footer puts "F1-" plus the yes text at the left and the no text plus "-F3" at the right.
  const std::string left = "F1-" + text_of(dev, KD_MSG_YES);
  const std::string right = text_of(dev, KD_MSG_NO) + "-F3";
  // The check uses >= so the padding at the footer line is at least one space and the width
  // subtraction cannot wrap. With a line width of 20, "F1-Yes" (6) and "No-F3" (5) leave 9 spaces.
  if (left.size() + right.size() >= KD_SP_LINE_WIDTH) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
    *status = kError;
    return false;
  }
  // Relies on the line keys being consecutive from KD_SP_KEY_LINE1. Unused lines are removed so no
  // text from an earlier screen stays in them.
  for (std::size_t i = 0; i < kPromptLines; ++i) {
    if (i < lines.size()) {
      dev->store.set_text(KD_SP_KEY_LINE1 + i, lines[i]);
    } else {
      dev->store.remove(KD_SP_KEY_LINE1 + i);
    }
  }
  // The footer always takes the line right after the prompt lines, KD_SP_KEY_LINE1 + 3, whether
  // the prompt wrapped to one line or three.
  dev->store.set_text(KD_SP_KEY_LINE1 + kPromptLines,
                      left + std::string(KD_SP_LINE_WIDTH - left.size() - right.size(), ' ') + right);
  return true;
}

// After a final key that answers nothing, the confirmation listens again.
constexpr base::StateId kConfirmListenDelay = 5;

// Presses are handled in arrival order, and the first answer ends the flow, so later presses in
// the same batch are dropped. F1 and ENTER mean yes and F3 means no; both stop the timer and end
// with kDone. CANCEL and CLEAR end with a CANCEL error.
int st_wait_confirm_key(KD_dev_t* dev, NextId* next) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  bool final_code = false;
  for (const int button : take_buttons(dev)) {
    final_code = final_code || KD_spectrum_pro_button_is_final(button);
    switch (button) {
      case KD_SP_BUTTON_F1:
      case KD_SP_BUTTON_ENTER:
      case KD_SP_BUTTON_F3: {
        const bool yes = button != KD_SP_BUTTON_F3;
        log_press(dev, button, yes ? "yes" : "no");
        KD_dev_results(dev).set("confirmed", yes ? "yes" : "no");
        sp.overall_timer.stop();
        return kDone;
      }
      case KD_SP_BUTTON_CANCEL:
      case KD_SP_BUTTON_CLEAR:
        log_press(dev, button, "cancel");
        KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
        sp.overall_timer.stop();
        return kError;
      default:
        log_other(dev, button);
    }
  }
  // The timeout is checked only after the presses, so a key taken in the same poll as the expiry
  // still answers.
  if (!sp.overall_timer.running()) return timed_out(dev);
  // A final key ends the PIN pad's listening (see take_buttons). When one came but answered
  // nothing, the flow goes back to the delay and listens again; otherwise it keeps polling.
  if (!final_code) return kWait;
  *next = kConfirmListenDelay;
  return kNext;
}

// ---- Menu ----

constexpr std::size_t kMenuLines = 3;
// Two characters of each line are kept for the "* " or "  " selection marker.
constexpr std::size_t kEntryWidth = KD_SP_LINE_WIDTH - 2;
// The footer widths add up with their two separating spaces to 6+1+5+1+7 = 20 characters.
constexpr std::size_t kUpWidth = 6;
constexpr std::size_t kDownWidth = 5;
constexpr std::size_t kSelectWidth = 7;

// Places `text` in a field of `width` using base::Buffer's justification.
std::string fit(std::string_view text, std::size_t width, base::Justify mode) {
  base::Buffer out;
  out.add_str_just(text, width, mode);
  return std::string(out.view());
}

// A stored menu timeout of 0, or none at all, means kMenuMs. Each start puts both the selection
// and the first shown entry back at 0, so an earlier menu's position never carries over.
int st_start_menu_timer(KD_dev_t* dev, NextId*) {
  if (!sp_of(dev).pinpad_connected) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "can't request user menu selection, no pinpad connected");
    return kError;
  }
  const std::uint64_t ms = dev->store.get_uint(KD_SP_KEY_MENU_TIMEOUT).value_or(0);
  sp_of(dev).overall_timer.start(ms != 0 ? ms : kMenuMs);
  dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, 0);
  dev->store.set_uint(KD_SP_KEY_MENU_FIRST, 0);
  return kNext;
}

// *status is set to kError up front so that every false return reports an error. The selection and
// the first shown entry must both be valid indexes into the entry list. Example: with 5 entries,
// first 3 and selected 4, the lines show entry 3 unmarked and entry 4 marked "* ", and the third
// line is removed.
bool pre_menu_lines(KD_dev_t* dev, int* status, NextId*) {
  *status = kError;
  const Texts* entries = dev->store.get_object<Texts>(KD_SP_KEY_MENU_TEXTS);
  if (entries == nullptr || entries->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "List of menu entries empty / not found");
    return false;
  }
  if (!dev->store.contains(KD_SP_KEY_MENU_SELECTED)) dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, 0);
  if (!dev->store.contains(KD_SP_KEY_MENU_FIRST)) dev->store.set_uint(KD_SP_KEY_MENU_FIRST, 0);
  // Both keys exist here, having just been set if missing, so the unchecked dereferences hold.
  const std::uint64_t selected = *dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  const std::uint64_t first = *dev->store.get_uint(KD_SP_KEY_MENU_FIRST);
  if (selected >= entries->size()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Selected index is not in current list of menu entries");
    return false;
  }
  if (first >= entries->size()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Display start index is not in current list of menu entries");
    return false;
  }
  for (std::size_t line = 0; line < kMenuLines; ++line) {
    const std::size_t index = first + line;
    if (index >= entries->size()) {
      dev->store.remove(KD_SP_KEY_LINE1 + line);
      continue;
    }
    std::string text = index == selected ? "* " : "  ";
    text += fit((*entries)[index], kEntryWidth, base::Justify::left);
    dev->store.set_text(KD_SP_KEY_LINE1 + line, text);
  }
  // "Up" shows only when the selection can move up, "Down" only when it is not the last entry.
  // With two entries and selection 0, the footer shows a blank UP field, the down text and the
  // select text.
  const std::string up = selected > 0 ? text_of(dev, KD_MSG_UP) : "";
  const std::string down = selected + 1 < entries->size() ? text_of(dev, KD_MSG_DOWN) : "";
  dev->store.set_text(KD_SP_KEY_LINE1 + kMenuLines, fit(up, kUpWidth, base::Justify::center) + ' ' +
                                                      fit(down, kDownWidth, base::Justify::left) + ' ' +
                                                      fit(text_of(dev, KD_MSG_SELECT), kSelectWidth,
                                                          base::Justify::right));
  return true;
}

// After a final key that moves or resets the selection, the menu is shown again.
constexpr base::StateId kMenuDisplayDelay = 4;

// The entry list and both indexes must be in the store, as st_start_menu_timer and pre_menu_lines
// leave them. Presses are applied in order to a local copy of the selection. F1 at the top or F2
// at the bottom matches no movement branch and is skipped without a log. CLEAR goes back to entry
// 0, F3 or ENTER stores the choice and ends with kDone, and CANCEL ends with a CANCEL error.
int st_wait_menu_key(KD_dev_t* dev, NextId* next) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  const Texts* entries = dev->store.get_object<Texts>(KD_SP_KEY_MENU_TEXTS);
  const auto selected_now = dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  const auto first_now = dev->store.get_uint(KD_SP_KEY_MENU_FIRST);
  const char* missing = entries == nullptr       ? "list of menu entries missing"
                        : !selected_now.has_value() ? "selected index missing"
                        : !first_now.has_value()    ? "start display index missing"
                                                    : nullptr;
  if (missing != nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "%s", missing);
    return kError;
  }
  std::uint64_t selected = *selected_now;
  bool final_code = false;
  for (const int button : take_buttons(dev)) {
    final_code = final_code || KD_spectrum_pro_button_is_final(button);
    if (button == KD_SP_BUTTON_F1 && selected > 0) {
      log_press(dev, button, "UP");
      --selected;
    } else if (button == KD_SP_BUTTON_F2 && selected + 1 < entries->size()) {
      log_press(dev, button, "DOWN");
      ++selected;
    } else if (button == KD_SP_BUTTON_CLEAR) {
      log_press(dev, button, "RESET");
      selected = 0;
    } else if (button == KD_SP_BUTTON_F3 || button == KD_SP_BUTTON_ENTER) {
      log_press(dev, button, "SELECT");
      dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, selected);
      sp.overall_timer.stop();
      return kDone;
    } else if (button == KD_SP_BUTTON_CANCEL) {
      log_press(dev, button, "CANCEL");
      KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
      return kError;
    } else if (button != KD_SP_BUTTON_F1 && button != KD_SP_BUTTON_F2) {
      log_other(dev, button);
    }
  }
  // The moved selection is saved before the timeout check, so it is kept even when the flow then
  // ends by timeout.
  dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, selected);
  if (!sp.overall_timer.running()) return timed_out(dev);
  if (!final_code) return kWait;
  // Keep the selection on screen.
  std::uint64_t first = *first_now;
  // The three-line window follows the selection. Example: first 0 and selection moved to 3, which
  // is beyond 0+2, so first becomes 1 and entries 1 to 3 are shown. Moving back to 0 sets first to
  // 0.
  if (selected < first) first = selected;
  if (selected > first + (kMenuLines - 1)) first = selected - (kMenuLines - 1);
  dev->store.set_uint(KD_SP_KEY_MENU_FIRST, first);
  *next = kMenuDisplayDelay;
  return kNext;
}

// ---- Card class ----

struct ClassRow {
  std::uint32_t bit;
  KD_msg_t text;
};
// The menu lists the allowed classes in this order, whatever order the caller's mask bits are in.
constexpr ClassRow kClasses[] = {
    {KD_CARDCLASS_CREDIT, KD_MSG_CREDIT}, {KD_CARDCLASS_DEBIT, KD_MSG_DEBIT},
    {KD_CARDCLASS_EBTCB, KD_MSG_EBT_CASH}, {KD_CARDCLASS_EBTFS, KD_MSG_EBT_FOOD},
    {KD_CARDCLASS_GIFT, KD_MSG_GIFT},
};
// Classes that take a PIN: offered only with a paired PIN pad.
constexpr std::uint32_t kPinClasses = KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_EBTFS;

// The result is the class bit in decimal, for example "2" for a bit value of 2.
void answer_class(KD_dev_t* dev, std::uint64_t bit) {
  const std::string text = std::to_string(bit);
  KD_dev_log(dev, KD_LOG_INFO, "selected cardclass: %s", text.c_str());
  KD_dev_results(dev).set("cardclass", text);
}

// The 20000 ms menu timeout is stored first, for st_start_menu_timer in the menu sub-machine.
// Without encrypted PIN support the PIN classes are removed, and an empty remainder becomes
// credit. A single class is answered at once, and kDone ends the flow before the menu. Example:
// debit with credit and no encrypted PIN leaves credit only, so no menu is shown.
int st_cardclass_entries(KD_dev_t* dev, NextId*) {
  dev->store.set_uint(KD_SP_KEY_MENU_TIMEOUT, kCardClassMenuMs);
  std::uint64_t classes = dev->store.get_uint(KD_SP_KEY_CARD_CLASSES).value_or(0);
  if (classes == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return kError;
  }
  if (!KD_spectrum_pro_supports_enc_pin(dev)) classes &= ~std::uint64_t{kPinClasses};
  if (classes == 0) classes = KD_CARDCLASS_CREDIT;
  // With zero already excluded, x & (x-1) is zero only when exactly one bit is set. Example: 4 & 3
  // = 0, while 6 & 5 = 4.
  if ((classes & (classes - 1)) == 0) {
    answer_class(dev, classes);
    return kDone;
  }
  // The texts and bits lists are parallel, so menu index i answers bits[i]. Mask bits with no row
  // in kClasses get no entry.
  auto texts = std::make_unique<Texts>();
  auto bits = std::make_unique<Numbers>();
  for (const ClassRow& row : kClasses) {
    if ((classes & row.bit) == 0) continue;
    texts->push_back(text_of(dev, row.text));
    bits->push_back(row.bit);
    KD_dev_log(dev, KD_LOG_DEBUG, "Adding cardclass menu entry '%s'", texts->back().c_str());
  }
  dev->store.set_object(KD_SP_KEY_MENU_TEXTS, std::move(texts));
  dev->store.set_object(KD_SP_KEY_MENU_CLASSES, std::move(bits));
  return kNext;
}

// The selected entry must be in the list and hold exactly one bit below 1<<32, the range of
// ClassRow::bit; anything else is a GENERICFAIL.
int st_cardclass_result(KD_dev_t* dev, NextId*) {
  const auto selected = dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  const Numbers* bits = dev->store.get_object<Numbers>(KD_SP_KEY_MENU_CLASSES);
  const char* problem = !selected                      ? "final menu index selection missing"
                        : bits == nullptr               ? "menu cardclass entry list missing"
                        : *selected >= bits->size()     ? "selected index out of bounds (menu entry list corrupted?)"
                                                        : nullptr;
  if (problem == nullptr) {
    const std::uint64_t bit = (*bits)[*selected];
    if (bit == 0 || bit >= (std::uint64_t{1} << 32) || (bit & (bit - 1)) != 0) {
      problem = "invalid cardclass selected (menu entry list corrupted?)";
    }
  }
  if (problem != nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "%s", problem);
    return kError;
  }
  answer_class(dev, (*bits)[*selected]);
  return kNext;
}

// ---- Amount selection ----

constexpr std::uint64_t kTip = 1;
constexpr std::uint64_t kCashback = 2;

// Checks run in order: kind missing, presets missing or empty, then the kind itself. Only menu
// texts are built, such as "TIP: 15 %" or "CASHBACK: $20". The presets list stays in the store,
// and st_amount_result indexes it with the selection.
int st_amount_entries(KD_dev_t* dev, NextId*) {
  const auto kind = dev->store.get_uint(KD_SP_KEY_SELECT_KIND);
  if (!kind) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No amount selection type specified");
    return kError;
  }
  const Numbers* presets = dev->store.get_object<Numbers>(KD_SP_KEY_PRESETS);
  if (presets == nullptr || presets->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No amount list specified");
    return kError;
  }
  if (*kind != kTip && *kind != kCashback) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED,
                        "Invalid amount selection type (only cashback or tip allowed)");
    return kError;
  }
  auto texts = std::make_unique<Texts>();
  for (const std::uint64_t preset : *presets) {
    // The answer is in hundredths: a preset that cannot be is refused, never wrapped around.
    if (*kind == kCashback && preset > std::numeric_limits<std::uint64_t>::max() / 100) {
      KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Cashback amount too large");
      return kError;
    }
    const std::string number = std::to_string(preset);
    texts->push_back(*kind == kTip ? "TIP: " + number + " %" : "CASHBACK: $" + number);
  }
  dev->store.set_object(KD_SP_KEY_MENU_TEXTS, std::move(texts));
  return kNext;
}

// A tip answers "percent" with the preset as it is. Any other kind answers "amount": a preset of
// 20 becomes "2000". The bound checked in st_amount_entries keeps this product from wrapping.
int st_amount_result(KD_dev_t* dev, NextId*) {
  const auto selected = dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  if (!selected) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "final menu index selection missing");
    return kError;
  }
  const auto kind = dev->store.get_uint(KD_SP_KEY_SELECT_KIND);
  if (!kind) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "amount selection type specified");
    return kError;
  }
  const Numbers* presets = dev->store.get_object<Numbers>(KD_SP_KEY_PRESETS);
  if (presets == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "amounts list missing");
    return kError;
  }
  if (*selected >= presets->size()) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "selected index out of bounds (amounts list corrupted?)");
    return kError;
  }
  const std::uint64_t preset = (*presets)[*selected];
  if (*kind == kTip) {
    KD_dev_results(dev).set("percent", std::to_string(preset));
  } else {
    // Presets are whole dollars; the service reads amounts in hundredths.
    KD_dev_results(dev).set("amount", std::to_string(preset * 100));
  }
  return kNext;
}

// ---- Builders ----

// The clean-up of the confirm and menu flows, also on their normal end: let a key press finish,
// stop listening, clear the screen, leave passthrough.
KD_flow_def_t prompt_cleanup() {
  static const auto def =
      Builder("cleanup")
          .add_sub_machine(8, "Cleanup button press delay", KD_spectrum_pro_flow_fkey_press_delay())
          .add_sub_machine(9, "Cleanup stop listening", KD_spectrum_pro_flow_stop_listening_in_passthrough())
          .add_sub_machine(10, "Cleanup clear screen", KD_spectrum_pro_flow_message_clear_in_passthrough())
          .add_sub_machine(11, "Cleanup disable pinpad command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .build();
  return def;
}

}  // namespace

// The clean-up is attached to state 1. st_cancel_pin acts only when the flow ended with
// kReasonError.
KD_flow_def_t KD_spectrum_pro_flow_pin() {
  static const auto cleanup = Builder("cleanup")
                                  .add_state(3, "Cancelling PIN request (cleanup)", st_cancel_pin)
                                  .add_state(4, "Receiving cancel PIN ack (cleanup)", st_receive_pin_cancel)
                                  .build();
  static const auto def = Builder("request user pin entry")
                              .add_state(1, "Requesting pin from user", st_request_pin, cleanup)
                              .add_state(2, "Receiving pin from user", st_receive_pin)
                              .build();
  return def;
}

// On a normal end, state 6 turns passthrough off. The clean-up attached to state 1 stops listening
// and then turns passthrough off.
KD_flow_def_t KD_spectrum_pro_flow_input() {
  static const auto cleanup =
      Builder("cleanup")
          .add_sub_machine(7, "Cleanup stop listening", KD_spectrum_pro_flow_stop_listening_in_passthrough())
          .add_sub_machine(8, "Cleanup disable pinpad command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .build();
  static const auto def =
      Builder("request user input")
          .add_sub_machine(1, "Enable pinpad command passthrough", KD_spectrum_pro_flow_enable_passthrough(), nullptr,
                           nullptr, cleanup)
          .add_sub_machine(2, "Playing one beep", KD_spectrum_pro_flow_single_beep_in_passthrough())
          .add_state(3, "requesting user input on pinpad", st_request_input)
          .add_state(4, "receiving user input request ack", st_receive_input_ack)
          .add_state(5, "receiving user input from pinpad", st_receive_input)
          .add_sub_machine(6, "Disable pinpad command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .build();
  return def;
}

// State 5 is also where st_wait_confirm_key jumps back to, so listening restarts after a delay
// without the prompt being shown again.
KD_flow_def_t KD_spectrum_pro_flow_confirm() {
  static const auto def =
      Builder("request user confirmation", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Starting confirmation timer", st_start_confirm_timer)
          .add_sub_machine(2, "Enable pinpad command passthrough", KD_spectrum_pro_flow_enable_passthrough(), nullptr,
                           nullptr, prompt_cleanup())
          .add_sub_machine(3, "Playing one beep", KD_spectrum_pro_flow_single_beep_in_passthrough())
          .add_sub_machine(4, "Displaying confirmation prompt message",
                           KD_spectrum_pro_flow_message_display_in_passthrough(), pre_confirm_lines)
          .add_sub_machine(kConfirmListenDelay, "Delaying until device ready to start listening",
                           KD_spectrum_pro_flow_fkey_press_delay())
          .add_sub_machine(6, "Start listening for function key", KD_spectrum_pro_flow_start_listening_fkey())
          .add_state(7, "Waiting for function key press", st_wait_confirm_key)
          .build();
  return def;
}

// The delay (4) comes before the display (5), so a jump back from st_wait_menu_key redraws the
// moved selection before listening again.
KD_flow_def_t KD_spectrum_pro_flow_menu() {
  static const auto def =
      Builder("request user menu selection", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Starting overall menu selection timer", st_start_menu_timer)
          .add_sub_machine(2, "Enable pinpad command passthrough", KD_spectrum_pro_flow_enable_passthrough(), nullptr,
                           nullptr, prompt_cleanup())
          .add_sub_machine(3, "Playing one beep", KD_spectrum_pro_flow_single_beep_in_passthrough())
          .add_sub_machine(kMenuDisplayDelay, "Delaying until device ready to display menu",
                           KD_spectrum_pro_flow_fkey_press_delay())
          .add_sub_machine(5, "Displaying menu", KD_spectrum_pro_flow_message_display_in_passthrough(), pre_menu_lines)
          .add_sub_machine(6, "Start listening for function key", KD_spectrum_pro_flow_start_listening_fkey())
          .add_state(7, "Waiting for function key press", st_wait_menu_key)
          .build();
  return def;
}

// A kDone from state 1 ends this flow with a single class answered, so the menu and state 3 are
// skipped.
KD_flow_def_t KD_spectrum_pro_flow_cardclass() {
  static const auto def = Builder("request user selection from card class menu")
                              .add_state(1, "create menu entries", st_cardclass_entries)
                              .add_sub_machine(2, "display menu and get user selection", KD_spectrum_pro_flow_menu())
                              .add_state(3, "handle user cardclass selection result", st_cardclass_result)
                              .build();
  return def;
}

// The menu returns an index; state 3 maps it back to the preset at the same position.
KD_flow_def_t KD_spectrum_pro_flow_select_amount() {
  static const auto def = Builder("request user selection from cashback/tip menu")
                              .add_state(1, "create menu entries", st_amount_entries)
                              .add_sub_machine(2, "display menu and get user selection", KD_spectrum_pro_flow_menu())
                              .add_state(3, "handle user cashback/top selection result", st_amount_result)
                              .build();
  return def;
}

// The header must be a KD_SP_REPLY_76 reply with id kPinId. Two bytes after it are skipped. The
// mode byte that follows is 0 for a cancel (a CANCEL error), 1 to go on, and 2 or more is refused.
// Then a KSN field and a PIN block field are read, both non-empty. Both go to the results as hex,
// and the local hex copy of the PIN block is wiped.
bool KD_spectrum_pro_parse_pin_reply(KD_dev_t* dev, base::Cursor& in) {
  const char* name = kPinReplyName;
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_76, kPinId)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed response message header", name);
    return false;
  }
  in.skip(2);
  const auto mode = in.read_byte();
  if (!mode) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: no mode byte", name);
    return false;
  }
  if (*mode >= 2) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid mode byte", name);
    return false;
  }
  if (*mode == 0) {
    KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Cancelled");
    return false;
  }
  const auto ksn = KD_spectrum_pro_parse_field(in);
  if (!ksn || ksn->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: KSN missing", name);
    return false;
  }
  const auto pin = KD_spectrum_pro_parse_field(in);
  if (!pin || pin->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: PIN block missing", name);
    return false;
  }
  base::Dict& results = KD_dev_results(dev);
  results.set("ksn", base::hex_encode(*ksn));
  std::string block = base::hex_encode(*pin);
  results.set("pin", block);
  base::secure_wipe(block);
  return true;
}
