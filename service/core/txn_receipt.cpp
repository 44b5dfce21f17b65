/*
 * Builds the receipt keys of a record's reply from the payment server's answer, the record itself
 * and its merchant information, and copies the record's request keys and decrypted card data into
 * its payment-server request. v_txn_add_receipt_data checks the action, then runs
 * v_txn_update_rcpt_data before merging the merchant's receipt header, so the merchant id and
 * processor are chosen by the card type that update has just set. Both load functions filter
 * through kept_from_server, so keys beginning "v_" and the key "error" reach srv_req from neither
 * source.
 */
#include "service/core/txn_receipt.h"

#include "base/text.h"

namespace {

bool is_receipt_action(std::uint32_t action, bool with_deviceload) {
  // Only v_txn_add_receipt_data passes with_deviceload, so a deviceload gets the merchant keys but
  // no card type or card class.
  std::uint32_t mask = V_ACTION_TXNREQUEST | V_ACTION_TXNSTART | V_ACTION_TXNFINISH;
  if (with_deviceload) mask |= V_ACTION_DEVICELOAD;
  return (action & mask) != 0;
}

bool starts_with_caseless(std::string_view text, std::string_view prefix) {
  // The size check comes first so substr never cuts a prefix longer than the text.
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

// The service's own keys ("v_...") and the device's "error" stay out of payment-server requests.
bool kept_from_server(std::string_view key) {
  return starts_with_caseless(key, "v_") || base::iequals(key, "error");
}

// c is returned even when it is empty too, giving the caller an empty card type.
std::string_view first_not_empty(std::string_view a, std::string_view b, std::string_view c) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return c;
}

// Copies key from `from` when `to` lacks it.
void fill_from(base::Dict& to, const base::Dict& from, std::string_view key) {
  // A key the reply already has blocks the copy even when its value is empty.
  if (to.contains(key)) return;
  if (const std::string* value = from.get(key)) to.set(key, *value);
}

// The merchant's value for the card type, else its default; none when both are empty.
std::string_view per_cardtype(const base::Dict& by_cardtype, std::string_view cardtype, std::string_view fallback) {
  if (!cardtype.empty()) {
    // An empty merchant entry counts as missing, e.g. merchids {"VISA": ""} with card type "VISA"
    // gives the default.
    if (const std::string* value = by_cardtype.get(cardtype); value && !value->empty()) return *value;
  }
  return fallback;
}

}  // namespace

std::string_view v_card_brand_str(v_card_brand_t card_brand) {
  switch (card_brand) {
    case v_card_brand_t::MASTERCARD: return "MC";
    case v_card_brand_t::VISA: return "VISA";
    default: return {};
  }
}

void v_txn_update_rcpt_data(v_txn_t& txn) {
  for (const auto& entry : txn.srv_resp) {
    // Empty server values are skipped so they never blank a receipt key the reply already holds.
    if (starts_with_caseless(entry.key, "rcpt_") && !entry.value.empty()) txn.reply.set(entry.key, entry.value);
  }
  if (!txn.tip.empty()) txn.reply.set("v_tip", txn.tip);
  if (!txn.cashback.empty()) txn.reply.set("v_cashback", txn.cashback);

  if (is_receipt_action(txn.action, false)) {
    // Example: reply without cardtype, server "VISA", card class DEBIT gives "VISADEBIT".
    const std::string cardtype = v_cardtype_str(
        first_not_empty(txn.reply.get_or("cardtype"), txn.srv_resp.get_or("cardtype"), v_card_brand_str(txn.card_brand)),
        txn.cardclass);
    // An empty result keeps the card type stored earlier, which the next line writes back into the
    // reply.
    if (!cardtype.empty()) txn.cardtype = cardtype;
    if (!txn.cardtype.empty()) txn.reply.set("cardtype", txn.cardtype);
    // Card class 0 is named "UNKNOWN"; a class with bit 0x1 has no name and sets nothing.
    if (const auto name = v_cardclass_to_str(txn.cardclass); name && !name->empty()) {
      txn.reply.set("v_cardclass", *name);
    }
  }

  fill_from(txn.reply, txn.srv_resp, "cardholdername");
  fill_from(txn.reply, txn.srv_resp, "account");
  if (!txn.reply.contains("language")) {
    if (const std::optional<v_secret_t> language = txn.sensitive->get("language")) {
      txn.reply.set("language", language->view());
    }
  }
}

void v_txn_add_receipt_data(v_txn_t& txn) {
  if (!is_receipt_action(txn.action, true)) return;
  v_txn_update_rcpt_data(txn);
  if (!txn.merchinfo) return;
  const v_merchinfo_t& merchant = *txn.merchinfo;

  txn.reply.merge(merchant.receipt);
  // Copied so the text stays valid while the sets below change the reply.
  const std::string cardtype(txn.reply.get_or("cardtype"));
  if (const auto id = per_cardtype(merchant.merchids, cardtype, merchant.default_merchid); !id.empty()) {
    txn.reply.set("merch_id", id);
  }
  if (const auto proc = per_cardtype(merchant.processors, cardtype, merchant.default_processor); !proc.empty()) {
    txn.reply.set("merch_proc", proc);
  }
}

void v_txn_load_req_data_into_trevala_req(v_txn_t& txn) {
  for (const auto& entry : txn.request) {
    if (!kept_from_server(entry.key)) txn.srv_req.set(entry.key, entry.value);
  }
  // The request's own timeout wins; "30" fills in only when it gave none.
  if (!txn.srv_req.contains("timeout")) txn.srv_req.set("timeout", "30");
}

void v_txn_load_card_data_into_trevala_req(v_txn_t& txn) {
  v_enc_dict_enum_t keys = txn.sensitive->enumerate();
  // next returns nullopt once every key has been visited.
  while (const std::optional<v_enc_dict_enum_t::entry_t> entry = keys.next(*txn.sensitive)) {
    // Keys that hold no value are skipped, not sent empty.
    if (kept_from_server(entry->key) || !entry->value) continue;
    txn.srv_req.set(entry->key, entry->value->view());
  }
  if (txn.nochipterm) txn.srv_req.set("emv_fallback", "nochipterm");
}
