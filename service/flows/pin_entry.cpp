/*
 * Builds the PIN and security-code machines, each in three states. The start step begins
 * KD_dev_pin, v_devices_wait_for_device waits for the device event, and state_process merges the
 * result into the sensitive card data or fails the machine. A start step returns DONE to skip
 * entry for a card that needs none. The two machines share start_failed and state_process.
 */
#include "service/flows/pin_entry.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/txn_card.h"
#include "service/flows/card_entry.h"
#include "service/flows/card_type.h"

namespace {

// Classes that get a PIN; debit_classes is the subset whose brand is checked against the
// merchant's parameters.
constexpr v_cardclass_t debit_or_ebt = V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB;
constexpr v_cardclass_t debit_classes = V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT;

// A Visa or Mastercard debit card needs the merchant's debit parameter for its brand.
struct brand_row_t {
  v_card_brand_t brand;
  std::string_view parameter;
  std::string_view refusal;
};
// Each row's parameter is looked up in merchinfo's cardtypes. The refusal text becomes the
// INVALID_USE message.
constexpr brand_row_t debit_brands[] = {
    {v_card_brand_t::MASTERCARD, "mcdebit", "Mastercard Debit not supported by merchant account"},
    {v_card_brand_t::VISA, "visadebit", "Visa Debit not support by merchant account"},
};

// A started operation goes on to the wait state. Otherwise it fails with DEVICE_ERROR, whose text
// is `text` followed by KD_result_to_str of the result, e.g. "Pin request failed, " plus that
// name.
int start_failed(v_txn_t& txn, KD_result_t started, std::string_view text) {
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return v_sm_fail(txn, v_errcode_t::DEVICE_ERROR, std::string(text).append(KD_result_to_str(started)));
}

int state_pin_enter(v_txn_t* txn, base::NextId*) {
  // A chip read, or a class with no debit or EBT bit, skips the PIN by ending the machine before
  // the wait.
  if (v_txn_read_by_chip(*txn) || (txn->cardclass & debit_or_ebt) == 0) return V_SM_DONE;
  if ((txn->cardclass & debit_classes) != 0) {
    for (const brand_row_t& row : debit_brands) {
      // A record without merchinfo counts as not allowed, so a Visa or Mastercard debit card is
      // then refused.
      const bool allowed = txn->merchinfo && txn->merchinfo->cardtypes.contains(row.parameter);
      if (txn->card_brand == row.brand && !allowed) return v_sm_fail(*txn, v_errcode_t::INVALID_USE, row.refusal);
    }
  }
  // KD_dev_pin is given the account's text, so a card without a determinable account cannot get a
  // PIN block.
  const std::optional<v_card_text_t> account = v_txn_get_account(*txn);
  if (!account) return v_sm_fail(*txn, v_errcode_t::INVALID_USE, "Account could not be determined and is required for pin");
  const KD_result_t started =
      KD_dev_pin(txn->device, account->view(), KD_PIN_TYPE_DUKPT, v_devices_event_done, v_devices_thunk(*txn));
  return start_failed(*txn, started, "Pin request failed, ");
}

int state_seccode_enter(v_txn_t* txn, base::NextId*) {
  // Requires a device, the class exactly GIFT (no other bits) and the giftpin flag; otherwise the
  // step is skipped.
  if (!txn->device || txn->cardclass != V_CARDCLASS_GIFT || (txn->flags & V_FLAG_GIFTPIN) == 0) return V_SM_DONE;
  const KD_result_t started = KD_dev_pin(txn->device, {}, KD_PIN_TYPE_SECCODE, v_devices_event_done, v_devices_thunk(*txn));
  return start_failed(*txn, started, "Could not request security code, ");
}

// The PIN block and KSN (or the security code) go into the card data.
int state_process(v_txn_t* txn, base::NextId*) {
  // CORRECTION sets back and ends DONE, so the caller's post hook reroutes. Unlisted results fail
  // with FAILURE_CLOSE.
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS: v_enc_dict_merge_dict(txn->sensitive, std::move(result)); return V_SM_DONE;
    case KD_RESULT_CANCEL: return v_sm_fail(*txn, v_errcode_t::CANCELED, "Canceled");
    case KD_RESULT_CORRECTION: txn->back = true; return V_SM_DONE;
    case KD_RESULT_TIMEOUT: return v_sm_fail(*txn, v_errcode_t::TIMEOUT, "Timeout");
    default: return v_sm_fail(*txn, v_errcode_t::FAILURE_CLOSE, "Failure");
  }
}

}  // namespace

// State 3 carries no category, unlike states 1 and 2.
v_sm_def_t v_create_state_machine_pin() {
  constexpr int pin = v_cat(v_status_t::PIN);
  return v_sm_builder("PIN", v_status_t::PIN)
      .add_state(1, "Requesting PIN", state_pin_enter, nullptr, pin)
      .add_state(2, "Requesting PIN", v_devices_wait_for_device, nullptr, pin)
      .add_state(3, "Requesting PIN", state_process)
      .build();
}

v_sm_def_t v_create_state_machine_seccode() {
  constexpr int pin = v_cat(v_status_t::PIN);
  return v_sm_builder("Security code", v_status_t::PIN)
      .add_state(1, "Requesting security code", state_seccode_enter, nullptr, pin)
      .add_state(2, "Requesting security code", v_devices_wait_for_device, nullptr, pin)
      .add_state(3, "Requesting security code", state_process)
      .build();
}
