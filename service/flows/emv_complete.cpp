#include "service/flows/emv_complete.h"

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "libtagwise/tlv.h"
#include "service/core/comm_trevala.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/core/txn_receipt.h"
#include "service/flows/reversal.h"
#include "service/flows/trevala_send.h"

namespace {

constexpr base::StateId state_reverse = 4;
constexpr base::StateId state_final_data = 5;
constexpr base::StateId state_final_done = 7;


bool approved(const v_txn_t& txn) { return txn.outcome == v_outcome_t::APPROVED; }
bool no_reply(const v_txn_t& txn) { return txn.srv_state == v_srv_state_t::NO_ANSWER; }

// An approval the server gave while the card could not go online, which stands whatever the card says.
bool saf_approved(const v_txn_t& txn) {
  const std::string* safd = v_settings_get_value_key(V_KEY_TREVALA_SAFD_COMM);
  return approved(txn) && safd && base::is_true(*safd) &&
         base::iequals(txn.srv_resp.get_or("msoft_code"), "saf_approved");
}

bool is_txnstart(const v_txn_t& txn) { return txn.action == V_ACTION_TXNSTART; }

int state_emv_complete_enter(v_txn_t* txn, base::NextId* next) {
  if ((txn->emv_state & (V_EMV_DECLINED_OFFLINE | V_EMV_CHIP_MALFUNCTION)) != 0) {
    *next = state_final_data;  // the chip flow has ended: only the final data go to the server
    return V_SM_NEXT;
  }
  if ((txn->emv_state & V_EMV_NEEDCOMPLETE) == 0) return V_SM_DONE;
  txn->emv_state &= ~V_EMV_NEEDCOMPLETE;
  if (saf_approved(*txn)) txn->issuer_data = V_EMV_SAF_ISSUER_DATA;
  const KD_result_t started = KD_dev_payment_complete(txn->device, txn->issuer_data, v_devices_event_done,
                                                      v_devices_update_status, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  // A txnstart does not use the completion's result; without a completion there is nothing to
  // wait for.
  if (is_txnstart(*txn)) return V_SM_DONE;
  *next = state_reverse;
  if (!no_reply(*txn)) {
    v_reversal_set_reason(*txn, "DEVICEFAILURE");
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Request payment complete failure");
  }
  return V_SM_NEXT;
}

// Moves the completion's "icc" (the card's final tags) into the card data over the tags the card
// gave for the authorisation, the final ones winning: the card data keep the account and the
// application that name the payment (for its reversal and the operator's log) with the card's
// last cryptogram. Text that is not TLV never replaces tags that are.
void merge_final_tags(v_txn_t& txn, base::Dict& result) {
  const std::string* final_tags = result.get("icc");
  if (final_tags == nullptr || final_tags->empty()) {
    result.remove("icc");
    return;
  }
  std::string error;
  const std::optional<v_secret_t> before = txn.sensitive->get("icc");
  std::optional<std::string> merged;
  if (before && !base::is_true(before->view())) merged = K_tlv_merge_tlv(before->view(), *final_tags, error);
  if (merged) {
    txn.sensitive->insert("icc", *merged);
    base::secure_wipe(*merged);
  } else if (!before || base::is_true(before->view()) || K_tlv_parse_tlv(*final_tags, error)) {
    txn.sensitive->insert("icc", *final_tags);
  }
  result.remove("icc");
}

// A refusal of the card that takes the approval back: reason, result and the reversal.
int card_refused(v_txn_t& txn, std::string_view reason, v_errcode_t code, std::string_view text,
                 base::NextId* next) {
  v_reversal_set_reason(txn, reason);
  v_txn_set_result(txn, code, text);
  *next = state_reverse;
  return V_SM_NEXT;
}

}  // namespace

int v_state_emv_complete_process(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  if (is_txnstart(*txn) || v_txn_read_contactless(*txn)) return V_SM_DONE;
  *next = state_reverse;
  switch (code) {
    case KD_RESULT_SUCCESS:
      merge_final_tags(*txn, result);
      v_enc_dict_merge_dict(txn->sensitive, std::move(result));
      *next = state_final_data;
      return V_SM_NEXT;
    case KD_RESULT_TIMEOUT:
      v_txn_set_result(*txn, v_errcode_t::TIMEOUT, v_devices_error(result, "Timeout"));
      return V_SM_NEXT;
    case KD_RESULT_CARDDECLINE:
      merge_final_tags(*txn, result);
      if (saf_approved(*txn)) {
        *next = state_final_data;
        return V_SM_NEXT;
      }
      if (approved(*txn) && !no_reply(*txn)) {
        return card_refused(*txn, "CARDDECLINE", v_errcode_t::EMV_CARD_DENY, v_devices_error(result, "Card decline"),
                            next);
      }
      return V_SM_NEXT;
    case KD_RESULT_CARDREMOVED:
      if (no_reply(*txn)) return V_SM_NEXT;
      return card_refused(*txn, "CARDREMOVED", v_errcode_t::EMV_CARD_REMOVED, v_devices_error(result, "Card removed"),
                          next);
    case KD_RESULT_FAILURE_ICC:
      txn->reply.set("v_emv_chip_malfunction", "yes");
      if (approved(*txn) && txn->card_brand != v_card_brand_t::MASTERCARD && !no_reply(*txn)) {
        return card_refused(*txn, "DEVICEFAILURE", v_errcode_t::DEVICE_ERROR, v_devices_error(result, "ICC failure"),
                            next);
      }
      if (!(approved(*txn) && no_reply(*txn))) *next = state_final_data;
      return V_SM_NEXT;
    default:
      return card_refused(*txn, "DEVICEFAILURE", v_errcode_t::FAILURE_CLOSE, v_devices_error(result, "Failure"), next);
  }
}

namespace {

bool pre_reverse(v_txn_t* txn, int* status, base::NextId*) {
  if (approved(*txn)) return true;
  *status = V_SM_NEXT;
  return false;
}

int post_reverse(v_txn_t*, int, base::NextId* next) {
  *next = state_final_done;
  return V_SM_NEXT;
}

int state_trevala_emvcomplete_enter(v_txn_t* txn, base::NextId*) {
  if (no_reply(*txn)) return V_SM_DONE;
  if ((txn->emv_state & (V_EMV_DECLINED_OFFLINE | V_EMV_CHIP_MALFUNCTION)) != 0) {
    v_txn_load_card_data_into_trevala_req(*txn);
    v_txn_load_req_data_into_trevala_req(*txn);
  } else {
    if (txn->ttid.empty() || !v_trevala_emvcomplete_trantype(*txn)) return V_SM_DONE;
    txn->srv_req.set("ttid", txn->ttid);
    if (auto icc = txn->sensitive->get("icc")) {
      txn->srv_req.set("icc", icc->view());
      for (std::string_view key : {"e_trackdata", "e_id"}) {
        if (auto value = txn->sensitive->get(key)) txn->srv_req.set(key, value->view());
      }
    }
  }
  txn->srv_req.set("action", "emvcomplete");
  txn->srv_req.remove("admin");
  return V_SM_NEXT;
}

// A card's "icc" of true is a flag of the card data, not chip data.
bool pre_send_final(v_txn_t* txn, int*, base::NextId*) {
  if (const std::string* icc = txn->srv_req.get("icc"); icc && base::is_true(*icc)) txn->srv_req.remove("icc");
  return true;
}

// The final data are the server's record only: their send never fails the sale.
int post_send_final(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }

int state_trevala_emvcomplete_done(v_txn_t* txn, base::NextId*) {
  v_txn_update_rcpt_data(*txn);
  // The results after which the device is closed. Not FAILURE (0): that is also the result of a
  // record no step has answered yet, such as a card entry whose chip failed before any send.
  const bool device_failed = txn->result == v_errcode_t::DEVICE_ERROR ||
                             txn->result == v_errcode_t::DEVICE_NOT_LOADED || txn->result == v_errcode_t::FAILURE_CLOSE;
  return device_failed ? V_SM_ERROR : V_SM_DONE;
}

}  // namespace

v_sm_def_t v_create_state_machine_emvcomplete() {
  const int emv = v_cat(v_status_t::EMVCOMPLETE);
  constexpr std::string_view informing = "Informing device of transaction outcome";
  return v_sm_builder("EMV complete", v_status_t::EMVCOMPLETE)
      .add_state(1, informing, state_emv_complete_enter, nullptr, emv)
      .add_state(2, informing, v_devices_wait_for_device, nullptr, emv)
      .add_state(3, informing, v_state_emv_complete_process, nullptr, emv)
      .add_sub_machine(state_reverse, "Attempting to reverse transaction", v_create_state_machine_reversal(),
                       pre_reverse, post_reverse, nullptr, v_cat(v_status_t::REVERSAL))
      .add_state(state_final_data, "Sending final EMV data", state_trevala_emvcomplete_enter, nullptr, emv)
      .add_sub_machine(6, "Sending data to Trevala", v_create_state_machine_trevala(), pre_send_final,
                       post_send_final, nullptr, emv)
      .add_state(state_final_done, "Processing response for final EMV data", state_trevala_emvcomplete_done, nullptr,
                 emv)
      .build();
}
