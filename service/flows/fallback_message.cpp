#include "service/flows/fallback_message.h"

namespace {

int not_written(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_fallbackmessage() { return v_sm_builder("v_create_state_machine_fallbackmessage").add_state(1, "Starting", not_written).build(); }
