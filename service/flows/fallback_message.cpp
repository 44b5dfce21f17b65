/*
 * Shows the cardholder a message chosen from how the card was read, waits for the device to finish
 * showing it, then delays before the flow continues.
 */
#include "service/flows/fallback_message.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/flows/card_entry.h"
#include "service/flows/prompts.h"

namespace {

KD_msg_t fallback_text(const v_txn_t& txn) {
  // The checks run in order, so a contactless read shows its message even when no AID matched.
  if (v_txn_read_contactless(txn)) return KD_MSG_TAP_FAILED;
  if (txn.emv_fallback_kind == v_fallback_t::NO_AID) return KD_MSG_SWIPE_OR_USE_OTHER_CARD;
  if (v_txn_read_by_chip(txn)) return KD_MSG_CHIP_READ_FAILED;
  return KD_MSG_BAD_READ;
}

int state_show(v_txn_t* txn, base::NextId*) {
  if (!txn->device || (txn->caps & KD_CAPS_DISPLAY_TEXT) == 0) return V_SM_DONE;
  const std::string text = v_get_display_message(*txn, fallback_text(*txn));
  const KD_result_t started = KD_dev_display_string(txn->device, text, v_devices_event_done, v_devices_thunk(*txn));
  // Only a display that started goes on to wait for the device; otherwise the machine ends without
  // the delay.
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_take_result(v_txn_t* txn, base::NextId*) {
  // The result is read and ignored, so a display failure never fails the flow.
  v_devices_get_res(*txn);
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_fallbackmessage() {
  return v_sm_builder("Fallback message")
      .add_state(1, "Displaying fallback message", state_show)
      .add_state(2, "Displaying fallback message", v_devices_wait_for_device)
      .add_state(3, "Displaying fallback message", state_take_result)
      .add_sub_machine(4, "Displaying fallback message", v_create_state_machine_delay())
      .build();
}
