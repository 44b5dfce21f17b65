// The send machine against the fake payment server: what travels, the local timer, the client
// library's deadline, failures, and a send torn down while it waits.
#include "service/flows/trevala_send.h"

#include <gtest/gtest.h>

#include "service/core/comm_trevala.h"
#include "service/core/txn_match.h"
#include "service/flows/chkpwd.h"
#include "service/flows/tests/trevala_fixture.h"
#include "service/flows/trevala_late.h"

namespace {

using flow_test::OperatorLines;
using flow_test::TrevalaFlowTest;
using namespace std::chrono_literals;

base::Dict req(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
  return base::Dict(items, true);
}

TEST(TrevalaLocalTimer, Lengths) {
  const std::string ten = "10", zero = "0", day = "86400", huge = "99999999999999999999999", junk = "12s",
                    negative = "-5";
  struct Case {
    const std::string* timeout;
    std::string_view action;
    bool passthrough;
    bool connected;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {nullptr, "chkpwd", false, true, 5},
      {nullptr, "chkpwd", false, false, 25},
      {nullptr, "CardType", false, true, 5},
      {nullptr, "admin", false, true, 5},
      {nullptr, "emvcomplete", false, false, 25},
      {nullptr, "sale", false, true, 75},
      {nullptr, "sale", false, false, 95},
      {nullptr, "", false, true, 75},
      {&ten, "sale", false, true, 55},
      {&ten, "chkpwd", false, false, 75},  // a given timeout is used for every action
      {&zero, "sale", false, true, 0},
      {&zero, "sale", false, false, 0},
      {&day, "sale", false, true, 86445},
      {&huge, "sale", false, false, 86465},  // capped before the arithmetic
      {&junk, "sale", false, true, 0},       // no number: the library's deadline alone
      {&negative, "sale", false, true, 0},
      {nullptr, "chkpwd", true, true, 0},
      {&ten, "sale", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timeout ? *c.timeout : "(default)") + " " + std::string(c.action) +
                 (c.passthrough ? " passthrough" : "") + (c.connected ? " connected" : " connecting"));
    EXPECT_EQ(v_trevala_local_timeout_s(c.timeout, c.action, c.passthrough, c.connected), c.seconds);
  }
}

TEST(TrevalaSendKind, PaymentsAndTakeBacks) {
  using enum v_trevala_send_kind_t;
  const std::pair<std::string_view, v_trevala_send_kind_t> cases[] = {
      {"sale", payment},      {"Return", payment},      {"balanceinq", payment}, {"activate", payment},
      {"cashout", payment},   {"reversal", takeback},   {"VOID", takeback},      {"chkpwd", other},
      {"admin", other},       {"cardtype", other},      {"emvcomplete", other},  {"interacmac", other},
      {"", other},
  };
  for (const auto& [action, kind] : cases) EXPECT_EQ(v_trevala_send_kind(action), kind) << action;
}

// The two readings of an answer: a payment's (may it stand for an approval), on time and late
// alike, and a take-back's (does it confirm the reversal or void). A body that cannot be read may
// have charged, but it takes nothing back.
TEST(TrevalaAnswer, WhatApproves) {
  const struct {
    LK_response_type type;
    std::string_view code;
    bool may_approve;
    bool confirms_takeback;
  } cases[] = {
      {LK_response_type::kv, "AUTH", true, true},      {LK_response_type::kv, "auth", true, true},
      {LK_response_type::kv, "SUCCESS", true, true},   {LK_response_type::kv, "Success", true, true},
      {LK_response_type::kv, "DENY", false, false},    {LK_response_type::kv, "timeout", false, false},
      {LK_response_type::kv, "", false, false},        {LK_response_type::kv, "AUTHX", false, false},
      {LK_response_type::raw, "", true, false},        {LK_response_type::raw, "AUTH", true, false},
      {LK_response_type::none, "AUTH", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " " + std::string(c.code));
    EXPECT_EQ(v_trevala_answer_may_approve(c.type, c.code), c.may_approve);
    EXPECT_EQ(v_trevala_answer_confirms_takeback(c.type, c.code), c.confirms_takeback);
    // A key=value answer's code approves a payment exactly when it would confirm a take-back.
    if (c.type == LK_response_type::kv) {
      EXPECT_EQ(v_trevala_code_approves(c.code), c.confirms_takeback);
    }
  }
}

TEST_F(TrevalaFlowTest, RequestCarriesCredentialsDeviceAndRecordKeys) {
  v_txn_t& txn = machines().start(v_create_state_machine_trevala(), {{"action", "sale"}, {"amount", "1.00"}},
                                  V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}, {"serialnum", "from srv_req"}}));
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
  EXPECT_EQ(txn.srv_state, v_srv_state_t::APPROVED);
  EXPECT_EQ(txn.srv_resp.get_or("verbiage"), "Password is valid");
  EXPECT_TRUE(txn.srv_req.empty());  // the next send starts clean
  EXPECT_FALSE(txn.srv_timer.running());
  EXPECT_EQ(txn.srv_trans, nullptr);

  const auto log = link().logged();
  ASSERT_EQ(log.size(), 1u);
  const base::Dict& sent = log[0].request;
  EXPECT_EQ(sent.get_or("action"), "chkpwd");  // srv_req's, not the POS request's
  EXPECT_EQ(sent.get_or("username"), "u1");
  EXPECT_EQ(sent.get_or("password"), "********");  // arrived; the log masks it
  EXPECT_EQ(sent.get_or("timeout"), "30");
  EXPECT_EQ(sent.get_or("serialnum"), "from srv_req");
  EXPECT_EQ(sent.get_or("v_version"), "8.4.1 BUILD 51439 (linux)");
  EXPECT_EQ(sent.get_or("v_groupid"), txn.extra().get_or("v_groupid"));
  EXPECT_FALSE(sent.contains("amount"));

  // The device's information goes over srv_req's keys.
  v_txn_t& with_device = machines().prepare(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST,
                                            req({{"action", "chkpwd"}, {"serialnum", "from srv_req"}}));
  with_device.devinfo.set("serialnum", "12345678");
  flow_test::run_machine(with_device);
  ASSERT_TRUE(machines().wait_end(with_device));
  ASSERT_EQ(link().logged().size(), 2u);
  EXPECT_EQ(link().logged()[1].request.get_or("serialnum"), "12345678");
}

TEST_F(TrevalaFlowTest, LocalTimerOfARealSend) {
  link().set_rules(R"({"rules": [{"match": {"action": "*"}, "no_answer": true}]})");
  // The first send finds the connection still coming up.
  v_txn_t& first =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  EXPECT_EQ(first.srv_timer.remaining_ms(), 25000u);
  ASSERT_TRUE(wait_connected());

  struct Case {
    base::Dict srv_req;
    std::uint64_t ms;  // 0: no local timer
  };
  const Case cases[] = {
      {req({{"action", "chkpwd"}}), 5000},
      {req({{"action", "sale"}}), 75000},
      {req({{"action", "sale"}, {"timeout", "10"}}), 55000},
      {req({{"action", "sale"}, {"timeout", "0"}}), 0},
      {req({{"action", "sale"}, {"timeout", "100000"}}), 86445000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.srv_req.get_or("action")) + " timeout " + std::string(c.srv_req.get_or("timeout", "-")));
    v_txn_t& txn = machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, c.srv_req);
    EXPECT_EQ(txn.srv_timer.running(), c.ms != 0);
    EXPECT_EQ(txn.srv_timer.remaining_ms(), c.ms);
    EXPECT_EQ(machines().end_of(txn), V_SM_WAIT);
  }
  // A pass-through record never gets one.
  v_txn_t& pass =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_PASSTHROUGH, req({{"action", "sale"}}));
  EXPECT_FALSE(pass.srv_timer.running());
}

TEST_F(TrevalaFlowTest, LocalTimeoutEndsTheSendAndDropsTheLateAnswer) {
  connect_first();
  // Unanswered until the local timer has run out; its answer comes late, below.
  link().set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "no_answer": true}]})");
  v_txn_t& txn =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  ASSERT_TRUE(link().wait_logged(1));
  machines().advance(4999ms);
  EXPECT_EQ(machines().end_of(txn), V_SM_WAIT);
  machines().advance(1ms);
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE);  // the send machine ends done; its caller reads the state
  EXPECT_EQ(txn.srv_state, v_srv_state_t::NO_ANSWER);
  EXPECT_EQ(txn.srv_resp.get_or("verbiage"), "Transaction timeout");
  EXPECT_EQ(txn.srv_resp.get_or("code"), "timeout");
  EXPECT_EQ(txn.outcome, v_outcome_t::NONE);  // the caller decides what the answer means
  EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Transaction timeout");
  EXPECT_EQ(txn.srv_trans, nullptr);
  EXPECT_EQ(comm_trevala_orphan_count(), 0u);  // not a payment: nothing to take back later

  // The late answer (an approval with a ttid) arrives ahead of the next send's own answer on
  // the same connection, and goes nowhere.
  const int runs = machines().runs_of(txn);
  link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, R"(code=AUTH\r\nttid=9\r\n)"));
  v_txn_t& next =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  ASSERT_TRUE(machines().wait_end(next));
  EXPECT_EQ(next.srv_state, v_srv_state_t::APPROVED);
  EXPECT_EQ(next.srv_resp.get_or("verbiage"), "On time");
  EXPECT_FALSE(next.srv_resp.contains("ttid"));
  ASSERT_EQ(link().logged().size(), 2u);
  EXPECT_EQ(link().logged()[1].conn, link().logged()[0].conn);
  EXPECT_EQ(LK_conn_status(*comm_trevala_conn()), LK_status::connected);  // dropped quietly, not bad data
  loop.poll();
  EXPECT_EQ(machines().runs_of(txn), runs);
  EXPECT_EQ(txn.srv_state, v_srv_state_t::NO_ANSWER);
  EXPECT_EQ(txn.outcome, v_outcome_t::NONE);
  EXPECT_FALSE(txn.srv_resp.contains("ttid"));
  EXPECT_EQ(txn.ttid, "");
}

TEST_F(TrevalaFlowTest, SendsWithoutALocalTimerEndAtTheLibraryDeadline) {
  connect_first();
  link().set_rules(R"({"rules": [{"match": {"action": "*"}, "no_answer": true}]})");
  struct Case {
    base::Dict srv_req;
    std::uint32_t action;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {req({{"action", "sale"}, {"timeout", "0"}}), V_ACTION_TXNREQUEST, 120s},
      {req({{"action", "sale"}}), V_ACTION_PASSTHROUGH, 120s},  // the inserted "30" + 90 s
      {req({{"action", "sale"}, {"timeout", "10"}}), V_ACTION_PASSTHROUGHMAC, 100s},
      {req({{"action", "admin"}, {"timeout", "0"}}), V_ACTION_PASSTHROUGH, 120s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.srv_req.get_or("timeout", "-")) + " " + std::to_string(c.action));
    OperatorLines operator_log;
    v_txn_t& txn = machines().start(v_create_state_machine_trevala(), {}, c.action, c.srv_req);
    ASSERT_TRUE(link().wait_logged(1));
    EXPECT_FALSE(txn.srv_timer.running());
    machines().advance(c.deadline - 1ms);
    EXPECT_EQ(machines().end_of(txn), V_SM_WAIT);
    machines().advance(1ms);
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(txn.srv_state, v_srv_state_t::NO_ANSWER);
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    const std::string no_response = "No response from 127.0.0.1:" + std::to_string(server_->port()) + " within " +
                                    std::to_string(c.deadline.count() / 1000) + " s";
    if (v_trevala_send_kind(c.srv_req.get_or("action")) == v_trevala_send_kind_t::payment) {
      // The server has the payment and may have approved it: timed out, never declined, and the
      // operator has it.
      EXPECT_EQ(txn.srv_resp.get_or("verbiage"), V_VERBIAGE_OUTCOME_UNKNOWN);
      EXPECT_EQ(txn.srv_resp.get_or("code"), "timeout");
      EXPECT_EQ(txn.unsettled, v_unsettled_t::OUTCOME_UNKNOWN);
      EXPECT_EQ(operator_log.take(),
                std::vector<std::string>{"ERROR : Payment not taken back: action sale, v_groupid " +
                                         std::string(txn.extra().get_or("v_groupid")) +
                                         ", amount (none), account (none), ttid (none): its answer never came (" +
                                         no_response + "); " + std::string(V_WHY_NO_TTID)});
    } else {
      EXPECT_EQ(txn.srv_resp.get_or("verbiage"), no_response);
      EXPECT_EQ(txn.unsettled, v_unsettled_t::NONE);
      EXPECT_EQ(operator_log.take(), std::vector<std::string>{});
    }
    EXPECT_EQ(txn.reply.get_or("verbiage"), txn.srv_resp.get_or("verbiage"));
    EXPECT_EQ(comm_trevala_orphan_count(), 0u);  // what still listens for an answer holds no stop up
    log_base_ = server_->requests().size();
  }
}

// An answer past the client library's deadline still reaches the payment it answers while the
// connection stays open: an approval is then taken back, and the operator, told at the deadline
// that the payment is left undone, learns how it ended. On a connection made anew it can no
// longer come, and the deadline's line stands.
TEST_F(TrevalaFlowTest, ApprovalAfterTheDeadlineIsTakenBackWhileTheConnectionLasts) {
  struct Case {
    std::string_view name;
    bool own_deadline;  // the record's own send, with no local timer; else a late watch's
    bool reconnect;
    std::string late_body;
    std::vector<std::string> lines;  // after the deadline's, with "G" for the v_groupid
    std::size_t takebacks;
    std::string takeback_rules = R"({"match": {"action": "reversal"}, "reply": {"code": "AUTH"}})";
  };
  const std::string csv_takebacks = R"({"match": {"action": ["reversal", "void"]}, "raw": "a,b\r\n1,2\r\n"})";
  const std::string payment = "action sale, v_groupid G, amount 1.00, account XXXXXXXXXXXX1111, ttid ";
  const std::string answered = "Payment answered after its deadline: " + payment;
  const Case cases[] = {
      {"late watch, approved", false, false, R"(code=AUTH\r\nttid=5560\r\n)",
       {"WARN  : " + answered + "5560: approved; the service takes it back", "INFO  : " + answered + "5560: reversed"},
       1},
      {"record without a local timer, approved", true, false, R"(code=AUTH\r\nttid=5561\r\n)",
       {"WARN  : " + answered + "5561: approved; the service takes it back", "INFO  : " + answered + "5561: reversed"},
       1},
      {"late watch, declined", false, false, R"(code=DENY\r\n)",
       {"WARN  : " + answered + "(none): not approved; nothing to take back"}, 0},
      // A late payment is read as a record's payment send is.
      {"late watch, success", false, false, R"(code=SUCCESS\r\nttid=5564\r\n)",
       {"WARN  : " + answered + "5564: approved; the service takes it back", "INFO  : " + answered + "5564: reversed"},
       1},
      {"late watch, comma-separated body", false, false, R"(a,b\r\n1,2\r\n)",
       {"WARN  : " + answered + "(none): answered in a form that cannot be read: it may be an approval",
        "ERROR : Payment not taken back: " + payment + "(none): answered after its deadline in a form that cannot be "
        "read; no ttid to reverse it with: check it with the payment server, void it by hand if it was approved"},
       0},
      // A take-back is confirmed only by a key=value answer that approves it.
      {"late watch, reversal answered by a comma-separated body", false, false, R"(code=AUTH\r\nttid=5565\r\n)",
       {"WARN  : " + answered + "5565: approved; the service takes it back", "INFO  : " + answered + "5565: voided"},
       2,
       R"({"match": {"action": "reversal"}, "raw": "a,b\r\n1,2\r\n"}, )"
       R"({"match": {"action": "void"}, "reply": {"code": "AUTH"}})"},
      {"late watch, reversal and void answered by comma-separated bodies", false, false,
       R"(code=AUTH\r\nttid=5566\r\n)",
       {"WARN  : " + answered + "5566: approved; the service takes it back",
        "ERROR : Payment not taken back: " + payment + "5566: approved after its deadline; its reversal was not "
        "confirmed (its answer could not be read) and its void was not confirmed (its answer could not be read): "
        "check it, void it by hand"},
       2, csv_takebacks},
      {"connection made anew", false, true, R"(code=AUTH\r\nttid=5562\r\n)", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().use(*server_, "persist_conn=true\n");
    OperatorLines operator_log;
    v_txn_t* sale = nullptr;
    std::string why;
    if (c.own_deadline) {
      connect_first();
      link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
      sale = &machines().prepare(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST,
                                 req({{"action", "sale"}, {"amount", "1.00"}, {"timeout", "0"}}));
      sale->sensitive->insert("account", pan);
      flow_test::run_machine(*sale);
      ASSERT_TRUE(link().wait_logged(1));
      machines().advance(120s);
      ASSERT_TRUE(machines().wait_end(*sale));
      why = "; " + std::string(V_WHY_NO_TTID);
    } else {
      sale = &timed_out_sale();
      machines().advance(45s);  // 120 s after the send
      why = "; if it was approved, void it by hand";
    }
    const std::string groupid(sale->extra().get_or("v_groupid"));
    const auto named = [&](std::string line) {
      if (const auto at = line.find("v_groupid G,"); at != std::string::npos) line.replace(at + 10, 1, groupid);
      return line;
    };
    ASSERT_TRUE(loop.run_until([] { return comm_trevala_orphan_count() == 0; }));
    EXPECT_EQ(operator_log.take(),
              std::vector<std::string>{named("ERROR : Payment not taken back: " + payment +
                                             "(none): its answer never came (No response from 127.0.0.1:" +
                                             std::to_string(server_->port()) + " within 120 s)" + why)});
    EXPECT_EQ(comm_trevala_orphan_count(), 0u);
    if (c.reconnect) comm_trevala_disconnect();

    link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, c.late_body, c.takeback_rules));
    v_txn_t& next =
        machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
    ASSERT_TRUE(machines().wait_end(next));
    ASSERT_TRUE(link().wait_logged(2 + c.takebacks));
    std::vector<std::string> lines;
    loop.run_until([&] {
      for (std::string& line : operator_log.take()) lines.push_back(std::move(line));
      return lines.size() >= c.lines.size();
    });
    loop.run_for(50ms);  // nothing more comes
    for (std::string& line : operator_log.take()) lines.push_back(std::move(line));
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(named(line));
    EXPECT_EQ(lines, expected);
    const auto log = link().logged();
    ASSERT_EQ(log.size(), 2 + c.takebacks);
    if (c.takebacks != 0) {
      EXPECT_EQ(log[2].request.get_or("action"), "reversal");
      EXPECT_EQ(log[2].request.get_or("ttid"), c.late_body.substr(c.late_body.find("ttid=") + 5, 4));
      EXPECT_EQ(log[2].request.get_or("reversal_reason"), "TIMEOUT");
      EXPECT_EQ(log[2].request.get_or("v_groupid"), groupid);
    }
    EXPECT_EQ(comm_trevala_orphan_count(), 0u);
  }
}

// Past its deadline a sale's answer is only listened for, which a stop does not count; once an
// approval comes after all, its take-back is counted again until it ends.
TEST_F(TrevalaFlowTest, ATakeBackOfAnApprovalPastTheDeadlineIsCountedForTheStop) {
  link().use(*server_, "persist_conn=true\n");
  OperatorLines operator_log;
  v_txn_t& sale = timed_out_sale();
  machines().advance(45s);  // 120 s after the send: the library gave the sale up
  ASSERT_TRUE(loop.run_until([] { return comm_trevala_orphan_count() == 0; }));
  link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, R"(code=AUTH\r\nttid=5563\r\n)",
                                            R"({"match": {"action": "reversal"}, "no_answer": true}, )"
                                            R"({"match": {"action": "void"}, "reply": {"code": "AUTH"}})"));
  v_txn_t& check =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  ASSERT_TRUE(machines().wait_end(check));
  ASSERT_TRUE(link().wait_logged(3));
  EXPECT_EQ(link().logged().at(2).request.get_or("action"), "reversal");
  EXPECT_EQ(comm_trevala_orphan_count(), 1u);
  machines().advance(120s);  // the reversal's deadline: the void that follows is answered
  ASSERT_TRUE(loop.run_until([] { return comm_trevala_orphan_count() == 0; }));
  EXPECT_EQ(link().logged().back().request.get_or("action"), "void");
  operator_log.take();
  v_txn_destroy(&sale);
}

TEST_F(TrevalaFlowTest, FailuresBeforeOrUnderTheSend) {
  struct Case {
    std::string_view name;
    std::string ini_lines;
    std::string rules;
    base::Dict srv_req;
    int machine_end;
    v_srv_state_t srv_state;
    std::string verbiage;  // "*" for the client library's text
    std::string code;      // of srv_resp
    std::size_t logged;
    bool operator_line = false;  // the payment is left to the operator
  };
  const Case cases[] = {
      {"certificate without key", "ssl_auth_cert=/etc/ssl/client.pem\n", "", req({{"action", "chkpwd"}}), V_SM_ERROR,
       v_srv_state_t::NO_ANSWER, "Failed to create Trevala connection", "", 0},
      {"key without certificate", "ssl_auth_key=/etc/ssl/client.key\n", "", req({{"action", "sale"}}), V_SM_ERROR, v_srv_state_t::NO_ANSWER,
       "Failed to create Trevala connection", "", 0},
      {"a key that cannot travel", "", "", req({{"action", "sale"}, {"bad=key", "x"}}), V_SM_ERROR, v_srv_state_t::NOT_APPROVED,
       "Failed to send transaction to Trevala", "", 0},
      // Written, then lost: the server may have approved it, so it reads as timed out, its outcome
      // unknown, and the operator has it.
      {"payment, connection dropped", "", R"({"rules": [{"match": {"action": "sale"}, "drop": true}]})",
       req({{"action", "sale"}, {"amount", "4.00"}}), V_SM_DONE, v_srv_state_t::NO_ANSWER,
       std::string(V_VERBIAGE_OUTCOME_UNKNOWN), "timeout", 1, true},
      {"password check, connection dropped", "", R"({"rules": [{"match": {"action": "chkpwd"}, "drop": true}]})",
       req({{"action", "chkpwd"}}), V_SM_DONE, v_srv_state_t::NO_ANSWER, "*", "", 1},
      // Never written: the server never saw it.
      {"payment, unusable client files", "ssl_auth_cert=/nonexistent.pem\nssl_auth_key=/nonexistent.key\n", "",
       req({{"action", "sale"}}), V_SM_DONE, v_srv_state_t::NO_ANSWER, "*", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().use(*server_, c.ini_lines);
    if (!c.rules.empty()) link().set_rules(c.rules);
    OperatorLines operator_log;
    v_txn_t& txn = machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, c.srv_req);
    ASSERT_TRUE(machines().wait_end(txn));
    const std::vector<std::string> lines = operator_log.take();
    if (c.operator_line) {
      EXPECT_EQ(lines, std::vector<std::string>{"ERROR : Payment not taken back: action sale, v_groupid " +
                                                std::string(txn.extra().get_or("v_groupid")) +
                                                ", amount 4.00, account (none), ttid (none): the connection ended "
                                                "after it was sent (Connection to 127.0.0.1:" +
                                                std::to_string(server_->port()) + " closed by the server); " +
                                                std::string(V_WHY_NO_TTID)});
      EXPECT_EQ(txn.unsettled, v_unsettled_t::OUTCOME_UNKNOWN);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
      EXPECT_EQ(txn.unsettled, v_unsettled_t::NONE);
    }
    EXPECT_EQ(machines().end_of(txn), c.machine_end);
    EXPECT_EQ(txn.srv_state, c.srv_state);
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    const std::string_view verbiage = txn.srv_resp.get_or("verbiage");
    if (c.verbiage == "*") {
      EXPECT_FALSE(verbiage.empty());
    } else {
      EXPECT_EQ(verbiage, c.verbiage);
    }
    EXPECT_EQ(txn.srv_resp.get_or("code"), c.code);
    EXPECT_EQ(txn.reply.get_or("verbiage"), verbiage);
    EXPECT_EQ(txn.srv_trans, nullptr);
    EXPECT_EQ(link().logged().size(), c.logged);
  }
}

TEST_F(TrevalaFlowTest, TearDownWhileWaitingStillRecordsTheAnswer) {
  struct Case {
    v_sm_def_t machine;
    std::string action;
    std::string reply;
    std::string ttid;
    v_outcome_t outcome;
  };
  const Case cases[] = {
      {v_create_state_machine_trevala(), "sale", R"({"code": "AUTH", "ttid": "77"})", "77", v_outcome_t::APPROVED},
      // "success" approves as "auth" does, in any case; a decline is the caller's to read.
      {v_create_state_machine_trevala(), "sale", R"({"code": "SUCCESS", "ttid": "76"})", "76", v_outcome_t::APPROVED},
      {v_create_state_machine_trevala(), "sale", R"({"code": "success"})", "", v_outcome_t::APPROVED},
      {v_create_state_machine_trevala(), "sale", R"({"code": "DENY", "ttid": "78"})", "78", v_outcome_t::NONE},
      // A record that never paid stays so, whatever its password check answered.
      {v_create_state_machine_chkpwd(), "chkpwd", R"({"code": "AUTH", "ttid": "79"})", "", v_outcome_t::NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.reply);
    link().set_rules(R"({"rules": [{"match": {"action": ")" + c.action + R"("}, "reply": )" + c.reply +
                     R"(, "delay": 0.3}]})");
    v_txn_t& txn = machines().start(c.machine, {}, V_ACTION_TXNREQUEST, req({{"action", c.action}}));
    ASSERT_EQ(machines().end_of(txn), V_SM_WAIT);
    // What a cancel does: the result, then a reset of the machine.
    v_txn_set_result(txn, v_errcode_t::CANCELED, "Canceled");
    txn.machine->reset(V_SM_ERROR);
    flow_test::run_machine(txn);
    EXPECT_EQ(machines().end_of(txn), V_SM_WAIT);  // the clean-up waits for the answer
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
    EXPECT_EQ(txn.ttid, c.ttid);
    EXPECT_EQ(txn.outcome, c.outcome);
    EXPECT_EQ(txn.result, v_errcode_t::CANCELED);  // the clean-up never makes it a success
    EXPECT_TRUE(txn.srv_req.empty());
  }
}

// A record as an approved sale leaves it: the sends that follow (EMV completion, signature
// upload) and a cancel during one report their own answer and never touch the approval.
TEST_F(TrevalaFlowTest, LaterSendsNeverTouchAnApproval) {
  connect_first();
  const base::Dict emvcomplete = req({{"action", "emvcomplete"}});
  const base::Dict imageadd = req({{"action", "admin"}, {"admin", "imageadd"}, {"ttid", "5001"}, {"image", "AAAA"}});
  struct Case {
    std::string_view name;
    std::string rules;
    base::Dict srv_req;
    bool cancel;  // the machine is torn down while the send waits
    std::chrono::milliseconds clock;  // moved after the send went out: the local timer
    int end;
  };
  const Case cases[] = {
      {"emvcomplete unanswered", R"({"rules": [{"match": {"action": "emvcomplete"}, "no_answer": true}]})",
       emvcomplete, false, 25s, V_SM_DONE},
      {"imageadd that cannot be sent", "", req({{"action", "admin"}, {"admin", "imageadd"}, {"bad=key", "x"}}), false,
       0ms, V_SM_ERROR},
      {"cancel during emvcomplete answered SUCCESS",
       R"({"rules": [{"match": {"action": "emvcomplete"}, "reply": {"code": "SUCCESS"}}]})", emvcomplete, true, 0ms,
       V_SM_ERROR},
      {"cancel during emvcomplete, unanswered",
       R"({"rules": [{"match": {"action": "emvcomplete"}, "no_answer": true}]})", emvcomplete, true, 25s, V_SM_ERROR},
      {"cancel during emvcomplete answered AUTH with another ttid",
       R"({"rules": [{"match": {"action": "emvcomplete"}, "reply": {"code": "AUTH", "ttid": "9999"}}]})", emvcomplete,
       true, 0ms, V_SM_ERROR},
      {"imageadd, connection dropped", R"({"rules": [{"match": {"action": "admin"}, "drop": true}]})", imageadd, false,
       0ms, V_SM_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().set_rules(c.rules.empty() ? R"({"rules": []})" : c.rules);
    v_txn_t& txn = machines().prepare(v_create_state_machine_trevala_nofail(), {}, V_ACTION_TXNREQUEST, c.srv_req);
    v_txn_set_result(txn, v_errcode_t::SUCCESS);
    txn.outcome = v_outcome_t::APPROVED;
    txn.ttid = "5001";
    flow_test::run_machine(txn);
    if (c.cancel) {
      txn.machine->reset(V_SM_ERROR);
      flow_test::run_machine(txn);
    }
    if (c.clock > 0ms) machines().advance(c.clock);
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), c.end);
    EXPECT_NE(txn.srv_state, v_srv_state_t::OUTSTANDING);
    EXPECT_EQ(txn.result, v_errcode_t::SUCCESS);
    EXPECT_EQ(txn.reply.get_or("v_errorcode"), "SUCCESS");
    EXPECT_EQ(txn.outcome, v_outcome_t::APPROVED);
    EXPECT_EQ(txn.ttid, "5001");
  }
}

// A payment whose local timer ran out may still be approved: that approval is taken back, and
// what cannot be taken back is left to the operator with what identifies the payment.
TEST_F(TrevalaFlowTest, LateApprovalOfAPaymentIsTakenBack) {
  struct Case {
    std::string_view name;
    std::string late_body;  // the payment's answer, JSON-escaped key=value lines
    std::string takeback_rules;
    std::vector<std::string> takebacks;  // the actions that follow, in order
    std::string ttid;
    std::string undone;  // why the operator's log says it was not taken back; empty: it says nothing
  };
  const Case cases[] = {
      {"approved: reversed", R"(code=AUTH\r\nttid=5555\r\n)",
       R"({"match": {"action": "reversal"}, "reply": {"code": "AUTH"}})", {"reversal"}, "5555", ""},
      {"reversal refused: voided", R"(code=AUTH\r\nttid=5556\r\n)",
       R"({"match": {"action": "reversal"}, "reply": {"code": "DENY"}}, {"match": {"action": "void"}, "reply": {"code": "AUTH"}})",
       {"reversal", "void"}, "5556", ""},
      {"declined", R"(code=DENY\r\nttid=5557\r\n)", "", {}, "", ""},
      {"approved without a ttid", R"(code=AUTH\r\n)", "", {}, "",
       "approved after the local timeout without a ttid: void it by hand"},
      {"reversal and void refused", R"(code=AUTH\r\nttid=5558\r\n)",
       R"({"match": {"action": ["reversal", "void"]}, "reply": {"code": "DENY"}})", {"reversal", "void"}, "5558",
       "approved after the local timeout; neither its reversal nor its void was approved: void it by hand"},
      // What the service cannot read, the operator is told it could not read: it may be an
      // approval, or a take-back that went through.
      {"answered in a form that cannot be read", R"(a,b\r\n1,2\r\n)", "", {}, "",
       "answered after the local timeout in a form that cannot be read; no ttid to reverse it with: check it with "
       "the payment server, void it by hand if it was approved"},
      {"reversal refused, void answered in a form that cannot be read", R"(code=AUTH\r\nttid=5559\r\n)",
       R"({"match": {"action": "reversal"}, "reply": {"code": "DENY"}}, )"
       R"({"match": {"action": "void"}, "raw": "a,b\r\n1,2\r\n"})",
       {"reversal", "void"}, "5559",
       "approved after the local timeout; its reversal was not approved and its void was not confirmed (its answer "
       "could not be read): check it, void it by hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().use(*server_);
    OperatorLines operator_log;
    v_txn_t& txn = timed_out_sale();
    ASSERT_EQ(machines().end_of(txn), V_SM_DONE);
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    EXPECT_EQ(comm_trevala_orphan_count(), 1u);

    // The answer comes now, ahead of another record's password check.
    link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, c.late_body, c.takeback_rules));
    v_txn_t& next =
        machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
    ASSERT_TRUE(machines().wait_end(next));
    EXPECT_EQ(next.srv_state, v_srv_state_t::APPROVED);
    ASSERT_TRUE(loop.run_until([] { return comm_trevala_orphan_count() == 0; }, 20s));
    ASSERT_TRUE(link().wait_logged(2 + c.takebacks.size()));
    const auto log = link().logged();
    ASSERT_EQ(log.size(), 2 + c.takebacks.size());
    for (std::size_t i = 0; i < c.takebacks.size(); ++i) {
      const base::Dict& sent = log[2 + i].request;
      EXPECT_EQ(sent.get_or("action"), c.takebacks[i]);
      EXPECT_EQ(sent.get_or("ttid"), c.ttid);
      EXPECT_EQ(sent.get_or("reversal_reason"), "TIMEOUT");
      EXPECT_EQ(sent.get_or("username"), "u1");
      EXPECT_EQ(sent.get_or("password"), "********");
      EXPECT_EQ(sent.get_or("serialnum"), "12345678");
      EXPECT_EQ(sent.get_or("v_groupid"), txn.extra().get_or("v_groupid"));
    }
    // The record has answered "timed out" and stays so.
    EXPECT_EQ(txn.outcome, v_outcome_t::NONE);
    EXPECT_EQ(txn.ttid, "");
    const std::vector<std::string> expected_log =
        c.undone.empty() ? std::vector<std::string>{} : std::vector{undone_line(txn, c.ttid.empty() ? "(none)" : c.ttid, c.undone)};
    EXPECT_EQ(operator_log.take(), expected_log);
  }
}

// A late answer that never comes within the client library's deadline, or a link that goes
// while an answer is awaited: the payment is left to the operator, never forgotten quietly.
TEST_F(TrevalaFlowTest, LatePaymentLeftUnknownIsLoggedForTheOperator) {
  const std::string stopped_watching = "the service stopped before its answer came; if it was approved, void it by hand";
  const std::string stopped_reversing =
      "approved late; the service stopped while its reversal was under way: check it, void it by hand";
  struct Case {
    std::string_view name;
    std::string late_body;  // a late answer, with the reversal left unanswered; empty: none comes
    bool deadline;          // the library's deadline passes (120 s after the send), else the link goes
    std::string ttid;
    std::string why;
  };
  const Case cases[] = {
      {"deadline passes", "", true, "(none)",
       "its answer never came (No response from 127.0.0.1:" + std::to_string(server_->port()) +
           " within 120 s); if it was approved, void it by hand"},
      {"link goes while the answer is awaited", "", false, "(none)", stopped_watching},
      {"link goes while the reversal is awaited", R"(code=AUTH\r\nttid=5559\r\n)", false, "5559", stopped_reversing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().use(*server_);
    OperatorLines operator_log;
    v_txn_t& txn = timed_out_sale();
    if (!c.late_body.empty()) {
      link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, c.late_body,
                                                R"({"match": {"action": "reversal"}, "no_answer": true})"));
      v_txn_t& next =
          machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
      ASSERT_TRUE(machines().wait_end(next));
      ASSERT_TRUE(link().wait_logged(3));
      EXPECT_EQ(link().logged().at(2).request.get_or("action"), "reversal");
    }
    EXPECT_EQ(operator_log.take(), std::vector<std::string>{});
    if (c.deadline) {
      machines().advance(44s);
      EXPECT_EQ(comm_trevala_orphan_count(), 1u);
      machines().advance(1s);
      ASSERT_TRUE(loop.run_until([] { return comm_trevala_orphan_count() == 0; }, 5s));
    } else {
      comm_trevala_deinit();
    }
    EXPECT_EQ(operator_log.take(), std::vector{undone_line(txn, c.ttid, c.why)});
  }
}

// What still runs after a cancel (a step that was finishing, the cancel handling) may take a
// payment back or complete one, never start one.
TEST_F(TrevalaFlowTest, CanceledRecordStartsNoPayment) {
  link().set_rules(R"({"rules": [{"match": {"action": ["reversal", "void"]}, "reply": {"code": "AUTH"}}]})");
  const struct {
    const char* action;
    bool sent;
  } rows[] = {{"sale", false}, {"return", false}, {"reversal", true}, {"void", true}, {"emvcomplete", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    log_base_ = server_->requests().size();
    v_txn_t& txn = machines().prepare(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST,
                                      req({{"action", row.action}, {"ttid", "5001"}}));
    devices.running_op = true;  // so the cancel leaves the machine running
    v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
    devices.running_op = false;
    flow_test::run_machine(txn);
    ASSERT_TRUE(machines().wait_end(txn));
    if (row.sent) {
      EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
      EXPECT_EQ(txn.srv_state, v_srv_state_t::APPROVED);
      ASSERT_EQ(link().logged().size(), 1u);
    } else {
      EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
      EXPECT_EQ(txn.srv_state, v_srv_state_t::NOT_APPROVED);
      EXPECT_EQ(txn.reply.get_or("verbiage"), "Payment not sent: transaction canceled");
      EXPECT_TRUE(link().logged().empty());
    }
  }
}

TEST_F(TrevalaFlowTest, TearDownAfterALocalTimeoutDoesNotWait) {
  connect_first();
  link().set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "no_answer": true}]})");
  v_txn_t& txn =
      machines().start(v_create_state_machine_trevala_nofail(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  txn.machine->reset(V_SM_ERROR);
  machines().advance(5s);  // the timer ends the send; the queued runner tears the machine down
  EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
  EXPECT_EQ(txn.outcome, v_outcome_t::NONE);
  EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
}

TEST_F(TrevalaFlowTest, RecordDestroyedWhileItsSendWaits) {
  connect_first();
  link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
  v_txn_t& txn = machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "sale"}}));
  ASSERT_TRUE(link().wait_logged(1));
  v_txn_destroy(&txn);

  // Its answer comes back to no one, ahead of the next send's, and the connection goes on
  // serving others.
  link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, R"(code=AUTH\r\n)"));
  v_txn_t& next =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  ASSERT_TRUE(machines().wait_end(next));
  EXPECT_EQ(next.srv_state, v_srv_state_t::APPROVED);
  EXPECT_EQ(next.srv_resp.get_or("verbiage"), "On time");
  EXPECT_EQ(LK_conn_status(*comm_trevala_conn()), LK_status::connected);

  machines().advance(100s);  // no timer of the record fires
  link().set_rules(R"({"rules": []})");
  v_txn_t& last =
      machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", "chkpwd"}}));
  ASSERT_TRUE(machines().wait_end(last));
  EXPECT_EQ(last.srv_state, v_srv_state_t::APPROVED);
}

TEST_F(TrevalaFlowTest, AnswerStates) {
  struct Case {
    std::string rule;
    v_srv_state_t srv_state;
    std::string raw;
    std::string action = "sale";
  };
  const Case cases[] = {
      {R"({"match": {"action": "sale"}, "reply": {"code": "auth"}})", v_srv_state_t::APPROVED, ""},
      {R"({"match": {"action": "sale"}, "reply": {"code": "Success"}})", v_srv_state_t::APPROVED, ""},
      {R"({"match": {"action": "sale"}, "reply": {"code": "DENY", "verbiage": "Declined"}})", v_srv_state_t::NOT_APPROVED, ""},
      {R"({"match": {"action": "sale"}, "reply": {"verbiage": "no code"}})", v_srv_state_t::NOT_APPROVED, ""},
      {R"({"match": {"action": "sale"}, "raw": "a,b\r\n1,2\r\n"})", v_srv_state_t::APPROVED, "a,b\r\n1,2\r\n"},
      // A take-back is confirmed only by a key=value answer that approves it.
      {R"({"match": {"action": "reversal"}, "reply": {"code": "AUTH"}})", v_srv_state_t::APPROVED, "", "reversal"},
      {R"({"match": {"action": "void"}, "raw": "a,b\r\n1,2\r\n"})", v_srv_state_t::NOT_APPROVED,
       "a,b\r\n1,2\r\n", "void"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    link().set_rules(R"({"rules": [)" + c.rule + "]}");
    v_txn_t& txn =
        machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, req({{"action", c.action}}));
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
    EXPECT_EQ(txn.srv_state, c.srv_state);
    EXPECT_EQ(txn.srv_raw, c.raw);
    EXPECT_EQ(txn.srv_resp.empty(), !c.raw.empty());
    EXPECT_NE(txn.result, v_errcode_t::SUCCESS);  // the send itself never answers success
  }
}

}  // namespace
