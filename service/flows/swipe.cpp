#include "service/flows/swipe.h"

namespace {

int not_written(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_swipe() { return v_sm_builder("v_create_state_machine_swipe").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_swipe_device() { return v_sm_builder("v_create_state_machine_swipe_device").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_swipe_gui() { return v_sm_builder("v_create_state_machine_swipe_gui").add_state(1, "Starting", not_written).build(); }
int v_state_swipe_process(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
