#include "service/flows/flow_seams.h"

#include <string_view>

namespace {

constexpr std::string_view cannot_process = "Cannot process action";

int state_cannot_process(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, cannot_process);
  return V_SM_ERROR;
}

// A flow that is not written yet: one state that refuses the request.
v_sm_def_t unavailable_flow(std::string_view name, std::string_view description) {
  return v_sm_builder(name).add_state(1, description, state_cannot_process).build();
}

}  // namespace

v_sm_def_t v_create_state_machine_txn() { return unavailable_flow("Transaction", "Starting"); }
v_sm_def_t v_create_state_machine_txn_gui() { return unavailable_flow("Transaction - GUI", "Starting"); }
