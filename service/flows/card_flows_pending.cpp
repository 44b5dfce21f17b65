/*
 * Builds each card-entry machine listed here as one state under its own name, which fails the
 * transaction with INTERNAL_ERROR "Cannot process action".
 */
#include "service/flows/card_flows_pending.h"

namespace {

// Records the error on the transaction before returning V_SM_ERROR; the next id is never set.
int state_cannot_process(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

// State 1 is the only state and the builder gets no status category, so every run ends on its
// first step.
v_sm_def_t unavailable(std::string_view name) {
  return v_sm_builder(name).add_state(1, "Starting", state_cannot_process).build();
}

}  // namespace

v_sm_def_t v_create_state_machine_cardentry() { return unavailable("Card entry"); }
v_sm_def_t v_create_state_machine_cardtype() { return unavailable("Card type"); }
v_sm_def_t v_create_state_machine_cardclass() { return unavailable("Card class"); }
v_sm_def_t v_create_state_machine_device_reqzip() { return unavailable("Zip code - device"); }
v_sm_def_t v_create_state_machine_pin() { return unavailable("PIN"); }
v_sm_def_t v_create_state_machine_seccode() { return unavailable("Security code"); }
v_sm_def_t v_create_state_machine_payment_device_continue() { return unavailable("Payment continue - device"); }
v_sm_def_t v_create_state_machine_emvstartcancel() { return unavailable("Cancel EMV start"); }
v_sm_def_t v_create_state_machine_fallbackmessage() { return unavailable("Fallback message"); }
