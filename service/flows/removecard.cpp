/*
 * Builds a machine that prompts for card removal, waits, and on a terminal timeout prompts again.
 * removecard_waits on the record counts the prompts across loops. It is reset to zero on the paths
 * that end after a completed prompt or after the last one.
 */
#include "service/flows/removecard.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"

namespace {

// Trace: three timeouts raise removecard_waits to 3, and the next state_ask resets it and ends
// without prompting.
constexpr int max_prompts = 3;

constexpr base::StateId ask_removal = 1;

// Fallback kinds and DEVICE_NOT_LOADED always ask. Otherwise only a contact chip read asks, and
// only when the card was not already reported removed.
bool card_may_be_in(const v_txn_t& txn) {
  if (txn.emv_fallback_kind == v_fallback_t::CHIP_MALFUNCTION || txn.emv_fallback_kind == v_fallback_t::NO_AID) {
    return true;
  }
  if (txn.result == v_errcode_t::DEVICE_NOT_LOADED) return true;
  return v_txn_read_by_chip(txn) && !v_txn_read_contactless(txn) &&
         txn.result != v_errcode_t::EMV_CARD_REMOVED;
}

int state_ask(v_txn_t* txn, base::NextId*) {
  if (!card_may_be_in(*txn)) return V_SM_DONE;
  if (txn->removecard_waits >= max_prompts) {
    txn->removecard_waits = 0;
    return V_SM_DONE;
  }
  // A prompt that cannot start ends the machine without touching the counter.
  const KD_result_t started = KD_dev_remove_card(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_process(v_txn_t* txn, base::NextId* next) {
  // TIMEOUT counts a prompt and loops to ask_removal; any other result clears the counter and
  // ends.
  if (v_devices_get_res(*txn) == KD_RESULT_TIMEOUT) {
    ++txn->removecard_waits;
    *next = ask_removal;
    return V_SM_NEXT;
  }
  txn->removecard_waits = 0;
  return V_SM_DONE;
}

}  // namespace

v_sm_def_t v_create_state_machine_removecard() {
  constexpr int cat = v_cat(v_status_t::REMOVECARD);
  return v_sm_builder("Card removal", v_status_t::REMOVECARD)
      .add_state(ask_removal, "Waiting for card removal", state_ask, nullptr, cat)
      .add_state(2, "Waiting for card removal", v_devices_wait_for_device, nullptr, cat)
      .add_state(3, "Processing card removal", state_process, nullptr, cat)
      .build();
}
