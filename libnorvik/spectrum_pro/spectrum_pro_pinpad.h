// What the flows that talk to the PIN pad share (its blocks: passthrough, display, beeper,
// listen, stop_listening, pinpad_pair; and the questions to the card holder: input, confirm,
// menu): the PIN pad's state on the device, the force-delay pause some commands are given before
// the next step, the two forms each block is built in (spectrum_pro.h), and the key presses the
// questions wait for. Internal to the driver: each of those flow files uses the namespace whole.
#pragma once

#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sp_pinpad {

// The pause after a command that starts or stops the function-key listening.
inline constexpr std::uint64_t kListenDelayMs = 20;

inline bool has_pinpad(KD_dev_t* dev) { return sp_of(dev).pinpad_connected; }

// The force-delay timer runs the flow again when it fires.
inline void force_delay(KD_dev_t* dev, std::uint64_t ms) { sp_of(dev).force_delay_timer.start(ms); }

inline bool delaying(KD_dev_t* dev) { return sp_of(dev).force_delay_timer.running(); }

// The PIN pad listens for a function key (key 25).
inline bool listening(KD_dev_t* dev) { return dev->store.get_bool(KD_SP_KEY_LISTENING).value_or(false); }

// Waits until the force delay is over.
inline int st_wait_delay(KD_dev_t* dev, NextId*) { return delaying(dev) ? kWait : kNext; }

// The text of message `id` in the device's language; empty for an id without one.
inline std::string text_of(KD_dev_t* dev, KD_msg_t id) {
  return std::string(KD_msg_to_string_dev(dev, id).value_or(""));
}

// A question whose overall timer ran out: "TIME OUT!" logged and 20 TIMEOUT recorded; kError.
inline int timed_out(KD_dev_t* dev) {
  KD_dev_log(dev, KD_LOG_INFO, "TIME OUT!");
  KD_idtech_log_error(dev, KD_RESULT_TIMEOUT, "timeout");
  return kError;
}

// ---- Key presses (spectrum_pro_flow_listen.cpp) ----

// The key presses waiting in the input, in order; a final one also ends the PIN pad's listening.
std::vector<int> take_buttons(KD_dev_t* dev);
// Logs a key the flow acts on, with what it means to the flow ("yes", "UP").
void log_press(KD_dev_t* dev, int button, const char* meaning);
// A key that neither the confirmation nor the menu acts on.
void log_other(KD_dev_t* dev, int button);
// The clean-up of the confirm and menu flows, also on their normal end: let a key press finish,
// stop listening, clear the screen, leave passthrough.
KD_flow_def_t prompt_cleanup();

// A block in its two forms: with passthrough of its own (turned off again however it ends), or
// inside a flow that turned it on already.
inline Builder block(std::string_view description, bool own_passthrough, base::StateId enable_id,
                     base::StateId cleanup_id) {
  Builder b(description, 0, own_passthrough ? kFlagDefaultWithCleanup : kFlagDefault);
  if (own_passthrough) KD_spectrum_pro_add_passthrough_subm(b, enable_id, cleanup_id);
  return b;
}

// Definitions are immutable: each form is built once and shared.
template <KD_flow_def_t (*Build)(bool), bool Own>
KD_flow_def_t built_once() {
  static const auto def = Build(Own);
  return def;
}

}  // namespace sp_pinpad
