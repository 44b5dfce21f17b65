#include "service/flows/reversal.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "service/flows/device_common.h"
#include "service/flows/device_load.h"
#include "service/flows/trevala_late.h"
#include "service/flows/trevala_send.h"

namespace {

constexpr base::StateId state_revert_keys = 2;
constexpr base::StateId state_enter = 3;
constexpr base::StateId state_reversal = 4;
constexpr base::StateId state_void = 7;

// The reply keys of an approval, gone with it.
constexpr std::string_view approval_reply_keys[] = {"rcpt_resp_code", "rcpt_issuer_resp_code", "auth",
                                                    "issuer_decline"};

bool approved(const v_txn_t& txn) { return txn.outcome == v_outcome_t::APPROVED; }

// The approval is over for the flows, taken back or not: the sale goes no further as approved.
void end_takeback(v_txn_t& txn) {
  txn.reversal_reason.clear();
  txn.outcome = v_outcome_t::DECLINED;
  txn.takeback.set(false);
  txn.takeback_steps.clear();
}

int state_reversal_start(v_txn_t* txn, base::NextId* next) {
  *next = state_enter;
  if (!base::iequals(txn->reversal_reason, "MACFAILURE") || (txn->srv_tak.empty() && txn->srv_tpk.empty())) {
    return V_SM_NEXT;
  }
  const v_device_loads_t* loads = v_txn_loads();
  const auto stored = loads ? loads->ms_key_storage_get(v_txn_serial(*txn)) : std::nullopt;
  // The terminal's previous pair goes back in; without one the answer's keys are not loaded again.
  txn->srv_tpk = stored ? stored->pin_key : std::string();
  txn->srv_tak = stored ? stored->mac_key : std::string();
  *next = state_revert_keys;
  return V_SM_NEXT;
}

int state_reversal_enter(v_txn_t* txn, base::NextId* next) {
  // Nothing was approved (or an approval that could not be taken back was already left to the
  // operator): there is no approval for the reply to hide, so its code stays the one of the
  // failure or the cancel, and nothing is sent again.
  if (!approved(*txn) || txn->unsettled == v_unsettled_t::NOT_TAKEN_BACK) {
    txn->reversal_reason.clear();
    return V_SM_DONE;
  }
  if (!txn->request.contains("action")) {
    v_reversal_done(*txn);
    return V_SM_DONE;
  }
  txn->takeback_steps.clear();
  if (txn->ttid.empty()) {
    // Nothing to name it by at the server: it stands.
    txn->takeback_steps = "approved without a ttid";
    v_reversal_not_taken_back(*txn);
    return V_SM_DONE;
  }
  txn->takeback.set(true);
  *next = (txn->cardclass & V_CARDCLASS_CREDIT) != 0 ? state_reversal : state_void;
  return V_SM_NEXT;
}

int state_reversal_request(v_txn_t* txn, base::NextId*) {
  v_reversal_load_data(*txn);
  txn->srv_req.set("action", "reversal");
  return V_SM_NEXT;
}

int state_void_request(v_txn_t* txn, base::NextId*) {
  v_reversal_load_data(*txn);
  txn->srv_req.set("action", "void");
  return V_SM_NEXT;
}

// A take-back's srv_state is APPROVED only for an answer that confirms it
// (v_trevala_answer_confirms_takeback): one that cannot be read goes on as a refusal.
int state_reversal_response(v_txn_t* txn, base::NextId* next) {
  if (txn->srv_state != v_srv_state_t::APPROVED) {
    v_reversal_note_step(*txn, "reversal", true);
    *next = state_void;
    return V_SM_NEXT;
  }
  txn->flowflags |= V_FLOWFLAG_REVERSED;
  v_reversal_done(*txn);
  return V_SM_DONE;
}

int state_void_response(v_txn_t* txn, base::NextId*) {
  if (txn->srv_state == v_srv_state_t::APPROVED) {
    txn->flowflags |= V_FLOWFLAG_REVERSED;
    v_reversal_done(*txn);
  } else {
    v_reversal_step_failed(*txn, "void", true);
  }
  return V_SM_DONE;
}

// A take-back whose send could not even start fails the machine, and the approval stands.
int post_send(v_txn_t* txn, std::string_view step, int status) {
  if (status == V_SM_DONE) return V_SM_NEXT;
  v_reversal_step_failed(*txn, step, false);
  return V_SM_ERROR;
}
int post_reversal_send(v_txn_t* txn, int status, base::NextId*) { return post_send(txn, "reversal", status); }
int post_always_next(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }

}  // namespace

void v_reversal_step_failed(v_txn_t& txn, std::string_view step, bool sent) {
  v_reversal_note_step(txn, step, sent);
  v_reversal_not_taken_back(txn);
}

int v_reversal_post_void_send(v_txn_t* txn, int status, base::NextId*) { return post_send(txn, "void", status); }

v_sm_def_t v_create_state_machine_reversal() {
  const int reversal = v_cat(v_status_t::REVERSAL);
  return v_sm_builder("Reversal", v_status_t::REVERSAL)
      .add_state(1, "Starting reversal", state_reversal_start, nullptr, reversal)
      .add_sub_machine(state_revert_keys, "Checking if MAC keys need to be reverted",
                       v_create_state_machine_loadkeys_mini(), nullptr, post_always_next, nullptr, reversal)
      .add_state(state_enter, "Attempting to reverse transaction", state_reversal_enter, nullptr, reversal)
      .add_state(state_reversal, "Sending reversal", state_reversal_request, nullptr, reversal)
      .add_sub_machine(5, "Sending reversal", v_create_state_machine_trevala(), nullptr, post_reversal_send, nullptr,
                       reversal)
      .add_state(6, "Parsing reversal response", state_reversal_response, nullptr, reversal)
      .add_state(state_void, "Sending void", state_void_request, nullptr, reversal)
      .add_sub_machine(8, "Sending void", v_create_state_machine_trevala(), nullptr, v_reversal_post_void_send, nullptr,
                       reversal)
      .add_state(9, "Parsing void response", state_void_response, nullptr, reversal)
      .build();
}

void v_reversal_load_data(v_txn_t& txn) {
  txn.srv_req.set("ttid", txn.ttid);
  if (!txn.reversal_reason.empty()) txn.srv_req.set("reversal_reason", txn.reversal_reason);
  if (auto icc = txn.sensitive->get("icc")) {
    txn.srv_req.set("icc", icc->view());
    for (std::string_view key : {"e_trackdata", "e_id"}) {
      if (auto value = txn.sensitive->get(key)) txn.srv_req.set(key, value->view());
    }
  }
}

void v_reversal_done(v_txn_t& txn) {
  end_takeback(txn);
  for (std::string_view key : approval_reply_keys) txn.reply.remove(key);
  txn.reply.set("code", "DENY");
  txn.ttid.clear();
  std::vector<std::string> receipt_keys;
  for (const auto& entry : txn.srv_resp) {
    if (entry.key.size() >= 5 && base::iequals(std::string_view(entry.key).substr(0, 5), "rcpt_")) {
      receipt_keys.push_back(entry.key);
    }
  }
  for (const std::string& key : receipt_keys) txn.srv_resp.remove(key);
}

void v_reversal_note_step(v_txn_t& txn, std::string_view step, bool sent) {
  std::string& steps = txn.takeback_steps;
  if (!steps.empty()) steps += ", ";
  steps += step;
  steps += ' ';
  const v_takeback_end_t end = !sent                                       ? v_takeback_end_t::NOT_SENT
                               : txn.srv_state == v_srv_state_t::NO_ANSWER ? v_takeback_end_t::UNANSWERED
                               : !txn.srv_raw.empty()                      ? v_takeback_end_t::UNREADABLE
                                                                           : v_takeback_end_t::REFUSED;
  // The verbiage is told only of a send that did not start or went unanswered, whose verbiage is
  // the service's own: only the service's texts go to the log, never the server's.
  steps += v_takeback_end_text(end, txn.srv_resp.get_or("verbiage"));
}

void v_reversal_not_taken_back(v_txn_t& txn) {
  std::string why;
  if (!txn.reversal_reason.empty()) why = "reversal reason " + txn.reversal_reason + "; ";
  why += txn.takeback_steps;
  why += ": void it by hand";
  v_payment_not_taken_back(v_payment_ident(txn), why);
  txn.unsettled = v_unsettled_t::NOT_TAKEN_BACK;
  end_takeback(txn);
}

void v_reversal_set_reason(v_txn_t& txn, std::string_view reason) {
  if (txn.canceled == v_txn_cancel_t::RUNNING) {
    txn.reversal_reason = reason;
  } else if (txn.reversal_reason.empty()) {
    txn.reversal_reason = "CLERKCANCEL";
  }
}
