// The EMV completion and the signature after an approved sale, with a terminal of the scripted
// driver and the fake payment server.
//   Rule 1: never report SUCCESS for what the payment server did not approve.
//   Rule 2: reverse what cannot complete.
#include <gtest/gtest.h>

#include <functional>

#include "service/core/txn_card.h"
#include "service/flows/emv_complete.h"
#include "service/flows/signature.h"
#include "service/flows/tests/payment_fixture.h"

namespace {

using namespace payment_test;
using Prep = std::function<void(v_txn_t&)>;
using Strings = std::vector<std::string>;

// Sets emv_state to NEEDCOMPLETE so the completion machine has work to do, and makes the brand
// Visa, since the ICC-failure rows differ by brand.
class EmvCompleteTest : public PaymentFlowTest {
protected:
  // An approved chip sale whose terminal waits for the outcome.
  v_txn_t& chip_sale(kd_script::Terminal& term) {
    // If the sale was not approved the expectation fails, but the transaction is still returned.
    v_txn_t& txn = sale(term, V_CARDCLASS_CREDIT, true);
    EXPECT_EQ(txn.outcome, v_outcome_t::APPROVED);
    txn.emv_state = V_EMV_NEEDCOMPLETE;
    txn.card_brand = v_card_brand_t::VISA;
    return txn;
  }
};

TEST_F(EmvCompleteTest, Rule2ResultTable) {
  // An empty Prep; the loop's if (row.setup) skips it.
  const Prep none;
  // A server decline: the completion keeps the decline and sends the final data without reversing.
  const Prep declined = [](v_txn_t& t) {
    t.outcome = v_outcome_t::DECLINED;
    v_txn_set_result(t, v_errcode_t::TREVALA_ERROR, "Declined");
  };
  // The server gave no answer. With an ICC failure the sale then stays SUCCESS but is still
  // reversed, and no final data is sent.
  const Prep no_reply = [](v_txn_t& t) { t.srv_state = v_srv_state_t::NO_ANSWER; };
  // On a Mastercard an ICC failure completes like a success, final data included.
  const Prep mastercard = [](v_txn_t& t) { t.card_brand = v_card_brand_t::MASTERCARD; };
  // A txnstart whose completion cannot start ends done and SUCCESS, with nothing reversed or sent.
  const Prep txnstart = [](v_txn_t& t) { t.action = V_ACTION_TXNSTART; };
  // Declined offline: the terminal is asked for no completion, and only the final data go to the
  // server.
  const Prep offline_decline = [](v_txn_t& t) {
    t.emv_state = V_EMV_DECLINED_OFFLINE;
    t.outcome = v_outcome_t::DECLINED;
    v_txn_set_result(t, v_errcode_t::TREVALA_ERROR, "Declined");
  };
  // take_backs lists the reversals logged during the run; final_data says whether one emvcomplete
  // request is expected.
  const struct {
    const char* name;
    Prep setup;
    std::optional<Answer> answer;  // none: no completion is started
    int end;
    v_errcode_t code;
    const char* text;
    Strings take_backs;
    bool final_data;
  } rows[] = {
      {"card accepts", none, Answer::done(KD_RESULT_SUCCESS, {{"tvr", "0000008000"}}), V_SM_DONE, v_errcode_t::SUCCESS,
       "", {}, true},
      {"card declines", none, Answer::done(KD_RESULT_CARDDECLINE, {{"icc", "8A025A31"}}), V_SM_DONE,
       v_errcode_t::EMV_CARD_DENY, "Card decline", {"reversal:CARDDECLINE"}, false},
      {"card removed", none, Answer::done(KD_RESULT_CARDREMOVED, {{"error", "Removed early"}}), V_SM_DONE,
       v_errcode_t::EMV_CARD_REMOVED, "Removed early", {"reversal:CARDREMOVED"}, false},
      {"ICC failure on a Visa card", none, Answer::done(KD_RESULT_FAILURE_ICC), V_SM_ERROR, v_errcode_t::DEVICE_ERROR,
       "ICC failure", {"reversal:DEVICEFAILURE"}, false},
      {"ICC failure on a Mastercard", mastercard, Answer::done(KD_RESULT_FAILURE_ICC), V_SM_DONE, v_errcode_t::SUCCESS,
       "", {}, true},
      {"terminal times out", none, Answer::done(KD_RESULT_TIMEOUT), V_SM_DONE, v_errcode_t::TIMEOUT, "Timeout",
       {"reversal:-"}, false},
      {"terminal cancels", none, Answer::done(KD_RESULT_CANCEL), V_SM_ERROR, v_errcode_t::FAILURE_CLOSE, "Failure",
       {"reversal:DEVICEFAILURE"}, false},
      {"completion cannot start", none, Answer::refused(KD_RESULT_OPRUNNING), V_SM_ERROR, v_errcode_t::DEVICE_ERROR,
       "Request payment complete failure", {"reversal:DEVICEFAILURE"}, false},
      {"no reply state 3, ICC failure", no_reply, Answer::done(KD_RESULT_FAILURE_ICC), V_SM_DONE, v_errcode_t::SUCCESS,
       "", {"reversal:-"}, false},
      {"not approved, card declines", declined, Answer::done(KD_RESULT_CARDDECLINE), V_SM_DONE,
       v_errcode_t::TREVALA_ERROR, "Declined", {}, true},
      {"txnstart whose completion cannot start", txnstart, Answer::refused(KD_RESULT_OPRUNNING), V_SM_DONE,
       v_errcode_t::SUCCESS, "", {}, false},
      {"declined offline: only the final data", offline_decline, std::nullopt, V_SM_DONE, v_errcode_t::TREVALA_ERROR,
       "Declined", {}, true},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh terminal per row, with serials E1, E2, ...
    kd_script::Terminal& term = terminals().add_terminal(payment_caps, "E" + std::to_string(++serial));
    v_txn_t& txn = chip_sale(term);
    if (row.setup) row.setup(txn);
    if (row.answer) term.script(Op::payment_complete, *row.answer);
    // The log position before the run, so take_backs(from) sees only this row's reversals.
    const std::size_t from = link().log_size();
    // A card decline or removal ends done but reversed. An ICC failure on Visa, a cancel or a
    // completion that cannot start ends in V_SM_ERROR with a DEVICEFAILURE reversal. A timeout
    // ends done and reversed with TIMEOUT.
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_emvcomplete()), row.end);
    EXPECT_EQ(term.count(Op::payment_complete), row.answer ? 1u : 0u);
    EXPECT_EQ(txn.result, row.code);
    // A prefix match: rows with empty text compare a zero-length prefix and so accept any
    // verbiage.
    EXPECT_EQ(txn.reply.get_or("verbiage").substr(0, std::string_view(row.text).size()), row.text);
    EXPECT_EQ(take_backs(from), row.take_backs);
    // The REVERSED flow flag is set exactly when a reversal was logged.
    EXPECT_EQ((txn.flowflags & V_FLOWFLAG_REVERSED) != 0, !row.take_backs.empty());
    const auto final_data = link().requests_for({"emvcomplete"});
    EXPECT_EQ(final_data.size(), row.final_data ? 1u : 0u);
    if (row.final_data && !final_data.empty()) {
      // The final data carry the card's icc and no admin field.
      EXPECT_FALSE(final_data[0].contains("admin"));
      EXPECT_TRUE(final_data[0].contains("icc"));
      // After an offline decline the server gets the whole card and POS data, else the ttid.
      const bool offline = !row.answer;
      EXPECT_EQ(final_data[0].contains("amount"), offline);
      EXPECT_EQ(final_data[0].contains("ttid"), !offline);
    }
    terminals().end_record(txn);
  }
}

// The card's final tags go over those it gave for the authorisation: the card data keep its
// account and application, which the final data and a reversal carry and the operator's log names.
TEST_F(EmvCompleteTest, FinalTagsMergeIntoTheCardsTags) {
  // The merged tags keep the order of the sale tags, take the final tags' value where both hold
  // the same tag, and append the tags that only the final tags hold.
  constexpr std::string_view sale_tags = "570C4111111111111111D25121014F07A00000000310109F26081122334455667788";
  constexpr std::string_view final_tags = "9F2701409F2608AABBCCDDEEFF0011";
  constexpr std::string_view merged = "570C4111111111111111D25121014F07A00000000310109F2608AABBCCDDEEFF00119F270140";
  const struct {
    const char* name;
    Answer answer;
    Strings take_backs;
    std::string_view icc;
  } rows[] = {
      {"card accepts", Answer::done(KD_RESULT_SUCCESS, {{"icc", std::string(final_tags)}}), {}, merged},
      {"card declines", Answer::done(KD_RESULT_CARDDECLINE, {{"icc", std::string(final_tags)}}),
       {"reversal:CARDDECLINE"}, merged},
      {"final tags that are not TLV", Answer::done(KD_RESULT_SUCCESS, {{"icc", "9F2608AABB"}}), {}, sale_tags},
      {"no final tags", Answer::done(KD_RESULT_CARDDECLINE), {"reversal:CARDDECLINE"}, sale_tags},
  };
  // Final tags that do not parse, or no final tags at all, leave the card data as the sale gave
  // them; a decline still merges the final tags before the reversal.
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(payment_caps, "F" + std::to_string(++serial));
    v_txn_t& txn = chip_sale(term);
    // The sale tags go into the sensitive store, where the merge writes its result.
    txn.sensitive->insert("icc", sale_tags);
    term.script(Op::payment_complete, row.answer);
    const std::size_t from = link().log_size();
    terminals().run(txn, v_create_state_machine_emvcomplete());
    EXPECT_EQ(take_backs(from), row.take_backs);
    // Final data are sent only when nothing was reversed.
    EXPECT_EQ(link().requests_for({"emvcomplete"}).size(), row.take_backs.empty() ? 1u : 0u);
    // What the final data or the reversal took from the card data.
    const auto icc = txn.sensitive->get("icc");
    EXPECT_EQ(icc ? icc->view() : "", row.icc);
    // The masked account is the same in every row, whether or not a merge took place.
    EXPECT_EQ(v_txn_get_account_masked(txn, false).value_or("(none)"), "XXXXXXXXXXXX1111");
    terminals().end_record(txn);
  }
}

TEST_F(EmvCompleteTest, StoreAndForwardApprovalStandsWhenTheCardDeclines) {
  // Store-and-forward is on, and the sale reply is marked SAF_APPROVED over the default reply.
  link().set_ini("trevala/safd_comm", "true");
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {"msoft_code": "SAF_APPROVED"}, "merge_default": true}]})");
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  v_txn_t& txn = chip_sale(term);
  term.script(Op::payment_complete, Answer::done(KD_RESULT_CARDDECLINE));
  const std::size_t from = link().log_size();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_emvcomplete()), V_SM_DONE);
  // The completion's first field is checked. The card's decline is then overruled: nothing is
  // reversed, the final data are sent and the result is SUCCESS.
  EXPECT_EQ(term.last_args(Op::payment_complete).substr(0, 9), "8A025A33,");
  EXPECT_TRUE(take_backs(from).empty());
  EXPECT_EQ(link().requests_for({"emvcomplete"}).size(), 1u);
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
  terminals().end_record(txn);
}

TEST_F(EmvCompleteTest, Rule1WithheldFinalDataKeepTheApproval) {
  // The fake server never answers the final data.
  link().set_rules(R"({"rules": [{"match": {"action": "emvcomplete"}, "no_answer": true}]})");
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  v_txn_t& txn = chip_sale(term);
  const std::size_t from = link().log_size();
  // The machine is installed and started directly, not through terminals().run, so the test can
  // wait for the request and move the clock while the machine waits.
  txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_emvcomplete());
  flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
  flow_test::run_machine(txn);
  ASSERT_TRUE(terminals().wait_until([&] { return !link().requests_for({"emvcomplete"}).empty(); }));
  machines().advance(6s);  // the short local timer of "emvcomplete"
  // Once the local timer runs out the machine ends done, keeping the approval and SUCCESS with
  // nothing reversed.
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(txn.outcome, v_outcome_t::APPROVED);
  EXPECT_TRUE(take_backs(from).empty());
  terminals().end_record(txn);
}

// ---- Signature ------------------------------------------------------------------------------------

class SignatureTest : public PaymentFlowTest {};

// v_sig_needed is checked on transactions built directly, with no terminal; only the fields the
// rows name, plus ttid, are set.
TEST_F(SignatureTest, NeedRules) {
  const struct {
    const char* name;
    const char* floor;  // vantrel/nocvmfloor ("" unset)
    Items request;
    v_cardclass_t cardclass;
    bool chip;
    Items reply;
    std::uint32_t industry;
    v_outcome_t outcome;
    bool needed;
  } rows[] = {
      {"swiped credit 49.99", "", {{"action", "sale"}, {"amount", "49.99"}}, V_CARDCLASS_CREDIT, false, {},
       V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, true},
      {"swiped credit under nocvmfloor", "50.00", {{"action", "sale"}, {"amount", "49.99"}}, V_CARDCLASS_CREDIT, false,
       {}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"swiped debit", "", {{"action", "sale"}, {"amount", "80.00"}}, V_CARDCLASS_DEBIT, false, {},
       V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"chip PIN bypass at the floor", "", {{"action", "sale"}, {"amount", "50.00"}}, V_CARDCLASS_DEBIT, true,
       {{"rcpt_emv_cvm", "none"}, {"rcpt_emv_pinbypass", "true"}}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, true},
      {"chip PIN bypass under the floor", "", {{"action", "sale"}, {"amount", "49.99"}}, V_CARDCLASS_DEBIT, true,
       {{"rcpt_emv_cvm", "none"}, {"rcpt_emv_pinbypass", "true"}}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"chip no CVM on credit", "", {{"action", "sale"}, {"amount", "80.00"}}, V_CARDCLASS_CREDIT, true,
       {{"rcpt_emv_cvm", "none"}, {"rcpt_emv_pinbypass", "true"}}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"chip signature CVM", "", {{"action", "sale"}, {"amount", "5.00"}}, V_CARDCLASS_CREDIT, true,
       {{"rcpt_emv_cvm", "pinsig"}}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, true},
      {"chip signature CVM under nocvmfloor", "10.00", {{"action", "sale"}, {"amount", "5.00"}}, V_CARDCLASS_CREDIT,
       true, {{"rcpt_emv_cvm", "SIG"}}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"chip PIN CVM", "", {{"action", "sale"}, {"amount", "80.00"}}, V_CARDCLASS_CREDIT, true,
       {{"rcpt_emv_cvm", "pin"}}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"card not present", "", {{"action", "sale"}, {"amount", "80.00"}, {"cardpresent", "no"}}, V_CARDCLASS_CREDIT,
       false, {}, V_MERCH_INDUSTRY_RETAIL, v_outcome_t::APPROVED, false},
      {"mail order merchant", "", {{"action", "sale"}, {"amount", "80.00"}}, V_CARDCLASS_CREDIT, false, {},
       V_MERCH_INDUSTRY_MOTO, v_outcome_t::APPROVED, false},
      {"balance inquiry", "", {{"action", "balanceinq"}}, V_CARDCLASS_CREDIT, false, {}, V_MERCH_INDUSTRY_RETAIL,
       v_outcome_t::APPROVED, false},
      {"not approved", "", {{"action", "sale"}, {"amount", "80.00"}}, V_CARDCLASS_CREDIT, false, {},
       V_MERCH_INDUSTRY_RETAIL, v_outcome_t::DECLINED, false},
  };
  // Swiped credit needs a signature unless it is under nocvmfloor, and swiped debit does not. A
  // chip debit PIN bypass needs one at 50.00 but not at 49.99, even with the floor unset. Both
  // "pinsig" and "SIG" count as signature CVMs.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set in every row, so one row's floor does not carry over into the next.
    link().set_ini("vantrel/nocvmfloor", row.floor);
    base::Dict request(true);
    for (const auto& [k, v] : row.request) request.set(k, v);
    // Created directly, so it is destroyed at the end of the row instead of being ended through
    // terminals().
    v_txn_t& txn = v_txn_create(registry, std::move(request), {});
    txn.action = V_ACTION_TXNREQUEST;
    txn.cardclass = row.cardclass;
    txn.card_read = row.chip ? V_CARDREAD_CHIP : 0;
    for (const auto& [k, v] : row.reply) txn.reply.set(k, v);
    // A fresh merchant record in which the test sets only the industry.
    auto merchant = std::make_shared<v_merchinfo_t>();
    merchant->industry = row.industry;
    txn.merchinfo = merchant;
    txn.outcome = row.outcome;
    txn.ttid = "1";
    EXPECT_EQ(v_sig_needed(txn), row.needed);
    v_txn_destroy(&txn);
  }
}

TEST_F(SignatureTest, CaptureUploadAndWhenThereIsNone) {
  const Prep none;
  const struct {
    const char* name;
    Prep setup;
    bool captured;     // the terminal was asked for the signature
    bool paper;        // "v_need_signature" = "yes"
  } rows[] = {
      {"captured and uploaded", none, true, false},
      {"no capability, retail", [](v_txn_t& t) { t.caps &= ~KD_CAPS_SIGNATURE; }, false, true},
      {"no capability, restaurant",
       [](v_txn_t& t) {
         // Without the signature capability a retail sale asks for a paper signature, while a
         // restaurant sale asks for none.
         t.caps &= ~KD_CAPS_SIGNATURE;
         // A copy of the merchant record with the industry changed, so the sale's shared record
         // stays as it was.
         auto merchant = std::make_shared<v_merchinfo_t>(*t.merchinfo);
         merchant->industry = V_MERCH_INDUSTRY_RESTSERVICE;
         t.merchinfo = merchant;
       },
       false, false},
      {"nosignature", [](v_txn_t& t) { t.flags |= V_FLAG_NOSIGNATURE; }, false, true},
      {"no imageadd permission",
       [](v_txn_t& t) {
         auto merchant = std::make_shared<v_merchinfo_t>(*t.merchinfo);
         // Without imageadd permission there is no capture, and a paper signature is asked for.
         merchant->admintypes.remove("imageadd");
         t.merchinfo = merchant;
       },
       false, true},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(payment_caps, "P" + std::to_string(++serial));
    term.script(Op::signature, Answer::done(KD_RESULT_SUCCESS, {{"image", "SIGIMAGE"}}));
    v_txn_t& txn = sale(term);
    // setup runs on the finished sale, changing caps, flags or merchant just before the signature
    // machine runs.
    if (row.setup) row.setup(txn);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_signature()), V_SM_DONE);
    EXPECT_EQ(term.count(Op::signature), row.captured ? 1u : 0u);
    EXPECT_EQ(txn.reply.get_or("v_need_signature"), row.paper ? "yes" : "");
    EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
    const auto uploads = link().requests_for({"admin"});
    EXPECT_EQ(uploads.size(), row.captured ? 1u : 0u);
    if (row.captured) {
      // A captured signature sets SIGCAPTURED and is uploaded once as an imageadd admin request
      // carrying the image, its type and the sale's ttid.
      EXPECT_EQ(txn.flowflags & V_FLOWFLAG_SIGCAPTURED, V_FLOWFLAG_SIGCAPTURED);
      EXPECT_EQ(uploads[0].get_or("admin"), "imageadd");
      EXPECT_EQ(uploads[0].get_or("image_type"), "signature");
      EXPECT_EQ(uploads[0].get_or("ttid"), txn.ttid);
      EXPECT_TRUE(uploads[0].contains("image"));
      // A second run (the sale after a retry) goes straight to the upload.
      link().mark();
      EXPECT_EQ(terminals().run(txn, v_create_state_machine_signature()), V_SM_DONE);
      EXPECT_EQ(term.count(Op::signature), 1u);
      EXPECT_EQ(link().requests_for({"admin"}).size(), 1u);
    }
    terminals().end_record(txn);
  }
}

TEST_F(SignatureTest, Rule2FailedCaptureReversesUnlessTimeoutsAreIgnored) {
  const struct {
    const char* name;
    const char* ignore;
    Answer answer;
    v_errcode_t code;
    const char* text;
    Strings take_backs;
  } rows[] = {
      {"timeout ignored", "IGNORE", Answer::done(KD_RESULT_TIMEOUT), v_errcode_t::SUCCESS, "", {}},
      {"timeout", "", Answer::done(KD_RESULT_TIMEOUT), v_errcode_t::TIMEOUT, "Signature not captured",
       {"reversal:CUSTOMERCANCEL"}},
      {"customer cancels", "", Answer::done(KD_RESULT_CANCEL), v_errcode_t::CANCELED, "Canceled",
       {"reversal:CUSTOMERCANCEL"}},
      {"terminal fails", "", Answer::done(KD_RESULT_GENERICFAIL), v_errcode_t::DEVICE_ERROR, "Signature request failed",
       {"reversal:DEVICEFAILURE"}},
  };
  // A timeout that is not ignored and a customer cancel both reverse as CUSTOMERCANCEL; a terminal
  // failure reverses as DEVICEFAILURE.
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // IGNORE makes a timeout keep the approval; an empty value leaves timeouts reversing.
    link().set_ini("vantrel/signaturetimeout", row.ignore);
    kd_script::Terminal& term = terminals().add_terminal(payment_caps, "T" + std::to_string(++serial));
    term.script(Op::signature, row.answer);
    v_txn_t& txn = sale(term);
    const std::size_t from = link().log_size();
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_signature()), V_SM_DONE);
    EXPECT_EQ(txn.result, row.code);
    EXPECT_EQ(txn.reply.get_or("verbiage").substr(0, std::string_view(row.text).size()), row.text);
    EXPECT_EQ(take_backs(from), row.take_backs);
    // Without a reversal the sale stays approved and the reply is marked for both the signature
    // timeout and a paper signature; with one, the REVERSED flag is set.
    if (row.take_backs.empty()) {
      EXPECT_EQ(txn.outcome, v_outcome_t::APPROVED);
      EXPECT_EQ(txn.reply.get_or("v_signature_timeout"), "yes");
      EXPECT_EQ(txn.reply.get_or("v_need_signature"), "yes");
    } else {
      EXPECT_NE(txn.flowflags & V_FLOWFLAG_REVERSED, 0u);
    }
    terminals().end_record(txn);
  }
}

TEST_F(SignatureTest, Rule1DroppedUploadKeepsTheApproval) {
  // The fake server drops every imageadd upload.
  link().set_rules(R"({"rules": [{"match": {"action": "admin", "admin": "imageadd"}, "drop": true}]})");
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  term.script(Op::signature, Answer::done(KD_RESULT_SUCCESS, {{"image", "SIGIMAGE"}}));
  v_txn_t& txn = sale(term);
  const std::size_t from = link().log_size();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_signature()), V_SM_DONE);
  EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(txn.outcome, v_outcome_t::APPROVED);
  // The sale keeps SUCCESS and its approval and falls back to a paper signature; flowflags stays
  // 0, so neither a capture nor a reversal is recorded.
  EXPECT_EQ(txn.reply.get_or("v_need_signature"), "yes");
  EXPECT_EQ(txn.flowflags, 0u);
  EXPECT_TRUE(take_backs(from).empty());
  terminals().end_record(txn);
}

}  // namespace
