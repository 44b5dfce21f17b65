// Menus on the PIN pad: the entries of key 37, three at a time with a marker on the selected
// one, moved with F1 and F2 and chosen with F3 or ENTER (key 38). The card class menu and the
// tip or cashback menu are built on it. The clean-up (prompt_cleanup) leaves the PIN pad as it
// found it however the menu ends.

#include "base/buffer.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace sp_pinpad;

namespace {

using Texts = std::vector<std::string>;
using Numbers = std::vector<std::uint64_t>;

// Default menu timeout of 150 s, used when KD_SP_KEY_MENU_TIMEOUT is missing or zero.
constexpr std::uint64_t kMenuMs = 150000;
// The card class menu stores this 20 s timeout before the menu starts.
constexpr std::uint64_t kCardClassMenuMs = 20000;

constexpr std::size_t kMenuLines = 3;
// Two characters are kept for the "* " or "  " marker in front of each entry.
constexpr std::size_t kEntryWidth = KD_SP_LINE_WIDTH - 2;
// The three parts of the fourth line and the two single spaces between them take 6 + 1 + 5 + 1 + 7
// = 20 characters.
constexpr std::size_t kUpWidth = 6;
constexpr std::size_t kDownWidth = 5;
constexpr std::size_t kSelectWidth = 7;

// Justifies text to the given width with base::Buffer::add_str_just and returns the result as a
// string.
std::string fit(std::string_view text, std::size_t width, base::Justify mode) {
  base::Buffer out;
  out.add_str_just(text, width, mode);
  return std::string(out.view());
}

int st_start_menu_timer(KD_dev_t* dev, NextId*) {
  // A menu needs the PIN pad, so it is refused at once when none is connected.
  if (!sp_of(dev).pinpad_connected) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "can't request user menu selection, no pinpad connected");
    return kError;
  }
  const std::uint64_t ms = dev->store.get_uint(KD_SP_KEY_MENU_TIMEOUT).value_or(0);
  sp_of(dev).overall_timer.start(ms != 0 ? ms : kMenuMs);
  // Each menu starts with the first entry selected and shown on the top line.
  dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, 0);
  dev->store.set_uint(KD_SP_KEY_MENU_FIRST, 0);
  return kNext;
}

// Fills the display lines before the display sub-machine runs; on a false return, status is
// kError.
bool pre_menu_lines(KD_dev_t* dev, int* status, NextId*) {
  *status = kError;
  const Texts* entries = dev->store.get_object<Texts>(KD_SP_KEY_MENU_TEXTS);
  if (entries == nullptr || entries->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "List of menu entries empty / not found");
    return false;
  }
  // Missing positions are taken as 0, so the lines can still be built if the timer state did not
  // set them.
  if (!dev->store.contains(KD_SP_KEY_MENU_SELECTED)) dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, 0);
  if (!dev->store.contains(KD_SP_KEY_MENU_FIRST)) dev->store.set_uint(KD_SP_KEY_MENU_FIRST, 0);
  const std::uint64_t selected = *dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  const std::uint64_t first = *dev->store.get_uint(KD_SP_KEY_MENU_FIRST);
  // Both positions must index the current entries.
  if (selected >= entries->size()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Selected index is not in current list of menu entries");
    return false;
  }
  if (first >= entries->size()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Display start index is not in current list of menu entries");
    return false;
  }
  // Example with five entries, first 2 and selected 3: the lines are "  " plus entry 2, "* " plus
  // entry 3, and "  " plus entry 4; with first 4 only one line is set, and the other two keys are
  // removed so no text from an earlier screen stays.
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
  // The up hint appears only when an entry exists above the selection and the down hint only when
  // one exists below; the select hint always appears.
  const std::string up = selected > 0 ? text_of(dev, KD_MSG_UP) : "";
  const std::string down = selected + 1 < entries->size() ? text_of(dev, KD_MSG_DOWN) : "";
  // The fourth line key, KD_SP_KEY_LINE1 + 3, holds the hints.
  dev->store.set_text(KD_SP_KEY_LINE1 + kMenuLines, fit(up, kUpWidth, base::Justify::center) + ' ' +
                                                      fit(down, kDownWidth, base::Justify::left) + ' ' +
                                                      fit(text_of(dev, KD_MSG_SELECT), kSelectWidth,
                                                          base::Justify::right));
  return true;
}

// After a final key that moves or resets the selection, the menu is shown again.
constexpr base::StateId kMenuDisplayDelay = 4;

// Runs again each time it returns kWait, and each call handles every button press received since
// the last.
int st_wait_menu_key(KD_dev_t* dev, NextId* next) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  const Texts* entries = dev->store.get_object<Texts>(KD_SP_KEY_MENU_TEXTS);
  const auto selected_now = dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  const auto first_now = dev->store.get_uint(KD_SP_KEY_MENU_FIRST);
  // The menu lives in the store between calls, so any missing piece is an error here.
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
    // A final press ends the PIN pad's listening, because take_buttons drops the listening key, so
    // the menu then has to be shown and listened for again.
    final_code = final_code || KD_spectrum_pro_button_is_final(button);
    // F1 at the top and F2 at the bottom change nothing, and the last branch's test keeps them
    // from being logged as other presses.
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
      // A selection ends the menu at once with kDone, even if presses remain in the batch; the
      // chosen index stays in the store for the caller.
      dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, selected);
      sp.overall_timer.stop();
      return kDone;
    } else if (button == KD_SP_BUTTON_CANCEL) {
      log_press(dev, button, "CANCEL");
      KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Canceled");
      // CANCEL fails the menu with KD_RESULT_CANCEL.
      return kError;
    } else if (button != KD_SP_BUTTON_F1 && button != KD_SP_BUTTON_F2) {
      log_other(dev, button);
    }
  }
  // Moves are stored before the timeout check, so an index moved in the last batch is kept even
  // when the menu times out.
  dev->store.set_uint(KD_SP_KEY_MENU_SELECTED, selected);
  if (!sp.overall_timer.running()) return timed_out(dev);
  // Presses that are not final leave the PIN pad listening, so the flow just waits.
  if (!final_code) return kWait;
  // Keep the selection on screen.
  std::uint64_t first = *first_now;
  // Example with three lines: first 0 with the selection moved down to 3 gives first 3 - 2 = 1,
  // showing entries 1 to 3; moving back up to 0 gives first 0.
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
// The order of this table is the order of the menu entries.
constexpr ClassRow kClasses[] = {
    {KD_CARDCLASS_CREDIT, KD_MSG_CREDIT}, {KD_CARDCLASS_DEBIT, KD_MSG_DEBIT},
    {KD_CARDCLASS_EBTCB, KD_MSG_EBT_CASH}, {KD_CARDCLASS_EBTFS, KD_MSG_EBT_FOOD},
    {KD_CARDCLASS_GIFT, KD_MSG_GIFT},
};
// Classes that take a PIN: offered only with a paired PIN pad.
constexpr std::uint32_t kPinClasses = KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_EBTFS;

// The result is the class bit written in decimal.
void answer_class(KD_dev_t* dev, std::uint64_t bit) {
  const std::string text = std::to_string(bit);
  KD_dev_log(dev, KD_LOG_INFO, "selected cardclass: %s", text.c_str());
  KD_dev_results(dev).set("cardclass", text);
}

int st_cardclass_entries(KD_dev_t* dev, NextId*) {
  dev->store.set_uint(KD_SP_KEY_MENU_TIMEOUT, kCardClassMenuMs);
  // Classes that need a PIN are dropped when the reader cannot take an encrypted PIN; if nothing
  // is left, credit is used.
  std::uint64_t classes = dev->store.get_uint(KD_SP_KEY_CARD_CLASSES).value_or(0);
  if (classes == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "No card classes specified");
    return kError;
  }
  if (!KD_spectrum_pro_supports_enc_pin(dev)) classes &= ~std::uint64_t{kPinClasses};
  if (classes == 0) classes = KD_CARDCLASS_CREDIT;
  // A single remaining bit needs no menu, so it is answered here and kDone ends the flow before
  // the menu; for example, credit and debit without encrypted PIN leave credit alone.
  if ((classes & (classes - 1)) == 0) {
    answer_class(dev, classes);
    return kDone;
  }
  // Texts and bits are parallel lists, so the selected index picks the same class from both; the
  // store takes ownership of both lists.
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

int st_cardclass_result(KD_dev_t* dev, NextId*) {
  const auto selected = dev->store.get_uint(KD_SP_KEY_MENU_SELECTED);
  const Numbers* bits = dev->store.get_object<Numbers>(KD_SP_KEY_MENU_CLASSES);
  const char* problem = !selected                      ? "final menu index selection missing"
                        : bits == nullptr               ? "menu cardclass entry list missing"
                        : *selected >= bits->size()     ? "selected index out of bounds (menu entry list corrupted?)"
                                                        : nullptr;
  if (problem == nullptr) {
    const std::uint64_t bit = (*bits)[*selected];
    // The chosen value must be a single bit below 2^32, as every bit in the table is.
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
// These are the values of KD_SP_KEY_SELECT_KIND; any other value is refused.
constexpr std::uint64_t kCashback = 2;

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
  // Tips are shown as percentages and cashback as dollars: a preset of 15 reads "TIP: 15 %" and a
  // preset of 20 reads "CASHBACK: $20".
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

// Everything is read again from the store, because the menu ran between the two states.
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
  // Example: a cashback preset of 20 gives "2000" for "amount"; the check in st_amount_entries
  // keeps preset * 100 from wrapping.
  if (*kind == kTip) {
    KD_dev_results(dev).set("percent", std::to_string(preset));
  } else {
    // Presets are whole dollars; the service reads amounts in hundredths.
    KD_dev_results(dev).set("amount", std::to_string(preset * 100));
  }
  return kNext;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_menu() {
  // Built with kFlagDefaultWithCleanup, and prompt_cleanup is given with the enable step; states 4
  // to 7 form the redraw loop entered through kMenuDisplayDelay.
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

KD_flow_def_t KD_spectrum_pro_flow_cardclass() {
  // State 1 can end with kDone when only one class remains, and then no menu is shown.
  static const auto def = Builder("request user selection from card class menu")
                              .add_state(1, "create menu entries", st_cardclass_entries)
                              .add_sub_machine(2, "display menu and get user selection", KD_spectrum_pro_flow_menu())
                              .add_state(3, "handle user cardclass selection result", st_cardclass_result)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_select_amount() {
  // Unlike the card class flow, the amount flow always shows the menu, even for a single preset.
  static const auto def = Builder("request user selection from cashback/tip menu")
                              .add_state(1, "create menu entries", st_amount_entries)
                              .add_sub_machine(2, "display menu and get user selection", KD_spectrum_pro_flow_menu())
                              .add_state(3, "handle user cashback/top selection result", st_amount_result)
                              .build();
  return def;
}
