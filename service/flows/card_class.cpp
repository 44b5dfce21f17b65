/*
 * Settles a transaction's card class when the card type left it open. The enter step builds a set
 * of device-library class bits to offer from the merchant's card classes, its EBT permissions for
 * the action and the terminal's capabilities. It decides at once, without a prompt, when the class
 * is already known, when at most one class can be offered, for admin actions or when the terminal
 * cannot choose a class. Otherwise it asks the terminal, and after the wait the process step maps
 * the chosen bits back. Both steps write txn.cardclass.
 */
#include "service/flows/card_class.h"

#include <charconv>

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/core/settings_keys.h"
#include "service/core/txn_amounts.h"
#include "service/flows/card_request.h"
#include "service/flows/card_type.h"

namespace {

// The device library's card-class bits and the card classes they stand for.
struct kd_class_row_t {
  // One device bit per row; v_cardclass_from_kd ORs the class of every bit that is set, so the
  // order of rows does not matter.
  std::uint32_t kd;
  v_cardclass_t cls;
};
constexpr kd_class_row_t kd_classes[] = {
    {KD_CARDCLASS_CREDIT, V_CARDCLASS_CREDIT},
    {KD_CARDCLASS_DEBIT, V_CARDCLASS_DEBIT},
    {KD_CARDCLASS_EBTCB, V_CARDCLASS_EBTCB},
    {KD_CARDCLASS_EBTFS, V_CARDCLASS_EBTFS},
    {KD_CARDCLASS_GIFT, V_CARDCLASS_GIFT},
};

// The classes that need a PIN; the enter step removes them from what may be offered when the
// terminal lacks KD_CAPS_PIN.
constexpr v_cardclass_t debit_or_ebt = V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB;
constexpr v_cardclass_t other_debit = V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT;
// A cardclass of 1 takes the enter step's unknown-card branch, 0 takes the credit-or-debit branch,
// and any value from V_CARDCLASS_CREDIT up counts as already decided.
constexpr v_cardclass_t unknown_card = 1;

// EBT offers by the action's class: which merchant permission keeps each kind.
struct ebt_row_t {
  v_trevala_action_class_t action_class;
  std::string_view food_stamps;  // empty: never
  std::string_view cash_benefit;
};
// The return row has no cash-benefit key, so merchant_has is false for it and cash benefit is
// never offered on a return.
constexpr ebt_row_t ebt_permissions[] = {
    {V_TREVALA_ACTION_SALE, "ebtfssale", "ebtcbsale"},
    {V_TREVALA_ACTION_RETURN, "ebtfsreturn", {}},
    {V_TREVALA_ACTION_BALANCE, "ebtfsbalance", "ebtcbbalance"},
};

// Ends the machine with DONE, so neither the wait nor the process step runs.
int decided(v_txn_t& txn, v_cardclass_t cls) {
  txn.cardclass = cls;
  return V_SM_DONE;
}

// True only when the unsupported-card setting exists and its request type includes the txnrequest
// bit.
bool unsupported_sales_allowed() {
  const std::string* setting = v_settings_get_value_key(V_KEY_VANTREL_UNSUPPORTEDCARD);
  return setting && (v_unsupportedcard_req_type(*setting) & V_UNSUPPORTEDCARD_TXNREQ) != 0;
}

// The member pointer picks which merchant table is searched (trantypes or cardtypes); an empty key
// or missing merchant information gives false.
bool merchant_has(const v_txn_t& txn, const base::Dict v_merchinfo_t::*table, std::string_view key) {
  return !key.empty() && txn.merchinfo && (txn.merchinfo.get()->*table).contains(key);
}

// bits & (bits - 1) clears the lowest set bit: 0b0100 gives 0, so one bit; 0b0110 gives 0b0100, so
// more than one.
bool single_bit(std::uint32_t bits) { return bits != 0 && (bits & (bits - 1)) == 0; }

// The EBT kinds offered for this action, of those the merchant's card types allow.
std::uint32_t ebt_offer(const v_txn_t& txn, v_cardclass_t allowed) {
  // Only the row of this action class sets the two flags; any other class, such as admin, leaves
  // both false and offers no EBT.
  const v_trevala_action_class_t action_class = v_trevala_action_get_type(txn);
  bool food_stamps = false;
  bool cash_benefit = false;
  for (const ebt_row_t& row : ebt_permissions) {
    if (row.action_class != action_class) continue;
    food_stamps = (allowed & V_CARDCLASS_EBTFS) != 0 && merchant_has(txn, &v_merchinfo_t::trantypes, row.food_stamps);
    cash_benefit = (allowed & V_CARDCLASS_EBTCB) != 0 && merchant_has(txn, &v_merchinfo_t::trantypes, row.cash_benefit);
  }
  const bool sale_or_return = action_class == V_TREVALA_ACTION_SALE || action_class == V_TREVALA_ACTION_RETURN;
  const bool balance = action_class == V_TREVALA_ACTION_BALANCE;
  std::uint32_t offer = 0;
  // Food stamps need a v_foodamount in the request on a sale or return, but not on a balance. For
  // example, a sale with v_foodamount where the merchant has only ebtfssale offers
  // KD_CARDCLASS_EBTFS alone.
  if (food_stamps && ((txn.request.contains("v_foodamount") && sale_or_return) || balance)) offer |= KD_CARDCLASS_EBTFS;
  if (cash_benefit && (action_class == V_TREVALA_ACTION_SALE || balance)) offer |= KD_CARDCLASS_EBTCB;
  return offer;
}

}  // namespace

v_cardclass_t v_cardclass_from_kd(std::uint32_t kd_bits) {
  v_cardclass_t cls = 0;
  for (const kd_class_row_t& row : kd_classes) {
    if ((kd_bits & row.kd) != 0) cls |= row.cls;
  }
  return cls;
}

int v_state_cardclass_enter(v_txn_t* txn, base::NextId*) {
  // A class already set by the card type is kept untouched.
  if (txn->cardclass >= V_CARDCLASS_CREDIT) return V_SM_DONE;
  v_cardclass_t allowed = txn->merchinfo ? txn->merchinfo->cardclasses : 0;
  if ((txn->caps & KD_CAPS_PIN) == 0) allowed &= ~debit_or_ebt;
  std::uint32_t offer = 0;

  if (txn->cardclass == unknown_card) {
    // Whether a card that cannot be offered can still be answered with the unsupported-card
    // response: this needs the setting and clear track data.
    const bool returnable = unsupported_sales_allowed() && txn->sensitive->contains("trackdata");
    if ((allowed & (V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB)) == 0) {
      if (returnable) {
        v_state_cardclass_unsupportedcard_response(*txn);
        return V_SM_ERROR;
      }
      return v_sm_fail(*txn, v_errcode_t::CARD_NOT_SUPPORTED, "Card not supported");
    }
    // When other debit is the only choice besides credit-type classes, both debit bits are taken
    // without a prompt.
    if ((allowed & V_CARDCLASS_OTHERDEBIT) != 0 &&
        (allowed & (V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB | V_CARDCLASS_GIFT)) == 0) {
      return decided(*txn, other_debit);
    }
    // Gift is offered only when an unsupported-card response is possible, since a gift selection
    // is answered with that response in the process step.
    if ((allowed & V_CARDCLASS_GIFT) != 0 && returnable) offer |= KD_CARDCLASS_GIFT;
    if ((allowed & V_CARDCLASS_OTHERDEBIT) != 0) offer |= KD_CARDCLASS_DEBIT;
  }

  offer |= ebt_offer(*txn, allowed);

  if (txn->cardclass == 0) {
    // A Mastercard or Visa whose debit card type the merchant lacks cannot be debit, so it is
    // taken as credit without a prompt.
    const bool mc_without =
        txn->card_brand == v_card_brand_t::MASTERCARD && !merchant_has(*txn, &v_merchinfo_t::cardtypes, "mcdebit");
    const bool visa_without =
        txn->card_brand == v_card_brand_t::VISA && !merchant_has(*txn, &v_merchinfo_t::cardtypes, "visadebit");
    if (mc_without || visa_without) return decided(*txn, V_CARDCLASS_CREDIT);
    if ((allowed & V_CARDCLASS_CREDIT) != 0) offer |= KD_CARDCLASS_CREDIT;
    if ((allowed & V_CARDCLASS_DEBIT) != 0) offer |= KD_CARDCLASS_DEBIT;
  }

  // Admin actions, terminals without class selection and an empty offer all fall back to credit.
  if (v_trevala_action_get_type(*txn) == V_TREVALA_ACTION_ADMIN || (txn->caps & KD_CAPS_CARDCLASS) == 0 || offer == 0) {
    return decided(*txn, V_CARDCLASS_CREDIT);
  }
  // For example, an offer of only KD_CARDCLASS_DEBIT decides V_CARDCLASS_DEBIT without asking the
  // cardholder.
  if (single_bit(offer)) return decided(*txn, v_cardclass_from_kd(offer));

  const KD_result_t started = KD_dev_cardclass(txn->device, offer, v_devices_event_done, v_devices_thunk(*txn));
  // NEXT leads to the wait state; the selection arrives through v_devices_event_done.
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, std::string("Could not request card class, ").append(KD_result_to_str(started)));
}

int v_state_cardclass_process(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS: {
      const std::string_view text = result.get_or("cardclass");
      std::uint32_t selected = 0;
      // A missing or unparsable value leaves selected at 0, which maps to no class and ends with
      // INTERNAL_ERROR below.
      std::from_chars(text.data(), text.data() + text.size(), selected);
      v_cardclass_t cls = v_cardclass_from_kd(selected);
      const bool server_unknown = txn->cardtype.empty() || base::iequals(txn->cardtype, "unknown");
      // A debit choice with no card type from the server widens to both debit bits, as in the
      // unknown-card branch of the enter step.
      if (cls == V_CARDCLASS_DEBIT && server_unknown) cls = other_debit;
      txn->cardclass = cls;
      if (cls == 0) return v_sm_fail(*txn, v_errcode_t::INTERNAL_ERROR, "Unknown card selected");
      if (cls == V_CARDCLASS_GIFT) {
        v_state_cardclass_unsupportedcard_response(*txn);
        return V_SM_ERROR;
      }
      return V_SM_DONE;
    }
    // A terminal that cannot run the prompt is treated the same as a cardholder cancel.
    case KD_RESULT_CANNOTRUN:
    case KD_RESULT_CANCEL: return v_sm_fail(*txn, v_errcode_t::CANCELED, "Canceled");
    // A correction only sets back and ends the machine; the caller decides where to go next.
    case KD_RESULT_CORRECTION: txn->back = true; return V_SM_DONE;
    case KD_RESULT_TIMEOUT: return v_sm_fail(*txn, v_errcode_t::TIMEOUT, v_devices_error(result, "Timeout"));
    default: return v_sm_fail(*txn, v_errcode_t::FAILURE_CLOSE, v_devices_error(result, "Failure"));
  }
}

v_sm_def_t v_create_state_machine_cardclass() {
  // The request and wait steps report under CARDCLASS; the process step has no category.
  constexpr int cardclass = v_cat(v_status_t::CARDCLASS);
  return v_sm_builder("Card class", v_status_t::CARDCLASS)
      .add_state(1, "Requesting card class", v_state_cardclass_enter, nullptr, cardclass)
      .add_state(2, "Waiting for card class selection", v_devices_wait_for_device, nullptr, cardclass)
      .add_state(3, "Processing card class selection", v_state_cardclass_process)
      .build();
}
