#include "service/flows/card_class.h"

namespace {

int not_written(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_cardclass() { return v_sm_builder("v_create_state_machine_cardclass").add_state(1, "Starting", not_written).build(); }
int v_state_cardclass_enter(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_cardclass_process(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
v_cardclass_t v_cardclass_from_kd(std::uint32_t) { return 0; }
