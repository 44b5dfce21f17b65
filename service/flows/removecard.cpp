#include "service/flows/removecard.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"

namespace {

// Card-read bits and fallback reasons of the current entry attempt.
constexpr std::uint32_t read_by_chip = 0x1;
constexpr std::uint32_t read_contactless = 0x8;
constexpr int fallback_chip_malfunction = 1;
constexpr int fallback_no_aid = 2;

constexpr int max_prompts = 3;

bool card_may_be_in(const v_txn_t& txn) {
  if (txn.emv_fallback_kind == fallback_chip_malfunction || txn.emv_fallback_kind == fallback_no_aid) return true;
  if (txn.result == v_errcode_t::DEVICE_NOT_LOADED) return true;
  return (txn.card_read & read_by_chip) != 0 && (txn.card_read & read_contactless) == 0 &&
         txn.result != v_errcode_t::EMV_CARD_REMOVED;
}

int state_ask(v_txn_t* txn, base::NextId*) {
  if (!card_may_be_in(*txn)) return V_SM_DONE;
  if (txn->removecard_waits >= max_prompts) {
    txn->removecard_waits = 0;
    return V_SM_DONE;
  }
  const KD_result_t started = KD_dev_remove_card(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_process(v_txn_t* txn, base::NextId* next) {
  if (v_devices_get_res(*txn) == KD_RESULT_TIMEOUT) {
    ++txn->removecard_waits;
    *next = 1;
    return V_SM_NEXT;
  }
  txn->removecard_waits = 0;
  return V_SM_DONE;
}

}  // namespace

v_sm_def_t v_create_state_machine_removecard() {
  constexpr int cat = v_cat(v_status_t::REMOVECARD);
  return v_sm_builder("Card removal", v_status_t::REMOVECARD)
      .add_state(1, "Waiting for card removal", state_ask, nullptr, cat)
      .add_state(2, "Waiting for card removal", v_devices_wait_for_device, nullptr, cat)
      .add_state(3, "Processing card removal", state_process, nullptr, cat)
      .build();
}
