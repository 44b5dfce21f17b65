/*
 * Builds the "Transaction done" machine, which ends a card transaction on the terminal, and picks
 * the message it shows. state_enter stores the terminal keys and adds the receipt data. It turns a
 * cancel or a timeout into the record's result, then sends the message from v_txndone_message to
 * the display. States 2 and 3 wait for the display and drop its result, then the delay machine and
 * card removal run. A terminal without free-text display, or a display call that fails, jumps
 * straight to card removal.
 */
#include "service/flows/txndone.h"

#include <string>

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_receipt.h"
#include "service/flows/device_common.h"
#include "service/flows/prompts.h"
#include "service/flows/removecard.h"

namespace {

// Only these actions carry a card; any other action ends the machine in state 1 with V_SM_DONE.
constexpr std::uint32_t card_actions = V_ACTION_TXNREQUEST | V_ACTION_TXNSTART | V_ACTION_TXNFINISH | V_ACTION_CARDREQUEST;

// Must equal the id the builder gives the card-removal sub-machine, since state_enter jumps here
// to skip the wait, drop and delay states.
constexpr base::StateId state_removal = 5;

// The message of a transaction that was neither approved nor returned card data, at a merchant
// that does not take Interac.
constexpr struct {
  v_errcode_t result;
  KD_msg_t message;
} result_messages[] = {
    {v_errcode_t::BAD_READ, KD_MSG_BAD_READ},
    {v_errcode_t::EMV_CARD_DENY, KD_MSG_DECLINED_BY_CARD},
    {v_errcode_t::CARD_NOT_SUPPORTED, KD_MSG_CARD_NOT_SUPPORTED},
    {v_errcode_t::DEVICE_NOT_LOADED, KD_MSG_NOT_LOADED},
    {v_errcode_t::FALLBACK_NOTALLOWED, KD_MSG_FALLBACK_NOT_SUPPORTED},
    {v_errcode_t::CANCELED, KD_MSG_CANCELED},
};

int state_enter(v_txn_t* txn, base::NextId* next) {
  if ((txn->action & card_actions) == 0) return V_SM_DONE;
  // The keys are stored only when v_txn_loads returns a registry; with none this step is passed by
  // without failing.
  if (v_device_loads_t* loads = v_txn_loads()) loads->ms_key_storage_set(v_txn_serial(*txn), txn->srv_tpk, txn->srv_tak);
  v_txn_add_receipt_data(*txn);
  if ((txn->caps & KD_CAPS_DISPLAY_TEXT) == 0) {
    *next = state_removal;
    return V_SM_NEXT;
  }
  // The cancel becomes the result before the message is picked, so v_txndone_message reads
  // CANCELED or TIMEOUT from it.
  if (txn->canceled != v_txn_cancel_t::RUNNING) {
    txn->reply.remove("v_need_signature");
    if (txn->canceled == v_txn_cancel_t::TIMED_OUT) {
      v_txn_set_result(*txn, v_errcode_t::TIMEOUT, "Timeout");
    } else {
      v_txn_set_result(*txn, v_errcode_t::CANCELED, "Canceled");
    }
  }
  const std::string text = v_get_display_message(*txn, v_txndone_message(*txn));
  // On success state 2 waits for the display's done event; on failure the wait, drop and delay
  // states are skipped.
  if (KD_dev_display_string(txn->device, text, v_devices_event_done, v_devices_thunk(*txn)) == KD_RESULT_SUCCESS) {
    return V_SM_NEXT;
  }
  *next = state_removal;
  return V_SM_NEXT;
}

int state_drop_result(v_txn_t* txn, base::NextId*) {
  v_devices_get_res(*txn);
  return V_SM_NEXT;
}

// The removal machine's status is ignored, so the machine always goes on past card removal.
int post_always_next(v_txn_t*, int, base::NextId*) { return V_SM_NEXT; }

}  // namespace

KD_msg_t v_txndone_message(const v_txn_t& txn) {
  if (txn.outcome == v_outcome_t::CARD_RETURNED) return KD_MSG_DATA_SENT_TO_POS;
  if (txn.outcome == v_outcome_t::APPROVED) {
    return v_trevala_action_get_type(txn) == V_TREVALA_ACTION_ADMIN ? KD_MSG_THANK_YOU : KD_MSG_APPROVED;
  }
  if (v_merch_takes_interac(txn)) {
    if (txn.result == v_errcode_t::CANCELED) return KD_MSG_CANCELED;
    if (base::is_true(txn.reply.get_or("issuer_decline"))) return KD_MSG_TRANSACTION_NOT_APPROVED;
    return KD_MSG_TRANSACTION_NOT_COMPLETED;
  }
  // Rows are searched in order and a result not listed falls through. Example: TIMEOUT is not
  // listed, so a timed-out record reads DECLINED only when its outcome is DECLINED, else
  // TRANSACTION NOT COMPLETED.
  for (const auto& row : result_messages) {
    if (row.result == txn.result) return row.message;
  }
  return txn.outcome == v_outcome_t::DECLINED ? KD_MSG_DECLINED : KD_MSG_TRANSACTION_NOT_COMPLETED;
}

v_sm_def_t v_create_state_machine_txndone() {
  return v_sm_builder("Transaction done")
      .add_state(1, "Finishing", state_enter)
      .add_state(2, "Finishing", v_devices_wait_for_device)
      .add_state(3, "Finishing", state_drop_result)
      .add_sub_machine(4, "Showing message", v_create_state_machine_delay())
      .add_sub_machine(state_removal, "Waiting for card removal", v_create_state_machine_removecard(), nullptr,
                       post_always_next, nullptr, v_cat(v_status_t::REMOVECARD))
      .build();
}
