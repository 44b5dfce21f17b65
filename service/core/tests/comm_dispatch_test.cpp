// The dispatcher's rules and the transaction runner: requests go down the record path
// (comm_start_txn) and their replies are read from a recording sink.
#include "service/core/comm_dispatch.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hid.h"
#include "service/core/device_lists.h"
#include "service/flows/tests/request_fixture.h"

namespace {

using request_test::Items;
using request_test::version_text;

// Makes answer and registry public so that the free helpers below, check_rows and with_machine,
// can reach them through a DispatchTest reference.
class DispatchTest : public request_test::RequestPathTest {
public:
  using RequestPathTest::answer;
  using TxnTest::registry;
};

// One dispatcher case: the request's fields, whether it is sent with a user, and the whole answer
// expected as "ERRORCODE: verbiage".
struct Row {
  const char* name;
  Items request;
  bool with_user;
  std::string expected;
};

// Runs every row through answer. SCOPED_TRACE puts the row's name on any failure, and because
// EXPECT_EQ does not stop the test, the later rows still run.
void check_rows(DispatchTest& t, std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(t.answer(row.request, row.with_user), row.expected);
  }
}

TEST_F(DispatchTest, RulesWithoutSharedSecret) {
  const std::string version = "SUCCESS: " + std::string(version_text);
  // With no shared secret configured, a non-empty v_sharedsecret is itself refused, while an empty
  // one counts as absent. Ping passes either way. "PING" and "ping" both match, so actions compare
  // without case. Username is checked before password, and "u1" without a ':' part fails as having
  // no subuser.
  check_rows(*this, {
      {"ping", {{"v_action", "PING"}}, false, "SUCCESS: PONG"},
      {"ping ignores a secret", {{"v_action", "ping"}, {"v_sharedsecret", "x"}}, false, "SUCCESS: PONG"},
      {"version", {{"v_action", "version"}}, false, version},
      {"secret not configured", {{"v_action", "version"}, {"v_sharedsecret", "x"}}, false,
       "INVALID_PARAM: Shared secret should not be provided"},
      {"empty secret is none", {{"v_action", "version"}, {"v_sharedsecret", ""}}, false, version},
      {"no action", {{"amount", "1"}}, false, "MISSING_PARAM: Missing parameter: v_action"},
      {"empty action", {{"v_action", ""}}, false, "MISSING_PARAM: Missing parameter: v_action"},
      {"unknown action", {{"v_action", "foo"}}, false, "INVALID_PARAM: Unrecognized v_action: foo"},
      {"txnstart amount", {{"v_action", "txnstart"}, {"amount", ""}}, true,
       "INVALID_PARAM: Amount cannot be specified with txnstart"},
      {"no username", {{"v_action", "txnrequest"}}, false, "MISSING_PARAM: Missing parameter: username"},
      {"no subuser", {{"v_action", "txnrequest"}, {"username", "u1"}, {"password", "p"}}, false,
       "INVALID_PARAM: Username must specify a subuser"},
      {"no password", {{"v_action", "txnrequest"}, {"username", "u1:c"}}, false,
       "MISSING_PARAM: Missing parameter: password"},
      {"empty password", {{"v_action", "txnrequest"}, {"username", "u1:c"}, {"password", ""}}, false,
       "MISSING_PARAM: Missing parameter: password"},
      {"status without v_id", {{"v_action", "status"}}, true, "INVALID_USE: v_id missing or invalid command"},
      {"cancel of nothing", {{"v_action", "cancel"}, {"v_id", "x"}}, true,
       "UID_NOT_FOUND: No outstanding transaction found"},
      {"finish of nothing", {{"v_action", "txnfinish"}, {"v_id", "x"}}, true,
       "UID_NOT_FOUND: No outstanding transaction found"},
      {"pole of nothing", {{"v_action", "devicepolemsg"}}, true, "INVALID_USE: v_id missing or invalid command"},
      {"txnstart goes to verification", {{"v_action", "txnstart"}}, true,
       "INVALID_USE: Transaction id required for txnstart"},
      {"modifyconfig needs no user", {{"v_action", "modifyconfig"}}, false,
       "INVALID_USE: Modify config operation only allowed when shared secret is set"},
  });
  // None of these rules sends anything to the payment server, and every record they created has
  // already ended.
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(registry.running_cnt(), 0u);
}

TEST_F(DispatchTest, ListsAnswerWithTheirTableAndNeedNoUser) {
  auto hid = std::make_shared<base::FakeHidBackend>();
  // With the fake HID backend installed, hidlist and USBLIST find no devices, so their tables are
  // only the header line.
  base::set_hid_backend(hid);
  const struct {
    const char* action;
    std::string csv;
  } lists[] = {
      {"devicetypes", v_devicetypes()},
      {"hidlist", "devicetype,manufacturer,model,product,serialnum\r\n"},
      {"USBLIST", "devicetype,manufacturer,model,product,serialnum\r\n"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.action);
    // These lists need no user. They answer through sink->csvs rather than key-value replies, with
    // exactly one table each.
    const request_test::Sent s = request_path().submit({{"v_action", list.action}}, false);
    ASSERT_TRUE(request_path().wait_answer(s));
    ASSERT_EQ(s.sink->csvs.size(), 1u);
    EXPECT_EQ(s.sink->csvs.front(), list.csv);
  }
  // Removes the fake backend so that later tests do not see it.
  base::set_hid_backend(nullptr);
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(registry.running_cnt(), 0u);
}

TEST_F(DispatchTest, RulesWithSharedSecret) {
  // Once a secret is configured, it is checked before the action is looked up, so an unknown
  // action is also answered "missing v_sharedsecret". The match is exact and case-sensitive, and
  // ping stays exempt.
  configure("sharedsecret=s3cret\n");
  check_rows(*this, {
      {"ping without", {{"v_action", "ping"}}, false, "SUCCESS: PONG"},
      {"ping wrong", {{"v_action", "ping"}, {"v_sharedsecret", "no"}}, false, "SUCCESS: PONG"},
      {"missing", {{"v_action", "version"}}, false, "MISSING_PARAM: Missing parameter: v_sharedsecret"},
      {"empty", {{"v_action", "version"}, {"v_sharedsecret", ""}}, false, "MISSING_PARAM: Missing parameter: v_sharedsecret"},
      {"wrong", {{"v_action", "version"}, {"v_sharedsecret", "s3cre"}}, false, "INVALID_PARAM: Invalid sharedsecret"},
      {"case matters", {{"v_action", "version"}, {"v_sharedsecret", "S3CRET"}}, false, "INVALID_PARAM: Invalid sharedsecret"},
      {"before the action", {{"v_action", "foo"}}, false, "MISSING_PARAM: Missing parameter: v_sharedsecret"},
      {"right", {{"v_action", "version"}, {"v_sharedsecret", "s3cret"}}, false,
       "SUCCESS: " + std::string(version_text)},
  });
}

TEST_F(DispatchTest, BrokenIniIsAnsweredButPingVersionAndShutdownGoOn) {
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    const char* errorcode;
  } inis[] = {
      {"missing", nullptr, "INI_CANNOT_FIND"},
      {"unparsable", "[vantrel\nport=9\n", "INI_CANNOT_PARSE"},
      {"no payment server", "[vantrel]\nport=9100\n", "INI_INVALID_PARAM"},
  };
  for (const auto& ini : inis) {
    SCOPED_TRACE(ini.name);
    // Clears any shutdown left pending by the previous ini case, so that the v_shutdown_pending
    // check below holds for this case alone.
    v_shutdown_state_reset();
    const auto path = dir_ / (std::string(ini.name) + ".ini");
    // A null text writes no file at all, which gives INI_CANNOT_FIND.
    if (ini.text) std::ofstream(path) << ini.text;
    v_read_conf(path.string(), 0);
    ASSERT_NE(v_ini_status(), v_ini_status_t::OK);
    // Every refused action's answer is the ini error code followed by the text v_ini_error
    // reports.
    const std::string error = std::string(ini.errorcode) + ": " + v_ini_error();

    // With the configuration unusable, only ping, version and shutdown are served, even with a
    // secret given or no user. Every other action, lists included, gets the ini error.
    check_rows(*this, {
        {"ping", {{"v_action", "ping"}}, false, "SUCCESS: PONG"},
        {"version with the POS's secret", {{"v_action", "version"}, {"v_sharedsecret", "s"}}, false,
         "SUCCESS: " + std::string(version_text)},
        {"sale with the POS's secret", {{"v_action", "txnrequest"}, {"v_sharedsecret", "s"}}, true, error},
        {"list", {{"v_action", "seriallist"}}, false, error},
        {"status", {{"v_action", "status"}, {"v_id", "1"}}, true, error},
        {"modifyconfig", {{"v_action", "modifyconfig"}}, true, error},
        {"shutdown without user or password", {{"v_action", "shutdown"}}, false, "SUCCESS: Shutdown"},
    });
    EXPECT_TRUE(v_shutdown_pending());
  }
  EXPECT_TRUE(asked().empty());
}

// ---- Runners --------------------------------------------------------------------------------------

// A record made by hand with this machine and the transaction runner.
v_txn_t& with_machine(DispatchTest& t, const std::shared_ptr<v_reply_sink_t>& sink, std::uint32_t action,
                      v_sm_def_t def) {
  // Builds the record directly in the registry, bypassing the dispatcher's checks. Its runner is
  // only queued, so the machine's first state runs when the test settles the request path.
  v_txn_t& txn = v_txn_create(t.registry, base::Dict({{"username", "u1:c"}}, true), sink);
  txn.action = action;
  comm_install_machine(txn, std::move(def));
  txn.runner = sm_trans_runner;
  v_txn_queue_runner(txn);
  return txn;
}

// Marks the txnstart as waiting with the result "Started" and keeps the machine alive. The runner
// answers the POS at this point instead of at the end of the machine.
int state_wait_for_finish(v_txn_t* txn, base::NextId*) {
  txn->txnstart_stage = v_txnstart_stage_t::WAITING;
  v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Started");
  return V_SM_WAIT;
}

// Never ends on its own, so only a cancel can finish a record running this state.
int state_wait(v_txn_t*, base::NextId*) { return V_SM_WAIT; }

TEST_F(DispatchTest, TxnstartIsAnsweredWhenItWaitsAndStaysAlive) {
  auto sink = std::make_shared<txn_test::RecordingSink>();
  v_txn_t& txn = with_machine(*this, sink, V_ACTION_TXNSTART,
                              v_sm_builder("start").add_state(1, "Waiting", state_wait_for_finish).build());
  // After settling: one reply carrying "Started", the stage moved to ANSWERED, the stored reply
  // cleared and the connection dropped. The record still counts as running.
  request_path().settle();
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(sink->replies[0].get_or("verbiage"), "Started");
  EXPECT_EQ(txn.txnstart_stage, v_txnstart_stage_t::ANSWERED);
  EXPECT_TRUE(txn.reply.empty());
  EXPECT_TRUE(txn.conn.expired());
  EXPECT_EQ(registry.running_cnt(), 1u);

  // Its end writes nowhere: the finish brings its own connection.
  v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
  // The cancel ends the record. No second reply reaches the old sink.
  request_path().settle();
  EXPECT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(registry.running_cnt(), 0u);
}

TEST_F(DispatchTest, CanceledRecordsAnswerCanceledOrTimeout) {
  const struct {
    const char* name;
    std::uint32_t action;
    v_txn_cancel_t how;
    const char* expected;
  } rows[] = {
      {"sale canceled", V_ACTION_TXNREQUEST, v_txn_cancel_t::CANCELED, "CANCELED: Transaction canceled"},
      {"sale timed out", V_ACTION_TXNREQUEST, v_txn_cancel_t::TIMED_OUT, "TIMEOUT: Transaction timeout"},
      {"prompt canceled", V_ACTION_REQCONFIRM, v_txn_cancel_t::CANCELED, "CANCELED: Transaction canceled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = with_machine(*this, sink, row.action, v_sm_builder("w").add_state(1, "Waiting", state_wait).build());
    request_path().settle();
    EXPECT_TRUE(sink->replies.empty());
    // The ref is taken while the record exists. Once the record has ended, txn may no longer refer
    // to a live record, so the check below goes through registry.find(ref).
    const v_txn_ref_t ref = txn.ref();
    v_txn_set_txn_canceled(txn, row.how);
    request_path().settle();
    ASSERT_EQ(sink->replies.size(), 1u);
    const base::Dict& reply = sink->replies[0];
    EXPECT_EQ(std::string(reply.get_or("v_errorcode")) + ": " + std::string(reply.get_or("verbiage")), row.expected);
    // A timeout maps to v_errorcode TIMEOUT and code TIMEOUT. A cancel maps to CANCELED and
    // CANCEL.
    EXPECT_EQ(reply.get_or("code"), row.how == v_txn_cancel_t::TIMED_OUT ? "TIMEOUT" : "CANCEL");
    EXPECT_EQ(registry.find(ref), nullptr);
  }
}

// The verification stand-in of the tests below: waits until released, then chooses the flow
// (next_machine) and ends; the flow notes that it ran.
bool verify_released = false;
bool flow_ran = false;
// Records that the flow chosen by state_verify actually ran.
int state_flow(v_txn_t*, base::NextId*) {
  flow_ran = true;
  return V_SM_DONE;
}
// Waits while verify_released is false. Once released, it hands the runner a next machine holding
// state_flow and ends, the way a verification step picks a flow.
int state_verify(v_txn_t* txn, base::NextId*) {
  if (!verify_released) return V_SM_WAIT;
  txn->next_machine =
      std::make_unique<v_txn_machine_t>(v_sm_builder("Flow").add_state(1, "Sending data", state_flow).build());
  return V_SM_DONE;
}

// A canceled request that is not a sale runs nothing more, also when the cancel could not reset
// its machine (a device operation was running, and its step finished anyway); an approval it
// already holds is voided.
TEST_F(DispatchTest, CanceledRequestNeverStartsItsFlow) {
  // The payment link answers a void with AUTH. Only the "approval held" row reaches the server.
  link().set_rules(R"({"rules": [{"match": {"action": "void"}, "reply": {"code": "AUTH", "ttid": "6001"}}]})");
  const struct {
    const char* name;
    std::uint32_t action;
    bool device_op;
    bool approved;  // the send's clean-up recorded an approval (the POS went away meanwhile)
  } rows[] = {
      {"reset by the cancel", V_ACTION_PASSTHROUGH, false, false},
      {"device operation running", V_ACTION_PASSTHROUGHMAC, true, false},
      {"approval held", V_ACTION_PASSTHROUGH, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both flags are globals shared with the state functions, so each row must reset them.
    verify_released = false;
    flow_ran = false;
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = with_machine(*this, sink, row.action, v_sm_builder("Verify").add_state(1, "Checking", state_verify).build());
    request_path().settle();
    if (row.approved) {
      // Stands in for the send's clean-up having stored an approval with its ttid and reversal
      // reason before the cancel.
      txn.outcome = v_outcome_t::APPROVED;
      txn.ttid = "5001";
      txn.reversal_reason = "DELIVERYFAILURE";
    }
    // The running device operation is visible only during the cancel call. The cancel then cannot
    // reset the machine, and state_verify still finishes once released.
    devices.running_op = row.device_op;
    v_txn_set_txn_canceled(txn, v_txn_cancel_t::CANCELED);
    devices.running_op = false;
    verify_released = true;
    v_txn_queue_runner(txn);  // what the device operation's completion does
    // Although state_verify sets next_machine on this run, flow_ran must stay false and the reply
    // must be CANCELED.
    ASSERT_TRUE(request_path().wait_answer({sink, txn.ref()}));
    EXPECT_FALSE(flow_ran);
    const base::Dict& reply = sink->replies.at(0);
    EXPECT_EQ(reply.get_or("v_errorcode"), "CANCELED");
    if (!row.approved) {
      EXPECT_TRUE(asked().empty());
      continue;
    }
    // The last server request is the void, carrying the held approval's ttid and reversal reason.
    // The POS reply is flagged REVERSED.
    const auto sent = server_->requests().back().request;
    EXPECT_EQ(asked(), (std::vector<std::string>{"void"}));
    EXPECT_EQ(sent.get_or("ttid"), "5001");
    EXPECT_EQ(sent.get_or("reversal_reason"), "DELIVERYFAILURE");
    EXPECT_EQ(reply.get_or("v_flowflags"), "REVERSED");
  }
}

// Records what v_is_cancelable says of the record the moment its reply is written.
class CancelableAtReply : public v_reply_sink_t {
public:
  CancelableAtReply(v_txn_registry_t& registry) : registry_(registry) {}
  void send_reply(const base::Dict&, const std::string*) override {
    // Looks the record up by ref at reply time. A record already gone from the registry counts as
    // not cancelable.
    const v_txn_t* txn = registry_.find(ref);
    cancelable = txn && v_is_cancelable(*txn);
  }
  v_txn_ref_t ref;
  bool cancelable = true;

private:
  v_txn_registry_t& registry_;
};

int state_approve(v_txn_t* txn, base::NextId*) {
  txn->outcome = v_outcome_t::APPROVED;
  v_txn_set_result(*txn, v_errcode_t::SUCCESS);
  return V_SM_DONE;
}
int state_decline(v_txn_t* txn, base::NextId*) {
  txn->outcome = v_outcome_t::DECLINED;
  v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, "Declined");
  return V_SM_DONE;
}

// Once the flow has ended approved, the approval is final: a cancel can no longer reach it.
TEST_F(DispatchTest, FlowEndedApprovedIsFinal) {
  // The approved sale must already be non-cancelable when its reply is written; the declined one
  // is still cancelable.
  for (const auto fn : {state_approve, state_decline}) {
    auto sink = std::make_shared<CancelableAtReply>(registry);
    v_txn_t& txn = with_machine(*this, sink, V_ACTION_TXNREQUEST, v_sm_builder("Sale").add_state(1, "Paying", fn).build());
    sink->ref = txn.ref();
    request_path().settle();
    EXPECT_EQ(sink->cancelable, fn == state_decline);
  }
}

TEST_F(DispatchTest, RepliesComeInOrderAndRecordsEnd) {
  std::vector<request_test::Sent> sent;
  // Alternates ping (even i) and version (odd i). All five records count as running right after
  // submit, so submit only queues work and the answers come when the path settles.
  for (int i = 0; i < 5; ++i) sent.push_back(request_path().submit({{"v_action", i % 2 ? "version" : "ping"}}, false));
  EXPECT_EQ(registry.running_cnt(), 5u);
  request_path().settle();
  // Each sink receives exactly one reply, and afterwards no record is left running.
  for (const auto& s : sent) EXPECT_EQ(s.sink->replies.size(), 1u);
  EXPECT_EQ(registry.running_cnt(), 0u);
}

}  // namespace
