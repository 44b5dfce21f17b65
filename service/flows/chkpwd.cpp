/*
 * Checks the request's login with the payment server: state 1 sets only "action", the send machine
 * does the exchange, and state 3 lets only an approval that also carries "code" AUTH through.
 */
#include "service/flows/chkpwd.h"

#include "base/text.h"
#include "service/flows/trevala_send.h"

namespace {

int state_chkpwd_request(v_txn_t* txn, base::NextId*) {
  txn->srv_req.set("action", "chkpwd");
  return V_SM_NEXT;
}

int state_chkpwd_check(v_txn_t* txn, base::NextId*) {
  // Both tests are needed: an approved state whose "code" is not AUTH, in any case, still fails.
  if (txn->srv_state == v_srv_state_t::APPROVED && base::iequals(txn->srv_resp.get_or("code"), "AUTH")) {
    return V_SM_NEXT;
  }
  const std::string_view verbiage = txn->srv_resp.get_or("verbiage");
  v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, verbiage.empty() ? "Could not validate user" : verbiage);
  return V_SM_ERROR;
}

}  // namespace

v_sm_def_t v_create_state_machine_chkpwd() {
  return v_sm_builder("Check password")
      .add_state(1, "Checking password", state_chkpwd_request)
      .add_sub_machine(2, "Checking password", v_create_state_machine_trevala())
      .add_state(3, "Checking password", state_chkpwd_check)
      .build();
}
