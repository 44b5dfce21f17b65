// Requests acting on a running record: match, status, cancel, pole message, txnfinish; the
// cancel of a running record and the reap of abandoned txnstarts.
#include "service/core/txn_match.h"

#include <gtest/gtest.h>

#include "base/state_machine.h"
#include "service/core/tests/txn_fixture.h"

namespace {

using txn_test::counting_runner;
using txn_test::RecordingSink;
using txn_test::runs;
using txn_test::TxnTest;

// The handler always answers kWait, so a machine built on it stays parked in its one state however
// often it is run.
int wait_state(v_txn_t*, base::NextId*) { return base::sm::kWait; }

// A machine waiting in one state with the given description and status category.
std::unique_ptr<v_txn_machine_t> waiting_machine(v_txn_t& txn, std::string_view description, v_status_t status) {
  // The state's last argument is the status category, passed as an int; the status requests below
  // report it from the machine when no status override has been set.
  auto def = base::StateMachineBuilder<v_txn_t>("Sale")
                 .add_state(1, description, wait_state, nullptr, static_cast<int>(status))
                 .build();
  auto machine = std::make_unique<v_txn_machine_t>(def);
  // One run enters state 1 and stops there. A later run that returns kError shows that a cancel
  // has reset the machine.
  EXPECT_EQ(machine->run(&txn), base::sm::kWait);
  return machine;
}

// Each request in these tests carries the same username and password as the running record T1
// unless a case changes them, so only the key under test differs.
class MatchTest : public TxnTest {
protected:
  // The running record every request below asks about.
  v_txn_t& running(std::uint32_t action = V_ACTION_TXNREQUEST) {
    // The record is registered under "T1" so that requests naming v_id T1 can find it.
    // make_registered expects the registration to succeed, and the looping tests destroy their
    // records at the end of each case before registering T1 again.
    v_txn_t& txn = records().make_registered(
        "T1", {{"v_action", "txnrequest"}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}, {"action", "sale"}},
        action);
    // The counting runner shows, after loop.poll(), whether a cancel, reap or finish queued the
    // record to run again.
    txn.runner = counting_runner;
    return txn;
  }
  // A request from the same user about T1, plus extra keys.
  v_txn_t& asking(std::uint32_t action, std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
    // The asking record is created directly on the registry and is not registered under any v_id;
    // it holds only v_id, the credentials and the extra keys.
    base::Dict request({{"v_id", "T1"}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}}, true);
    for (const auto& [k, v] : extra) request.set(k, v);
    v_txn_t& txn = v_txn_create(registry, std::move(request), {});
    txn.action = action;
    return txn;
  }
};

// ---- Match ----------------------------------------------------------------------------------------

TEST_F(MatchTest, MatchChecksVidUserAndPassword) {
  // v_txn_get_match_tran looks up the record named by v_id. It returns that record only when the
  // username matches without regard to case and the password matches exactly. Otherwise it returns
  // null and writes the error code, verbiage and v_errorcode into the asking record.
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::string_view, std::string_view>> request;
    v_errcode_t code;
    const char* verbiage;
  };
  // A missing or empty v_id is INVALID_USE and an unknown one is UID_NOT_FOUND. Every credential
  // mismatch, including a password prefix or a missing password, gets the same "Authentication
  // mismatch".
  const Case cases[] = {
      {"match", {{"v_id", "T1"}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}}, v_errcode_t::SUCCESS, nullptr},
      {"user name in another case", {{"v_id", "T1"}, {"username", "MERCHANT:clerk"}, {"password", "Pa55word"}},
       v_errcode_t::SUCCESS, nullptr},
      {"no v_id", {{"username", "Merchant:Clerk"}, {"password", "Pa55word"}}, v_errcode_t::INVALID_USE,
       "v_id missing or invalid command"},
      {"empty v_id", {{"v_id", ""}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}}, v_errcode_t::INVALID_USE,
       "v_id missing or invalid command"},
      {"unknown v_id", {{"v_id", "T2"}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}},
       v_errcode_t::UID_NOT_FOUND, "No outstanding transaction found"},
      {"password in another case", {{"v_id", "T1"}, {"username", "Merchant:Clerk"}, {"password", "PA55WORD"}},
       v_errcode_t::INVALID_PARAM, "Authentication mismatch"},
      {"password prefix", {{"v_id", "T1"}, {"username", "Merchant:Clerk"}, {"password", "Pa55"}},
       v_errcode_t::INVALID_PARAM, "Authentication mismatch"},
      {"no password", {{"v_id", "T1"}, {"username", "Merchant:Clerk"}}, v_errcode_t::INVALID_PARAM,
       "Authentication mismatch"},
      {"other user", {{"v_id", "T1"}, {"username", "Merchant:Other"}, {"password", "Pa55word"}},
       v_errcode_t::INVALID_PARAM, "Authentication mismatch"},
  };
  v_txn_t& txn = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_txn_t& status = v_txn_create(registry, base::Dict(c.request, true), {});
    const v_txn_t* found = v_txn_get_match_tran(status);
    EXPECT_EQ(found, c.code == v_errcode_t::SUCCESS ? &txn : nullptr);
    if (c.verbiage) {
      EXPECT_EQ(status.result, c.code);
      EXPECT_EQ(status.reply.get_or("verbiage"), c.verbiage);
      // v_errorcode carries the text form of the code given by v_errcode_from_enum, which is
      // dereferenced here as holding a value for every code in the table.
      EXPECT_EQ(status.reply.get_or("v_errorcode"), *v_errcode_from_enum(c.code));
    }
  }
  EXPECT_EQ(txn.canceled, v_txn_cancel_t::RUNNING);  // failed matches leave the running record alone
}

// Two records that both lack a password still match: an absent password on each side counts as
// equal.
TEST_F(MatchTest, RecordsWithoutPasswordsMatchEachOther) {
  v_txn_t& txn = records().make_registered("T1", {{"username", "u:s"}}, V_ACTION_TXNREQUEST);
  v_txn_t& status = records().make({{"v_id", "T1"}, {"username", "u:s"}}, V_ACTION_STATUS);
  EXPECT_EQ(v_txn_get_match_tran(status), &txn);
}

// ---- Status ---------------------------------------------------------------------------------------

TEST_F(MatchTest, StatusReportsTheRunningState) {
  // v_txn_do_status answers about T1 with a verbiage, a v_status name, whether the record can be
  // canceled, and v_represent for a card reject reason.
  struct Case {
    const char* name;
    void (*arrange)(v_txn_t& txn);
    const char* verbiage;
    const char* status;
    const char* cancelable;
    const char* represent;  // nullptr: none
  };
  // A canceled record reports "Canceling..." and CANCEL even over a status set by v_status_update.
  // Such a status beats the machine's state, and the state's description is used unless it is
  // empty; otherwise the answer is "Working..." and WORKING. The reject reason appears only beside
  // card statuses such as CARD_S, not beside REMOVECARD.
  const Case cases[] = {
      {"no machine", [](v_txn_t&) {}, "Working...", "WORKING", "yes", nullptr},
      {"active state",
       [](v_txn_t& t) { t.machine = waiting_machine(t, "Requesting PIN", v_status_t::PIN); },
       "Requesting PIN", "PIN", "yes", nullptr},
      {"state without description",
       [](v_txn_t& t) { t.machine = waiting_machine(t, "", v_status_t::PIN); },
       "Working...", "WORKING", "yes", nullptr},
      {"status override wins",
       [](v_txn_t& t) {
         t.machine = waiting_machine(t, "Requesting PIN", v_status_t::PIN);
         v_status_update(t, v_status_t::CARD_S, "Requesting card swipe");
         t.reject_reason = v_cardreject_reason_t::BAD_SWIPE;
       },
       "Requesting card swipe", "CARD_S", "yes", "BAD_SWIPE"},
      {"reject reason only with card statuses",
       [](v_txn_t& t) {
         v_status_update(t, v_status_t::REMOVECARD, "Waiting for card removal");
         t.reject_reason = v_cardreject_reason_t::BAD_SWIPE;
       },
       "Waiting for card removal", "REMOVECARD", "yes", nullptr},
      {"canceled",
       [](v_txn_t& t) {
         v_status_update(t, v_status_t::PIN, "Requesting PIN");
         t.canceled = v_txn_cancel_t::CANCELED;
       },
       "Canceling...", "CANCEL", "no", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_txn_t& txn = running();
    c.arrange(txn);
    v_txn_t& status = asking(V_ACTION_STATUS);
    v_txn_do_status(status);
    EXPECT_EQ(status.result, v_errcode_t::SUCCESS);
    EXPECT_EQ(status.reply.get_or("verbiage"), c.verbiage);
    EXPECT_EQ(status.reply.get_or("v_status"), c.status);
    EXPECT_EQ(status.reply.get_or("v_cancelable"), c.cancelable);
    EXPECT_EQ(status.reply.get_or("v_represent", "<none>"), c.represent ? c.represent : "<none>");
    // Both records are destroyed so that the next case's running() registers T1 afresh.
    v_txn_destroy(&status);
    v_txn_destroy(&txn);
  }
}

// ---- Cancel ---------------------------------------------------------------------------------------

TEST_F(MatchTest, CancelWithWrongPasswordIsRefused) {
  // A cancel with the wrong password fails the match and leaves the running record's cancel state
  // untouched.
  v_txn_t& txn = running();
  v_txn_t& cancel = asking(V_ACTION_CANCEL, {{"password", "wrong"}});
  v_txn_do_cancel(cancel);
  EXPECT_EQ(cancel.result, v_errcode_t::INVALID_PARAM);
  EXPECT_EQ(cancel.reply.get_or("verbiage"), "Authentication mismatch");
  EXPECT_EQ(txn.canceled, v_txn_cancel_t::RUNNING);
}

// A successful cancel marks the record CANCELED and resets its machine so that its next run fails.
// It queues the record's runner on the loop instead of calling it at once.
TEST_F(MatchTest, CancelResetsTheMachineAndQueuesTheRunner) {
  v_txn_t& txn = running();
  txn.machine = waiting_machine(txn, "Requesting PIN", v_status_t::PIN);
  v_txn_t& cancel = asking(V_ACTION_CANCEL);
  v_txn_do_cancel(cancel);
  EXPECT_EQ(cancel.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(cancel.reply.get_or("verbiage"), "Canceling transaction");
  EXPECT_EQ(txn.canceled, v_txn_cancel_t::CANCELED);
  EXPECT_EQ(txn.machine->run(&txn), base::sm::kError);  // the reset makes it fail
  // The runner was queued rather than run inline, so it is poll() that makes the count reach 1.
  loop.poll();
  EXPECT_EQ(runs()["T1"], 1);

  // A second cancel of a record that is already canceling still succeeds, but with its own
  // verbiage.
  v_txn_t& again = asking(V_ACTION_CANCEL);
  v_txn_do_cancel(again);
  EXPECT_EQ(again.result, v_errcode_t::SUCCESS);
  EXPECT_EQ(again.reply.get_or("verbiage"), "Cancellation already in progress...");
}

// When the device reports an operation in progress, the cancel goes to the device through
// cancel_op. The record is still marked CANCELED, but its machine is not reset and no runner is
// queued.
TEST_F(MatchTest, CancelOfARunningDeviceOperationCancelsTheOperation) {
  v_txn_t& txn = running();
  txn.machine = waiting_machine(txn, "Requesting card", v_status_t::CARD);
  devices.running_op = true;
  v_txn_t& cancel = asking(V_ACTION_CANCEL);
  v_txn_do_cancel(cancel);
  EXPECT_EQ(devices.op_cancels, 1);
  EXPECT_EQ(txn.canceled, v_txn_cancel_t::CANCELED);
  loop.poll();
  EXPECT_EQ(runs().count("T1"), 0u);  // the device's completion resumes the record
  EXPECT_EQ(txn.machine->run(&txn), base::sm::kWait);
}

// A record whose action is V_ACTION_DEVICEPOLEMSG cannot be canceled, and the refusal is
// INVALID_USE.
TEST_F(MatchTest, CancelOfANonCancelableRecord) {
  running(V_ACTION_DEVICEPOLEMSG);
  v_txn_t& cancel = asking(V_ACTION_CANCEL);
  v_txn_do_cancel(cancel);
  EXPECT_EQ(cancel.result, v_errcode_t::INVALID_USE);
  EXPECT_EQ(cancel.reply.get_or("verbiage"), "Not eligible for cancellation");
}

// A cancel is refused where it could only hide what the payment server answered: an approval
// that is final, or a pass-through whose request the server may already have.
TEST_F(MatchTest, CancelNeverHidesTheServersAnswer) {
  // The outcome and the payment_final and payment_sent flags decide the answer. An approval blocks
  // a cancel only once it is final, and a decline does not block it even when final. A
  // pass-through, with or without MAC, blocks a cancel once it has been sent. The v_cancelable
  // field of a status must give the same verdict.
  const struct {
    const char* name;
    std::uint32_t action;
    v_outcome_t outcome;
    bool payment_final;
    bool payment_sent;
    bool cancelable;
  } rows[] = {
      {"sale approved, completion still to come", V_ACTION_TXNREQUEST, v_outcome_t::APPROVED, false, true, true},
      {"sale approved and final", V_ACTION_TXNREQUEST, v_outcome_t::APPROVED, true, true, false},
      {"sale declined, flow over", V_ACTION_TXNREQUEST, v_outcome_t::DECLINED, true, true, true},
      {"pass-through before its send", V_ACTION_PASSTHROUGH, v_outcome_t::NONE, false, false, true},
      {"pass-through on the wire", V_ACTION_PASSTHROUGH, v_outcome_t::NONE, false, true, false},
      {"pass-through with MAC after its send", V_ACTION_PASSTHROUGHMAC, v_outcome_t::NONE, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = running(row.action);
    txn.outcome = row.outcome;
    txn.payment_final = row.payment_final;
    txn.payment_sent = row.payment_sent;
    v_txn_set_result(txn, row.outcome == v_outcome_t::APPROVED ? v_errcode_t::SUCCESS : v_errcode_t::FAILURE);

    v_txn_t& status = asking(V_ACTION_STATUS);
    v_txn_do_status(status);
    EXPECT_EQ(status.reply.get_or("v_cancelable"), row.cancelable ? "yes" : "no");

    v_txn_t& cancel = asking(V_ACTION_CANCEL);
    v_txn_do_cancel(cancel);
    if (row.cancelable) {
      EXPECT_EQ(cancel.reply.get_or("verbiage"), "Canceling transaction");
      EXPECT_EQ(txn.canceled, v_txn_cancel_t::CANCELED);
    } else {
      EXPECT_EQ(cancel.result, v_errcode_t::INVALID_USE);
      EXPECT_EQ(cancel.reply.get_or("verbiage"), "Not eligible for cancellation");
      EXPECT_EQ(txn.canceled, v_txn_cancel_t::RUNNING);
      // A refused cancel leaves the record's outcome as it was.
      EXPECT_EQ(txn.outcome, row.outcome);
    }
    v_txn_destroy(&txn);
    v_txn_destroy(&status);
    v_txn_destroy(&cancel);
  }
}

// ---- Pole message ---------------------------------------------------------------------------------

TEST_F(MatchTest, PoleMessage) {
  // v_txn_do_pole forwards v_message for T1 to the device through update_pole. Each case breaks a
  // single condition. T1 must be a txnstart past its answer and not canceling, it must have the
  // pole-display capability, and pole_ok must be set.
  struct Case {
    const char* name;
    v_txnstart_stage_t stage;
    v_txn_cancel_t canceled;
    std::uint32_t caps;
    bool pole_ok;
    KD_result_t answer;
    v_errcode_t code;
    const char* verbiage;
  };
  constexpr std::uint32_t pole = KD_CAPS_POLE_DISPLAY;
  using S = v_txnstart_stage_t;
  using C = v_txn_cancel_t;
  // A device answer of FUNCNOTSUPPORTED is reported like a missing capability, while another
  // failing answer gets "could not be sent"; both are DEVICE_ERROR.
  const Case cases[] = {
      {"sent", S::ANSWERED, C::RUNNING, pole, true, KD_RESULT_SUCCESS, v_errcode_t::SUCCESS,
       "Pole message sent to device"},
      {"not a txnstart", S::NONE, C::RUNNING, pole, true, KD_RESULT_SUCCESS, v_errcode_t::INVALID_USE,
       "Pole display can only be used with quick chip"},
      {"canceling", S::ANSWERED, C::CANCELED, pole, true, KD_RESULT_SUCCESS, v_errcode_t::CANCELED,
       "Transaction is canceling"},
      {"no pole display", S::ANSWERED, C::RUNNING, KD_CAPS_EMV_CONTACT, true, KD_RESULT_SUCCESS,
       v_errcode_t::DEVICE_ERROR, "Device does not support pole display"},
      {"not now", S::FINISHING, C::RUNNING, pole, false, KD_RESULT_SUCCESS, v_errcode_t::FAILURE_CLOSE,
       "Pole display cannot be updated at this time"},
      {"device refuses", S::ANSWERED, C::RUNNING, pole, true, KD_RESULT_FUNCNOTSUPPORTED, v_errcode_t::DEVICE_ERROR,
       "Device does not support pole display"},
      {"device fails", S::ANSWERED, C::RUNNING, pole, true, KD_RESULT_INVALIDUSE, v_errcode_t::DEVICE_ERROR,
       "Pole message could not be sent to device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices.pole_messages.clear();
    devices.pole_answer = c.answer;
    v_txn_t& txn = running(V_ACTION_TXNSTART);
    txn.txnstart_stage = c.stage;
    txn.canceled = c.canceled;
    txn.caps = c.caps;
    txn.pole_ok = c.pole_ok;
    v_txn_t& pole_msg = asking(V_ACTION_DEVICEPOLEMSG, {{"v_message", "TOTAL 12.00"}});
    v_txn_do_pole(pole_msg);
    EXPECT_EQ(pole_msg.result, c.code);
    EXPECT_EQ(pole_msg.reply.get_or("verbiage"), c.verbiage);
    // The message reaches the device only when every check before the device passes: in this
    // table, the success case and the two cases where the device's answer is a failure.
    const bool reached_device = c.code == v_errcode_t::SUCCESS || c.answer != KD_RESULT_SUCCESS;
    EXPECT_EQ(devices.pole_messages, reached_device ? std::vector<std::string>{"TOTAL 12.00"} : std::vector<std::string>{});
    v_txn_destroy(&pole_msg);
    v_txn_destroy(&txn);
  }
}

// ---- txnfinish --------------------------------------------------------------------------------------

class FinishTest : public MatchTest {
protected:
  // A txnstart answered and waiting for its finish.
  v_txn_t& waiting_start(std::string_view action = "sale") {
    // The start is registered as T1 with v_action txnstart, stage ANSWERED, pole_ok set and a
    // machine parked on "Waiting for finish". It is made through make with an empty connection, so
    // it answers no one until a finish hands over its own.
    v_txn_t& txn = records().make_registered(
        "T1", {{"v_action", "txnstart"}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}, {"action", action}},
        V_ACTION_TXNSTART);
    txn.txnstart_stage = v_txnstart_stage_t::ANSWERED;
    txn.pole_ok = true;
    txn.runner = counting_runner;
    txn.machine = waiting_machine(txn, "Waiting for finish", v_status_t::WORKING);
    return txn;
  }
};

// When a finish is refused, v_txn_transfer_state answers on the finish record alone. The start's
// request, stage, action, pole_ok and lack of a connection all stay as they were, and nothing is
// queued to run.
TEST_F(FinishTest, RefusedFinishLeavesTheStartWaiting) {
  struct Case {
    const char* name;
    std::string_view start_action;
    v_txnstart_stage_t stage;
    std::uint32_t start_bit;
    std::initializer_list<std::pair<std::string_view, std::string_view>> finish;
    v_errcode_t code;
    const char* verbiage;
    v_txn_cancel_t canceled = v_txn_cancel_t::RUNNING;
  };
  using S = v_txnstart_stage_t;
  using C = v_txn_cancel_t;
  // The amount refusals use the same texts as v_txn_verify_amount, except that a missing or empty
  // amount gets its own "Missing amount". A finish action of "return" differs from the start's
  // "sale" and is refused.
  const Case cases[] = {
      // A start being canceled (by the POS or its reap) ends without a word to anyone: its finish
      // is answered at once.
      {"start canceled", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "1.00"}}, v_errcode_t::CANCELED,
       "Transaction is canceling", C::CANCELED},
      {"start timed out", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "1.00"}}, v_errcode_t::CANCELED,
       "Transaction is canceling", C::TIMED_OUT},
      {"not a txnstart", "sale", S::ANSWERED, V_ACTION_TXNREQUEST, {{"amount", "1.00"}},
       v_errcode_t::INVALID_PARAM, "Transaction not eligible for finish"},
      {"answer not yet written", "sale", S::WAITING, V_ACTION_TXNSTART, {{"amount", "1.00"}},
       v_errcode_t::INVALID_USE, "Start not complete"},
      {"other action", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"action", "return"}, {"amount", "1.00"}},
       v_errcode_t::INVALID_PARAM, "Start and Finish action cannot be different"},
      {"missing amount", "sale", S::ANSWERED, V_ACTION_TXNSTART, {}, v_errcode_t::INVALID_PARAM,
       "Missing amount"},
      {"empty amount", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", ""}}, v_errcode_t::INVALID_PARAM,
       "Missing amount"},
      {"not money", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "$5"}}, v_errcode_t::INVALID_PARAM,
       "Invalid parameter: amount is not a monetary format"},
      {"zero", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "0.0"}}, v_errcode_t::INVALID_PARAM,
       "Invalid parameter: amount cannot be 0.00"},
      {"beyond 32 bits", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "21474836.48"}},
       v_errcode_t::INVALID_PARAM, "Invalid parameter: amount could not be determined"},
      {"amount on an action without one", "balanceinq", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "5.00"}},
       v_errcode_t::INVALID_PARAM, "Invalid parameter: amount cannot be specified"},
      {"unknown flag", "sale", S::ANSWERED, V_ACTION_TXNSTART, {{"amount", "1.00"}, {"v_flags", "notip|bogus"}},
       v_errcode_t::INVALID_PARAM, "Invalid parameter: unrecognized flag: bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_txn_t& start = waiting_start(c.start_action);
    // The table can change the action bits and the stage after waiting_start. One case then tests
    // a record that is not a txnstart, and another a start whose answer is not yet written.
    start.action = c.start_bit;
    start.txnstart_stage = c.stage;
    start.canceled = c.canceled;
    // A copy of the start's request, used to show that a refused finish wrote none of its keys
    // into it.
    const base::Dict before = start.request;
    auto sink = std::make_shared<RecordingSink>();
    base::Dict request({{"v_id", "T1"}, {"username", "Merchant:Clerk"}, {"password", "Pa55word"}}, true);
    for (const auto& [k, v] : c.finish) request.set(k, v);
    // The finish gets a recording sink, so it has a live connection on which the refusal is
    // written.
    v_txn_t& finish = v_txn_create(registry, std::move(request), sink);
    finish.action = V_ACTION_TXNFINISH;

    v_txn_transfer_state(finish);
    EXPECT_EQ(finish.result, c.code);
    EXPECT_EQ(finish.reply.get_or("verbiage"), c.verbiage);
    EXPECT_FALSE(finish.conn.expired());  // the refusal goes back on the finish's own connection
    EXPECT_EQ(start.request, before);
    EXPECT_EQ(start.txnstart_stage, c.stage);
    EXPECT_EQ(start.action, c.start_bit);
    EXPECT_TRUE(start.conn.expired());  // the start still answers no one
    EXPECT_TRUE(start.pole_ok);
    v_txn_destroy(&finish);
    v_txn_destroy(&start);
  }
  // Polling after every case shows that no refused finish queued the start's runner.
  loop.poll();
  EXPECT_EQ(runs().count("T1"), 0u);
}

// An accepted finish moves into the start. The start takes V_ACTION_TXNFINISH and stage FINISHING,
// loses pole_ok, and takes the parsed flags and the finish's keys, with "1.5" normalized to
// "1.50". It keeps its own "action" when the finish gives none, and it takes over the finish's
// connection.
TEST_F(FinishTest, FinishHandsItsConnectionToTheStart) {
  v_txn_t& start = waiting_start();
  std::vector<std::string> tied;
  // The hooks record the order of connection changes: the connection is attached to the start
  // before it is detached from the finish.
  registry.hooks().conn_associate = [&](v_txn_t& t) { tied.push_back(&t == &start ? "+start" : "+finish"); };
  registry.hooks().conn_disassociate = [&](v_txn_t& t) { tied.push_back(&t == &start ? "-start" : "-finish"); };
  auto sink = std::make_shared<RecordingSink>();
  // The username is in lower case here and still matches the start's "Merchant:Clerk".
  v_txn_t& finish = v_txn_create(registry,
                                 base::Dict({{"v_action", "txnfinish"}, {"v_id", "T1"}, {"username", "merchant:clerk"},
                                             {"password", "Pa55word"}, {"amount", "1.5"}, {"v_flags", "notip|nosignature"},
                                             {"invoice", "INV7"}},
                                            true),
                                 sink);
  finish.action = V_ACTION_TXNFINISH;

  v_txn_transfer_state(finish);
  EXPECT_EQ(start.action, V_ACTION_TXNFINISH);
  EXPECT_EQ(start.txnstart_stage, v_txnstart_stage_t::FINISHING);
  EXPECT_FALSE(start.pole_ok);
  EXPECT_EQ(start.flags, V_FLAG_NOTIP | V_FLAG_NOSIGNATURE);
  EXPECT_EQ(start.request.get_or("amount"), "1.50");
  EXPECT_EQ(start.request.get_or("invoice"), "INV7");
  EXPECT_EQ(start.request.get_or("action"), "sale");  // a finish without "action" takes the start's
  EXPECT_EQ(start.conn.lock(), sink);
  EXPECT_TRUE(finish.conn.expired());
  EXPECT_EQ(tied, (std::vector<std::string>{"+start", "-finish"}));
  loop.poll();
  EXPECT_EQ(runs()["T1"], 1);

  // The finish record ends without a reply of its own; the start answers on its connection.
  v_txn_destroy(&finish);
  // With the finish destroyed, the reply written for the start goes to the sink that the finish
  // brought.
  start.result = v_errcode_t::SUCCESS;
  EXPECT_TRUE(v_txn_write_reply(start));
  EXPECT_EQ(sink->replies.size(), 1u);
}

// For actions that need no amount, such as return, or allow none, such as balanceinq, a finish
// without an amount is accepted and adds no "amount" key to the start.
TEST_F(FinishTest, ActionsWithoutAmountFinishWithoutOne) {
  for (const char* action : {"return", "balanceinq", "activate"}) {
    SCOPED_TRACE(action);
    v_txn_t& start = waiting_start(action);
    v_txn_t& finish = asking(V_ACTION_TXNFINISH);
    v_txn_transfer_state(finish);
    EXPECT_EQ(start.txnstart_stage, v_txnstart_stage_t::FINISHING);
    EXPECT_FALSE(start.request.contains("amount"));
    v_txn_destroy(&finish);
    v_txn_destroy(&start);
  }
}

// ---- Reap -------------------------------------------------------------------------------------------

TEST_F(MatchTest, ReapCancelsATxnstartLeftWaiting) {
  // The reap timer runs every 300 seconds, as the two reaps in the first 600000 ms show. Each reap
  // cancels a txnstart whose device reap time the wall clock has reached.
  registry.start_reap_timer();
  v_txn_t& start = running(V_ACTION_TXNSTART);
  start.device_uid = "HID:ingenico_rba";
  start.txnstart_stage = v_txnstart_stage_t::ANSWERED;
  start.machine = waiting_machine(start, "Waiting for finish", v_status_t::WORKING);
  devices.reap_times[start.device_uid] = start_time + 900;  // what the wait state puts on the device

  v_txn_t& request = records().make_registered("T2", {}, V_ACTION_TXNREQUEST);
  request.device_uid = "SER:/dev/ttyUSB0:ingenico_rba";
  devices.reap_times[request.device_uid] = start_time + 1;  // only txnstarts are reaped

  // advance counts milliseconds: 600000 is ten minutes, 300 seconds short of the start's reap
  // time.
  loop.advance(600000);  // two reaps, 10 minutes in: still waiting
  EXPECT_EQ(start.canceled, v_txn_cancel_t::RUNNING);
  loop.advance(300000);  // the reap at 900 s
  EXPECT_EQ(start.canceled, v_txn_cancel_t::CANCELED);
  // A reap that cancels a start also clears that device's reap time in the device registry.
  EXPECT_FALSE(devices.reap_times.contains(start.device_uid));
  EXPECT_EQ(request.canceled, v_txn_cancel_t::RUNNING);
  loop.poll();
  EXPECT_EQ(runs()["T1"], 1);
  // The reap cancels as a cancel request does: the runner is queued once and the machine has been
  // reset.
  EXPECT_EQ(start.machine->run(&start), base::sm::kError);
}

// registry.reap(false) waits for each reap time, while reap(true) cancels a txnstart regardless of
// time. Neither touches a record that has moved on to V_ACTION_TXNFINISH.
TEST_F(MatchTest, ForcedReapCancelsEveryWaitingTxnstart) {
  v_txn_t& start = running(V_ACTION_TXNSTART);
  start.device_uid = "HID:ingenico_rba";
  devices.reap_times[start.device_uid] = start_time + 900;
  // Its finish came: no longer a txnstart.
  v_txn_t& finishing = records().make_registered("T3", {}, V_ACTION_TXNFINISH);
  finishing.device_uid = "IP:10.0.0.5:ingenico_rba";
  devices.reap_times[finishing.device_uid] = start_time + 900;

  // The wall time is still start_time, 900 seconds short of both reap times, so nothing is
  // canceled yet.
  registry.reap(false);
  EXPECT_EQ(start.canceled, v_txn_cancel_t::RUNNING);
  registry.reap(true);
  EXPECT_EQ(start.canceled, v_txn_cancel_t::CANCELED);
  EXPECT_EQ(finishing.canceled, v_txn_cancel_t::RUNNING);
}

}  // namespace
