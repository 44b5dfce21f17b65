/*
 * Builds three device-step machines of the same shape: start, wait for the device event, then take
 * and discard the result. started_or_skip turns a start that fails into DONE, so the wait and
 * result states are not reached. The display steps also skip when the terminal cannot show text.
 */
#include "service/flows/prompts.h"

#include <string>

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"

namespace {

// Passed to KD_dev_delay as milliseconds.
constexpr std::uint64_t delay_ms = 2000;

// Needs a device and the free-text display capability; otherwise the display steps end at once.
bool can_display(const v_txn_t& txn) { return txn.device && (txn.caps & KD_CAPS_DISPLAY_TEXT) != 0; }

// The start of a step that may be skipped: on when the operation started, else done.
int started_or_skip(KD_result_t started) { return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE; }

int state_show_wait(v_txn_t* txn, base::NextId*) {
  if (!can_display(*txn)) return V_SM_DONE;
  const std::string text = v_get_display_message(*txn, KD_MSG_PLEASE_WAIT);
  return started_or_skip(KD_dev_display_string(txn->device, text, v_devices_event_done, v_devices_thunk(*txn)));
}

// An empty string is shown to clear the screen.
int state_clear(v_txn_t* txn, base::NextId*) {
  if (!can_display(*txn)) return V_SM_DONE;
  return started_or_skip(KD_dev_display_string(txn->device, {}, v_devices_event_done, v_devices_thunk(*txn)));
}

// There is no display check here; only a start that fails skips the delay.
int state_delay(v_txn_t* txn, base::NextId*) {
  return started_or_skip(KD_dev_delay(txn->device, delay_ms, v_devices_event_done, v_devices_thunk(*txn)));
}

// The result of a step that may be skipped is of no consequence.
int state_take_result(v_txn_t* txn, base::NextId*) {
  // The result is read so the device step is consumed, then dropped.
  v_devices_get_res(*txn);
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_waitmessage() {
  return v_sm_builder("Wait message")
      .add_state(1, "Displaying wait message", state_show_wait)
      .add_state(2, "Displaying wait message", v_devices_wait_for_device)
      .add_state(3, "Displaying wait message", state_take_result)
      .build();
}

v_sm_def_t v_create_state_machine_clearscreen() {
  return v_sm_builder("Clear screen")
      .add_state(1, "Clearing device screen", state_clear)
      .add_state(2, "Clearing device screen", v_devices_wait_for_device)
      .add_state(3, "Clearing device screen", state_take_result)
      .build();
}

v_sm_def_t v_create_state_machine_delay() {
  return v_sm_builder("Delay")
      .add_state(1, "Waiting", state_delay)
      .add_state(2, "Waiting", v_devices_wait_for_device)
      .add_state(3, "Waiting", state_take_result)
      .build();
}
