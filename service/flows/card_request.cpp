#include "service/flows/card_request.h"

#include "base/text.h"
#include "service/core/settings.h"
#include "service/core/settings_keys.h"
#include "service/core/txn_receipt.h"
#include "service/flows/swipe.h"
#include "service/flows/trevala_send.h"

namespace {

int state_start(v_txn_t* txn, base::NextId*) {
  const std::string* setting = v_settings_get_value_key(V_KEY_VANTREL_UNSUPPORTEDCARD);
  if (setting && (v_unsupportedcard_req_type(*setting) & V_UNSUPPORTEDCARD_CARDREQ) != 0) return V_SM_NEXT;
  return v_sm_fail(*txn, v_errcode_t::INVALID_PARAM, "request not enabled");
}

// Only clear track data can be returned to the POS.
int post_swipe(v_txn_t* txn, int status, base::NextId*) {
  if (status != V_SM_DONE) return V_SM_ERROR;
  if (!txn->sensitive->contains("trackdata")) {
    return v_sm_fail(*txn, v_errcode_t::CARD_NOT_SUPPORTED, "Missing unencrypted trackdata");
  }
  return V_SM_NEXT;
}

bool pre_send(v_txn_t* txn, int*, base::NextId*) {
  txn->srv_req.set("action", "cardtype");
  if (std::optional<v_secret_t> track = txn->sensitive->get("trackdata")) txn->srv_req.set("trackdata", track->view());
  return true;
}

// A card the payment server does not know is not a payment card: its data may go back. A card
// request never learns more than that: a server that did not answer is an error, not a verdict.
int state_finish(v_txn_t* txn, base::NextId*) {
  if (txn->srv_state == v_srv_state_t::NO_ANSWER) {
    return v_sm_fail(*txn, v_errcode_t::TREVALA_ERROR, txn->srv_resp.get_or("verbiage"));
  }
  if (base::iequals(txn->srv_resp.get_or("cardtype"), "unknown")) {
    v_state_cardclass_unsupportedcard_response(*txn);
    return V_SM_DONE;
  }
  return v_sm_fail(*txn, v_errcode_t::CARD_NOT_SUPPORTED, "financial card");
}

}  // namespace

void v_state_cardclass_unsupportedcard_response(v_txn_t& txn) {
  base::Dict dict = txn.sensitive->to_unenc();
  dict.set("verbiage", "non-financial data returned");
  v_txn_set_result_dict(txn, v_errcode_t::NONFINANCIAL, dict);
  v_txn_update_rcpt_data(txn);
  txn.outcome = v_outcome_t::CARD_RETURNED;
}

v_sm_def_t v_create_state_machine_cardrequest() {
  constexpr int card = v_cat(v_status_t::CARD);
  return v_sm_builder("Card request", v_status_t::CARD)
      .add_state(1, "Starting card request", state_start, nullptr, card)
      .add_sub_machine(2, "Requesting swipe", v_create_state_machine_swipe(), nullptr, post_swipe, nullptr, card)
      .add_sub_machine(3, "Sending data", v_create_state_machine_trevala(), pre_send, nullptr, nullptr,
                       v_cat(v_status_t::TREVALA))
      .add_state(4, "Finishing card request", state_finish)
      .build();
}
