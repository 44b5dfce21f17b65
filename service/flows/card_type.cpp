#include "service/flows/card_type.h"

namespace {

int not_written(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_cardtype() { return v_sm_builder("v_create_state_machine_cardtype").add_state(1, "Starting", not_written).build(); }
int v_state_cardtype_start(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
int v_state_cardtype_end(v_txn_t* txn, base::NextId* next) { return not_written(txn, next); }
void v_cardtype_set_result(v_txn_t& txn, v_errcode_t code, std::string_view, std::string_view text) { v_txn_set_result(txn, code, text); }
