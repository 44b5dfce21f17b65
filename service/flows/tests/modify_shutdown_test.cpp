// The configuration-change and shutdown machines on the record path: admission, the wait for
// other transactions, parking, the INI write and the move of the payment-server link.
#include "service/flows/modifyconfig.h"
#include "service/flows/shutdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/held_port.h"
#include "service/core/startup.h"
#include "service/flows/tests/request_fixture.h"

namespace {

using namespace std::chrono_literals;
using request_test::Items;
using request_test::Sent;
using flow_test::OperatorLines;
using Names = std::vector<std::string>;

// A pass-through sale that the fake server answers after `seconds`.
constexpr std::string_view slow_rule = R"({"rules": [
  {"match": {"action": "sale", "amount": "9.99"}, "echo": true, "delay": 1.5}]})";

class ModifyShutdownTest : public request_test::RequestPathTest {
protected:
  void SetUp() override {
    RequestPathTest::SetUp();
    configure("sharedsecret=s3cret\n");
  }

  Sent with_secret(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
    base::Dict request({{"username", clerk}, {"password", clerk_password}, {"v_sharedsecret", "s3cret"}}, true);
    for (const auto& [k, v] : items) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = comm_start_txn(registry, std::move(request), sink);
    return {sink, txn.ref()};
  }
  // A slow pass-through, waited for until the server has it.
  Sent start_slow() {
    link().set_rules(slow_rule);
    Sent slow = with_secret({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "9.99"}, {"v_id", "slow"}});
    EXPECT_TRUE(wait_asked(*server_, "sale"));
    return slow;
  }
  // Runs until the machine of `s` waits for the others (its password check answered).
  void wait_waiting(const Sent& s) {
    EXPECT_TRUE(loop.run_until([&] {
      const v_txn_t* txn = registry.find(s.ref);
      const auto active = txn && txn->machine ? txn->machine->active_state() : std::nullopt;
      return active && active->id >= 2 && active->description != "Checking password" &&
             active->description != "Sending data to Trevala" && active->description != "Waiting for response from Trevala";
    }, 20s));
    request_path().settle();
  }
  // A modifyconfig of these settings, sent.
  Sent send_modify(Items keys) {
    base::Dict request({{"username", clerk}, {"password", clerk_password}, {"v_sharedsecret", "s3cret"},
                        {"v_action", "modifyconfig"}},
                       true);
    for (const auto& [k, v] : keys) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    return {sink, comm_start_txn(registry, std::move(request), sink).ref()};
  }
  // The same, answered.
  std::string modify(Items keys) {
    const Sent s = send_modify(keys);
    EXPECT_TRUE(request_path().wait_answer(s));
    return request_path().outcome(s);
  }
};

// ---- Shutdown -------------------------------------------------------------------------------------

TEST_F(ModifyShutdownTest, ShutdownAloneAnswersAtOnceAfterItsPasswordCheck) {
  EXPECT_FALSE(v_shutdown_pending());
  const Sent s = with_secret({{"v_action", "shutdown"}});
  ASSERT_TRUE(request_path().wait_answer(s));
  EXPECT_EQ(request_path().outcome(s), "SUCCESS: Shutdown");
  EXPECT_EQ(asked(), (Names{"chkpwd"}));
  EXPECT_TRUE(v_shutdown_pending());
  EXPECT_FALSE(v_sys_up());
  EXPECT_EQ(registry.running_cnt(), 0u);
}

TEST_F(ModifyShutdownTest, ShutdownWaitsForTheOthersAndRefusesNewWork) {
  const Sent slow = start_slow();
  const Sent shutdown = with_secret({{"v_action", "shutdown"}});
  wait_waiting(shutdown);
  EXPECT_FALSE(request_path().answered(shutdown));
  EXPECT_TRUE(v_shutdown_pending());

  const Sent second = with_secret({{"v_action", "shutdown"}});
  ASSERT_TRUE(request_path().wait_answer(second));
  EXPECT_EQ(request_path().outcome(second), "PENDING_TRAN: Shutdown in progress");
  const Sent work = with_secret({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}});
  ASSERT_TRUE(request_path().wait_answer(work));
  EXPECT_EQ(request_path().outcome(work), "INVALID_USE: Vantrel is shutting down");
  // Requests about running transactions are still served.
  const Sent status = with_secret({{"v_action", "status"}, {"v_id", "slow"}});
  ASSERT_TRUE(request_path().wait_answer(status));
  EXPECT_EQ(request_path().outcome(status), "SUCCESS: Waiting for response from Trevala");
  EXPECT_FALSE(request_path().answered(shutdown));

  ASSERT_TRUE(request_path().wait_answer(slow));
  EXPECT_EQ(request_path().outcome(slow).substr(0, 8), "SUCCESS:");
  ASSERT_TRUE(request_path().wait_answer(shutdown));
  EXPECT_EQ(request_path().outcome(shutdown), "SUCCESS: Shutdown");
  EXPECT_EQ(registry.running_cnt(), 0u);
}

TEST_F(ModifyShutdownTest, ShutdownRefusedByThePasswordCheckLeavesNothingPending) {
  link().set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "reply": {"code": "DECLINE", "verbiage": "Bad login"}}]})");
  const Sent s = with_secret({{"v_action", "shutdown"}});
  ASSERT_TRUE(request_path().wait_answer(s));
  EXPECT_EQ(request_path().outcome(s), "TREVALA_ERROR: Bad login");
  EXPECT_FALSE(v_shutdown_pending());
}

// A sale whose answer came too late for its record is still watched, and its approval taken
// back: the shutdown waits for that as for a running transaction, each step to its deadline.
TEST_F(ModifyShutdownTest, ShutdownWaitsForTheTakeBacks) {
  OperatorLines operator_log;
  v_txn_destroy(&timed_out_sale());
  ASSERT_EQ(v_takebacks_awaited(), 1u);
  // The shutdown's password check brings the sale's approval along; its reversal is never
  // answered, the void that follows at the reversal's deadline is.
  link().set_rules(link().late_answer_rules("chkpwd", link().logged().at(0).id, R"(code=AUTH\r\nttid=5561\r\n)",
                                            R"({"match": {"action": "reversal"}, "no_answer": true}, )"
                                            R"({"match": {"action": "void"}, "reply": {"code": "AUTH"}})"));
  const Sent shutdown = with_secret({{"v_action", "shutdown"}});
  ASSERT_TRUE(link().wait_logged(3));
  wait_waiting(shutdown);
  EXPECT_FALSE(request_path().answered(shutdown));
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}),
            "INVALID_USE: Vantrel is shutting down");

  machines().advance(119s);  // the reversal waits for its answer up to "timeout" (30) plus the library's 90 s
  request_path().settle();
  EXPECT_FALSE(request_path().answered(shutdown));
  EXPECT_EQ(v_takebacks_awaited(), 1u);
  machines().advance(1s);
  ASSERT_TRUE(request_path().wait_answer(shutdown));
  EXPECT_EQ(request_path().outcome(shutdown), "SUCCESS: Shutdown");
  EXPECT_EQ(v_takebacks_awaited(), 0u);
  std::vector<std::string> actions;
  for (const auto& r : link().logged()) actions.emplace_back(r.request.get_or("action"));
  EXPECT_EQ(actions, (Names{"sale", "chkpwd", "reversal", "void"}));
  EXPECT_EQ(link().logged().at(3).request.get_or("ttid"), "5561");
  EXPECT_EQ(operator_log.take(), Names{});  // voided: nothing left for the operator
}

// A stop signal stops the service as a shutdown request does; a second one gives the wait for
// the take-backs up, and each is left to the operator when the payment-server link goes.
TEST_F(ModifyShutdownTest, SecondStopSignalGivesTheTakeBacksUp) {
  OperatorLines operator_log;
  v_txn_t& sale = timed_out_sale();
  const std::string undone =
      undone_line(sale, "(none)", "the service stopped before its answer came; if it was approved, void it by hand");
  v_txn_destroy(&sale);

  const Sent shutdown = with_secret({{"v_action", "shutdown"}});
  wait_waiting(shutdown);
  EXPECT_FALSE(request_path().answered(shutdown));
  v_shutdown_stop_signal();  // the first signal: it already stops
  request_path().settle();
  EXPECT_FALSE(request_path().answered(shutdown));
  EXPECT_EQ(answer({{"v_action", "shutdown"}, {"v_sharedsecret", "s3cret"}}), "PENDING_TRAN: Shutdown in progress");

  // The second ends the wait at once: the watch goes, and the operator has the payment.
  v_takebacks_set_awaited(false);  // what the main loop does on the second signal
  v_shutdown_stop_signal();
  EXPECT_EQ(operator_log.take(), Names{undone});
  EXPECT_EQ(comm_trevala_orphan_count(), 0u);
  ASSERT_TRUE(request_path().wait_answer(shutdown));
  EXPECT_EQ(request_path().outcome(shutdown), "SUCCESS: Shutdown");
  comm_trevala_deinit();
  EXPECT_EQ(operator_log.take(), Names{});  // written once
}

// A shutdown request is the stop's first request, as a first stop signal is: the main loop gives
// the wait for the payment server up at the stop's one time limit, or at once on a stop signal
// after it. A refused second shutdown is no request.
TEST_F(ModifyShutdownTest, AShutdownRequestStartsTheStopsTimeLimit) {
  v_take_stop_request();  // what earlier tests left
  const Sent shutdown = with_secret({{"v_action", "shutdown"}});
  ASSERT_TRUE(request_path().wait_answer(shutdown));
  EXPECT_EQ(request_path().outcome(shutdown), "SUCCESS: Shutdown");
  EXPECT_EQ(answer({{"v_action", "shutdown"}, {"v_sharedsecret", "s3cret"}}), "PENDING_TRAN: Shutdown in progress");
  const unsigned requests = v_take_stop_request();
  EXPECT_EQ(requests, 1u);

  // As the main loop reads them: the shutdown, then the limit; or the shutdown, then a signal.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  v_stop_wait_t waited_out;
  EXPECT_FALSE(waited_out.on_pass(requests, t0).give_up);
  const v_stop_wait_t::pass_t limit = waited_out.on_pass(0, t0 + v_stop_wait_limit);
  EXPECT_TRUE(limit.give_up && limit.limit);
  v_stop_wait_t signaled;
  EXPECT_FALSE(signaled.on_pass(requests, t0).give_up);
  const v_stop_wait_t::pass_t signal = signaled.on_pass(1, t0 + 5s);
  EXPECT_TRUE(signal.give_up && !signal.limit);
}

TEST_F(ModifyShutdownTest, StopSignalRefusesNewWork) {
  v_shutdown_stop_signal();
  EXPECT_TRUE(v_shutdown_pending());
  EXPECT_FALSE(v_sys_up());
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}),
            "INVALID_USE: Vantrel is shutting down");
  EXPECT_EQ(answer({{"v_action", "shutdown"}, {"v_sharedsecret", "s3cret"}}), "PENDING_TRAN: Shutdown in progress");
  EXPECT_EQ(answer({{"v_action", "ping"}}), "SUCCESS: PONG");
}

// ---- Configuration change ---------------------------------------------------------------------------

TEST_F(ModifyShutdownTest, ModifyAdmission) {
  configure("localonly=false\nsharedsecret=s3cret\n");
  EXPECT_EQ(modify({{"trevala/port", "443"}}),
            "INVALID_USE: Modify config operation only allowed when listening locally");
  configure("sharedsecret=s3cret\nlocalonly=yes\n");

  // Two changes in one go: the second finds the first admitted.
  const Sent first = with_secret({{"v_action", "modifyconfig"}, {"vantrel/idle_message", "Hello"}});
  const Sent second = with_secret({{"v_action", "modifyconfig"}, {"vantrel/idle_message", "Again"}});
  ASSERT_TRUE(request_path().wait_answer(first));
  ASSERT_TRUE(request_path().wait_answer(second));
  EXPECT_EQ(request_path().outcome(first), "SUCCESS: Configuration modified");
  EXPECT_EQ(request_path().outcome(second), "PENDING_TRAN: Modify config operation already pending.");
  EXPECT_FALSE(v_modify_pending());

  // One that arrives while another waits is parked like any new request, and runs afterwards.
  const Sent slow = start_slow();
  const Sent waiting = with_secret({{"v_action", "modifyconfig"}, {"vantrel/idle_message", "Hello"}});
  wait_waiting(waiting);
  EXPECT_TRUE(v_modify_pending());
  const Sent parked = with_secret({{"v_action", "modifyconfig"}, {"trevala/port", std::to_string(server_->port())}});
  request_path().settle();
  ASSERT_NE(registry.find(parked.ref), nullptr);
  EXPECT_TRUE(registry.is_parked(*registry.find(parked.ref)));
  ASSERT_TRUE(request_path().wait_answer(parked));
  EXPECT_EQ(request_path().outcome(waiting), "SUCCESS: Configuration modified");
  EXPECT_EQ(request_path().outcome(parked), "SUCCESS: Configuration modified");
  EXPECT_TRUE(request_path().answered(slow));
  EXPECT_FALSE(v_modify_pending());

  // So is one whose keys cannot be taken: it is refused only once the pending change has ended.
  asked();
  const Sent slow_again = start_slow();
  const Sent waiting_again = with_secret({{"v_action", "modifyconfig"}, {"vantrel/idle_message", "Again"}});
  wait_waiting(waiting_again);
  const Sent malformed = with_secret({{"v_action", "modifyconfig"}, {"vantrel/port", "1"}});
  request_path().settle();
  ASSERT_NE(registry.find(malformed.ref), nullptr);
  EXPECT_TRUE(registry.is_parked(*registry.find(malformed.ref)));
  EXPECT_FALSE(request_path().answered(malformed));
  ASSERT_TRUE(request_path().wait_answer(malformed));
  EXPECT_EQ(request_path().outcome(waiting_again), "SUCCESS: Configuration modified");
  EXPECT_EQ(request_path().outcome(malformed),
            "INVALID_PARAM: Invalid parameter: vantrel/port (not taken: modifyconfig changes only trevala/host, "
            "trevala/port and vantrel/idle_message; nothing was modified)");
  EXPECT_TRUE(request_path().answered(slow_again));
  EXPECT_FALSE(v_modify_pending());
}

TEST_F(ModifyShutdownTest, InvalidPortOrHostLeavesTheIniAlone) {
  const std::string before = ini_text();
  EXPECT_EQ(modify({{"trevala/port", "70000"}}), "INVALID_USE: Trevala port (70000) is invalid");
  EXPECT_EQ(modify({{"trevala.port", "0"}, {"trevala/host", "elsewhere"}}), "INVALID_USE: Trevala port (0) is invalid");
  EXPECT_EQ(modify({{"trevala/port", "-1"}}), "INVALID_USE: Trevala port (-1) is invalid");
  EXPECT_EQ(modify({{"trevala/host", "a b"}}), "INVALID_USE: Trevala host (a b) is invalid");
  EXPECT_EQ(ini_text(), before);
  EXPECT_FALSE(v_modify_pending());
}

TEST_F(ModifyShutdownTest, ChangeMovesTheNextSendAndRunsParkedRequestsAfterwards) {
  fake_trevala::FakeTrevala other;
  ASSERT_TRUE(other.running());
  const Sent slow = start_slow();
  const std::string port = std::to_string(other.port());
  const Sent change = with_secret({{"v_action", "modifyconfig"}, {"trevala.host", "127.0.0.1"}, {"trevala.port", port}});
  wait_waiting(change);

  // New work waits; immediate answers do not.
  const Sent parked = with_secret({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}});
  const Sent ping = request_path().submit({{"v_action", "ping"}}, false);
  request_path().settle();
  EXPECT_TRUE(request_path().answered(ping));
  EXPECT_FALSE(request_path().answered(parked));
  EXPECT_EQ(registry.pending_cnt(), 1u);

  ASSERT_TRUE(request_path().wait_answer(parked));
  EXPECT_TRUE(request_path().answered(slow));
  EXPECT_EQ(request_path().outcome(change), "SUCCESS: Configuration modified");
  EXPECT_EQ(request_path().outcome(parked).substr(0, 8), "SUCCESS:");
  // The parked request went to the other server, with the merchant information asked anew.
  EXPECT_EQ(asked(other), (Names{"chkpwd", "getperms", "cardparams", "termparams", "sale"}));
  EXPECT_NE(ini_text().find("port = " + port), std::string::npos) << ini_text();
}

TEST_F(ModifyShutdownTest, FailedChangeResumesParkedRequests) {
  const Sent slow = start_slow();
  const Sent change = with_secret({{"v_action", "modifyconfig"}, {"trevala/port", "70000"}});
  wait_waiting(change);
  const Sent parked = with_secret({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}});
  request_path().settle();
  EXPECT_FALSE(request_path().answered(parked));
  ASSERT_TRUE(request_path().wait_answer(parked));
  EXPECT_EQ(request_path().outcome(change), "INVALID_USE: Trevala port (70000) is invalid");
  EXPECT_EQ(request_path().outcome(parked).substr(0, 8), "SUCCESS:");
  EXPECT_TRUE(request_path().answered(slow));
}

TEST_F(ModifyShutdownTest, ChangeCanceledWhileWaitingResumesParkedRequests) {
  const Sent slow = start_slow();
  const Sent change = with_secret({{"v_action", "modifyconfig"}, {"trevala/port", "443"}});
  wait_waiting(change);
  const Sent parked = with_secret({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}});
  request_path().settle();
  // Its POS went away.
  v_txn_set_txn_canceled(*registry.find(change.ref), v_txn_cancel_t::CANCELED);
  request_path().settle();
  EXPECT_FALSE(v_modify_pending());
  EXPECT_EQ(request_path().outcome(change), "CANCELED: Transaction canceled");
  ASSERT_TRUE(request_path().wait_answer(parked));
  EXPECT_EQ(request_path().outcome(parked).substr(0, 8), "SUCCESS:");
  EXPECT_NE(ini_text().find("port=" + std::to_string(server_->port())), std::string::npos);
  ASSERT_TRUE(request_path().wait_answer(slow));
}

TEST_F(ModifyShutdownTest, RefusedPasswordEndsTheChange) {
  link().set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "reply": {"code": "DECLINE", "verbiage": "Bad login"}}]})");
  const std::string before = ini_text();
  EXPECT_EQ(modify({{"trevala/port", "443"}}), "TREVALA_ERROR: Bad login");
  EXPECT_EQ(ini_text(), before);
  EXPECT_FALSE(v_modify_pending());
}

TEST_F(ModifyShutdownTest, UnreachableServerCanStillBeMoved) {
  // A port nothing listens on: the password check cannot be answered.
  const base::testing::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  configure("sharedsecret=s3cret\n", closed.port());
  EXPECT_EQ(modify({{"trevala/port", std::to_string(server_->port())}}), "SUCCESS: Configuration modified");
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}).substr(0, 8),
            "SUCCESS:");
}

TEST_F(ModifyShutdownTest, IdleMessageAloneLeavesTheLinkAlone) {
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}).substr(0, 8),
            "SUCCESS:");
  LK_conn* conn = comm_trevala_conn();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(modify({{"vantrel.idle_message", "Welcome"}}), "SUCCESS: Configuration modified");
  EXPECT_EQ(comm_trevala_conn(), conn);
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connected);
  EXPECT_NE(ini_text().find("idle_message = Welcome"), std::string::npos) << ini_text();
  asked();
  // The merchant information is still cached.
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "2"}, {"v_sharedsecret", "s3cret"}}).substr(0, 8),
            "SUCCESS:");
  EXPECT_EQ(asked(), (Names{"chkpwd", "sale"}));
}

TEST_F(ModifyShutdownTest, ValueTheIniCannotHoldIsRefusedAndNothingChanges) {
  const std::string before = ini_text();
  const std::string refused =
      "INVALID_PARAM: Invalid parameter: vantrel/idle_message (INI value may not contain CR or LF)";
  const struct {
    const char* name;
    Items keys;
  } cases[] = {
      {"line break", {{"vantrel/idle_message", "Hello\r\nthere"}}},
      {"beside a host that could be written", {{"trevala/host", "elsewhere"}, {"vantrel.idle_message", "a\nb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modify(c.keys), refused);
    EXPECT_EQ(ini_text(), before);
    EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "127.0.0.1");
    EXPECT_FALSE(v_settings_has_value_key(V_KEY_VANTREL_IDLE_MESSAGE));
    EXPECT_FALSE(v_modify_pending());
  }
}

// A setting the change does not take fails the whole request: nothing is written, not even the
// settings it takes, the link stays, and the reply names every key not taken but never a value.
TEST_F(ModifyShutdownTest, SettingsNotTakenAreNamedAndNothingChanges) {
  const std::string before = ini_text();
  const std::string why =
      " (not taken: modifyconfig changes only trevala/host, trevala/port and vantrel/idle_message; nothing was "
      "modified)";
  const struct {
    const char* name;
    Items keys;
    std::string named;
  } cases[] = {
      {"the POS port", {{"vantrel/port", "1"}}, "vantrel/port"},
      {"beside settings it takes",
       {{"trevala/host", "elsewhere"}, {"vantrel/idle_message", "Hi"}, {"vantrel.localonly", "false"}},
       "vantrel.localonly"},
      {"several, in the request's order",
       {{"vantrel/sharedsecret", "n3wS3cret"}, {"trevala/port", "443"}, {"device_server/ipserver", "RBA:9"}},
       "vantrel/sharedsecret, device_server/ipserver"},
      {"a setting of no known section", {{"foo.bar", "x"}}, "foo.bar"},
      {"an empty value", {{"trevala/host", "elsewhere"}, {"vantrel/port", ""}}, "vantrel/port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = modify(c.keys);
    EXPECT_EQ(result, "INVALID_PARAM: Invalid parameter: " + c.named + why);
    EXPECT_EQ(result.find("n3wS3cret"), std::string::npos);
    EXPECT_EQ(ini_text(), before);
    EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "127.0.0.1");
    EXPECT_FALSE(v_settings_has_value_key(V_KEY_VANTREL_IDLE_MESSAGE));
    EXPECT_FALSE(v_modify_pending());
  }
  // The payment-server link was not moved.
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}).substr(0, 8),
            "SUCCESS:");
  // The settings it takes, in any case and either spelling, are taken; keys without '/' or '.'
  // are the request's own.
  EXPECT_EQ(modify({{"TREVALA.Host", "127.0.0.1"}, {"Vantrel/Idle_Message", "Welcome"}, {"v_id", "m1"}}),
            "SUCCESS: Configuration modified");
  EXPECT_NE(ini_text().find("idle_message = Welcome"), std::string::npos) << ini_text();
}

// A request that gives no value to write, or two for one setting, changes nothing and says why,
// naming the setting.
TEST_F(ModifyShutdownTest, NoValueOrTwoValuesForASettingAreRefusedAndNothingChanges) {
  const std::string before = ini_text();
  const std::string empty = " (empty: modifyconfig does not clear a setting; nothing was modified)";
  const std::string twice = " (given as section/key and as section.key with different values; nothing was modified)";
  const struct {
    const char* name;
    Items keys;
    std::string expected;
  } cases[] = {
      {"no setting at all", {},
       "MISSING_PARAM: Missing parameter: trevala/host, trevala/port or vantrel/idle_message (nothing was modified)"},
      {"only the request's own keys", {{"v_id", "m1"}, {"v_flags", "delayresponse"}},
       "MISSING_PARAM: Missing parameter: trevala/host, trevala/port or vantrel/idle_message (nothing was modified)"},
      {"an empty value", {{"vantrel/idle_message", ""}}, "INVALID_PARAM: Invalid parameter: vantrel/idle_message" + empty},
      {"an empty value in the dot form", {{"trevala.host", ""}}, "INVALID_PARAM: Invalid parameter: trevala/host" + empty},
      {"empty in both spellings", {{"trevala/port", ""}, {"trevala.port", ""}},
       "INVALID_PARAM: Invalid parameter: trevala/port" + empty},
      {"an empty value beside one that could be written",
       {{"trevala/host", "elsewhere"}, {"vantrel.idle_message", ""}},
       "INVALID_PARAM: Invalid parameter: vantrel/idle_message" + empty},
      {"both spellings, different values",
       {{"vantrel/idle_message", "AAA"}, {"vantrel.idle_message", "BBB"}},
       "INVALID_PARAM: Invalid parameter: vantrel/idle_message" + twice},
      {"two settings twice, beside a good one",
       {{"trevala/port", "443"}, {"trevala.port", "444"}, {"vantrel/idle_message", "Hi"},
        {"trevala.host", "a"}, {"trevala/host", "b"}},
       "INVALID_PARAM: Invalid parameter: trevala/host, trevala/port" + twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modify(c.keys), c.expected);
    EXPECT_EQ(ini_text(), before);
    EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "127.0.0.1");
    EXPECT_FALSE(v_settings_has_value_key(V_KEY_VANTREL_IDLE_MESSAGE));
    EXPECT_FALSE(v_modify_pending());
  }
  // The payment-server link was not moved.
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}).substr(0, 8),
            "SUCCESS:");

  // One value in two spellings is one value; an empty slash form leaves the dot form's.
  EXPECT_EQ(modify({{"vantrel/idle_message", "Same"}, {"vantrel.idle_message", "Same"}}), "SUCCESS: Configuration modified");
  EXPECT_NE(ini_text().find("idle_message = Same"), std::string::npos) << ini_text();
  EXPECT_EQ(modify({{"vantrel/idle_message", ""}, {"vantrel.idle_message", "Dot"}}), "SUCCESS: Configuration modified");
  EXPECT_NE(ini_text().find("idle_message = Dot"), std::string::npos) << ini_text();
}

// A request whose keys cannot be taken is refused at admission: while another request runs it is
// answered at once, without a password check, and a request sent after it is not parked.
TEST_F(ModifyShutdownTest, MalformedChangeIsRefusedAtOnceAndParksNothing) {
  const struct {
    const char* name;
    Items keys;
    std::string expected;
  } cases[] = {
      {"no setting", {},
       "MISSING_PARAM: Missing parameter: trevala/host, trevala/port or vantrel/idle_message (nothing was modified)"},
      {"two values", {{"vantrel/idle_message", "AAA"}, {"vantrel.idle_message", "BBB"}},
       "INVALID_PARAM: Invalid parameter: vantrel/idle_message (given as section/key and as section.key with "
       "different values; nothing was modified)"},
      {"empty", {{"vantrel/idle_message", ""}},
       "INVALID_PARAM: Invalid parameter: vantrel/idle_message (empty: modifyconfig does not clear a setting; "
       "nothing was modified)"},
      {"not taken", {{"vantrel/port", "1"}},
       "INVALID_PARAM: Invalid parameter: vantrel/port (not taken: modifyconfig changes only trevala/host, "
       "trevala/port and vantrel/idle_message; nothing was modified)"},
  };
  const std::string before = ini_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent slow = start_slow();
    asked();
    const Sent change = send_modify(c.keys);
    request_path().settle();
    EXPECT_EQ(request_path().outcome(change), c.expected);
    EXPECT_FALSE(v_modify_pending());
    // A request is parked, or not, as it is taken.
    const Sent next = with_secret({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}});
    ASSERT_NE(registry.find(next.ref), nullptr);
    EXPECT_FALSE(registry.is_parked(*registry.find(next.ref)));
    EXPECT_EQ(registry.pending_cnt(), 0u);
    ASSERT_TRUE(request_path().wait_answer(next));
    EXPECT_EQ(request_path().outcome(next).substr(0, 8), "SUCCESS:");
    ASSERT_TRUE(request_path().wait_answer(slow));
    const auto names = asked();
    EXPECT_EQ(std::count(names.begin(), names.end(), "chkpwd"), 1) << "the passthrough's only";
    EXPECT_EQ(ini_text(), before);
  }
}

TEST_F(ModifyShutdownTest, FailedWriteBackIsReportedAndNothingChanges) {
  const std::string before = ini_text();
  const std::filesystem::path aside = ini_path().string() + ".aside";
  std::filesystem::rename(ini_path(), aside);
  std::filesystem::create_directory(ini_path());

  const std::string result = modify({{"trevala/host", "elsewhere"}, {"vantrel/idle_message", "Hi"}});
  EXPECT_EQ(result.rfind("INI_CANNOT_WRITE: Configuration not modified: ", 0), 0u) << result;
  EXPECT_EQ(*v_settings_get_value_key(V_KEY_TREVALA_HOST), "127.0.0.1");
  EXPECT_FALSE(v_settings_has_value_key(V_KEY_VANTREL_IDLE_MESSAGE));
  EXPECT_FALSE(v_modify_pending());
  // The payment-server link was not moved.
  EXPECT_EQ(answer({{"v_action", "passthrough"}, {"action", "sale"}, {"amount", "1"}, {"v_sharedsecret", "s3cret"}}).substr(0, 8),
            "SUCCESS:");

  // Once the file is back, a later change writes only itself: the refused one was not kept.
  std::filesystem::remove(ini_path());
  std::filesystem::rename(aside, ini_path());
  EXPECT_EQ(ini_text(), before);
  EXPECT_EQ(modify({{"vantrel/idle_message", "Welcome"}}), "SUCCESS: Configuration modified");
  EXPECT_EQ(ini_text().find("elsewhere"), std::string::npos) << ini_text();
  EXPECT_NE(ini_text().find("idle_message = Welcome"), std::string::npos) << ini_text();
}

}  // namespace
