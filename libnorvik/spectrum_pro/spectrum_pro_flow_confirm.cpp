// A yes/no question on the PIN pad: the prompt of key 23 on up to three lines over the answer
// keys ("F1-YES ... NO-F3" in the device's language), then the function keys until one answers
// ("confirmed" "yes" or "no"), the card holder cancels or the time is up. A final key that
// answers nothing makes the PIN pad listen again. The clean-up (prompt_cleanup) leaves the PIN
// pad as it found it however the flow ends.

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string>

using namespace sp_pinpad;

namespace {

constexpr std::uint64_t kConfirmMs = 600000;

constexpr std::size_t kPromptLines = 3;

int st_start_confirm_timer(KD_dev_t* dev, NextId*) {
  if (!sp_of(dev).pinpad_connected) {
    KD_idtech_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "can't request user confirmation, no pinpad connected");
    return kError;
  }
  sp_of(dev).overall_timer.start(kConfirmMs);
  return kNext;
}

bool pre_confirm_lines(KD_dev_t* dev, int* status, NextId*) {
  const std::string prompt(dev->store.get_text(KD_SP_KEY_CONFIRM_PROMPT).value_or(""));
  const auto lines = KD_spectrum_pro_wrap(prompt, kPromptLines, true);
  if (lines.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                        prompt.c_str());
    *status = kError;
    return false;
  }
  const std::string left = "F1-" + text_of(dev, KD_MSG_YES);
  const std::string right = text_of(dev, KD_MSG_NO) + "-F3";
  if (left.size() + right.size() >= KD_SP_LINE_WIDTH) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
    *status = kError;
    return false;
  }
  for (std::size_t i = 0; i < kPromptLines; ++i) {
    if (i < lines.size()) {
      dev->store.set_text(KD_SP_KEY_LINE1 + i, lines[i]);
    } else {
      dev->store.remove(KD_SP_KEY_LINE1 + i);
    }
  }
  dev->store.set_text(KD_SP_KEY_LINE1 + kPromptLines,
                      left + std::string(KD_SP_LINE_WIDTH - left.size() - right.size(), ' ') + right);
  return true;
}

// After a final key that answers nothing, the confirmation listens again.
constexpr base::StateId kConfirmListenDelay = 5;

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
  if (!sp.overall_timer.running()) return timed_out(dev);
  if (!final_code) return kWait;
  *next = kConfirmListenDelay;
  return kNext;
}

}  // namespace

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
