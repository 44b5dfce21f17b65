// Listening for a function key: the PIN pad is asked to report the next key pressed, and what
// answers is the key press itself, read by the flow that waits for it. So the request has no
// resends and no response timeout of its own (a lost request only shows as a key press that
// never comes; the operation's own timeout keeps running). Key 25 records that the PIN pad
// listens, and the flow waits 20 ms before it goes on.
//
// The key press delay: once the PIN pad no longer listens (a key press ended it), a flow waits
// 150 ms before it talks to the PIN pad again; while the PIN pad still listens there is nothing
// to wait for.
//
// The key presses themselves are read by the flows that wait for them (confirm, menu) with
// take_buttons, and those flows end with prompt_cleanup, whatever ended them.

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string_view>
#include <vector>

using namespace sp_pinpad;

namespace {

constexpr std::string_view kStartListening = "75460B";
constexpr std::uint64_t kKeyPressDelayMs = 150;

int st_request_start_listening(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_send_command(dev, kStartListening, 0, 0, 0);
  force_delay(dev, kListenDelayMs);
  dev->store.set_bool(KD_SP_KEY_LISTENING, true);
  return kNext;
}

int st_start_key_delay(KD_dev_t* dev, NextId*) {
  if (listening(dev)) return kDone;
  force_delay(dev, kKeyPressDelayMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_start_listening_fkey() {
  static const auto def =
      Builder("start listening for fkey")
          .add_state(2, "Requesting start listening for function key", st_request_start_listening)
          .add_state(1, "Waiting for last command to be processed", st_wait_delay)
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_fkey_press_delay() {
  static const auto def = Builder("Waiting for function key press to finish processing")
                              .add_state(10, "Starting fkey press delay", st_start_key_delay)
                              .add_state(11, "Waiting in fkey press delay", st_wait_delay)
                              .build();
  return def;
}

// ---- The key presses ----

namespace sp_pinpad {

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
  KD_dev_log(dev, KD_LOG_INFO, "Received %.*s press (\"%s\")", static_cast<int>(name.size()), name.data(), meaning);
}

void log_other(KD_dev_t* dev, int button) {
  if (button == KD_SP_BUTTON_NONE) {
    KD_dev_log(dev, KD_LOG_WARN, "Unexpected message received while waiting for button press");
  } else {
    KD_spectrum_pro_note_button(dev, button);
  }
}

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

}  // namespace sp_pinpad
