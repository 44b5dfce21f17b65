/*
 * Works out the card class and brand of the card read, and refuses a card that the request's
 * required class or the merchant's configured classes do not allow. v_state_cardtype_start either
 * settles a debit or EBT class locally for a card not read by chip, or loads the card data with
 * "action" "cardtype" for the send sub-machine. v_state_cardtype_end then reads srv_state and
 * srv_resp, maps the server's card type to a class, and runs class_allowed as the last common
 * check. Every refusal goes through v_cardtype_set_result, which writes a DENY reply and refreshes
 * the receipt keys.
 */
#include "service/flows/card_type.h"

#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/txn_card.h"
#include "service/core/txn_receipt.h"
#include "service/flows/card_entry.h"
#include "service/flows/trevala_send.h"

namespace {

// A requested class that shares a bit with this mask, on a card not read by chip, skips the server
// query.
constexpr v_cardclass_t debit_or_ebt = V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB;
static_assert(debit_or_ebt == 0x3c);

// The size test comes first so that substr never reaches past text; for example "m" against prefix
// "mc" is false.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

// With no merchant info the merchant has no classes, so class_allowed refuses any nonzero class.
v_cardclass_t merchant_classes(const v_txn_t& txn) { return txn.merchinfo ? txn.merchinfo->cardclasses : 0; }

// Sets the DENY result and returns V_SM_ERROR, so a state can fail in one statement.
int refuse(v_txn_t& txn, v_errcode_t code, std::string_view msoft_code, std::string_view text) {
  v_cardtype_set_result(txn, code, msoft_code, text);
  return V_SM_ERROR;
}

// The request's allowed classes and the merchant's card types against the card's class; the
// class is stored either way. An allowed set that shares a bit with the class matches it, so an
// "EBT" request takes an EBT food-stamp card and a debit request an other-debit card.
bool class_allowed(v_txn_t& txn, v_cardclass_t cls, std::string_view msoft_code = {}) {
  const v_cardclass_t allowed = txn.req_cardclass;
  // An allowed set of 0 means the request named no class, and every class passes this test.
  if (allowed != 0 && (cls & allowed) == 0) {
    // On a mismatch the stored class is never 0: a required DEBIT with class 0 stores CREDIT and
    // refuses with INVALID_USE.
    txn.cardclass = cls != 0 ? cls : V_CARDCLASS_CREDIT;
    v_cardtype_set_result(txn, v_errcode_t::INVALID_USE, msoft_code, "Required card class does not match card");
    return false;
  }
  txn.cardclass = cls;
  // Every bit of the class must be a merchant class: DEBIT|OTHERDEBIT against a merchant with only
  // DEBIT leaves OTHERDEBIT and is refused. Class 0 always passes.
  if ((cls & ~merchant_classes(txn)) != 0) {
    v_cardtype_set_result(txn, v_errcode_t::CARD_NOT_SUPPORTED, msoft_code, "Merchant account not configured for this card");
    return false;
  }
  return true;
}

// An empty card type counts as unknown, as does "UNKNOWN" in any case.
bool unknown_cardtype(std::string_view cardtype) { return cardtype.empty() || base::iequals(cardtype, "UNKNOWN"); }

// Step 6: the class the server's card type names; 0 when it leaves it open.
v_cardclass_t class_of_cardtype(v_txn_t& txn, std::string_view cardtype) {
  if (base::iequals(cardtype, "interac")) {
    txn.card_read |= V_CARDREAD_INTERAC;
    return V_CARDCLASS_INTERAC;
  }
  if (base::iequals(cardtype, "gift")) return V_CARDCLASS_GIFT;
  // The brand is set before the card-not-present test, so a keyed "visadebit" still gets VISA
  // while its class becomes CREDIT.
  if (starts_with_nocase(cardtype, "mc")) txn.card_brand = v_card_brand_t::MASTERCARD;
  if (starts_with_nocase(cardtype, "visa")) txn.card_brand = v_card_brand_t::VISA;
  if (v_txn_iscnp(txn)) return V_CARDCLASS_CREDIT;
  if (base::iequals(cardtype, "mcdebit") || base::iequals(cardtype, "visadebit")) return V_CARDCLASS_DEBIT;
  if (base::iequals(cardtype, "otherdebit")) return V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT;
  // Any other type, such as "visa" on a card present, returns 0 and is left to undecided_class.
  return 0;
}

// Step 8: a class for a card the server did not place.
v_cardclass_t undecided_class(const v_txn_t& txn) {
  // A chip read is CREDIT whatever the merchant takes.
  if (v_txn_read_by_chip(txn)) return V_CARDCLASS_CREDIT;
  const v_cardclass_t merchant = merchant_classes(txn);
  const bool credit = (merchant & V_CARDCLASS_CREDIT) != 0;
  const bool debit = (merchant & V_CARDCLASS_DEBIT) != 0;
  if (credit && !debit) return V_CARDCLASS_CREDIT;
  if (debit && !credit) return V_CARDCLASS_DEBIT;
  // Used only when the merchant takes both credit and debit, or neither. The whole requested set
  // is returned, other bits included; for example a merchant with CREDIT|DEBIT and a required
  // DEBIT gives DEBIT, and no required class gives 0.
  if ((txn.req_cardclass & (V_CARDCLASS_CREDIT | V_CARDCLASS_DEBIT)) != 0) return txn.req_cardclass;
  return 0;
}

}  // namespace

void v_cardtype_set_result(v_txn_t& txn, v_errcode_t code, std::string_view msoft_code, std::string_view text) {
  base::Dict dict(true);
  if (!text.empty()) dict.set("verbiage", text);
  dict.set("code", "DENY");
  // An absent msoft code and INT_SUCCESS are both reported as UNKNOWN.
  const bool unknown = msoft_code.empty() || msoft_code == "INT_SUCCESS";
  dict.set("msoft_code", unknown ? std::string_view("UNKNOWN") : msoft_code);
  v_txn_set_result_dict(txn, code, dict);
  v_txn_update_rcpt_data(txn);
}

int v_state_cardtype_start(v_txn_t* txn, base::NextId*) {
  v_cardclass_t cls = txn->req_cardclass;
  const std::string_view action = txn->request.get_or("action");
  if (starts_with_nocase(action, "ebt")) {
    // Any "ebt" action overrides the requested class: an "ebtfs" prefix gives EBTFS, every other
    // "ebt" action EBTCB.
    cls = starts_with_nocase(action, "ebtfs") ? V_CARDCLASS_EBTFS : V_CARDCLASS_EBTCB;
    if (txn->req_cardclass != 0 && (txn->req_cardclass & cls) == 0) {
      return refuse(*txn, v_errcode_t::INVALID_USE, {},
                    "Required card class is not EBT and cannot be used with EBT actions");
    }
  }
  // This path returns DONE, so the send and state 3 never run; class_allowed has already stored
  // the class or set the refusal.
  if ((cls & debit_or_ebt) != 0 && !v_txn_read_by_chip(*txn)) {
    return class_allowed(*txn, cls) ? V_SM_DONE : V_SM_ERROR;
  }
  v_txn_load_card_data_into_trevala_req(*txn);
  txn->srv_req.set("action", "cardtype");
  return V_SM_NEXT;
}

int v_state_cardtype_end(v_txn_t* txn, base::NextId*) {
  const base::Dict& resp = txn->srv_resp;
  const std::string verbiage(resp.get_or("verbiage"));
  // Refused with whatever verbiage the answer holds, which may be empty.
  if (txn->srv_state == v_srv_state_t::NO_ANSWER) return refuse(*txn, v_errcode_t::TREVALA_ERROR, {}, verbiage);

  const std::string cardtype(resp.get_or("cardtype"));
  // The card type is stored before any refusal below, so a refused card still keeps it.
  txn->cardtype = cardtype;
  const std::string msoft(resp.get_or("msoft_code"));
  if (msoft == "DATA_BADTRANS" || msoft == "DATA_TRACKDATA") {
    return refuse(*txn, v_errcode_t::TREVALA_ERROR, msoft, verbiage);
  }
  if (txn->srv_state == v_srv_state_t::NOT_APPROVED && v_txn_read_by_chip(*txn)) {
    // A chip card the server declined is CARD_NOT_SUPPORTED only for an unknown type or
    // SETUP_CARDTYPE, otherwise TREVALA_ERROR.
    const bool unsupported = unknown_cardtype(cardtype) || msoft == "SETUP_CARDTYPE";
    return refuse(*txn, unsupported ? v_errcode_t::CARD_NOT_SUPPORTED : v_errcode_t::TREVALA_ERROR, msoft, verbiage);
  }
  if (!v_txn_iscnp(*txn) && unknown_cardtype(cardtype)) {
    if (txn->req_cardclass != 0) {
      txn->cardclass = 0;
      return refuse(*txn, v_errcode_t::INVALID_USE, msoft, "Unknown card class does not match required card class");
    }
    // An unknown card present is accepted only without a required class, and returns before the
    // merchant check. A card not present with an unknown type falls through and becomes CREDIT.
    txn->cardclass = 1;
    return V_SM_DONE;
  }

  v_cardclass_t cls = class_of_cardtype(*txn, cardtype);
  // SETUP_CARDTYPE is accepted as DEBIT only for a MasterCard or Visa brand at a merchant that
  // takes debit.
  if (msoft == "SETUP_CARDTYPE") {
    const bool brand = txn->card_brand == v_card_brand_t::MASTERCARD || txn->card_brand == v_card_brand_t::VISA;
    if (!brand || (merchant_classes(*txn) & V_CARDCLASS_DEBIT) == 0) {
      return refuse(*txn, v_errcode_t::CARD_NOT_SUPPORTED, msoft, verbiage);
    }
    cls = V_CARDCLASS_DEBIT;
  }
  if (cls == 0) cls = undecided_class(*txn);
  if (!class_allowed(*txn, cls, msoft)) return V_SM_ERROR;

  if (const std::string* language = resp.get("language"); language && !language->empty()) {
    txn->sensitive->insert("language", *language);
  }
  // The answer can only turn mac_required on, so a true value already set stays true.
  if (base::is_true(resp.get_or("mac_required"))) txn->mac_required = true;
  if (txn->mac_required && (txn->caps & KD_CAPS_MAC) == 0) {
    return refuse(*txn, v_errcode_t::DEVICE_ERROR, msoft, "Device does not support MACing");
  }
  // A card not present must end exactly CREDIT or GIFT: a keyed "interac" gets INTERAC from
  // class_of_cardtype and is refused here.
  if (v_txn_iscnp(*txn) && txn->cardclass != V_CARDCLASS_CREDIT && txn->cardclass != V_CARDCLASS_GIFT) {
    return refuse(*txn, v_errcode_t::DEVICE_ERROR, msoft, "Card not valid for keyed entry");
  }
  return V_SM_DONE;
}

v_sm_def_t v_create_state_machine_cardtype() {
  constexpr int trevala = v_cat(v_status_t::TREVALA);
  return v_sm_builder("Card type", v_status_t::TREVALA)
      .add_state(1, "Requesting card type", v_state_cardtype_start, nullptr, trevala)
      .add_sub_machine(2, "Sending data", v_create_state_machine_trevala(), nullptr, nullptr, nullptr, trevala)
      .add_state(3, "Determining card type", v_state_cardtype_end)
      .build();
}
