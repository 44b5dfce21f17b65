/*
 * Builds two machines that share state only through the transaction record. The pass-through
 * copies the POS request into srv_req, runs the send machine, and turns the server's answer into
 * the result. The void takes back a recorded approval by its ttid. Each is a local step, a send
 * sub-machine and a parsing step, assembled with v_sm_builder.
 */
#include "service/flows/passthrough.h"

#include "service/core/txn_receipt.h"
#include "service/flows/reversal.h"
#include "service/flows/trevala_send.h"

namespace {

// Always moves on, because loading the request has no failure path here.
int state_passthrough_load(v_txn_t* txn, base::NextId*) {
  v_txn_load_req_data_into_trevala_req(*txn);
  return V_SM_NEXT;
}

// A raw body takes precedence over the parsed answer. For example, with srv_raw empty and
// srv_state APPROVED the result is SUCCESS with srv_resp; any other state gives TREVALA_ERROR with
// the same srv_resp.
int state_passthrough_response(v_txn_t* txn, base::NextId*) {
  if (!txn->srv_raw.empty()) {  // only a comma-separated answer fills it
    v_txn_set_result_cvs(*txn, v_errcode_t::SUCCESS, txn->srv_raw);
    return V_SM_DONE;
  }
  v_txn_set_result_dict(*txn,
                        txn->srv_state == v_srv_state_t::APPROVED ? v_errcode_t::SUCCESS : v_errcode_t::TREVALA_ERROR,
                        txn->srv_resp);
  return V_SM_DONE;
}

// takeback is set before the send, so the record counts as a take-back under way until state 3
// clears it. The reversal reason goes into srv_req only when one is set.
int state_void_request(v_txn_t* txn, base::NextId*) {
  txn->takeback.set(true);
  txn->srv_req.set("action", "void");
  txn->srv_req.set("ttid", txn->ttid);
  if (!txn->reversal_reason.empty()) txn->srv_req.set("reversal_reason", txn->reversal_reason);
  return V_SM_NEXT;
}

// A void that is not approved is noted as sent and left to the operator. An approved one clears
// the ttid and reason, so nothing later names this approval again. Both paths end the machine.
int state_void_response(v_txn_t* txn, base::NextId*) {
  if (txn->srv_state != v_srv_state_t::APPROVED) {
    v_reversal_step_failed(*txn, "void", true);
    return V_SM_DONE;
  }
  txn->flowflags |= V_FLOWFLAG_REVERSED;
  txn->outcome = v_outcome_t::DECLINED;
  txn->ttid.clear();
  txn->reversal_reason.clear();
  txn->takeback.set(false);
  return V_SM_DONE;
}

}  // namespace

// Every state carries the REVERSAL category. The send's post hook v_reversal_post_void_send turns
// a send that could not start into a machine error.
v_sm_def_t v_create_state_machine_passthrough_void() {
  const int reversal = v_cat(v_status_t::REVERSAL);
  return v_sm_builder("Void", v_status_t::REVERSAL)
      .add_state(1, "Sending void", state_void_request, nullptr, reversal)
      .add_sub_machine(2, "Sending void", v_create_state_machine_trevala_nofail(), nullptr, v_reversal_post_void_send,
                       nullptr, reversal)
      .add_state(3, "Parsing void response", state_void_response, nullptr, reversal)
      .build();
}

// The builder runs inside the lambda handed to v_sm_shared.
v_sm_def_t v_create_state_machine_passthrough() {
  return v_sm_shared([] {
    return v_sm_builder("Passthrough")
        .add_state(1, "Sending data", state_passthrough_load)
        .add_sub_machine(2, "Sending data", v_create_state_machine_trevala())
        .add_state(3, "Processing response", state_passthrough_response)
        .build();
  });
}
