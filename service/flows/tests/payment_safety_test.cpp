// Taking an approval back: the reversal and the void, MAC verification and key loading that
// fail, the cancel machine through the real runner, and the send rules that keep an approval
// the server gave. The two rules these tests show:
//   Rule 1: never report SUCCESS for what the payment server did not approve.
//   Rule 2: reverse what cannot complete.
#include <gtest/gtest.h>

#include <algorithm>

#include "service/flows/canceled.h"
#include "service/flows/emv_complete.h"
#include "service/flows/mac.h"
#include "service/flows/passthrough_mac.h"
#include "service/flows/reversal.h"
#include "service/flows/signature.h"
#include "service/flows/tests/operator_lines.h"
#include "service/flows/tests/payment_fixture.h"
#include "service/flows/trevala_late.h"
#include "service/flows/trevala_send.h"

namespace {

using namespace payment_test;

TEST_F(PaymentFlowTest, Rule2ReversalThenVoidAndVoidForOtherClasses) {
  const struct {
    const char* name;
    v_cardclass_t cardclass;
    const char* rules;
    std::vector<std::string> asked;
    bool reversed;
  } rows[] = {
      {"credit: reversal", V_CARDCLASS_CREDIT, R"({"rules": []})", {"reversal"}, true},
      {"credit: reversal declined, then void", V_CARDCLASS_CREDIT,
       R"({"rules": [{"match": {"action": "reversal"}, "reply": {"code": "DENY", "verbiage": "No"}}]})",
       {"reversal", "void"}, true},
      {"debit: void", V_CARDCLASS_DEBIT, R"({"rules": []})", {"void"}, true},
      {"void declined: not taken back, the ttid kept", V_CARDCLASS_DEBIT,
       R"({"rules": [{"match": {"action": "void"}, "reply": {"code": "DENY", "verbiage": "No"}}]})", {"void"}, false},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().set_rules(R"({"rules": []})");
    kd_script::Terminal& term = terminals().add_terminal(plain_caps, "R" + std::to_string(++serial));
    v_txn_t& txn = sale(term, row.cardclass);
    ASSERT_EQ(txn.outcome, v_outcome_t::APPROVED);
    const std::string ttid = txn.ttid;
    v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR, "Signature request failed");  // the step that failed
    txn.reversal_reason = "CUSTOMERCANCEL";
    link().set_rules(row.rules);
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_reversal()), V_SM_DONE);
    EXPECT_EQ(asked(), row.asked);
    const auto sent = link().requests_for({"reversal", "void"});
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().get_or("ttid"), ttid);
    EXPECT_EQ(sent.back().get_or("reversal_reason"), "CUSTOMERCANCEL");
    EXPECT_EQ((txn.flowflags & V_FLOWFLAG_REVERSED) != 0, row.reversed);
    EXPECT_EQ(txn.reply.get_or("code"), "DENY");
    EXPECT_EQ(txn.reply.get_or("ttid"), ttid);  // the POS sees which approval it was
    EXPECT_EQ(txn.ttid.empty(), row.reversed);   // one not taken back keeps it for its reply
    EXPECT_EQ(txn.unsettled, row.reversed ? v_unsettled_t::NONE : v_unsettled_t::NOT_TAKEN_BACK);
    EXPECT_EQ(txn.outcome, v_outcome_t::DECLINED);
    EXPECT_EQ(txn.result, v_errcode_t::DEVICE_ERROR);
    terminals().end_record(txn);
  }
}

TEST_F(PaymentFlowTest, ReversalDataAndNothingToTakeBack) {
  kd_script::Terminal& term = terminals().add_terminal();
  v_txn_t& chip = sale(term, V_CARDCLASS_CREDIT, true);
  chip.sensitive->insert("e_trackdata", "ENC");
  chip.reversal_reason = "CARDREMOVED";
  EXPECT_EQ(terminals().run(chip, v_create_state_machine_reversal()), V_SM_DONE);
  const auto sent = link().requests_for({"reversal"});
  ASSERT_EQ(sent.size(), 1u);
  for (std::string_view key : {"ttid", "reversal_reason", "icc", "e_trackdata", "e_id"}) {
    EXPECT_TRUE(sent[0].contains(key)) << key;
  }
  EXPECT_FALSE(sent[0].contains("trackdata"));
  EXPECT_TRUE(chip.reversal_reason.empty());
  terminals().end_record(chip);

  // Not approved: reversal done at once, nothing sent.
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "ttid": "5"}}]})");
  v_txn_t& declined = sale(term);
  EXPECT_EQ(terminals().run(declined, v_create_state_machine_reversal()), V_SM_DONE);
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ((declined.flowflags & V_FLOWFLAG_REVERSED), 0u);
  terminals().end_record(declined);
}

TEST_F(PaymentFlowTest, Rule2UnansweredReversalAndVoidLeaveTheSalesResult) {
  kd_script::Terminal& term = terminals().add_terminal();
  v_txn_t& txn = sale(term);
  const std::string ttid = txn.ttid;
  v_txn_set_result(txn, v_errcode_t::EMV_CARD_REMOVED, "Card removed");
  link().set_rules(R"({"rules": [{"match": {"action": ["reversal", "void"]}, "no_answer": true}]})");
  const std::size_t from = link().log_size();
  txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_reversal());
  flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
  flow_test::run_machine(txn);
  for (int sends = 1; sends <= 2; ++sends) {
    ASSERT_TRUE(loop.run_until([&] { return take_backs(from).size() == static_cast<std::size_t>(sends); }, 20s));
    machines().advance(76s);  // the local timer of a send without a "timeout"
  }
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:-", "void:-"}));
  EXPECT_EQ(txn.flowflags & V_FLOWFLAG_REVERSED, 0u);
  EXPECT_EQ(txn.result, v_errcode_t::EMV_CARD_REMOVED);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Card removed");
  EXPECT_EQ(txn.reply.get_or("ttid"), ttid);
  terminals().end_record(txn);
}

TEST_F(PaymentFlowTest, Rule2MacVerificationFailureReversesAfterTheStoredKeysGoBack) {
  link().set_rules(std::string(merchant_rules).insert(std::string(merchant_rules).rfind(']'), R"(,
    {"match": {"action": "sale"}, "reply": {"tpk": "NEWTPK", "tak": "NEWTAK", "mac": "BADMAC",
      "macdata": "AAECAwQF"}, "merge_default": true})"));
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  device_registry->loads().ms_key_storage_set("S1", "OLDTPK", "OLDTAK");
  v_txn_t& txn = sale(term);
  ASSERT_EQ(txn.mac_value, "BADMAC");
  txn.mac_required = true;
  term.script(Op::macverify, Answer::done(KD_RESULT_MACFAILURE, {{"error", "MAC mismatch"}}));
  const std::size_t from = link().log_size();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_macverify()), V_SM_ERROR);
  EXPECT_EQ(txn.result, v_errcode_t::MAC_FAILURE);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "MAC verification failed: MAC mismatch");
  EXPECT_EQ(term.last_args(Op::macverify), std::string("\x00\x01\x02\x03\x04\x05", 6) + ",BADMAC");
  EXPECT_EQ(term.last_args(Op::load_ms_keys), "OLDTPK,OLDTAK,");
  const auto ops = term.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "load_ms_keys"), 1);
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:MACFAILURE"}));
  EXPECT_NE(txn.flowflags & V_FLOWFLAG_REVERSED, 0u);
  terminals().end_record(txn);
}

TEST_F(PaymentFlowTest, MacVerificationPassesOrIsNotNeeded) {
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  v_txn_t& txn = sale(term);
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_macverify()), V_SM_DONE);  // no MAC required
  EXPECT_EQ(term.count(Op::macverify), 0u);
  txn.mac_required = true;
  txn.mac_value = "M";
  txn.mac_data = "!!!";
  const std::size_t from = link().log_size();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_macverify()), V_SM_ERROR);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Failed to decode MAC data from response");
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:MACFAILURE"}));
  terminals().end_record(txn);
}

TEST_F(PaymentFlowTest, MacGenerationAndItsFailures) {
  const struct {
    const char* name;
    std::uint32_t caps;
    const char* rules;
    std::optional<Answer> answer;
    v_errcode_t code;
    const char* text;
  } rows[] = {
      {"generated", payment_caps, R"({"rules": []})", Answer::done(KD_RESULT_SUCCESS, {{"mac", "MAC1"}}),
       v_errcode_t::FAILURE, ""},
      {"no MAC capability", plain_caps, R"({"rules": []})", std::nullopt, v_errcode_t::TREVALA_ERROR,
       "Device not capable of MAC generation"},
      {"no MAC data", payment_caps, R"({"rules": [{"match": {"action": "interacmac"}, "reply": {"code": "AUTH"}}]})",
       std::nullopt, v_errcode_t::TREVALA_ERROR, "Failed to retrieve MAC data"},
      {"MAC data not Base64", payment_caps,
       R"({"rules": [{"match": {"action": "interacmac"}, "reply": {"code": "AUTH", "macdata": "#$%"}}]})",
       std::nullopt, v_errcode_t::TREVALA_ERROR, "Failed to decode MAC data"},
      {"start refused", payment_caps, R"({"rules": []})", Answer::refused(KD_RESULT_OPRUNNING), v_errcode_t::DEVICE_ERROR,
       "Failed to generate MAC: "},
      {"terminal fails", payment_caps, R"({"rules": []})", Answer::done(KD_RESULT_GENERICFAIL, {{"error", "no key"}}),
       v_errcode_t::MAC_FAILURE, "MAC generation failed: no key"},
      {"terminal times out", payment_caps, R"({"rules": []})", Answer::done(KD_RESULT_TIMEOUT), v_errcode_t::TIMEOUT,
       "Timeout"},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(row.caps, "G" + std::to_string(++serial));
    if (row.answer) term.script(Op::macgen, *row.answer);
    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "1.00"}}, V_ACTION_TXNREQUEST);
    link().set_rules(row.rules);
    txn.mac_required = true;
    const int end = terminals().run(txn, v_create_state_machine_macgen());
    if (row.code == v_errcode_t::FAILURE) {
      EXPECT_EQ(end, V_SM_DONE);
      EXPECT_EQ(txn.sensitive->get("mac")->view(), "MAC1");
      EXPECT_EQ(term.last_args(Op::macgen), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
      const auto q = link().requests_for({"interacmac"});
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(q.back().get_or("interacmac"), "sale");
    } else {
      EXPECT_EQ(end, V_SM_ERROR);
      EXPECT_EQ(txn.result, row.code);
      EXPECT_EQ(txn.reply.get_or("verbiage").substr(0, std::string_view(row.text).size()), row.text);
    }
    terminals().end_record(txn);
  }
}

// ---- The cancel machine, through the real runner ---------------------------------------------------

class CancelTest : public PaymentFlowTest {
protected:
  // A sale-type record with no device on the real runner, its card send in flight at the server.
  v_txn_t& sending(const std::shared_ptr<txn_test::RecordingSink>& sink) {
    base::Dict request({{"username", clerk}, {"password", clerk_password}, {"action", "sale"}, {"amount", "3.00"}},
                       true);
    v_txn_t& txn = v_txn_create(registry, std::move(request), sink);
    txn.action = V_ACTION_TXNREQUEST;
    txn.cardclass = V_CARDCLASS_CREDIT;
    txn.sensitive->insert("trackdata", ";4111111111111111=30121010000000000?");
    comm_install_machine(txn, v_create_state_machine_cardsend());
    txn.runner = sm_trans_runner;
    v_txn_queue_runner(txn);
    const std::size_t from = link().log_size();
    EXPECT_TRUE(loop.run_until([&] { return link().log_size() > from; }, 20s));
    return txn;
  }
  // The POS connection of the record went away, as the dispatcher handles it.
  static void connection_lost(v_txn_t& txn) {
    txn.conn.reset();
    txn.reversal_reason = "DELIVERYFAILURE";
    v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
  }
  bool wait_destroyed(v_txn_ref_t ref) { return loop.run_until([&] { return registry.find(ref) == nullptr; }, 20s); }
};

TEST_F(CancelTest, Rule2CancelWhileTheCardSendWaitsReversesTheApprovalItBrings) {
  // The approval comes after the cancel: the send's clean-up records it for the reversal.
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {}, "merge_default": true, "delay": 2.0}]})");
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "POS connection lost" : "clerk cancel");
    auto sink = std::make_shared<txn_test::RecordingSink>();
    const std::size_t from = link().log_size();
    v_txn_t& txn = sending(sink);
    const v_txn_ref_t ref = txn.ref();
    if (lost) {
      connection_lost(txn);
    } else {
      v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
    }
    ASSERT_TRUE(wait_destroyed(ref));
    EXPECT_EQ(take_backs(from), (std::vector<std::string>{lost ? "reversal:DELIVERYFAILURE" : "reversal:CLERKCANCEL"}));
    const auto sent = link().requests_for(from, {"reversal"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent.back().get_or("ttid").empty());
    if (lost) {
      EXPECT_TRUE(sink->replies.empty());
    } else {
      ASSERT_EQ(sink->replies.size(), 1u);
      const base::Dict& reply = sink->replies.front();
      EXPECT_EQ(reply.get_or("v_errorcode"), "CANCELED");  // Rule 1: never SUCCESS
      EXPECT_EQ(reply.get_or("v_flowflags"), "REVERSED");
      EXPECT_EQ(reply.get_or("code"), "DENY");
    }
  }
}

// The payment server approves with "success" as with "auth", in any case. On time the sale is
// SUCCESS with the AUTH a POS reads an approval by (Rule 1 holds: it is an approval); when the
// POS goes away or the clerk cancels while the server holds it, the approval that comes is
// reversed as any other (Rule 2).
TEST_F(CancelTest, Rule2ASuccessCodeIsAnApprovalWhateverEndsTheSale) {
  enum class End { on_time, pos_gone, clerk_cancel };
  const struct {
    const char* name;
    const char* code;
    End end;
  } rows[] = {
      {"on time, success", "success", End::on_time},   {"on time, SUCCESS", "SUCCESS", End::on_time},
      {"POS gone, Success", "Success", End::pos_gone}, {"clerk cancel, success", "success", End::clerk_cancel},
      {"clerk cancel, SUCCESS", "SUCCESS", End::clerk_cancel},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ttid = "S-" + std::to_string(++serial);
    link().set_rules(std::string(R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": ")") + row.code +
                     R"(", "ttid": ")" + ttid + R"(", "auth": "A1"}, "delay": 1.0}, )"
                     R"({"match": {"action": "reversal"}, "reply": {"code": "AUTH"}}]})");
    auto sink = std::make_shared<txn_test::RecordingSink>();
    const std::size_t from = link().log_size();
    v_txn_t& txn = sending(sink);
    const v_txn_ref_t ref = txn.ref();
    if (row.end == End::pos_gone) connection_lost(txn);
    if (row.end == End::clerk_cancel) v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
    ASSERT_TRUE(wait_destroyed(ref));

    if (row.end == End::on_time) {
      EXPECT_TRUE(take_backs(from).empty());
      ASSERT_EQ(sink->replies.size(), 1u);
      const base::Dict& reply = sink->replies.front();
      EXPECT_EQ(reply.get_or("v_errorcode"), "SUCCESS");
      EXPECT_EQ(reply.get_or("code"), "AUTH");
      EXPECT_EQ(reply.get_or("ttid"), ttid);
      EXPECT_EQ(reply.get_or("auth"), "A1");
      continue;
    }
    const std::string reason = row.end == End::pos_gone ? "DELIVERYFAILURE" : "CLERKCANCEL";
    EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:" + reason}));
    const auto sent = link().requests_for(from, {"reversal"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back().get_or("ttid"), ttid);
    if (row.end == End::pos_gone) {
      EXPECT_TRUE(sink->replies.empty());
    } else {
      ASSERT_EQ(sink->replies.size(), 1u);
      const base::Dict& reply = sink->replies.front();
      EXPECT_EQ(reply.get_or("v_errorcode"), "CANCELED");
      EXPECT_EQ(reply.get_or("code"), "DENY");
      EXPECT_EQ(reply.get_or("v_flowflags"), "REVERSED");
    }
  }
}

TEST_F(CancelTest, CancelWithNothingApprovedSendsNothing) {
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "ttid": "T-9"}, "delay": 2.0}]})");
  auto sink = std::make_shared<txn_test::RecordingSink>();
  const std::size_t from = link().log_size();
  v_txn_t& txn = sending(sink);
  const v_txn_ref_t ref = txn.ref();
  v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
  ASSERT_TRUE(wait_destroyed(ref));
  EXPECT_TRUE(take_backs(from).empty());
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(sink->replies.front().get_or("v_errorcode"), "CANCELED");
}

// A reversal torn down in flight by a lost POS connection counts as done only when its answer
// confirms it: one that cannot be read leaves the approval to the cancel's own take-back.
TEST_F(CancelTest, Rule2LostConnectionWhileAReversalIsInFlightSendsASecondOnlyWhenItIsUnconfirmed) {
  const struct {
    const char* name;
    const char* reversal;  // the rule's answer
    std::vector<std::string> take_backs;
  } rows[] = {
      {"approved", R"("reply": {"code": "AUTH", "ttid": "R-1"})", {"reversal:CARDREMOVED"}},
      {"answered by a comma-separated body", R"("raw": "a,b\r\n1,2\r\n")",
       {"reversal:CARDREMOVED", "reversal:DELIVERYFAILURE", "void:DELIVERYFAILURE"}},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link().set_rules(R"({"rules": []})");
    kd_script::Terminal& term = terminals().add_terminal(device_flow_test::plain_caps, "L" + std::to_string(++serial));
    v_txn_t& txn = sale(term);
    ASSERT_EQ(txn.outcome, v_outcome_t::APPROVED);
    link().set_rules(std::string(R"({"rules": [{"match": {"action": "reversal"}, )") + row.reversal +
                     R"(, "delay": 2.0}]})");
    const std::size_t from = link().log_size();
    txn.reversal_reason = "CARDREMOVED";
    comm_install_machine(txn, v_create_state_machine_reversal());
    txn.runner = sm_trans_runner;
    v_txn_queue_runner(txn);
    ASSERT_TRUE(loop.run_until([&] { return take_backs(from).size() == 1; }, 20s));
    const v_txn_ref_t ref = txn.ref();
    connection_lost(txn);
    ASSERT_TRUE(terminals().wait_until([&] { return registry.find(ref) == nullptr; }));
    request_path().settle();
    EXPECT_EQ(take_backs(from), row.take_backs);
  }
}

TEST_F(CancelTest, Rule2ASignatureCanceledByALostConnectionKeepsItsReason) {
  kd_script::Terminal& term = terminals().add_terminal();
  term.script(Op::signature, Answer::hold());
  v_txn_t& txn = sale(term);
  ASSERT_EQ(txn.outcome, v_outcome_t::APPROVED);
  const std::size_t from = link().log_size();
  comm_install_machine(txn, v_create_state_machine_signature());
  txn.runner = sm_trans_runner;
  v_txn_queue_runner(txn);
  ASSERT_TRUE(terminals().wait_until([&] { return term.holding(); }));
  const v_txn_ref_t ref = txn.ref();
  connection_lost(txn);  // the held signature ends CANCEL
  ASSERT_TRUE(terminals().wait_until([&] { return registry.find(ref) == nullptr; }));
  request_path().settle();
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:DELIVERYFAILURE"}));
}

// ---- A payment left unanswered, through the real runner ----------------------------------------

// The operator's line about the sale of sending(): "<head>: action sale, ... ttid T: <what>".
std::string sending_line(std::string_view head, const base::Dict& sale, std::string_view ttid, std::string_view what) {
  return std::string(head) + ": action sale, v_groupid " + std::string(sale.get_or("v_groupid")) +
         ", amount 3.00, account XXXXXXXXXXXX1111, ttid " + std::string(ttid) + ": " + std::string(what);
}

// A cancel ends the sale, not its payment. While the server has not answered the payment, the
// reply keeps the cancel's v_errorcode but says that the outcome is unknown, by the key a POS
// reads for a payment that timed out; the operator learns of it too. A payment answered before
// the cancel ends the sale leaves a clean cancel.
TEST_F(CancelTest, ACancelWhileThePaymentIsUnansweredSaysTheOutcomeIsUnknown) {
  enum class End { local_timer, connection_lost, answered };
  const std::string stall = R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})";
  const std::string port = std::to_string(server_->port());
  const struct {
    const char* name;
    End end;
    std::string rules;
    std::string code;
    std::string verbiage;
    std::string operator_why;  // empty: no line
  } rows[] = {
      {"the server stalls past the local timer", End::local_timer, stall, "timeout",
       std::string(V_VERBIAGE_OUTCOME_UNKNOWN),
       "its answer never came (No response from 127.0.0.1:" + port + " within 120 s); if it was approved, void it "
       "by hand"},
      {"the connection ends under it", End::connection_lost, stall, "timeout", std::string(V_VERBIAGE_OUTCOME_UNKNOWN),
       "the connection ended after it was sent (Disconnected from 127.0.0.1:" + port + "); " +
           std::string(V_WHY_NO_TTID)},
      {"the server declines it", End::answered,
       R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY"}, "delay": 1.0}]})", "CANCEL",
       "Transaction canceled", ""},
      // An answer that is no key=value answer may stand for an approval that has no ttid.
      {"the server answers with a comma-separated body", End::answered,
       R"({"rules": [{"match": {"action": "sale"}, "raw": "a,b\r\n1,2\r\n", "delay": 1.0}]})", "timeout",
       std::string(V_VERBIAGE_OUTCOME_UNKNOWN),
       "Key value response not received (a comma-separated body of 10 bytes); " + std::string(V_WHY_NO_TTID)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    flow_test::OperatorLines operator_log;
    link().set_rules(row.rules);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    const std::size_t from = link().log_size();
    v_txn_t& txn = sending(sink);
    const v_txn_ref_t ref = txn.ref();
    v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
    request_path().settle();
    EXPECT_TRUE(sink->replies.empty());  // the cancel waits for the payment's answer
    if (row.end == End::local_timer) {
      machines().advance(95s);  // the local timer: 75 s, 95 s while the connection came up
    } else if (row.end == End::connection_lost) {
      comm_trevala_disconnect();
    }
    ASSERT_TRUE(wait_destroyed(ref));
    ASSERT_EQ(sink->replies.size(), 1u);
    const base::Dict& reply = sink->replies.front();
    EXPECT_EQ(reply.get_or("v_errorcode"), "CANCELED");
    EXPECT_EQ(reply.get_or("code"), row.code);
    EXPECT_EQ(reply.get_or("verbiage"), row.verbiage);
    EXPECT_FALSE(reply.contains("ttid"));
    EXPECT_TRUE(take_backs(from).empty());
    // A payment given up at the local timer is watched on: the operator's line comes at the client
    // library's deadline, unless an answer comes first.
    if (row.end == End::local_timer) machines().advance(30s);
    const auto sales = link().requests_for(from, {"sale"});
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(operator_log.take(),
              row.operator_why.empty()
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{sending_line("ERROR : Payment not taken back", sales[0], "(none)",
                                                          row.operator_why)});
  }
}

// Under the default settings (trevala/persist_conn unset) the payment-server connection closes
// when idle, but not while a payment given up at its deadline is still listened for: an approval
// that comes 40 s after the deadline is reversed, and the operator learns how it ended.
TEST_F(CancelTest, AnApprovalAfterTheDeadlineIsReversedUnderTheDefaultSettings) {
  ASSERT_EQ(ini("trevala/persist_conn"), std::nullopt);
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
  flow_test::OperatorLines operator_log;
  auto sink = std::make_shared<txn_test::RecordingSink>();
  const std::size_t from = link().log_size();
  v_txn_t& txn = sending(sink);
  const v_txn_ref_t ref = txn.ref();
  machines().advance(95s);  // the local timer: 75 s, 95 s while the connection came up
  ASSERT_TRUE(wait_destroyed(ref));
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(sink->replies.front().get_or("v_errorcode"), "TREVALA_ERROR");
  EXPECT_EQ(sink->replies.front().get_or("code"), "timeout");
  EXPECT_EQ(sink->replies.front().get_or("verbiage"), "Transaction timeout");
  machines().advance(25s);  // 120 s after the send: the client library's deadline
  ASSERT_TRUE(loop.run_until([] { return comm_trevala_orphan_count() == 0; }, 20s));  // listening
  const base::Dict sale = link().requests_for(from, {"sale"}).at(0);
  EXPECT_EQ(operator_log.take(),
            std::vector<std::string>{sending_line("ERROR : Payment not taken back", sale, "(none)",
                                                  "its answer never came (No response from 127.0.0.1:" +
                                                      std::to_string(server_->port()) +
                                                      " within 120 s); if it was approved, void it by hand")});
  machines().advance(20s);
  machines().advance(20s);  // the deadline + 40 s: longer than the idle time-out, twice over its checks
  ASSERT_NE(comm_trevala_conn(), nullptr);
  EXPECT_EQ(LK_conn_status(*comm_trevala_conn()), LK_status::connected);

  // The approval comes ahead of the next request's answer, on the same connection.
  std::string sale_id;
  for (const auto& entry : server_->requests()) {
    if (entry.request.get_or("action") == "sale") sale_id = entry.id;
  }
  link().set_rules(link().late_answer_rules("chkpwd", sale_id, R"(code=AUTH\r\nttid=5570\r\n)",
                                            R"({"match": {"action": "reversal"}, "reply": {"code": "AUTH"}})"));
  v_txn_t& check =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, base::Dict({{"action", "chkpwd"}}));
  ASSERT_TRUE(machines().wait_end(check));
  ASSERT_TRUE(loop.run_until([&] { return take_backs(from).size() == 1; }, 20s));
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:TIMEOUT"}));
  EXPECT_EQ(link().requests_for(from, {"reversal"}).at(0).get_or("ttid"), "5570");
  std::vector<std::string> lines;
  loop.run_until([&] {
    for (std::string& line : operator_log.take()) lines.push_back(std::move(line));
    return lines.size() >= 2;
  }, 20s);
  const std::string answered = "Payment answered after its deadline";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       sending_line("WARN  : " + answered, sale, "5570", "approved; the service takes it back"),
                       sending_line("INFO  : " + answered, sale, "5570", "reversed")}));
  v_txn_destroy(&check);
}

// ---- An approval that cannot be taken back --------------------------------------------------------

// Every way an approval is taken back, through the real runner, as the POS and the operator see
// it. Only an approved reversal or void takes it back (REVERSED, nothing for the operator).
// Otherwise the approval stands: the reply (when the POS is still there) keeps the ttid and says
// so in a fixed verbiage whatever the step that failed, and the operator's log has the payment's
// line with the reason and how each step ended.
TEST_F(CancelTest, Rule2TakeBackOutcomes) {
  enum class Why { clerk_cancel, pos_gone, card_declines, card_pulled };
  const std::string reversal_refused = R"({"rules": [{"match": {"action": "reversal"}, "reply": {"code": "DENY"}}]})";
  const std::string both_refused =
      R"({"rules": [{"match": {"action": ["reversal", "void"]}, "reply": {"code": "DENY", "verbiage": "No"}}]})";
  const std::string both_silent = R"({"rules": [{"match": {"action": ["reversal", "void"]}, "no_answer": true}]})";
  const std::string reversal_csv = R"({"rules": [{"match": {"action": "reversal"}, "raw": "a,b\r\n1,2\r\n"}]})";
  const std::string both_csv =
      R"({"rules": [{"match": {"action": ["reversal", "void"]}, "raw": "a,b\r\n1,2\r\n"}]})";
  const std::string refused = "reversal not approved, void not approved";
  const std::string unreadable =
      "reversal not confirmed (its answer could not be read), void not confirmed (its answer could not be read)";
  const std::string silent = "reversal unanswered (Transaction timeout), void unanswered (Transaction timeout)";
  const struct {
    const char* name;
    Why why;
    std::string rules;
    bool unanswered;
    std::string steps;  // how the steps ended in the operator's line; empty: taken back
  } rows[] = {
      {"clerk cancel: reversal refused, void approved", Why::clerk_cancel, reversal_refused, false, ""},
      {"clerk cancel: both refused", Why::clerk_cancel, both_refused, false, refused},
      {"clerk cancel: both unanswered", Why::clerk_cancel, both_silent, true, silent},
      // Only a key=value answer that approves confirms a take-back.
      {"clerk cancel: reversal answered by a comma-separated body, void approved", Why::clerk_cancel, reversal_csv,
       false, ""},
      {"clerk cancel: both answered by comma-separated bodies", Why::clerk_cancel, both_csv, false, unreadable},
      {"POS gone: both answered by comma-separated bodies", Why::pos_gone, both_csv, false, unreadable},
      {"POS gone: reversal refused, void approved", Why::pos_gone, reversal_refused, false, ""},
      {"POS gone: both refused", Why::pos_gone, both_refused, false, refused},
      {"POS gone: both unanswered", Why::pos_gone, both_silent, true, silent},
      {"card declines at completion: both refused", Why::card_declines, both_refused, false, refused},
      {"card pulled at completion: both unanswered", Why::card_pulled, both_silent, true, silent},
      {"card declines at completion: both answered by comma-separated bodies", Why::card_declines, both_csv, false,
       unreadable},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    flow_test::OperatorLines operator_log;
    auto sink = std::make_shared<txn_test::RecordingSink>();
    const bool chip = row.why == Why::card_declines || row.why == Why::card_pulled;
    const std::size_t from = link().log_size();
    v_txn_ref_t ref;
    if (chip) {
      link().set_rules(R"({"rules": []})");
      kd_script::Terminal& term = terminals().add_terminal(payment_caps, "T" + std::to_string(++serial));
      v_txn_t& txn = sale(term, V_CARDCLASS_CREDIT, true);
      ASSERT_EQ(txn.outcome, v_outcome_t::APPROVED);
      txn.emv_state = V_EMV_NEEDCOMPLETE;
      txn.card_brand = v_card_brand_t::VISA;
      // The card's final chip data replace those it gave before.
      term.script(Op::payment_complete,
                  Answer::done(row.why == Why::card_declines ? KD_RESULT_CARDDECLINE : KD_RESULT_CARDREMOVED,
                               {{"icc", "8A025A31"}}));
      link().set_rules(row.rules);
      txn.conn = sink;
      ref = txn.ref();
      txn.next_machine.reset();  // the verification's choice of flow: this test runs its own
      comm_install_machine(txn, v_create_state_machine_emvcomplete());
      txn.runner = sm_trans_runner;
      v_txn_queue_runner(txn);
    } else {
      // The approval comes after the cancel: the send's clean-up records it for the reversal.
      link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {}, "merge_default": true, "delay": 1.0}]})");
      v_txn_t& txn = sending(sink);
      ref = txn.ref();
      link().set_rules(row.rules);
      if (row.why == Why::pos_gone) {
        connection_lost(txn);
      } else {
        v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
      }
    }
    if (row.unanswered) {
      for (std::size_t sends = 1; sends <= 2; ++sends) {
        ASSERT_TRUE(terminals().wait_until([&] { return take_backs(from).size() == sends; }));
        machines().advance(76s);  // the local timer of a send without a "timeout"
      }
    }
    ASSERT_TRUE(terminals().wait_until([&] { return registry.find(ref) == nullptr; }));

    const std::string reason = row.why == Why::clerk_cancel    ? "CLERKCANCEL"
                               : row.why == Why::pos_gone      ? "DELIVERYFAILURE"
                               : row.why == Why::card_declines ? "CARDDECLINE"
                                                               : "CARDREMOVED";
    EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:" + reason, "void:" + reason}));
    const auto sent = link().requests_for(from, {"reversal", "void"});
    ASSERT_EQ(sent.size(), 2u);
    const std::string ttid(sent[0].get_or("ttid"));
    EXPECT_FALSE(ttid.empty());
    const bool taken_back = row.steps.empty();

    if (row.why == Why::pos_gone) {
      EXPECT_TRUE(sink->replies.empty());
    } else {
      ASSERT_EQ(sink->replies.size(), 1u);
      const base::Dict& reply = sink->replies.front();
      const char* errorcode = row.why == Why::clerk_cancel    ? "CANCELED"
                              : row.why == Why::card_declines ? "EMV_CARD_DENY"
                                                              : "EMV_CARD_REMOVED";
      EXPECT_EQ(reply.get_or("v_errorcode"), errorcode);  // Rule 1: never SUCCESS
      // A reversal done says DENY (with REVERSED); an approval that stands says "timeout", the
      // code of a payment that may stand, never a clean cancel's CANCEL (and never AUTH).
      EXPECT_EQ(reply.get_or("code"), taken_back ? "DENY" : "timeout");
      if (taken_back) {
        EXPECT_EQ(reply.get_or("v_flowflags"), "REVERSED");
        EXPECT_NE(reply.get_or("verbiage"), V_VERBIAGE_NOT_TAKEN_BACK);
      } else {
        EXPECT_FALSE(reply.contains("v_flowflags"));
        EXPECT_EQ(reply.get_or("verbiage"), V_VERBIAGE_NOT_TAKEN_BACK);
        EXPECT_EQ(reply.get_or("ttid"), ttid);  // what the clerk voids it by
      }
    }

    std::vector<std::string> expected;
    if (!taken_back) {
      expected.push_back("ERROR : Payment not taken back: action sale, v_groupid " +
                         std::string(sent[0].get_or("v_groupid")) + ", amount " + (chip ? "10.00" : "3.00") +
                         ", account XXXXXXXXXXXX1111, ttid " + ttid +
                         ": reversal reason " + reason + "; " + row.steps + ": void it by hand");
    }
    EXPECT_EQ(operator_log.take(), expected);
    EXPECT_EQ(v_txn_takebacks_running(), 0u);
  }
}

// A stop that no longer waits ends a record's own take-back at once: the approval is left to the
// operator and the reply says so. While the take-back runs it counts as one a stop waits for.
TEST_F(CancelTest, Rule2AStopThatNoLongerWaitsEndsATakeBackInFlight) {
  kd_script::Terminal& term = terminals().add_terminal();
  v_txn_t& txn = sale(term);
  ASSERT_EQ(txn.outcome, v_outcome_t::APPROVED);
  const std::string ttid = txn.ttid;
  link().set_rules(R"({"rules": [{"match": {"action": ["reversal", "void"]}, "no_answer": true}]})");
  flow_test::OperatorLines operator_log;
  auto sink = std::make_shared<txn_test::RecordingSink>();
  const std::size_t from = link().log_size();
  v_txn_set_result(txn, v_errcode_t::EMV_CARD_REMOVED, "Card removed");
  txn.reversal_reason = "CARDREMOVED";
  txn.conn = sink;
  const v_txn_ref_t ref = txn.ref();
  txn.next_machine.reset();
  comm_install_machine(txn, v_create_state_machine_reversal());
  txn.runner = sm_trans_runner;
  v_txn_queue_runner(txn);
  ASSERT_TRUE(terminals().wait_until([&] { return take_backs(from).size() == 1; }));
  EXPECT_EQ(v_txn_takebacks_running(), 1u);
  EXPECT_EQ(v_takebacks_awaited(), 1u);

  v_takebacks_set_awaited(false);  // what a second stop signal does
  v_trevala_stop_waiting(&registry);
  ASSERT_TRUE(terminals().wait_until([&] { return registry.find(ref) == nullptr; }));
  v_takebacks_set_awaited(true);
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"reversal:CARDREMOVED"}));  // no void sent any more
  EXPECT_EQ(v_txn_takebacks_running(), 0u);
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(sink->replies.front().get_or("v_errorcode"), "EMV_CARD_REMOVED");
  EXPECT_EQ(sink->replies.front().get_or("code"), "timeout");
  EXPECT_EQ(sink->replies.front().get_or("verbiage"), V_VERBIAGE_NOT_TAKEN_BACK);
  EXPECT_EQ(sink->replies.front().get_or("ttid"), ttid);
  EXPECT_EQ(operator_log.take(),
            std::vector<std::string>{"ERROR : Payment not taken back: action sale, v_groupid " +
                                     std::string(link().requests_for(from, {"reversal"}).at(0).get_or("v_groupid")) +
                                     ", amount 10.00, account XXXXXXXXXXXX1111, ttid " + ttid +
                                     ": reversal reason CARDREMOVED; reversal unanswered (Vantrel is shutting down), "
                                     "void not sent (Vantrel is shutting down): void it by hand"});
}

// ---- Pass-through with a MAC, through the dispatcher -----------------------------------------------

TEST_F(PaymentFlowTest, PassthroughMacRetriesOnceWithANewMac) {
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  term.set_default(Op::macgen, Answer::done(KD_RESULT_SUCCESS, {{"mac", "MACX"}}));
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "reply": {"code": "DENY", "phard_code": "RETRY"}, "times": 1}]})");
  asked();
  link().mark();
  const Sent s = submit_to(term, {{"v_action", "passthroughmac"}, {"action", "sale"}, {"amount", "2.00"}});
  ASSERT_TRUE(wait_gone(s));
  EXPECT_EQ(reply(s).get_or("v_errorcode"), "SUCCESS");
  EXPECT_EQ(term.count(Op::macgen), 2u);
  const auto sales = link().requests_for({"sale"});
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_TRUE(sales.back().contains("mac"));
  std::vector<std::string> flow;
  for (const std::string& a : asked()) {
    if (a == "interacmac" || a == "sale") flow.push_back(a);
  }
  EXPECT_EQ(flow, (std::vector<std::string>{"interacmac", "sale", "interacmac", "sale"}));
}

TEST_F(PaymentFlowTest, Rule2PassthroughMacKeyLoadingFailureReversesAndForgetsTheLoad) {
  link().set_rules(std::string(merchant_rules).insert(std::string(merchant_rules).rfind(']'), R"(,
    {"match": {"action": "sale"}, "reply": {"tpk": "NEWTPK", "tak": "NEWTAK"}, "merge_default": true})"));
  kd_script::Terminal& term = terminals().add_terminal(payment_caps);
  term.set_default(Op::macgen, Answer::done(KD_RESULT_SUCCESS, {{"mac", "MACX"}}));
  // The sale's device load loads the keys; those of the answer do not load.
  term.script(Op::load_ms_keys, Answer::done(KD_RESULT_SUCCESS));
  term.script(Op::load_ms_keys, Answer::done(KD_RESULT_GENERICFAIL, {{"error", "key error"}}));
  const std::size_t from = link().log_size();
  const Sent s = submit_to(term, {{"v_action", "passthroughmac"}, {"action", "sale"}, {"amount", "2.00"}});
  ASSERT_TRUE(wait_gone(s));
  EXPECT_NE(reply(s).get_or("v_errorcode"), "SUCCESS");
  // No card class: taken back by void.
  EXPECT_EQ(take_backs(from), (std::vector<std::string>{"void:MACFAILURE"}));
  EXPECT_EQ(load_of("S1").mac_loaded, 0);
}

}  // namespace
