// Receipt data of a reply, and what of a record goes to the payment server.
#pragma once

#include <string>

#include "service/core/txn.h"

// The card brand as a card-type text for receipts: Mastercard "MC", Visa "VISA", anything else empty.
std::string_view v_card_brand_str(v_card_brand_t card_brand);

// v_txn_update_rcpt_data, after every result:
// 1. each payment-server answer key beginning "rcpt_" (any case) with a value goes into the reply;
// 2. "v_tip" and "v_cashback" from the record, when not empty;
// 3. txnrequest, txnstart and txnfinish: "cardtype" = the receipt card type (the reply's
//    "cardtype", else the server's, else the card brand, with the card class; v_cardtype_str),
//    kept in the record, or the one kept before when it is empty; "v_cardclass" = the card
//    class's name when there is one;
// 4. "cardholdername" and "account" from the server's answer when the reply lacks them;
// 5. "language" from the card data when the reply lacks it.
void v_txn_update_rcpt_data(v_txn_t& txn);

// v_txn_add_receipt_data, for txnrequest, txnstart, txnfinish and deviceload: the receipt keys
// above, then, with merchant information, its receipt header and "merch_id" / "merch_proc" of
// the reply's card type, else the merchant's defaults (each only when not empty).
void v_txn_add_receipt_data(v_txn_t& txn);

// v_txn_load_req_data_into_trevala_req: every request key into srv_req except those beginning
// "v_" and "error" (any case); "timeout" = "30" when srv_req has none. The request holds no
// "password": the send machine adds it from the record's secret.
void v_txn_load_req_data_into_trevala_req(v_txn_t& txn);
// v_txn_load_card_data_into_trevala_req: every card-data value, decrypted, under the same
// exclusions; "emv_fallback" = "nochipterm" when the device reads no chips.
void v_txn_load_card_data_into_trevala_req(v_txn_t& txn);
