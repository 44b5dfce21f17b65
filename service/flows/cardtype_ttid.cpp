/*
 * Sends a card-type query for the transaction named by the request's "ttid"; the answer stays in
 * the record for the caller.
 */
#include "service/flows/cardtype_ttid.h"

#include "service/flows/trevala_send.h"

namespace {

int state_cardtype_ttid_request(v_txn_t* txn, base::NextId*) {
  const std::string* ttid = txn->request.get("ttid");
  // Only an absent key is refused; an empty "ttid" is sent as it is.
  if (!ttid) {
    v_txn_set_result(*txn, v_errcode_t::MISSING_PARAM, "Missing parameter: ttid");
    return V_SM_ERROR;
  }
  txn->srv_req.set("action", "cardtype");
  txn->srv_req.set("ttid", *ttid);
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_cardtype_ttid() {
  return v_sm_builder("Card type TTID")
      .add_state(1, "Requesting card type", state_cardtype_ttid_request)
      .add_sub_machine(2, "Sending data", v_create_state_machine_trevala())
      .build();
}
