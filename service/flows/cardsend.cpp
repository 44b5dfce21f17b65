#include "service/flows/cardsend.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "base/money.h"
#include "base/text.h"
#include "service/core/comm_trevala.h"
#include "service/core/gui.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_receipt.h"
#include "service/flows/trevala_send.h"

namespace {

constexpr std::string_view encrypted_only_text = "Encrypted card data requested, but unencrypted output received";
constexpr std::string_view ebtfs_ineligible_text = "Transaction is EBTFS ineligible: v_foodamount missing or $0";
constexpr std::size_t max_verbiage = 255;

// Card data that travel encrypted.
constexpr std::string_view encrypted_keys[] = {"e_trackdata", "e_account", "e_datafield"};
// Answer keys the record keeps and the POS never sees.
constexpr std::string_view hidden_answer_keys[] = {"tpk", "tak", "mac", "macdata", "icc"};
// EBT food actions that carry the food amount; "ebtfsreturn" only when the POS gave one.
constexpr std::string_view food_actions[] = {"ebtfssale", "ebtfsvoucher"};

// Declines worth starting the card entry over for.
constexpr std::string_view restart_codes[] = {
    "INVALID_ACCOUNT_TYPE", "DATE_ERROR",     "EXCEED_ACTIVITY_LIMIT", "NOREPLY",         "ACCTERROR",
    "CASHBACK_EXCEEDED",    "CASHBACK_NOAVAIL", "CID_ERROR",           "INSUFFICIENT_FUNDS", "REENTER",
    "INVALID_SERVICE_CODE", "CALL",           "EXCEED_WITHDRAWAL_LIMIT", "SYSTEM_ERROR",  "ACCOUNT_CLOSED",
    "NOT_ACTIVE",           "ID_ERROR",
};

bool one_of(std::string_view text, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return base::iequals(s, text); });
}

bool has_encrypted_card_data(const v_txn_t& txn) {
  return std::any_of(std::begin(encrypted_keys), std::end(encrypted_keys),
                     [&](std::string_view key) { return txn.sensitive->contains(key); });
}

bool is_food_sale(const v_txn_t& txn, std::string_view action) {
  if ((txn.cardclass & V_CARDCLASS_EBTFS) == 0) return false;
  if (one_of(action, food_actions)) return true;
  return base::iequals(action, "ebtfsreturn") && txn.request.contains("v_foodamount");
}

bool is_pin_code(std::string_view code) { return base::iequals(code, "BAD_PIN") || base::iequals(code, "ENCRYPTION_ERROR"); }

void keep_if_set(std::string& field, const std::string* value) {
  if (value && !value->empty()) field = *value;
}

// EBT food marks of the reply.
void mark_food(v_txn_t& txn) {
  const std::string* food = txn.request.get("v_foodamount");
  if ((txn.cardclass & V_CARDCLASS_EBTFS) == 0) {
    if (food) txn.reply.set("v_wasfood", "no");
    return;
  }
  txn.reply.set("v_wasfood", "yes");
  if (!food || txn.reply.contains("authamount")) return;
  const std::optional<std::int32_t> cents = base::money_to_cents(*food);
  const std::optional<std::uint64_t> total = v_txn_calc_amount_num(txn);
  if (cents && total && *cents >= 0 && static_cast<std::uint64_t>(*cents) < *total) txn.reply.set("authamount", *food);
}

}  // namespace

v_sm_def_t v_create_state_machine_cardsend() {
  const int trevala = v_cat(v_status_t::TREVALA);
  return v_sm_builder("Card send", v_status_t::TREVALA)
      .add_state(1, "Sending transaction data", v_state_cardsend_start, nullptr, trevala)
      .add_sub_machine(2, "Sending transaction data", v_create_state_machine_trevala(), nullptr,
                       [](v_txn_t*, int status, base::NextId*) { return status == V_SM_DONE ? V_SM_NEXT : V_SM_DONE; },
                       nullptr, trevala)
      .add_state(3, "Processing transaction response", v_state_cardsend_end)
      .build();
}

int v_state_cardsend_start(v_txn_t* txn, base::NextId*) {
  if (txn->gui) v_gui_set_can_cancel(false);
  if ((txn->flags & V_FLAG_ENCRYPTEDONLY) != 0 && !has_encrypted_card_data(*txn)) {
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, encrypted_only_text);
    return V_SM_ERROR;
  }
  v_txn_load_card_data_into_trevala_req(*txn);
  v_txn_load_req_data_into_trevala_req(*txn);

  // A tip or cashback that cannot be added is refused rather than dropped.
  const v_txn_total_t total = v_txn_calc_amount(*txn);
  if (total.fault) {
    v_txn_set_result(*txn, total.fault->code, total.fault->text);
    return V_SM_ERROR;
  }
  if (total.amount && !total.amount->empty()) txn->srv_req.set("amount", *total.amount);

  const std::string action = v_trevala_ebt_mapped_type(*txn);
  std::string_view tip = txn->tip;
  std::string_view cashback = txn->cashback;
  if (is_food_sale(*txn, action)) {
    const std::string_view food = txn->request.get_or("v_foodamount");
    const std::optional<std::int32_t> cents = base::money_to_cents(food);
    if (!cents || *cents <= 0) {
      v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, ebtfs_ineligible_text);
      return V_SM_ERROR;
    }
    txn->srv_req.set("amount", food);
    tip = {};
    cashback = {};
  }
  if ((txn->cardclass & (V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB)) != 0) txn->srv_req.remove("tax");
  if (!base::iequals(action, txn->request.get_or("action"))) txn->srv_req.set("action", action);
  if (!tip.empty()) txn->srv_req.set("examount", tip);
  if (!cashback.empty()) txn->srv_req.set("cashbackamount", cashback);
  return V_SM_NEXT;
}

int v_state_cardsend_end(v_txn_t* txn, base::NextId*) {
  base::Dict reply = txn->srv_resp;
  for (std::string_view key : hidden_answer_keys) reply.remove(key);
  txn->reply = std::move(reply);
  mark_food(*txn);

  keep_if_set(txn->srv_tpk, txn->srv_resp.get("tpk"));
  keep_if_set(txn->srv_tak, txn->srv_resp.get("tak"));
  keep_if_set(txn->issuer_data, txn->srv_resp.get("icc"));
  keep_if_set(txn->ttid, txn->srv_resp.get("ttid"));

  const std::string_view code = txn->srv_resp.get_or("code");
  txn->outcome = v_trevala_code_approves(code)    ? v_outcome_t::APPROVED
                 : base::iequals(code, "TIMEOUT") ? v_outcome_t::TIMED_OUT
                                                  : v_outcome_t::DECLINED;

  if (txn->srv_state == v_srv_state_t::NO_ANSWER) {
    // Timed out: the server may hold it, so it is never asked again in this sale.
    if (txn->outcome == v_outcome_t::TIMED_OUT) txn->retry_class = V_RETRY_NO;
    return V_SM_ERROR;  // the send set the result and its text
  }

  if (v_trevala_end_raw_answer_unknown(*txn)) {
    // An answer that is no key=value answer may stand for an approval: the outcome is unknown,
    // never a decline, and there is no ttid to take it back by.
    txn->outcome = v_outcome_t::TIMED_OUT;
    txn->retry_class = V_RETRY_NO;
    txn->reply.merge(txn->srv_resp);
    v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, V_VERBIAGE_OUTCOME_UNKNOWN);
    return V_SM_ERROR;
  }

  // Only an approving "code" is an approval, and every approval is SUCCESS with an outcome that
  // a later step (a cancel, the POS gone, a failed completion or signature) takes back.
  if (txn->srv_state == v_srv_state_t::APPROVED && txn->outcome == v_outcome_t::APPROVED) {
    // The server's "success" is the approval a POS reads as AUTH, and a failure after it reads
    // as no approval (v_txn_set_result turns AUTH into DENY).
    txn->reply.set("code", "AUTH");
    txn->mac_value = txn->srv_resp.get_or("mac");
    txn->mac_data = txn->srv_resp.get_or("macdata");
    txn->retry_class = V_RETRY_NO;
    v_txn_set_result(*txn, v_errcode_t::SUCCESS);
    return V_SM_DONE;
  }

  const std::string_view verbiage = txn->srv_resp.get_or("verbiage");
  v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, verbiage.substr(0, max_verbiage));
  txn->retry_class = v_cardsend_retry_class({
      .current = txn->retry_class,
      .phard_code = txn->srv_resp.get_or("phard_code"),
      .keyed = (txn->flags & V_FLAG_KEY) != 0,
      .interac = (txn->cardclass & V_CARDCLASS_INTERAC) != 0,
      .read_secure =
          (txn->card_read & (V_CARDREAD_CHIP | V_CARDREAD_CONTACTLESS)) != 0 || has_encrypted_card_data(*txn),
  });
  return V_SM_ERROR;
}

int v_cardsend_retry_class(const v_retry_input_t& in) {
  const int c = in.current;
  const bool pin_retried = c == V_RETRY_PIN || c == V_RETRY_RESTART_PIN;
  if (c != V_RETRY_NONE && !pin_retried) return V_RETRY_NO;
  if (in.keyed || in.phard_code.empty()) return V_RETRY_NO;
  if (pin_retried && !is_pin_code(in.phard_code)) return V_RETRY_NO;
  if (base::iequals(in.phard_code, "RETRY")) return V_RETRY_AUTO;
  if (base::iequals(in.phard_code, "RETRY_FORCE_INSERT")) return V_RETRY_FORCE_INSERT;
  if (is_pin_code(in.phard_code)) {
    const bool last = in.interac || pin_retried;
    if (in.read_secure) return last ? V_RETRY_RESTART : V_RETRY_RESTART_PIN;
    return last ? V_RETRY_PIN_LAST : V_RETRY_PIN;
  }
  return one_of(in.phard_code, restart_codes) ? V_RETRY_RESTART : V_RETRY_NO;
}
