// What the PIN pad flows (spectrum_pro_flow_*.cpp) share: the words of their states, the PIN
// pad's state on the device, the force-delay pause some commands are given before the next step,
// and the two forms each block is built in (spectrum_pro.h). Internal to the driver: each flow
// file uses the namespace whole.
#pragma once

#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <cstdint>
#include <string_view>

namespace sp_pinpad {

using Builder = base::StateMachineBuilder<KD_dev_t>;

// The pause after a command that starts or stops the function-key listening.
inline constexpr std::uint64_t kListenDelayMs = 20;

inline KD_spectrum_pro_t& sp_of(KD_dev_t* dev) { return *KD_spectrum_pro(dev); }

inline bool has_pinpad(KD_dev_t* dev) { return sp_of(dev).pinpad_connected; }

// The force-delay timer runs the flow again when it fires.
inline void force_delay(KD_dev_t* dev, std::uint64_t ms) { sp_of(dev).force_delay_timer.start(ms); }

inline bool delaying(KD_dev_t* dev) { return sp_of(dev).force_delay_timer.running(); }

// The PIN pad listens for a function key (key 25).
inline bool listening(KD_dev_t* dev) { return dev->store.get_bool(KD_SP_KEY_LISTENING).value_or(false); }

// Waits until the force delay is over.
inline int st_wait_delay(KD_dev_t* dev, NextId*) { return delaying(dev) ? kWait : kNext; }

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
