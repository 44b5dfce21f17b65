// Card type, card class, PIN, security code, zip and the card request: decision tables on
// records with the payment server's answer in place (records on the clock alone), and the prompts
// on terminals of the scripted driver with the fake payment server.
// Rule: never report SUCCESS for what the payment server did not approve; a card request's
// NONFINANCIAL is no approval.
#include <gtest/gtest.h>

#include <functional>

#include "service/core/devices_steps.h"
#include "service/flows/card_class.h"
#include "service/flows/card_entry.h"
#include "service/flows/card_request.h"
#include "service/flows/card_type.h"
#include "service/flows/pin_entry.h"
#include "service/flows/tests/card_flow_fixture.h"
#include "service/flows/zip_entry.h"
#include "service/gui_fake/gui_fake.h"

namespace {

using namespace card_flow_test;
using Prep = std::function<void(v_txn_t&)>;
using Kvs = std::vector<std::pair<std::string, std::string>>;

// Merchant and required-class masks are bit unions, so one record can allow several classes.
constexpr v_cardclass_t credit_debit = V_CARDCLASS_CREDIT | V_CARDCLASS_DEBIT;
constexpr v_cardclass_t ebt = V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB;

// Formats the result as "CODE: verbiage", with "?" for a code that has no name. A row expecting
// "FAILURE: " therefore means the result is FAILURE with no verbiage: no error was written and no
// approval either.
std::string result_of(const v_txn_t& txn) {
  return std::string(v_errcode_from_enum(txn.result).value_or("?")) + ": " + std::string(txn.reply.get_or("verbiage"));
}

// Reads the sensitive card store instead of the reply. It returns "-" when the key is absent, so a
// missing value is not confused with an empty one.
std::string card(const v_txn_t& txn, std::string_view key) {
  const auto value = txn.sensitive->get(key);
  return value ? std::string(value->view()) : "-";
}

// Fixture for the card tables. Only the records part is used until a test calls link() or
// terminals(), which builds the bench and the fake server.
class CardTypeTest : public CardFlowTest {
protected:
  // Clears the GUI fake's state, so a dialog or setting from an earlier test does not carry over.
  void SetUp() override { gui_fake::reset(); }
  // A record with a swiped card at a merchant with these card classes.
  v_txn_t& swiped(std::string_view action, v_cardclass_t merchant, Items extra = {}) {
    v_txn_t& txn = machines().prepare(v_create_state_machine_cardtype(), {{"action", action}, {"amount", "5.00"}});
    for (const auto& [k, v] : extra) txn.request.set(k, v);
    auto info = std::make_shared<v_merchinfo_t>();
    info->cardclasses = merchant;
    txn.merchinfo = info;
    txn.sensitive->insert("trackdata", ";4111111111111111=3012?");
    return txn;
  }
  // The refusal keys of the reply: "code/msoft_code".
  static std::string deny(const v_txn_t& txn) {
    return std::string(txn.reply.get_or("code", "-")) + "/" + std::string(txn.reply.get_or("msoft_code", "-"));
  }
};

// ---- Card type ------------------------------------------------------------------------------------

TEST_F(CardTypeTest, StartDecidesWithoutTheServerForDebitAndEbt) {
  // An empty std::function, which the loop skips through its bool test.
  const Prep none;
  const Prep chip = [](v_txn_t& t) { t.card_read = V_CARDREAD_CHIP; };
  // `allowed` becomes req_cardclass. The other fields are the expected status, formatted result,
  // card class and refusal keys after the start step.
  const struct {
    const char* name;
    const char* action;
    v_cardclass_t allowed;
    v_cardclass_t merchant;
    Prep prep;
    int status;
    const char* outcome;
    v_cardclass_t cardclass;
    const char* deny;
  } rows[] = {
      {"EBT action, credit required", "ebtfssale", V_CARDCLASS_CREDIT, V_CARDCLASS_CREDIT | ebt, none, V_SM_ERROR,
       "INVALID_USE: Required card class is not EBT and cannot be used with EBT actions", 0, "DENY/UNKNOWN"},
      {"EBT food stamps", "ebtfssale", 0, V_CARDCLASS_CREDIT | ebt, none, V_SM_DONE, "FAILURE: ", V_CARDCLASS_EBTFS, "-/-"},
      {"EBT cash, an EBT request", "EBTCBSALE", ebt, ebt, none, V_SM_DONE, "FAILURE: ", V_CARDCLASS_EBTCB, "-/-"},
      {"EBT at a merchant without", "ebtcbsale", 0, V_CARDCLASS_CREDIT, none, V_SM_ERROR,
       "CARD_NOT_SUPPORTED: Merchant account not configured for this card", V_CARDCLASS_EBTCB, "DENY/UNKNOWN"},
      {"debit required, swiped", "sale", V_CARDCLASS_DEBIT, credit_debit, none, V_SM_DONE, "FAILURE: ",
       V_CARDCLASS_DEBIT, "-/-"},
      {"debit required, chip asks the server", "sale", V_CARDCLASS_DEBIT, credit_debit, chip, V_SM_NEXT, "FAILURE: ", 0,
       "-/-"},
      {"nothing required asks the server", "sale", 0, credit_debit, none, V_SM_NEXT, "FAILURE: ", 0, "-/-"},
  };
  // Each row starts from a fresh swiped record. For example, a debit requirement on a swipe
  // settles DEBIT locally with DONE, while the same requirement on a chip read returns NEXT to ask
  // the server.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = swiped(row.action, row.merchant);
    txn.req_cardclass = row.allowed;
    if (row.prep) row.prep(txn);
    // The start step receives a next-state holder, but the table checks only its return value.
    base::NextId next;
    EXPECT_EQ(v_state_cardtype_start(&txn, &next), row.status);
    EXPECT_EQ(result_of(txn), row.outcome);
    EXPECT_EQ(txn.cardclass, row.cardclass);
    EXPECT_EQ(deny(txn), row.deny);
    // Only a row that goes on to the server has built a query; its action is cardtype and it
    // carries the swiped track data unchanged. Rows decided locally leave the query empty.
    EXPECT_EQ(txn.srv_req.get_or("action"), row.status == V_SM_NEXT ? "cardtype" : "");
    if (row.status == V_SM_NEXT) {
      EXPECT_EQ(txn.srv_req.get_or("trackdata"), ";4111111111111111=3012?");
    }
    v_txn_destroy(&txn);
  }
}

// Fills in the server's answer directly, as srv_state plus the response keys, then checks how the
// end step maps each answer to a class, a brand and a refusal.
TEST_F(CardTypeTest, EndTurnsTheAnswerIntoAClass) {
  const Prep none;
  const Prep chip = [](v_txn_t& t) { t.card_read = V_CARDREAD_CHIP; };
  const Prep keyed = [](v_txn_t& t) { t.request.set("cardpresent", "no"); };
  const Prep debit_required = [](v_txn_t& t) { t.req_cardclass = V_CARDCLASS_DEBIT; };
  // Replaces the capabilities entirely, so the only thing this terminal can do is MAC.
  const Prep mac_terminal = [](v_txn_t& t) { t.caps = KD_CAPS_MAC; };
  // A merchant that accepts every class the rows can produce, so only rows with their own merchant
  // mask are refused by it.
  const v_cardclass_t all = credit_debit | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_GIFT | V_CARDCLASS_INTERAC;
  const struct {
    const char* name;
    Prep prep;
    v_cardclass_t merchant;
    v_srv_state_t srv_state;
    Kvs resp;
    int status;
    const char* outcome;
    v_cardclass_t cardclass;
    v_card_brand_t brand;
    const char* deny;
  } rows[] = {
      {"no answer", none, all, v_srv_state_t::NO_ANSWER, {{"verbiage", "Connection refused"}}, V_SM_ERROR,
       "TREVALA_ERROR: Connection refused", 0, v_card_brand_t::OTHER, "DENY/UNKNOWN"},
      {"bad track data", none, all, v_srv_state_t::NOT_APPROVED, {{"msoft_code", "DATA_TRACKDATA"}, {"verbiage", "Bad track"}}, V_SM_ERROR,
       "TREVALA_ERROR: Bad track", 0, v_card_brand_t::OTHER, "DENY/DATA_TRACKDATA"},
      {"chip card unknown to the server", chip, all, v_srv_state_t::NOT_APPROVED, {{"cardtype", "UNKNOWN"}, {"verbiage", "No"}}, V_SM_ERROR,
       "CARD_NOT_SUPPORTED: No", 0, v_card_brand_t::OTHER, "DENY/UNKNOWN"},
      {"chip card, card type not set up", chip, all, v_srv_state_t::NOT_APPROVED, {{"cardtype", "visa"}, {"msoft_code", "SETUP_CARDTYPE"}},
       V_SM_ERROR, "CARD_NOT_SUPPORTED: ", 0, v_card_brand_t::OTHER, "DENY/SETUP_CARDTYPE"},
      {"chip card, other refusal", chip, all, v_srv_state_t::NOT_APPROVED, {{"cardtype", "visa"}, {"msoft_code", "INT_SUCCESS"}, {"verbiage", "x"}},
       V_SM_ERROR, "TREVALA_ERROR: x", 0, v_card_brand_t::OTHER, "DENY/UNKNOWN"},
      {"unknown card, class required", debit_required, all, v_srv_state_t::APPROVED, {{"cardtype", "unknown"}}, V_SM_ERROR,
       "INVALID_USE: Unknown card class does not match required card class", 0, v_card_brand_t::OTHER, "DENY/UNKNOWN"},
      {"unknown card", none, all, v_srv_state_t::APPROVED, {}, V_SM_DONE, "FAILURE: ", 1, v_card_brand_t::OTHER, "-/-"},
      {"interac", none, all, v_srv_state_t::APPROVED, {{"cardtype", "Interac"}}, V_SM_DONE, "FAILURE: ", V_CARDCLASS_INTERAC, v_card_brand_t::OTHER, "-/-"},
      {"gift", none, all, v_srv_state_t::APPROVED, {{"cardtype", "gift"}}, V_SM_DONE, "FAILURE: ", V_CARDCLASS_GIFT, v_card_brand_t::OTHER, "-/-"},
      {"visa swiped: open", none, all, v_srv_state_t::APPROVED, {{"cardtype", "visa"}}, V_SM_DONE, "FAILURE: ", 0, v_card_brand_t::VISA, "-/-"},
      {"visa by chip", chip, all, v_srv_state_t::APPROVED, {{"cardtype", "VISA"}}, V_SM_DONE, "FAILURE: ", V_CARDCLASS_CREDIT, v_card_brand_t::VISA, "-/-"},
      {"visa at a credit-only merchant", none, V_CARDCLASS_CREDIT, v_srv_state_t::APPROVED, {{"cardtype", "visa"}}, V_SM_DONE, "FAILURE: ",
       V_CARDCLASS_CREDIT, v_card_brand_t::VISA, "-/-"},
      {"visa at a debit-only merchant", none, V_CARDCLASS_DEBIT, v_srv_state_t::APPROVED, {{"cardtype", "visa"}}, V_SM_DONE, "FAILURE: ",
       V_CARDCLASS_DEBIT, v_card_brand_t::VISA, "-/-"},
      {"visa, debit required", debit_required, all, v_srv_state_t::APPROVED, {{"cardtype", "visa"}}, V_SM_DONE, "FAILURE: ",
       V_CARDCLASS_DEBIT, v_card_brand_t::VISA, "-/-"},
      {"visadebit", none, all, v_srv_state_t::APPROVED, {{"cardtype", "visadebit"}}, V_SM_DONE, "FAILURE: ", V_CARDCLASS_DEBIT, v_card_brand_t::VISA, "-/-"},
      {"visadebit at a credit-only merchant", none, V_CARDCLASS_CREDIT, v_srv_state_t::APPROVED, {{"cardtype", "visadebit"}}, V_SM_ERROR,
       "CARD_NOT_SUPPORTED: Merchant account not configured for this card", V_CARDCLASS_DEBIT, v_card_brand_t::VISA, "DENY/UNKNOWN"},
      {"mcdebit", none, all, v_srv_state_t::APPROVED, {{"cardtype", "mcdebit"}}, V_SM_DONE, "FAILURE: ", V_CARDCLASS_DEBIT, v_card_brand_t::MASTERCARD, "-/-"},
      {"otherdebit", none, all, v_srv_state_t::APPROVED, {{"cardtype", "otherdebit"}}, V_SM_DONE, "FAILURE: ",
       V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, v_card_brand_t::OTHER, "-/-"},
      {"keyed mastercard", keyed, all, v_srv_state_t::APPROVED, {{"cardtype", "mc"}}, V_SM_DONE, "FAILURE: ", V_CARDCLASS_CREDIT, v_card_brand_t::MASTERCARD, "-/-"},
      {"keyed interac", keyed, all, v_srv_state_t::APPROVED, {{"cardtype", "interac"}}, V_SM_ERROR,
       "DEVICE_ERROR: Card not valid for keyed entry", V_CARDCLASS_INTERAC, v_card_brand_t::OTHER, "DENY/UNKNOWN"},
      {"not set up, visa at a debit merchant", none, all, v_srv_state_t::APPROVED, {{"cardtype", "visa"}, {"msoft_code", "SETUP_CARDTYPE"}},
       V_SM_DONE, "FAILURE: ", V_CARDCLASS_DEBIT, v_card_brand_t::VISA, "-/-"},
      {"not set up, other brand", none, all, v_srv_state_t::APPROVED, {{"cardtype", "amex"}, {"msoft_code", "SETUP_CARDTYPE"}, {"verbiage", "n"}},
       V_SM_ERROR, "CARD_NOT_SUPPORTED: n", 0, v_card_brand_t::OTHER, "DENY/SETUP_CARDTYPE"},
      {"MAC required, terminal cannot", none, all, v_srv_state_t::APPROVED, {{"cardtype", "visa"}, {"mac_required", "yes"}}, V_SM_ERROR,
       "DEVICE_ERROR: Device does not support MACing", 0, v_card_brand_t::VISA, "DENY/UNKNOWN"},
      {"MAC required, terminal can", mac_terminal, all, v_srv_state_t::APPROVED, {{"cardtype", "visa"}, {"mac_required", "yes"}}, V_SM_DONE,
       "FAILURE: ", 0, v_card_brand_t::VISA, "-/-"},
  };
  // For example, an approved "visadebit" at a credit-only merchant sets DEBIT and the VISA brand.
  // It then fails as not configured, because the merchant mask lacks DEBIT.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = swiped("sale", row.merchant);
    if (row.prep) row.prep(txn);
    txn.srv_state = row.srv_state;
    // The response dictionary is replaced per row, so keys from a previous row cannot leak into
    // this one.
    txn.srv_resp = base::Dict(true);
    for (const auto& [k, v] : row.resp) txn.srv_resp.set(k, v);
    base::NextId next;
    EXPECT_EQ(v_state_cardtype_end(&txn, &next), row.status);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Checked on every row: the end step never reports SUCCESS, since a cardtype answer is not a
    // payment approval.
    EXPECT_NE(txn.result, v_errcode_t::SUCCESS);
    EXPECT_EQ(txn.cardclass, row.cardclass);
    EXPECT_EQ(txn.card_brand, row.brand);
    EXPECT_EQ(deny(txn), row.deny);
    v_txn_destroy(&txn);
  }
}

// The answer's language goes into the sensitive card store. A mac_required of "1" counts as set on
// a terminal that can MAC, and the server's cardtype text is kept as given.
TEST_F(CardTypeTest, EndKeepsLanguageAndMacMark) {
  v_txn_t& txn = swiped("sale", credit_debit);
  txn.srv_state = v_srv_state_t::APPROVED;
  txn.srv_resp = base::Dict({{"cardtype", "mcdebit"}, {"language", "fr"}, {"mac_required", "1"}}, true);
  txn.caps = KD_CAPS_MAC;
  base::NextId next;
  EXPECT_EQ(v_state_cardtype_end(&txn, &next), V_SM_DONE);
  EXPECT_EQ(card(txn, "language"), "fr");
  EXPECT_TRUE(txn.mac_required);
  EXPECT_EQ(txn.cardtype, "mcdebit");
  v_txn_destroy(&txn);
}

// Calling link() builds the bench and installs the rule. The first record, with no required class,
// must ask the server once and takes the class from the visadebit answer.
TEST_F(CardTypeTest, MachineAsksTheServerOnlyWhenItMust) {
  link().set_rules(R"({"rules": [{"match": {"action": "cardtype"}, "reply": {"code": "AUTH", "cardtype": "visadebit"}}]})");
  v_txn_t& asked = swiped("sale", credit_debit);
  flow_test::run_machine(asked);
  ASSERT_TRUE(machines().wait_end(asked));
  EXPECT_EQ(machines().end_of(asked), V_SM_DONE) << result_of(asked);
  EXPECT_EQ(asked.cardclass, V_CARDCLASS_DEBIT);
  // Exactly one query was logged, and it carried the track data from the swiped record.
  ASSERT_EQ(link().logged().size(), 1u);
  EXPECT_TRUE(link().logged()[0].request.contains("trackdata"));

  v_txn_t& debit = swiped("sale", credit_debit);
  debit.req_cardclass = V_CARDCLASS_DEBIT;
  // A debit requirement on a swipe is settled at start, so the machine ends without waiting, which
  // is why end_of is read right away and the log still holds one query.
  flow_test::run_machine(debit);
  EXPECT_EQ(machines().end_of(debit), V_SM_DONE);
  EXPECT_EQ(link().logged().size(), 1u);  // no second query
}

// ---- Card class -------------------------------------------------------------------------------------

class CardClassTest : public CardTypeTest {};

// One record is verified on a terminal that can offer a card class. Each row then resets that
// record and calls the enter step directly, so the offer and the decision can be checked before
// any answer arrives.
TEST_F(CardClassTest, OffersAndDecisions) {
  // With unsupportedcard set to txnreq, an unknown card can be returned as non-financial instead
  // of being refused.
  link().set_ini("vantrel/unsupportedcard", "txnreq");
  kd_script::Terminal& term = terminals().add_terminal(payment_caps | KD_CAPS_CARDCLASS);
  v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "5.00"}}, V_ACTION_TXNREQUEST);
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE);
  // A copy of the verified merchant info, which each row copies again before changing it.
  const v_merchinfo_t merchant = *txn.merchinfo;
  const Prep none;
  const struct {
    const char* name;
    const char* action;
    v_cardclass_t cardclass;  // before
    v_card_brand_t brand;
    v_cardclass_t merchant;
    std::vector<const char*> debit_params;
    std::vector<const char*> ebt_perms;
    bool food_amount;
    // Capability bits removed from the terminal's usual set for this row, as computed when caps is
    // assigned.
    std::uint32_t caps;
    Prep prep;
    const char* offer;  // the prompt's bits; "-" for none
    int status;
    v_cardclass_t after;
    const char* outcome;
  } rows[] = {
      {"already credit", "sale", V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, credit_debit, {}, {}, false, 0, none, "-", V_SM_DONE, V_CARDCLASS_CREDIT,
       "FAILURE: "},
      {"credit or debit", "sale", 0, v_card_brand_t::OTHER, credit_debit, {}, {}, false, 0, none, "3", V_SM_NEXT, 0, "FAILURE: "},
      {"visa without its debit parameter", "sale", 0, v_card_brand_t::VISA, credit_debit, {"mcdebit"}, {}, false, 0, none, "-", V_SM_DONE,
       V_CARDCLASS_CREDIT, "FAILURE: "},
      {"visa with its debit parameter", "sale", 0, v_card_brand_t::VISA, credit_debit, {"visadebit"}, {}, false, 0, none, "3", V_SM_NEXT, 0,
       "FAILURE: "},
      {"no card-class selection", "sale", 0, v_card_brand_t::OTHER, credit_debit, {}, {}, false, KD_CAPS_CARDCLASS, none, "-", V_SM_DONE,
       V_CARDCLASS_CREDIT, "FAILURE: "},
      {"no PIN pad: credit alone", "sale", 0, v_card_brand_t::OTHER, credit_debit | ebt, {}, {}, false, KD_CAPS_PIN, none, "-", V_SM_DONE,
       V_CARDCLASS_CREDIT, "FAILURE: "},
      {"admin action", "cardtype", 0, v_card_brand_t::OTHER, credit_debit, {}, {}, false, 0, none, "-", V_SM_DONE, V_CARDCLASS_CREDIT, "FAILURE: "},
      {"EBT sale with food amount", "sale", 0, v_card_brand_t::OTHER, V_CARDCLASS_CREDIT | ebt, {}, {"ebtfssale", "ebtcbsale"}, true, 0, none, "13",
       V_SM_NEXT, 0, "FAILURE: "},
      {"EBT sale without food amount", "sale", 0, v_card_brand_t::OTHER, V_CARDCLASS_CREDIT | ebt, {}, {"ebtfssale", "ebtcbsale"}, false, 0,
       none, "5", V_SM_NEXT, 0, "FAILURE: "},
      {"EBT return: never cash", "return", 0, v_card_brand_t::OTHER, V_CARDCLASS_CREDIT | ebt, {}, {"ebtfsreturn", "ebtcbsale"}, true, 0,
       none, "9",
       V_SM_NEXT, 0, "FAILURE: "},
      {"EBT balance, food stamps alone", "balanceinq", 0, v_card_brand_t::OTHER, ebt, {}, {"ebtfsbalance"}, false, 0, none, "-", V_SM_DONE,
       V_CARDCLASS_EBTFS, "FAILURE: "},
      {"EBT without permission", "sale", 0, v_card_brand_t::OTHER, V_CARDCLASS_CREDIT | ebt, {}, {}, false, 0, none, "-", V_SM_DONE, V_CARDCLASS_CREDIT,
       "FAILURE: "},
      {"unknown card, nothing to offer", "sale", 1, v_card_brand_t::OTHER, V_CARDCLASS_CREDIT, {}, {}, false, 0,
       [](v_txn_t& t) { t.sensitive->remove("trackdata"); }, "-", V_SM_ERROR, 1, "CARD_NOT_SUPPORTED: Card not supported"},
      {"unknown card returned", "sale", 1, v_card_brand_t::OTHER, V_CARDCLASS_CREDIT, {}, {}, false, 0, none, "-", V_SM_ERROR, 1,
       "NONFINANCIAL: non-financial data returned"},
      {"unknown card is other debit", "sale", 1, v_card_brand_t::OTHER, credit_debit | V_CARDCLASS_OTHERDEBIT, {}, {}, false, 0, none, "-", V_SM_DONE,
       V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, "FAILURE: "},
      {"unknown card: gift or debit", "sale", 1, v_card_brand_t::OTHER, credit_debit | V_CARDCLASS_OTHERDEBIT | V_CARDCLASS_GIFT, {}, {}, false, 0, none,
       "18", V_SM_NEXT, 1, "FAILURE: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own copy of the merchant info, so classes and permissions do not pile up
    // from row to row.
    auto info = std::make_shared<v_merchinfo_t>(merchant);
    info->cardclasses = row.merchant;
    for (const char* p : row.debit_params) info->cardtypes.set(p, "1");
    for (const char* p : row.ebt_perms) info->trantypes.set(p, "1");
    txn.merchinfo = info;
    txn.request.set("action", row.action);
    // The food amount is cleared first, so only rows with food_amount carry one.
    txn.request.remove("v_foodamount");
    if (row.food_amount) txn.request.set("v_foodamount", "2.00");
    // For example, a row listing KD_CAPS_PIN runs on a terminal without PIN entry; a row listing 0
    // keeps the full set.
    txn.caps = (payment_caps | KD_CAPS_CARDCLASS) & ~row.caps;
    txn.cardclass = row.cardclass;
    txn.card_brand = row.brand;
    txn.reply = base::Dict(true);
    txn.result = v_errcode_t::FAILURE;
    txn.outcome = v_outcome_t::NONE;
    // Brand and track data are set after card entry is restarted, so the enter step sees this
    // row's values.
    v_txn_start_cardentry(txn);
    txn.card_brand = row.brand;
    txn.sensitive->insert("trackdata", ";6006=1?");
    if (row.prep) row.prep(txn);
    term.clear_record();
    // The held answer keeps the prompt pending, so its count and arguments can be read while the
    // step waits with NEXT.
    term.script(Op::cardclass, Answer::hold());
    base::NextId next;
    EXPECT_EQ(v_state_cardclass_enter(&txn, &next), row.status);
    // "-" when the step offered nothing; otherwise the arguments of the last card class prompt.
    EXPECT_EQ(term.count(Op::cardclass) ? term.last_args(Op::cardclass) : "-", row.offer);
    EXPECT_EQ(txn.cardclass, row.after);
    EXPECT_EQ(result_of(txn), row.outcome);
    // A pending prompt is cancelled, and its result is collected, so the terminal is idle before
    // the next row scripts it again.
    if (term.holding()) {
      term.release(KD_RESULT_CANCEL);
      ASSERT_TRUE(terminals().wait_until([&] { return txn.dev_result != 0; }));
      v_devices_get_res(txn);
    }
    // When an unknown card ends as NONFINANCIAL, the record is marked CARD_RETURNED and the track
    // data is copied into the reply.
    if (row.cardclass == 1 && row.status == V_SM_ERROR && txn.result == v_errcode_t::NONFINANCIAL) {
      EXPECT_EQ(txn.outcome, v_outcome_t::CARD_RETURNED);
      EXPECT_EQ(txn.reply.get_or("trackdata"), ";6006=1?");
    }
  }
  terminals().end_record(txn);
}

// Runs the whole card class machine per row with a scripted terminal answer, and checks the class,
// the result and the back flag.
TEST_F(CardClassTest, Selection) {
  link().set_ini("vantrel/unsupportedcard", "txnreq");
  kd_script::Terminal& term = terminals().add_terminal(payment_caps | KD_CAPS_CARDCLASS);
  v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "5.00"}}, V_ACTION_TXNREQUEST);
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE);
  const struct {
    const char* name;
    const char* servers_cardtype;
    Answer answer;
    int end;
    v_cardclass_t after;
    const char* outcome;
  } rows[] = {
      {"debit", "visa", Answer::done(KD_RESULT_SUCCESS, {{"cardclass", "2"}}), V_SM_DONE, V_CARDCLASS_DEBIT, "FAILURE: "},
      {"debit on an unknown card", "unknown", Answer::done(KD_RESULT_SUCCESS, {{"cardclass", "2"}}), V_SM_DONE,
       V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, "FAILURE: "},
      {"EBT cash", "visa", Answer::done(KD_RESULT_SUCCESS, {{"cardclass", "4"}}), V_SM_DONE, V_CARDCLASS_EBTCB,
       "FAILURE: "},
      {"gift returns the card", "unknown", Answer::done(KD_RESULT_SUCCESS, {{"cardclass", "16"}}), V_SM_ERROR,
       V_CARDCLASS_GIFT, "NONFINANCIAL: non-financial data returned"},
      {"nothing known", "visa", Answer::done(KD_RESULT_SUCCESS, {{"cardclass", "x"}}), V_SM_ERROR, 0,
       "INTERNAL_ERROR: Unknown card selected"},
      {"cannot run", "visa", Answer::done(KD_RESULT_CANNOTRUN), V_SM_ERROR, 0, "CANCELED: Canceled"},
      {"canceled", "visa", Answer::done(KD_RESULT_CANCEL), V_SM_ERROR, 0, "CANCELED: Canceled"},
      {"timeout", "visa", Answer::done(KD_RESULT_TIMEOUT), V_SM_ERROR, 0, "TIMEOUT: Timeout"},
      {"failure", "visa", Answer::done(KD_RESULT_DEVICE_ERROR, {{"error", "Jammed"}}), V_SM_ERROR, 0, "FAILURE: Jammed"},
      {"back", "visa", Answer::done(KD_RESULT_CORRECTION), V_SM_DONE, 0, "FAILURE: "},
      {"cannot start", "visa", Answer::refused(KD_RESULT_OPRUNNING), V_SM_ERROR, 0,
       "DEVICE_ERROR: Could not request card class, OPRUNNING"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The merchant takes credit, debit and both EBT classes, with EBT cash sales permitted, so
    // every scripted choice is allowed.
    auto info = std::make_shared<v_merchinfo_t>(*txn.merchinfo);
    info->cardclasses = credit_debit | ebt;
    info->trantypes.set("ebtcbsale", "1");
    txn.merchinfo = info;
    txn.reply = base::Dict(true);
    txn.result = v_errcode_t::FAILURE;
    txn.cardclass = 0;
    txn.back = false;
    // The server's card type for the record. "unknown" makes a debit choice also add OTHERDEBIT,
    // and makes a gift choice return the card as non-financial.
    txn.cardtype = row.servers_cardtype;
    term.script(Op::cardclass, row.answer);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_cardclass()), row.end);
    EXPECT_EQ(txn.cardclass, row.after);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Only the correction answer sets back. It ends DONE with no class chosen.
    EXPECT_EQ(txn.back, std::string_view(row.name) == "back");
  }
  // Converting a value with every bit set gives exactly credit, debit, both EBT classes and gift.
  EXPECT_EQ(v_cardclass_from_kd(0xff), credit_debit | ebt | V_CARDCLASS_GIFT);
  terminals().end_record(txn);
}

// ---- PIN, security code and zip ---------------------------------------------------------------------

TEST_F(CardTypeTest, PinSecurityCodeAndZip) {
  // One table covers the PIN, security code and zip machines, all on one verified record that is
  // reset per row.
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "5.00"}}, V_ACTION_TXNREQUEST);
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE);
  using Machine = v_sm_def_t (*)();
  const Prep none;
  const struct {
    const char* name;
    Machine machine;
    v_cardclass_t cardclass;
    v_card_brand_t brand;
    v_flags_t flags;
    Prep prep;
    // nullopt means the row expects no prompt at all; this is checked through the prompt counts.
    std::optional<Answer> answer;  // none: nothing is asked
    // For PIN rows, the arguments start with the account number from the track data inserted per
    // row. Without track data, the PIN step fails before prompting.
    const char* args;
    int end;
    const char* outcome;
  } rows[] = {
      {"credit needs no PIN", v_create_state_machine_pin, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, 0, none, std::nullopt, "", V_SM_DONE,
       "FAILURE: "},
      {"chip takes its own PIN", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0,
       [](v_txn_t& t) { t.card_read = V_CARDREAD_CHIP; }, std::nullopt, "", V_SM_DONE, "FAILURE: "},
      {"debit PIN", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0, none,
       Answer::done(KD_RESULT_SUCCESS, {{"pin", "ABCDEF0123456789"}, {"ksn", "FFFF01"}}), "4111111111111111,1",
       V_SM_DONE, "FAILURE: "},
      {"EBT PIN", v_create_state_machine_pin, V_CARDCLASS_EBTFS, v_card_brand_t::VISA, 0, none, Answer::done(KD_RESULT_SUCCESS),
       "4111111111111111,1", V_SM_DONE, "FAILURE: "},
      {"visa debit without the merchant's", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::VISA, 0, none, std::nullopt, "",
       V_SM_ERROR, "INVALID_USE: Visa Debit not support by merchant account"},
      {"mastercard other debit without the merchant's", v_create_state_machine_pin,
       V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT, v_card_brand_t::MASTERCARD, 0, none, std::nullopt, "", V_SM_ERROR,
       "INVALID_USE: Mastercard Debit not supported by merchant account"},
      {"no account", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0,
       [](v_txn_t& t) { t.sensitive->remove("trackdata"); }, std::nullopt, "", V_SM_ERROR,
       "INVALID_USE: Account could not be determined and is required for pin"},
      {"PIN canceled", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0, none, Answer::done(KD_RESULT_CANCEL),
       "4111111111111111,1", V_SM_ERROR, "CANCELED: Canceled"},
      {"PIN back", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0, none, Answer::done(KD_RESULT_CORRECTION),
       "4111111111111111,1", V_SM_DONE, "FAILURE: "},
      {"PIN timeout", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0, none, Answer::done(KD_RESULT_TIMEOUT),
       "4111111111111111,1", V_SM_ERROR, "TIMEOUT: Timeout"},
      {"PIN cannot start", v_create_state_machine_pin, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, 0, none,
       Answer::refused(KD_RESULT_OPRUNNING), "4111111111111111,1", V_SM_ERROR, "DEVICE_ERROR: Pin request failed, OPRUNNING"},
      {"gift code", v_create_state_machine_seccode, V_CARDCLASS_GIFT, v_card_brand_t::OTHER, V_FLAG_GIFTPIN, none,
       Answer::done(KD_RESULT_SUCCESS, {{"pin", "1234"}}), ",3", V_SM_DONE, "FAILURE: "},
      {"gift without giftpin", v_create_state_machine_seccode, V_CARDCLASS_GIFT, v_card_brand_t::OTHER, 0, none, std::nullopt, "",
       V_SM_DONE, "FAILURE: "},
      {"gift code cannot start", v_create_state_machine_seccode, V_CARDCLASS_GIFT, v_card_brand_t::OTHER, V_FLAG_GIFTPIN, none,
       Answer::refused(KD_RESULT_OPRUNNING), ",3", V_SM_ERROR, "DEVICE_ERROR: Could not request security code, OPRUNNING"},
      {"zip", v_create_state_machine_device_reqzip, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, V_FLAG_AVS, none,
       Answer::done(KD_RESULT_SUCCESS, {{"input", "90210"}}), "3", V_SM_DONE, "FAILURE: "},
      {"zip keyed already", v_create_state_machine_device_reqzip, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, V_FLAG_AVS,
       [](v_txn_t& t) { t.sensitive->insert("zip", "10001"); }, std::nullopt, "", V_SM_DONE, "FAILURE: "},
      {"zip, keyed card", v_create_state_machine_device_reqzip, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, V_FLAG_AVS | V_FLAG_KEY, none,
       std::nullopt, "", V_SM_DONE, "FAILURE: "},
      {"zip, debit", v_create_state_machine_device_reqzip, V_CARDCLASS_DEBIT, v_card_brand_t::OTHER, V_FLAG_AVS, none, std::nullopt, "",
       V_SM_DONE, "FAILURE: "},
      {"zip canceled", v_create_state_machine_device_reqzip, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, V_FLAG_AVS, none,
       Answer::done(KD_RESULT_CANCEL), "3", V_SM_ERROR, "CANCELED: Canceled"},
      {"zip fails", v_create_state_machine_device_reqzip, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, V_FLAG_AVS, none,
       Answer::done(KD_RESULT_TIMEOUT), "3", V_SM_ERROR, "FAILURE: Failed to get zip code"},
      {"zip cannot start", v_create_state_machine_device_reqzip, V_CARDCLASS_CREDIT, v_card_brand_t::OTHER, V_FLAG_AVS, none,
       Answer::refused(KD_RESULT_OPRUNNING), "3", V_SM_ERROR, "DEVICE_ERROR: Failed to request zip code, OPRUNNING"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Card entry is restarted per row, then the track data, class, brand, flags, reply, result and
    // back flag are set to the row's starting point.
    v_txn_start_cardentry(txn);
    txn.sensitive->insert("trackdata", ";4111111111111111=3012?");
    txn.cardclass = row.cardclass;
    txn.card_brand = row.brand;
    txn.flags = row.flags;
    txn.reply = base::Dict(true);
    txn.result = v_errcode_t::FAILURE;
    txn.back = false;
    if (row.prep) row.prep(txn);
    term.clear_record();
    // A scripted answer is needed only when the row expects a prompt. An unscripted prompt is not
    // expected by any row.
    if (row.answer) term.script(row.machine == v_create_state_machine_device_reqzip ? Op::input : Op::pin, *row.answer);
    EXPECT_EQ(terminals().run(txn, row.machine()), row.end);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Exactly one prompt for a row with an answer, none otherwise. For example, a credit card
    // skips the PIN, and a keyed card or an already keyed zip skips the zip prompt.
    EXPECT_EQ(term.count(Op::pin) + term.count(Op::input), row.answer ? 1u : 0u);
    if (row.answer) {
      EXPECT_EQ(term.last_args(row.machine == v_create_state_machine_device_reqzip ? Op::input : Op::pin), row.args);
    }
    // Only the PIN correction row sets back; that path ends DONE, not ERROR.
    EXPECT_EQ(txn.back, std::string_view(row.name) == "PIN back");
  }
  // What was entered is card data, never reply data.
  v_txn_start_cardentry(txn);
  // Credit with the AVS flag makes the zip machine prompt for input.
  txn.cardclass = V_CARDCLASS_CREDIT;
  txn.flags = V_FLAG_AVS;
  term.script(Op::input, Answer::done(KD_RESULT_SUCCESS, {{"input", "90210"}}));
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_device_reqzip()), V_SM_DONE);
  EXPECT_EQ(card(txn, "zip"), "90210");
  EXPECT_FALSE(txn.reply.contains("zip"));
  terminals().end_record(txn);
}

// ---- Card request ----------------------------------------------------------------------------------

TEST_F(CardTypeTest, CardRequest) {
  // Each row verifies a new card request record under its own unsupportedcard setting, installs a
  // cardtype rule, and runs the card request machine with a scripted non-financial swipe.
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  const struct {
    const char* name;
    const char* setting;  // vantrel/unsupportedcard
    const char* rules;
    std::optional<Answer> swipe;
    int end;
    const char* outcome;
    bool data_returned;
  } rows[] = {
      {"loyalty card", "cardreq", R"({"match": {"action": "cardtype"}, "reply": {"code": "DENY", "cardtype": "Unknown"}})",
       Answer::done(KD_RESULT_SUCCESS, {{"trackdata", ";6006123=99?"}}), V_SM_DONE,
       "NONFINANCIAL: non-financial data returned", true},
      {"payment card", "yes", R"({"match": {"action": "cardtype"}, "reply": {"code": "AUTH", "cardtype": "visa"}})",
       Answer::done(KD_RESULT_SUCCESS, {{"trackdata", ";4111111111111111=3012?"}}), V_SM_ERROR,
       "CARD_NOT_SUPPORTED: financial card", false},
      {"no clear track data", "cardreq", R"({"match": {"action": "cardtype"}, "reply": {"cardtype": "unknown"}})",
       Answer::done(KD_RESULT_SUCCESS, {{"e_trackdata", "AB12"}}), V_SM_ERROR,
       "CARD_NOT_SUPPORTED: Missing unencrypted trackdata", false},
      {"not enabled", "txnreq", R"({"match": {"action": "cardtype"}, "reply": {"cardtype": "unknown"}})", std::nullopt,
       V_SM_ERROR, "INVALID_PARAM: request not enabled", false},
      {"swipe fails", "cardreq", R"({"match": {"action": "cardtype"}, "reply": {"cardtype": "unknown"}})",
       Answer::done(KD_RESULT_BADREAD), V_SM_ERROR, "BAD_READ: Bad read", false},
      {"swipe cannot start", "cardreq", R"({"match": {"action": "cardtype"}, "reply": {"cardtype": "unknown"}})",
       Answer::refused(KD_RESULT_OPRUNNING), V_SM_ERROR, "DEVICE_ERROR: Swipe failed, OPRUNNING", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().set_ini("vantrel/unsupportedcard", row.setting);
    // The setting is written before verify, so the request is checked against it. "txnreq" leaves
    // the card request disabled, which gives INVALID_PARAM without a swipe.
    v_txn_t& txn = terminals().verify(term, {}, V_ACTION_CARDREQUEST);
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << result_of(txn);
    // Each row's single rule is wrapped into the rules list that the fake server reads.
    link().set_rules(std::string(R"({"rules": [)") + row.rules + "]}");
    if (row.swipe) term.script(Op::nonfinancial_swipe, *row.swipe);
    link().mark();
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_cardrequest()), row.end);
    EXPECT_EQ(result_of(txn), row.outcome);
    // Only the loyalty row returns data. A financial card, encrypted-only track data, a failed
    // swipe or a disabled request leaves no trackdata in the reply.
    EXPECT_EQ(txn.outcome, row.data_returned ? v_outcome_t::CARD_RETURNED : v_outcome_t::NONE);
    EXPECT_EQ(txn.reply.contains("trackdata"), row.data_returned);
    if (row.data_returned) {
      EXPECT_EQ(txn.reply.get_or("trackdata"), ";6006123=99?");
    }
    terminals().end_record(txn);
  }
}

// The server receives the cardtype query and never answers. The machine runs by hand, so the clock
// can be moved past the query's timer.
TEST_F(CardTypeTest, CardRequestWithASilentServer) {
  link().set_ini("vantrel/unsupportedcard", "true");
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  v_txn_t& txn = terminals().verify(term, {}, V_ACTION_CARDREQUEST);
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE);
  link().set_rules(R"({"rules": [{"match": {"action": "cardtype"}, "no_answer": true}]})");
  term.script(Op::nonfinancial_swipe, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", ";6006123=99?"}}));
  // The record already ended DONE in verify, so its end entry is set back to waiting before this
  // run.
  flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
  txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_cardrequest());
  txn.runner = flow_test::run_machine;
  flow_test::run_machine(txn);
  // Waits until the query is logged, so the clock moves only after the timer has been started.
  ASSERT_TRUE(link().wait_logged(link().logged().size() + 1));
  machines().advance(6s);  // past the local timer of a card type query
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
  // A silent server ends in a timeout error, and the swiped data is not returned.
  EXPECT_EQ(result_of(txn), "TREVALA_ERROR: Transaction timeout");
  EXPECT_FALSE(txn.reply.contains("trackdata"));
  EXPECT_NE(txn.outcome, v_outcome_t::CARD_RETURNED);
  terminals().end_record(txn);
}

}  // namespace
