#include "service/flows/keyed_entry.h"

namespace {

int not_written(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_key() { return v_sm_builder("v_create_state_machine_key").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_key_device() { return v_sm_builder("v_create_state_machine_key_device").add_state(1, "Starting", not_written).build(); }
v_sm_def_t v_create_state_machine_key_gui() { return v_sm_builder("v_create_state_machine_key_gui").add_state(1, "Starting", not_written).build(); }
std::uint32_t v_keyed_verify_bits(const v_txn_t&) { return 0; }
int v_keyed_gui_fields(const v_txn_t&) { return 0; }
