#include "service/flows/card_entry.h"

namespace {

int not_written(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_cardentry() { return v_sm_builder("v_create_state_machine_cardentry").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_payment() { return v_sm_builder("v_create_state_machine_payment").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_payment_device() { return v_sm_builder("v_create_state_machine_payment_device").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_payment_device_continue() { return v_sm_builder("v_create_state_machine_payment_device_continue").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_emvstartcancel() { return v_sm_builder("v_create_state_machine_emvstartcancel").add_state(1, "Starting", not_written).build(); }
int v_state_cardentry_start(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_payment_enter(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_payment_process(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_payment_done(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_payment_continue_enter(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_payment_continue_process(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
std::int64_t v_cardwait_ms(const std::string*) { return -1; }
