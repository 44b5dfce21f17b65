// Receipt keys of replies, and what goes to the payment server.
#include "service/core/txn_receipt.h"

#include <gtest/gtest.h>

#include "service/core/tests/txn_fixture.h"

namespace {

using txn_test::TxnTest;

// Collects the keys in the dict's own iteration order, so the comparisons below check both which
// keys survive and the order they end up in.
std::vector<std::string> keys_of(const base::Dict& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict) keys.push_back(entry.key);
  return keys;
}

// Exact names decide what is dropped: every "v_" key in any case, "password" and "Error" go, while
// "errors" and a bare "v" stay, so neither "v" nor "error" acts as a prefix.
TEST_F(TxnTest, ServerRequestGetsNoServiceKeysAndNoPassword) {
  v_txn_t& txn = records().make({{"v_action", "txnrequest"},
                                 {"username", "u:s"},
                                 {"password", "Pa55word"},
                                 {"action", "sale"},
                                 {"V_DEVICE", "HID"},
                                 {"v_flags", "notip"},
                                 {"Error", "from a device"},
                                 {"errors", "kept"},
                                 {"amount", "1.00"},
                                 {"v", "kept"}},
                                V_ACTION_TXNREQUEST);
  v_txn_load_req_data_into_trevala_req(txn);
  // "timeout" is appended after the request's keys, with "30" when the request gives none.
  EXPECT_EQ(keys_of(txn.srv_req), (std::vector<std::string>{"username", "action", "errors", "amount", "v", "timeout"}));
  EXPECT_EQ(txn.srv_req.get_or("timeout"), "30");

  // A request's own timeout passes through unchanged instead of the default.
  v_txn_t& with_timeout = records().make({{"timeout", "90"}});
  v_txn_load_req_data_into_trevala_req(with_timeout);
  EXPECT_EQ(with_timeout.srv_req.get_or("timeout"), "90");
}

// Only "trackdata" and "ksn" are copied from the sensitive store; "v_language" and "error" stay
// out of the server request.
TEST_F(TxnTest, ServerRequestGetsTheCardDataDecrypted) {
  v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST);
  txn.sensitive->insert("trackdata", ";4111111111111111=2512?");
  txn.sensitive->insert("ksn", "FFFF9876543210E00001");
  txn.sensitive->insert("v_language", "fr");
  txn.sensitive->insert("error", "Cancel");
  v_txn_load_card_data_into_trevala_req(txn);
  EXPECT_EQ(keys_of(txn.srv_req), (std::vector<std::string>{"trackdata", "ksn"}));
  EXPECT_EQ(txn.srv_req.get_or("trackdata"), ";4111111111111111=2512?");
  EXPECT_FALSE(txn.srv_req.contains("emv_fallback"));

  // Setting nochipterm and loading again on the same record adds "emv_fallback" with the value
  // "nochipterm".
  txn.nochipterm = true;
  v_txn_load_card_data_into_trevala_req(txn);
  EXPECT_EQ(txn.srv_req.get_or("emv_fallback"), "nochipterm");
}

// After a result, non-empty "rcpt_" keys are copied from the server response and empty ones are
// left out. The tip becomes "v_tip", and no cashback means no "v_cashback". The class name is
// appended to the card type ("visa" + "DEBIT" = "visaDEBIT") and also stored in txn.cardtype.
// "language" is taken from the sensitive store.
TEST_F(TxnTest, ReceiptKeysAfterAResult) {
  v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST);
  txn.srv_resp = base::Dict({{"RCPT_AUTHCODE", "123456"},
                             {"rcpt_empty", ""},
                             {"cardtype", "visa"},
                             {"cardholdername", "TEST/CARD"},
                             {"account", "XXXXXXXXXXXX1111"}},
                            true);
  txn.cardclass = V_CARDCLASS_DEBIT;
  txn.tip = "0.25";
  txn.sensitive->insert("language", "fr");
  txn.reply.set("account", "411111XXXXXX1111");

  v_txn_set_result(txn, v_errcode_t::SUCCESS, "Approved");
  EXPECT_EQ(txn.reply.get_or("RCPT_AUTHCODE"), "123456");
  EXPECT_FALSE(txn.reply.contains("rcpt_empty"));
  EXPECT_EQ(txn.reply.get_or("v_tip"), "0.25");
  EXPECT_FALSE(txn.reply.contains("v_cashback"));
  EXPECT_EQ(txn.reply.get_or("cardtype"), "visaDEBIT");
  EXPECT_EQ(txn.cardtype, "visaDEBIT");
  EXPECT_EQ(txn.reply.get_or("v_cardclass"), "DEBIT");
  EXPECT_EQ(txn.reply.get_or("cardholdername"), "TEST/CARD");
  // The server's masked account does not overwrite an account the reply already holds.
  EXPECT_EQ(txn.reply.get_or("account"), "411111XXXXXX1111");  // the reply's own is kept
  EXPECT_EQ(txn.reply.get_or("language"), "fr");
}

// Without a server response the card type is the brand name plus the class name: VISA with DEBIT
// gives "VISADEBIT".
TEST_F(TxnTest, ReceiptCardTypeFallsBackToBrandAndThenToTheLastOne) {
  v_txn_t& txn = records().make({}, V_ACTION_TXNSTART);
  txn.card_brand = v_card_brand_t::VISA;
  txn.cardclass = V_CARDCLASS_DEBIT;
  v_txn_update_rcpt_data(txn);
  EXPECT_EQ(txn.reply.get_or("cardtype"), "VISADEBIT");

  // A restarted attempt knows no card yet: the reply keeps the last card type.
  txn.reply = base::Dict(true);
  txn.card_brand = v_card_brand_t::OTHER;
  txn.cardclass = 0x1;  // "any": a class without a name
  v_txn_update_rcpt_data(txn);
  EXPECT_EQ(txn.reply.get_or("cardtype"), "VISADEBIT");
  // A class with no name adds no "v_cardclass" at all.
  EXPECT_FALSE(txn.reply.contains("v_cardclass"));

  // A device-info request gets no card type even with a known brand, so the action decides whether
  // card keys are written.
  v_txn_t& device_request = records().make({}, V_ACTION_DEVICEINFO);
  device_request.card_brand = v_card_brand_t::MASTERCARD;
  v_txn_update_rcpt_data(device_request);
  EXPECT_FALSE(device_request.reply.contains("cardtype"));
}

// The merchant id and processor are looked up by the reply's card type, and the lookup is caseless
// ("MC" finds "mc"). A type with no entry, or no type at all, falls back to the defaults;
// merch_name comes from the merchant's receipt dict in each case.
TEST_F(TxnTest, ReceiptDataOfTheMerchant) {
  struct Case {
    const char* cardtype;
    const char* merch_id;
    const char* merch_proc;
  };
  const Case cases[] = {
      {"MC", "4321", "TSYS"},      // per card type, caseless
      {"AMEX", "9999", "FDMS"},    // not listed: the defaults
      {"", "9999", "FDMS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cardtype);
    v_txn_t& txn = records().make({}, V_ACTION_TXNFINISH);
    auto merchant = std::make_shared<v_merchinfo_t>();
    merchant->receipt = base::Dict({{"merch_name", "Corner Shop"}, {"merch_phone", "555-0100"}}, true);
    merchant->merchids.set("mc", "4321");
    merchant->processors.set("mc", "TSYS");
    merchant->default_merchid = "9999";
    merchant->default_processor = "FDMS";
    txn.merchinfo = merchant;
    // An empty cardtype in the table means the reply has no "cardtype" key at all.
    if (*c.cardtype) txn.reply.set("cardtype", c.cardtype);
    v_txn_add_receipt_data(txn);
    EXPECT_EQ(txn.reply.get_or("merch_name"), "Corner Shop");
    EXPECT_EQ(txn.reply.get_or("merch_id"), c.merch_id);
    EXPECT_EQ(txn.reply.get_or("merch_proc"), c.merch_proc);
  }

  // A status request gets no receipt data, even with a default merchant id set, so its reply stays
  // empty.
  v_txn_t& status = records().make({}, V_ACTION_STATUS);
  auto status_merchant = std::make_shared<v_merchinfo_t>();
  status_merchant->default_merchid = "9999";
  status.merchinfo = status_merchant;
  v_txn_add_receipt_data(status);
  EXPECT_TRUE(status.reply.empty());

  // With no defaults and no card type, no "merch_id" or "merch_proc" key is written at all, not
  // even an empty one.
  v_txn_t& no_defaults = records().make({}, V_ACTION_DEVICELOAD);
  no_defaults.merchinfo = std::make_shared<v_merchinfo_t>();
  v_txn_add_receipt_data(no_defaults);
  EXPECT_FALSE(no_defaults.reply.contains("merch_id"));
  EXPECT_FALSE(no_defaults.reply.contains("merch_proc"));
}

}  // namespace
