// The record's life, its runner and timer, results and replies.
#include "service/core/txn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/core/tests/txn_fixture.h"

namespace {

using txn_test::counting_runner;
using txn_test::RecordingSink;
using txn_test::runs;
using txn_test::TxnTest;

// ---- Creation and destruction ------------------------------------------------------------------

TEST_F(TxnTest, CreateKeepsThePasswordOnlyEncrypted) {
  // "Password" is matched without regard to case, taken out of the request and held only in the
  // secret store. The record also counts as running in the registry.
  v_txn_t& txn = records().make({{"v_action", "txnrequest"}, {"Password", "s3cret"}, {"username", "u:s"}});
  EXPECT_FALSE(txn.request.contains("password"));
  EXPECT_EQ(txn.request.get_or("USERNAME"), "u:s");  // caseless
  ASSERT_TRUE(txn.secret->get("password"));
  EXPECT_EQ(txn.secret->get("password")->view(), "s3cret");
  EXPECT_EQ(registry.running_cnt(), 1u);
  EXPECT_TRUE(registry.running_have());

  // An empty password still leaves the request and puts nothing in the secret store.
  v_txn_t& without = records().make({{"v_action", "status"}, {"password", ""}});
  EXPECT_TRUE(without.secret->empty());
  EXPECT_FALSE(without.request.contains("password"));
}

// Every record's extra() carries the fixed version string and a group id made only of digits. The
// group id differs between records but stays the same on repeated reads of one record.
TEST_F(TxnTest, CreateFillsTheKeysOfEveryServerRequest) {
  v_txn_t& a = records().make({});
  v_txn_t& b = records().make({});
  EXPECT_EQ(a.extra().get_or("v_version"), "8.4.1 BUILD 51439 (linux)");
  const std::string group = std::string(a.extra().get_or("v_groupid"));
  ASSERT_FALSE(group.empty());
  EXPECT_TRUE(std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) << group;
  EXPECT_NE(group, b.extra().get_or("v_groupid"));
  EXPECT_EQ(group, a.extra().get_or("v_groupid"));  // drawn once, the same for every request
  // Creating a record does not start the server timer.
  EXPECT_FALSE(a.srv_timer.running());
}

// The reap time is given only so that the destroy below can be seen to remove it.
TEST_F(TxnTest, DestroyReleasesDeviceDialogAndVid) {
  v_txn_t& txn = records().make_registered("A1", {}, V_ACTION_TXNREQUEST);
  txn.device_uid = "SER:/dev/ttyS0:ingenico_rba";
  txn.gui = true;
  devices.reap_times[txn.device_uid] = start_time + 900;
  const v_txn_ref_t ref = txn.ref();

  // One destroy undoes every registration: the registry entry, the vid entry, the device mark, one
  // GUI unmark, the reap time and one running decrement.
  v_txn_destroy(&txn);
  EXPECT_EQ(registry.find(ref), nullptr);
  EXPECT_EQ(registry.uid_find("A1"), nullptr);
  EXPECT_EQ(devices.unmarked, std::vector<std::string>{"SER:/dev/ttyS0:ingenico_rba"});
  EXPECT_EQ(devices.gui_unmarks, 1);
  EXPECT_TRUE(devices.reap_times.empty());
  EXPECT_EQ(running_decs, 1);
  EXPECT_EQ(registry.running_cnt(), 0u);

  // Destroying a null record does nothing, so the running counter stays at one.
  v_txn_destroy(nullptr);
  EXPECT_EQ(running_decs, 1);
}

// After uid_remove the first record no longer holds "A1" and the second takes it. Destroy must
// check that the vid entry points at the record being destroyed before erasing it.
TEST_F(TxnTest, DestroyLeavesAVidTakenSinceByAnotherRecord) {
  v_txn_t& first = records().make_registered("A1", {}, V_ACTION_TXNREQUEST);
  registry.uid_remove("A1");
  EXPECT_TRUE(first.v_id.empty());
  v_txn_t& second = records().make_registered("A1", {}, V_ACTION_TXNREQUEST);
  first.v_id = "A1";  // a stale copy must not take the other record's entry with it
  v_txn_destroy(&first);
  EXPECT_EQ(registry.uid_find("A1"), &second);
}

// uid_add refuses an empty id and an id another record holds. Giving a record a new id frees its
// old entry, so each record has at most one.
TEST_F(TxnTest, VidRegistration) {
  v_txn_t& a = records().make({});
  v_txn_t& b = records().make({});
  EXPECT_FALSE(registry.uid_add("", a));
  EXPECT_TRUE(registry.uid_add("X", a));
  EXPECT_FALSE(registry.uid_add("X", b));  // already registered
  EXPECT_EQ(a.v_id, "X");
  EXPECT_TRUE(b.v_id.empty());
  EXPECT_TRUE(registry.uid_add("Y", a));  // moving to another id frees the first
  EXPECT_EQ(registry.uid_find("X"), nullptr);
  EXPECT_EQ(registry.uid_find("Y"), &a);
  EXPECT_EQ(registry.uid_find("y"), nullptr);  // v_id compares exactly
}

// ---- Runner and timer --------------------------------------------------------------------------

TEST_F(TxnTest, RunnerRunsOncePerQueue) {
  // Both queued runs happen on the next loop.poll(), not inside v_txn_queue_runner; runs() counts
  // them by v_id.
  v_txn_t& txn = records().make_registered("R", {}, V_ACTION_TXNREQUEST);
  txn.runner = counting_runner;
  v_txn_queue_runner(txn);
  v_txn_queue_runner(txn);
  EXPECT_EQ(runs()["R"], 0);  // nothing runs inside the caller
  loop.poll();
  EXPECT_EQ(runs()["R"], 2);
}

// Destroying the record drops its queued run, so the poll finds nothing to call for "R".
TEST_F(TxnTest, DestroyedRecordNeverRunsItsQueuedRunner) {
  v_txn_t& txn = records().make_registered("R", {}, V_ACTION_TXNREQUEST);
  txn.runner = counting_runner;
  v_txn_queue_runner(txn);
  v_txn_destroy(&txn);
  loop.poll();
  EXPECT_EQ(runs().count("R"), 0u);
}

// The runner may free its own record during the poll; the loop must not touch the record after
// calling it.
TEST_F(TxnTest, RunnerMayDestroyItsRecord) {
  v_txn_t& txn = records().make({});
  txn.runner = [](v_txn_t& self) { v_txn_destroy(&self); };
  v_txn_queue_runner(txn);
  loop.poll();
  EXPECT_EQ(registry.running_cnt(), 0u);
}

// A function-local static lets captureless runner lambdas record their order. It outlives each
// test, so the test that uses it clears it first.
std::vector<std::string>& run_order() {
  static std::vector<std::string> order;
  return order;
}

// Queueing a parked record does not run it, and destroying a parked record removes it from the
// pending count. resume_parked empties the pending set at once, but the runs happen only on the
// next poll and go newest first: B, then A.
TEST_F(TxnTest, ParkedRecordsRunOnlyWhenResumedNewestFirst) {
  run_order().clear();
  v_txn_t& a = records().make_registered("A", {}, V_ACTION_TXNREQUEST);
  v_txn_t& b = records().make_registered("B", {}, V_ACTION_TXNREQUEST);
  v_txn_t& gone = records().make_registered("C", {}, V_ACTION_TXNREQUEST);
  for (v_txn_t* t : {&a, &b, &gone}) {
    t->runner = [](v_txn_t& self) { run_order().push_back(self.v_id); };
    registry.park(*t);
  }
  EXPECT_EQ(registry.pending_cnt(), 3u);

  v_txn_queue_runner(a);  // e.g. a cancel of a parked record: it still waits for the resume
  loop.poll();
  EXPECT_TRUE(run_order().empty());

  v_txn_queue_runner(gone);
  v_txn_destroy(&gone);  // its connection went away while it was parked
  EXPECT_EQ(registry.pending_cnt(), 2u);
  registry.resume_parked();
  EXPECT_EQ(registry.pending_cnt(), 0u);
  loop.poll();
  EXPECT_EQ(run_order(), (std::vector<std::string>{"B", "A"}));
}

// The hook fires once the loop has advanced the same 35000 the timer was started with. Destroying
// "G" stopped its timer, so only "K" is reported.
TEST_F(TxnTest, ServerTimeoutTimerCallsTheHookAndDiesWithTheRecord) {
  std::vector<std::string> fired;
  registry.hooks().srv_timeout = [&](v_txn_t& t) { fired.push_back(t.v_id); };
  v_txn_t& kept = records().make_registered("K", {}, V_ACTION_TXNREQUEST);
  v_txn_t& gone = records().make_registered("G", {}, V_ACTION_TXNREQUEST);
  kept.srv_timer.start(35000);
  gone.srv_timer.start(35000);
  v_txn_destroy(&gone);
  loop.advance(35000);
  EXPECT_EQ(fired, std::vector<std::string>{"K"});
}

// ---- Results and replies -------------------------------------------------------------------------

TEST_F(TxnTest, SetResult) {
  // A non-empty text replaces "verbiage" and an empty one keeps the earlier text. On a failure, an
  // existing code of "auth" in any case turns into "DENY", but on success it stays as given.
  // "code" is never added here when absent, and FAILURE_CLOSE is written as "FAILURE".
  struct Case {
    const char* name;
    const char* reply_code;  // "code" already in the reply; nullptr for none
    v_errcode_t code;
    const char* text;
    const char* want_code;  // nullptr: no "code"
    const char* want_verbiage;
    const char* want_errorcode;
  };
  const Case cases[] = {
      {"text", nullptr, v_errcode_t::INVALID_PARAM, "Missing amount", nullptr, "Missing amount", "INVALID_PARAM"},
      {"no text keeps verbiage", nullptr, v_errcode_t::SUCCESS, "", nullptr, "earlier", "SUCCESS"},
      {"auth denied", "auth", v_errcode_t::DEVICE_ERROR, "x", "DENY", "x", "DEVICE_ERROR"},
      {"auth kept on success", "AUTH", v_errcode_t::SUCCESS, "ok", "AUTH", "ok", "SUCCESS"},
      {"22 reads FAILURE", nullptr, v_errcode_t::FAILURE_CLOSE, "f", nullptr, "f", "FAILURE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v_txn_t& txn = records().make({});
    txn.reply.set("verbiage", "earlier");
    if (c.reply_code) txn.reply.set("code", c.reply_code);
    v_txn_set_result(txn, c.code, c.text);
    EXPECT_EQ(txn.result, c.code);
    EXPECT_EQ(txn.reply.get_or("code", "<none>"), c.want_code ? c.want_code : "<none>");
    EXPECT_EQ(txn.reply.get_or("verbiage"), c.want_verbiage);
    EXPECT_EQ(txn.reply.get_or("v_errorcode"), c.want_errorcode);
  }
}

// An empty "verbiage" in the result dict removes the key, while the dict's other keys are merged
// into the reply.
TEST_F(TxnTest, SetResultDictWithEmptyVerbiageRemovesIt) {
  v_txn_t& txn = records().make({});
  txn.reply.set("verbiage", "earlier");
  v_txn_set_result_dict(txn, v_errcode_t::SUCCESS, base::Dict({{"verbiage", ""}, {"v_status", "PIN"}}, true));
  EXPECT_FALSE(txn.reply.contains("verbiage"));
  EXPECT_EQ(txn.reply.get_or("v_status"), "PIN");
}

// With no code in the reply, writing fills one from the result: SUCCESS gives AUTH, CANCELED gives
// CANCEL, TIMEOUT gives TIMEOUT, and every other result here gives DENY. "v_flowflags" is left out
// when no flag is set.
TEST_F(TxnTest, WriteReplyFillsCodeFromTheResult) {
  struct Case {
    v_errcode_t result;
    const char* code;
  };
  const Case cases[] = {{v_errcode_t::SUCCESS, "AUTH"},
                        {v_errcode_t::CANCELED, "CANCEL"},
                        {v_errcode_t::TIMEOUT, "TIMEOUT"},
                        {v_errcode_t::DEVICE_ERROR, "DENY"},
                        {v_errcode_t::FAILURE, "DENY"}};
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST, sink);
    txn.result = c.result;
    ASSERT_TRUE(v_txn_write_reply(txn));
    ASSERT_EQ(sink->replies.size(), 1u);
    EXPECT_EQ(sink->replies[0].get_or("code"), c.code);
    EXPECT_EQ(sink->replies[0].get_or("v_errorcode"), *v_errcode_from_enum(c.result));
    EXPECT_FALSE(sink->replies[0].contains("v_flowflags"));
  }
}

// A code already in the reply is kept. The set flags are written as their names joined by "|".
TEST_F(TxnTest, WriteReplyKeepsAGivenCodeAndAddsFlowFlags) {
  auto sink = std::make_shared<RecordingSink>();
  v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST, sink);
  txn.result = v_errcode_t::SUCCESS;
  txn.reply.set("code", "AUTH");
  txn.flowflags = V_FLOWFLAG_SIGCAPTURED | V_FLOWFLAG_REVERSED;
  ASSERT_TRUE(v_txn_write_reply(txn));
  EXPECT_EQ(sink->replies[0].get_or("v_flowflags"), "SIGCAPTURED|REVERSED");
}

// A POS reads CANCELED with CANCEL (or DENY with REVERSED) as a clean cancel: nothing stands.
// A payment that stands or may stand never reads so, whatever step failed and whatever code it
// left: it says "timeout", the code of a payment that may stand, with its fixed verbiage.
TEST_F(TxnTest, WriteReplyNeverShowsAnUnsettledPaymentAsACleanCancel) {
  // Any unsettled state replaces the code with "timeout" and the verbiage with that state's fixed
  // text, whatever the result or the earlier code; ttid passes through. With unsettled NONE, the
  // code is derived or kept as usual.
  const struct {
    const char* name;
    v_errcode_t result;
    const char* code_before;  // the reply's code before it is written; nullptr: none
    v_unsettled_t unsettled;
    const char* code;
    std::string_view verbiage;
    const char* ttid;
  } cases[] = {
      {"clean cancel", v_errcode_t::CANCELED, nullptr, v_unsettled_t::NONE, "CANCEL", "Step ended", ""},
      {"canceled, not taken back", v_errcode_t::CANCELED, nullptr, v_unsettled_t::NOT_TAKEN_BACK, "timeout",
       V_VERBIAGE_NOT_TAKEN_BACK, "T1"},
      {"canceled, outcome unknown", v_errcode_t::CANCELED, nullptr, v_unsettled_t::OUTCOME_UNKNOWN, "timeout",
       V_VERBIAGE_OUTCOME_UNKNOWN, ""},
      {"card declined, not taken back", v_errcode_t::EMV_CARD_DENY, "DENY", v_unsettled_t::NOT_TAKEN_BACK, "timeout",
       V_VERBIAGE_NOT_TAKEN_BACK, "T1"},
      {"signature timeout, not taken back", v_errcode_t::TIMEOUT, "DENY", v_unsettled_t::NOT_TAKEN_BACK, "timeout",
       V_VERBIAGE_NOT_TAKEN_BACK, "T1"},
      {"card declined, reversed", v_errcode_t::EMV_CARD_DENY, "DENY", v_unsettled_t::NONE, "DENY", "Step ended", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST, sink);
    // The result is set first, so the code_before set next stands for a code left by a failed
    // step, which the unsettled check must still override.
    v_txn_set_result(txn, c.result, "Step ended");
    if (c.code_before) txn.reply.set("code", c.code_before);
    txn.unsettled = c.unsettled;
    txn.ttid = c.ttid;
    ASSERT_TRUE(v_txn_write_reply(txn));
    ASSERT_EQ(sink->replies.size(), 1u);
    const base::Dict& reply = sink->replies[0];
    EXPECT_EQ(reply.get_or("v_errorcode"), *v_errcode_from_enum(c.result));
    EXPECT_EQ(reply.get_or("code"), c.code);
    EXPECT_EQ(reply.get_or("verbiage"), c.verbiage);
    EXPECT_EQ(reply.get_or("ttid"), c.ttid);
  }
}

// A CSV body, even an empty string, is sent as CSV instead of the reply dict.
TEST_F(TxnTest, WriteReplyPrefersTheCsvBody) {
  auto sink = std::make_shared<RecordingSink>();
  v_txn_t& txn = records().make({}, V_ACTION_HIDLIST, sink);
  v_txn_set_result_cvs(txn, v_errcode_t::SUCCESS, "");
  ASSERT_TRUE(v_txn_write_reply(txn));
  ASSERT_TRUE(sink->csvs[0].has_value());  // an empty list is still a list
  EXPECT_EQ(*sink->csvs[0], "");
}

// The record does not keep its sink alive: once the only shared_ptr is reset, writing reports
// false. A record made with no sink reports false the same way.
TEST_F(TxnTest, ReplyToAClosedConnectionIsSkipped) {
  auto sink = std::make_shared<RecordingSink>();
  v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST, sink);
  sink.reset();  // the connection layer dropped the connection
  EXPECT_FALSE(v_txn_write_reply(txn));
  v_txn_t& never = records().make({}, V_ACTION_TXNREQUEST);
  EXPECT_FALSE(v_txn_write_reply(never));
}

// A transaction request is cancelable only while it is not already canceled and no cancel machine
// is running. Device poll messages and pings are never cancelable.
TEST_F(TxnTest, CancelableFollowsActionAndCancelState) {
  v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST);
  EXPECT_TRUE(v_is_cancelable(txn));
  txn.canceled = v_txn_cancel_t::CANCELED;
  EXPECT_FALSE(v_is_cancelable(txn));
  txn.canceled = v_txn_cancel_t::RUNNING;
  txn.cancel_machine_run = true;
  EXPECT_FALSE(v_is_cancelable(txn));
  EXPECT_FALSE(v_is_cancelable(records().make({}, V_ACTION_DEVICEPOLEMSG)));
  EXPECT_FALSE(v_is_cancelable(records().make({}, V_ACTION_PING)));
}

// An empty status text is replaced by "Working...".
TEST_F(TxnTest, StatusUpdateDefaultsItsText) {
  v_txn_t& txn = records().make({});
  v_status_update(txn, v_status_t::PIN, "");
  EXPECT_EQ(txn.status_text, "Working...");
  v_status_update(txn, v_status_t::PIN, "Requesting PIN");
  EXPECT_EQ(txn.status_code, v_status_t::PIN);
  EXPECT_EQ(txn.status_text, "Requesting PIN");
}

// ---- Restarts -------------------------------------------------------------------------------------

TEST_F(TxnTest, RestartsClearTheAttempt) {
  // Every per-attempt field is filled so that each of the two restarts below can be seen to clear
  // its own share.
  v_txn_t& txn = records().make({}, V_ACTION_TXNREQUEST);
  txn.sensitive->insert("trackdata", "%B4111111111111111^X^25121010000?");
  txn.sensitive->insert("pin", "1234ABCD");
  txn.sensitive->insert("ksn", "FFFF01");
  txn.srv_req.set("amount", "1.00");
  txn.srv_resp.set("code", "AUTH");
  txn.csv_reply = "a,b";
  txn.ttid = "96";
  txn.mac_value = "ABCD";
  txn.outcome = v_outcome_t::APPROVED;
  txn.result = v_errcode_t::SUCCESS;
  txn.srv_state = v_srv_state_t::APPROVED;
  txn.pending_next = 7;
  txn.card_brand = v_card_brand_t::VISA;
  txn.cardclass = V_CARDCLASS_CREDIT;
  txn.chip_tries = 2;

  // A mid restart clears the server exchange, the reply data, the PIN and the KSN. It resets
  // result to FAILURE and srv_state to OUTSTANDING, but keeps the track data and brand for the
  // next attempt.
  v_txn_restart_mid(txn);
  EXPECT_TRUE(txn.srv_req.empty());
  EXPECT_TRUE(txn.srv_resp.empty());
  EXPECT_FALSE(txn.csv_reply);
  EXPECT_TRUE(txn.ttid.empty());
  EXPECT_TRUE(txn.mac_value.empty());
  EXPECT_EQ(txn.outcome, v_outcome_t::NONE);
  EXPECT_EQ(txn.result, v_errcode_t::FAILURE);
  EXPECT_EQ(txn.srv_state, v_srv_state_t::OUTSTANDING);
  EXPECT_EQ(txn.pending_next, 0u);
  EXPECT_FALSE(txn.sensitive->contains("pin"));
  EXPECT_FALSE(txn.sensitive->contains("ksn"));
  EXPECT_TRUE(txn.sensitive->contains("trackdata"));  // the card stays for the next attempt
  EXPECT_EQ(txn.card_brand, v_card_brand_t::VISA);

  // A restart from the start also empties the sensitive store and forgets the brand, class and
  // chip tries.
  v_txn_restart_start(txn);
  EXPECT_TRUE(txn.sensitive->empty());
  EXPECT_EQ(txn.card_brand, v_card_brand_t::OTHER);
  EXPECT_EQ(txn.cardclass, 0u);
  EXPECT_EQ(txn.chip_tries, 0u);
}

}  // namespace
