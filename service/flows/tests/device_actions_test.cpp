// The device actions, the device's end of a request (device done, transaction done) and the
// terminal clock, on the request path with terminals of the scripted driver.
#include "service/flows/device_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "service/flows/device_done.h"
#include "service/flows/prompts.h"
#include "service/flows/removecard.h"
#include "service/flows/tests/device_flow_fixture.h"
#include "service/flows/txndone.h"

namespace {

using namespace device_flow_test;

// Adds nothing to DeviceFlowTest; every test here starts from its terminals part and request path,
// so terminals added in one test are gone in the next.
class DeviceActionsTest : public DeviceFlowTest {};

// The reply carries the terminal's own information items plus the service's version, code,
// verbiage and error code; the serial number arrives as " S9 " and goes out as "S9", so the action
// trims it.
TEST_F(DeviceActionsTest, DeviceInformationReply) {
  kd_script::Terminal& term = terminals().add_terminal();
  term.info = base::Dict({{"serialnum", " S9 "}, {"model", "iWL250"}, {"appversion", "21.0"}}, true);
  const Sent s = submit_to(term, {{"v_action", "deviceinfo"}});
  ASSERT_TRUE(wait_gone(s));
  // Built as a case-insensitive dict like the reply, so equality compares items, not the spelling
  // of their keys.
  const base::Dict expected({{"serialnum", "S9"}, {"model", "iWL250"}, {"appversion", "21.0"},
                             {"v_version", request_test::version_text}, {"code", "AUTH"}, {"verbiage", "Device info"},
                             {"v_errorcode", "SUCCESS"}},
                            true);
  // reply() is the first reply the sink received; the request sends just one.
  EXPECT_EQ(reply(s), expected);
  // Only the information verification read: the action itself asks the terminal nothing.
  EXPECT_EQ(term.ops(), (Names{"open", "info", "set_datetime", "close"}));
}

// What each outcome leaves of the device: a result in doubt destroys it, any other keeps it for
// the next request on the same terminal.
TEST_F(DeviceActionsTest, DeviceDoneDestroysADeviceInDoubt) {
  // One outcome per row: the scripted operation and its answer, the request that reaches it, the
  // "CODE: text" outcome, and whether the device outlives the request.
  const struct {
    const char* name;
    Op op;
    Answer answer;
    Items request;
    const char* expected;
    bool kept;
  } rows[] = {
      {"success", Op::print, Answer::done(KD_RESULT_SUCCESS), {{"v_action", "deviceprint"}, {"v_text", "r"}},
       "SUCCESS: Receipt printed", true},
      {"canceled", Op::confirm, Answer::done(KD_RESULT_CANCEL), {{"v_action", "reqconfirm"}, {"v_message", "?"}},
       "CANCELED: Canceled", true},
      {"device error", Op::print, Answer::done(KD_RESULT_GENERICFAIL, {{"error", "paper out"}}),
       {{"v_action", "deviceprint"}, {"v_text", "r"}}, "DEVICE_ERROR: Printing failed: paper out", false},
      {"failure", Op::confirm, Answer::done(KD_RESULT_DEVICE_ERROR), {{"v_action", "reqconfirm"}, {"v_message", "?"}},
       "FAILURE: Failed to get confirmation", false},
      {"not loaded", Op::load, Answer::done(KD_RESULT_DEVICENOTLOADED), {{"v_action", "deviceload"}, {"v_forceload", "yes"}},
       "DEVICE_NOT_LOADED: Failure", false},
  };
  // Each row adds its own terminal, so the counts of created devices start from none for every
  // row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(plain_caps | KD_CAPS_EMV_CONTACT);
    // Only the operation the action needs is scripted; the other calls of the request get the
    // driver's defaults.
    term.script(row.op, row.answer);
    EXPECT_EQ(ask(term, row.request), row.expected);
    // A non-null device() means the request ended with its device kept rather than destroyed.
    EXPECT_EQ(term.device() != nullptr, row.kept);
    // A second request on the same terminal shows the effect: a kept device is reused (one
    // created), a destroyed one is made again (two created).
    EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}), "SUCCESS: Device info");
    EXPECT_EQ(term.created().size(), row.kept ? 1u : 2u);
  }
}

// v_txndone_message picks the terminal's closing message from the record alone: its outcome,
// result, action, the merchant's Interac flag and the reply's issuer_decline item. Interac rows
// split a decline into not approved (issuer declined) or not completed, while other rows map the
// result code directly.
TEST_F(DeviceActionsTest, TransactionDoneMessages) {
  // The fake server answers with the merchant that takes EMV, Interac and E2E keys.
  link().set_rules(merchant_rules);
  const struct {
    const char* name;
    v_outcome_t outcome;
    v_errcode_t result;
    const char* action;
    bool interac;
    const char* issuer_decline;
    KD_msg_t expected;
  } rows[] = {
      {"card data returned", v_outcome_t::CARD_RETURNED, v_errcode_t::SUCCESS, "sale", true, "", KD_MSG_DATA_SENT_TO_POS},
      {"approved sale", v_outcome_t::APPROVED, v_errcode_t::SUCCESS, "sale", true, "", KD_MSG_APPROVED},
      {"approved administrative", v_outcome_t::APPROVED, v_errcode_t::SUCCESS, "admin", false, "", KD_MSG_THANK_YOU},
      {"Interac: canceled", v_outcome_t::NONE, v_errcode_t::CANCELED, "sale", true, "", KD_MSG_CANCELED},
      {"Interac: issuer declined", v_outcome_t::DECLINED, v_errcode_t::FAILURE, "sale", true, "yes", KD_MSG_TRANSACTION_NOT_APPROVED},
      {"Interac: otherwise", v_outcome_t::DECLINED, v_errcode_t::BAD_READ, "sale", true, "no", KD_MSG_TRANSACTION_NOT_COMPLETED},
      {"bad read", v_outcome_t::NONE, v_errcode_t::BAD_READ, "sale", false, "", KD_MSG_BAD_READ},
      {"declined by card", v_outcome_t::NONE, v_errcode_t::EMV_CARD_DENY, "sale", false, "", KD_MSG_DECLINED_BY_CARD},
      {"card not supported", v_outcome_t::NONE, v_errcode_t::CARD_NOT_SUPPORTED, "sale", false, "", KD_MSG_CARD_NOT_SUPPORTED},
      {"not loaded", v_outcome_t::NONE, v_errcode_t::DEVICE_NOT_LOADED, "sale", false, "", KD_MSG_NOT_LOADED},
      {"no fallback", v_outcome_t::NONE, v_errcode_t::FALLBACK_NOTALLOWED, "sale", false, "", KD_MSG_FALLBACK_NOT_SUPPORTED},
      {"canceled", v_outcome_t::DECLINED, v_errcode_t::CANCELED, "sale", false, "", KD_MSG_CANCELED},
      {"declined", v_outcome_t::DECLINED, v_errcode_t::TREVALA_ERROR, "sale", false, "", KD_MSG_DECLINED},
      {"anything else", v_outcome_t::TIMED_OUT, v_errcode_t::TREVALA_ERROR, "sale", false, "", KD_MSG_TRANSACTION_NOT_COMPLETED},
  };
  // Each row gets a record of its own, so no outcome or reply item carries over from a previous
  // row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    v_txn_t& txn = records().make({{"action", row.action}}, V_ACTION_TXNREQUEST);
    txn.outcome = row.outcome;
    txn.result = row.result;
    // A fresh merchant per row; only Interac rows set the flag, so the others hold no merchant
    // flags at all.
    auto merchant = std::make_shared<v_merchinfo_t>();
    if (row.interac) merchant->merchant_flags = V_MERCH_FLAG_INTERAC;
    txn.merchinfo = merchant;
    // An empty issuer_decline leaves the item out of the reply entirely instead of setting it to
    // an empty value.
    if (*row.issuer_decline) txn.reply.set("issuer_decline", row.issuer_decline);
    EXPECT_EQ(v_txndone_message(txn), row.expected);
    // The record is destroyed by hand because it was made directly, not submitted on the request
    // path.
    v_txn_destroy(&txn);
  }
}

// After a sale on a terminal that shows text, device done keeps the terminal keys, shows the
// outcome for two seconds of the loop's clock, and closes the device.
TEST_F(DeviceActionsTest, TransactionDoneOnTheTerminal) {
  // Display capability on: device done shows the outcome on this terminal.
  kd_script::Terminal& term = terminals().add_terminal(plain_caps | KD_CAPS_DISPLAY_TEXT);
  // v_language "fr" chooses the language of the text device done shows.
  v_txn_t& txn =
      terminals().verify(term, {{"action", "sale"}, {"amount", "1"}, {"v_language", "fr"}}, V_ACTION_TXNREQUEST);
  // The verification must reach V_SM_DONE or the record holds no open device; its verbiage
  // explains a failure.
  ASSERT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  // The state device done reads: a canceled record, a signature request to drop, and the server's
  // PIN and MAC keys to keep.
  txn.canceled = v_txn_cancel_t::CANCELED;
  txn.reply.set("v_need_signature", "yes");
  txn.srv_tpk = "PINKEY";
  txn.srv_tak = "MACKEY";
  // Clears the calls of the verification so ops() shows only what device done asks.
  term.clear_record();
  EXPECT_EQ(terminals().run(txn, v_create_state_machine_device_done()), V_SM_DONE);
  EXPECT_EQ(term.ops(), (Names{"display_string", "close"}));
  // The French text of the canceled message, matching the record's v_language.
  EXPECT_EQ(term.last_args(Op::display_string), KD_msg_to_string(KD_LANG_FR, KD_MSG_CANCELED).value());
  // Cancellation turns the result into CANCELED, with "Canceled" as verbiage, and the signature
  // request is removed from the reply.
  EXPECT_EQ(txn.result, v_errcode_t::CANCELED);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Canceled");
  EXPECT_FALSE(txn.reply.contains("v_need_signature"));
  // Closing the device also detaches it from the record.
  EXPECT_EQ(txn.device, nullptr);
  // The record's keys end up in the registry's key storage under the terminal's serial, where a
  // later request can find them.
  const auto keys = device_registry->loads().ms_key_storage_get("S1");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->pin_key, "PINKEY");
  EXPECT_EQ(keys->mac_key, "MACKEY");
  v_txn_destroy(&txn);

  // Without the display capability nothing is shown, and the result stays.
  kd_script::Terminal& plain = terminals().add_terminal(plain_caps, "S2");
  // This second terminal lacks the display capability and carries no v_language.
  v_txn_t& other = terminals().verify(plain, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
  other.canceled = v_txn_cancel_t::CANCELED;
  // A result set before device done, here TREVALA_ERROR, must survive the cancellation.
  other.result = v_errcode_t::TREVALA_ERROR;
  plain.clear_record();
  EXPECT_EQ(terminals().run(other, v_create_state_machine_device_done()), V_SM_DONE);
  // Without a display the only call is the close.
  EXPECT_EQ(plain.ops(), (Names{"close"}));
  EXPECT_EQ(other.result, v_errcode_t::TREVALA_ERROR);
  v_txn_destroy(&other);
}

// The args column tells apart three cases: nullptr means the terminal is never asked, "" means it
// is asked once but its arguments aren't compared, and any other text must equal the last call's
// arguments.
TEST_F(DeviceActionsTest, PrintRebootUpload) {
  const struct {
    const char* name;
    std::uint32_t caps;
    Op op;
    Answer answer;
    Items request;
    const char* expected;
    const char* args;  // of the device call; nullptr: the terminal is not asked
  } rows[] = {
      {"print", plain_caps, Op::print, Answer::done(KD_RESULT_SUCCESS), {{"v_action", "deviceprint"}, {"v_text", "Thank you\n"}},
       "SUCCESS: Receipt printed", "Thank you\n"},
      {"print refused", plain_caps, Op::print, Answer::refused(KD_RESULT_DEVICE_ERROR),
       {{"v_action", "deviceprint"}, {"v_text", "x"}}, "DEVICE_ERROR: Could not start printing, DEVICE_ERROR", "x"},
      {"no printer", plain_caps & ~KD_CAPS_PRINT, Op::print, Answer::done(KD_RESULT_SUCCESS),
       {{"v_action", "deviceprint"}, {"v_text", "x"}}, "DEVICE_ERROR: Device does not support printing", nullptr},
      {"reboot refused", plain_caps, Op::reboot, Answer::refused(KD_RESULT_FUNCNOTSUPPORTED), {{"v_action", "devicereboot"}},
       "DEVICE_ERROR: Could reboot device, FUNCNOTSUPPORTED", ""},
      {"no reboot", plain_caps & ~KD_CAPS_REBOOT, Op::reboot, Answer::done(KD_RESULT_SUCCESS), {{"v_action", "devicereboot"}},
       "DEVICE_ERROR: Device does not support rebooting", nullptr},
      {"upload", plain_caps, Op::upload_file, Answer::done(KD_RESULT_SUCCESS),
       {{"v_action", "deviceupload"}, {"v_b64data", "aGVs\r\nbG8="}, {"v_filename", "a.txt"}}, "SUCCESS: Data uploaded",
       "hello,a.txt"},
      {"empty upload", plain_caps, Op::upload_file, Answer::done(KD_RESULT_SUCCESS),
       {{"v_action", "deviceupload"}, {"v_b64data", ""}, {"v_filename", "empty.bin"}}, "SUCCESS: Data uploaded", ",empty.bin"},
      {"malformed data", plain_caps, Op::upload_file, Answer::done(KD_RESULT_SUCCESS),
       {{"v_action", "deviceupload"}, {"v_b64data", "aGVsbG8*"}, {"v_filename", "a"}},
       "DEVICE_ERROR: Could not decode base64 encoded data", nullptr},
      {"upload failed", plain_caps, Op::upload_file, Answer::done(KD_RESULT_TIMEOUT, {{"error", "no room"}}),
       {{"v_action", "deviceupload"}, {"v_b64data", "QQ=="}, {"v_filename", "a"}}, "DEVICE_ERROR: Data upload failed: no room",
       "A,a"},
      {"no upload", plain_caps & ~KD_CAPS_UPLOAD, Op::upload_file, Answer::done(KD_RESULT_SUCCESS),
       {{"v_action", "deviceupload"}, {"v_b64data", ""}, {"v_filename", "a"}}, "DEVICE_ERROR: Device does not support upload",
       nullptr},
  };
  // Every row adds a terminal with its own capabilities; removing one capability bit shows that
  // the action is refused before the driver is called.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(row.caps);
    term.script(row.op, row.answer);
    // The upload rows show the decoded data and the file name joined by a comma as arguments; the
    // line break inside "aGVs\r\nbG8=" does not stop decoding, and "*" makes the data undecodable,
    // so that row never reaches the terminal.
    const Sent s = submit_to(term, row.request);
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.expected);
    // None of these answers asks for a reboot, so the reply never carries v_needreboot.
    EXPECT_FALSE(reply(s).contains("v_needreboot"));
    EXPECT_EQ(term.count(row.op), row.args ? 1u : 0u);
    // Arguments are compared only for rows that name them.
    if (row.args && *row.args) {
      EXPECT_EQ(term.last_args(row.op), row.args);
    }
  }
}

// An upload whose answer asks for a reboot marks the reply with v_needreboot "yes".
TEST_F(DeviceActionsTest, AnUploadThatNeedsARebootSaysSo) {
  kd_script::Terminal& term = terminals().add_terminal();
  Answer upload = Answer::done(KD_RESULT_SUCCESS);
  // needs_reboot is part of the scripted answer, set before the answer is moved into the script.
  upload.needs_reboot = true;
  term.script(Op::upload_file, std::move(upload));
  const Sent s = submit_to(term, {{"v_action", "deviceupload"}, {"v_b64data", "AA=="}, {"v_filename", "app.tgz"}});
  ASSERT_TRUE(wait_gone(s));
  EXPECT_EQ(request_path().outcome(s), "SUCCESS: Data uploaded");
  EXPECT_EQ(reply(s).get_or("v_needreboot"), "yes");

  // The reboot the POS then asks for: back once the terminal has reconnected.
  EXPECT_EQ(ask(term, {{"v_action", "devicereboot"}}), "SUCCESS: Reboot complete");
  // A reboot asks the terminal once and reconnects once, counted as open_reboot.
  EXPECT_EQ(term.count(Op::reboot), 1u);
  EXPECT_EQ(term.count(Op::open_reboot), 1u);
}

// Keeps, with each reply, what its terminal had been asked until the reply went out.
class OpsAtReply : public txn_test::RecordingSink {
public:
  // Holds a reference, so the terminal must outlive the sink.
  explicit OpsAtReply(const kd_script::Terminal& term) : term_(term) {}
  // Records the reply as the base sink does, then snapshots the terminal's calls at that moment.
  void send_reply(const base::Dict& reply, const std::string* csv) override {
    RecordingSink::send_reply(reply, csv);
    ops.push_back(term_.ops());
  }
  // One list of calls per reply, in the order the replies were sent.
  std::vector<Names> ops;

private:
  const kd_script::Terminal& term_;
};

// With delayresponse the reply of every request that takes a terminal goes out only once the
// terminal has been closed, so that a next request for it never meets DEVICE_INUSE. Without it
// the reply goes first and the terminal is let go afterwards.
TEST_F(DeviceActionsTest, DelayResponseHoldsTheReplyUntilTheTerminalIsClosed) {
  // delayed sets v_flags to "delayresponse"; the last row lacks the flag and shows the reply going
  // out before the close.
  const struct {
    const char* name;
    Items request;
    bool delayed;
  } rows[] = {
      {"deviceinfo", {{"v_action", "deviceinfo"}}, true},
      {"deviceprint", {{"v_action", "deviceprint"}, {"v_text", "r"}}, true},
      {"devicereboot", {{"v_action", "devicereboot"}}, true},
      {"deviceupload", {{"v_action", "deviceupload"}, {"v_b64data", "QQ=="}, {"v_filename", "a"}}, true},
      {"deviceload", {{"v_action", "deviceload"}}, true},
      {"reqconfirm", {{"v_action", "reqconfirm"}, {"v_message", "?"}}, true},
      {"reqinput", {{"v_action", "reqinput"}, {"v_inputtype", "zip"}}, true},
      {"reqsignature", {{"v_action", "reqsignature"}}, true},
      {"passthroughmac", {{"v_action", "passthroughmac"}, {"action", "sale"}, {"amount", "2.00"}}, true},
      {"among other words", {{"v_action", "deviceinfo"}, {"v_flags", "notip|DelayResponse"}}, true},
      {"not asked for", {{"v_action", "deviceinfo"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // payment_caps lets every action in the table run, passthroughmac included.
    kd_script::Terminal& term = terminals().add_terminal(payment_caps);
    // A default MAC answer so the passthroughmac row can succeed.
    term.set_default(Op::macgen, Answer::done(KD_RESULT_SUCCESS, {{"mac", "MACX"}}));
    // Built here instead of by submit_to, so that the request can go out with its own OpsAtReply
    // sink.
    base::Dict request({{"username", clerk}, {"password", clerk_password}, {"v_device", term.v_device()},
                        {"v_devicetype", rba}},
                       true);
    if (row.delayed) request.set("v_flags", "delayresponse");
    // Row items are set after the flag, so the "among other words" row replaces "delayresponse"
    // with "notip|DelayResponse": the flag is found in mixed case among other words.
    for (const auto& [k, v] : row.request) request.set(k, v);
    auto sink = std::make_shared<OpsAtReply>(term);
    const Sent s{sink, comm_start_txn(registry, std::move(request), sink).ref()};
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(reply(s).get_or("v_errorcode"), "SUCCESS") << request_path().outcome(s);
    // Exactly one reply, so one snapshot of calls is checked.
    ASSERT_EQ(sink->ops.size(), 1u);
    const Names& at_reply = sink->ops.front();
    ASSERT_FALSE(at_reply.empty());
    // Delayed: the close is the last call before the reply. Not delayed: no close has happened
    // yet.
    if (row.delayed) {
      EXPECT_EQ(at_reply.back(), "close") << ::testing::PrintToString(at_reply);
    } else {
      EXPECT_EQ(std::count(at_reply.begin(), at_reply.end(), "close"), 0) << ::testing::PrintToString(at_reply);
    }
  }
}

// set_datetime counts the clock settings; its arguments are the wall time in seconds as text.
TEST_F(DeviceActionsTest, TheClockIsSetOnceADay) {
  kd_script::Terminal& term = terminals().add_terminal();
  const auto sets = [&] { return term.count(Op::set_datetime); };
  const std::int64_t t0 = start_time;
  // The first verification of a terminal sets its clock to the loop's wall time.
  ask(term, {{"v_action", "deviceinfo"}});
  EXPECT_EQ(sets(), 1u);
  EXPECT_EQ(term.last_args(Op::set_datetime), std::to_string(t0));
  // Exactly 86400 seconds later is still too soon; the clock is set again only once more than a
  // day has passed.
  loop.set_wall_time(t0 + 86400);
  ask(term, {{"v_action", "deviceinfo"}});
  EXPECT_EQ(sets(), 1u);  // not yet a day later
  loop.set_wall_time(t0 + 86401);
  ask(term, {{"v_action", "deviceinfo"}});
  EXPECT_EQ(sets(), 2u);
  // A device load sets it every time.
  ask(term, {{"v_action", "deviceload"}});
  ask(term, {{"v_action", "deviceload"}});
  EXPECT_EQ(sets(), 4u);

  // A failed setting fails the verification with the terminal's text.
  term.script(Op::set_datetime, Answer::done(KD_RESULT_GENERICFAIL, {{"error", "clock refused"}}));
  EXPECT_EQ(ask(term, {{"v_action", "deviceload"}}), "DEVICE_ERROR: clock refused");

  // Never from a clock that lies before the build.
  kd_script::Terminal& other = terminals().add_terminal(plain_caps, "S2");
  // A wall time before the build timestamp counts as wrong, so the load still runs but the
  // terminal's clock is left alone.
  loop.set_wall_time(v_build_ts() - 86401);
  ask(other, {{"v_action", "deviceload"}});
  EXPECT_EQ(other.count(Op::set_datetime), 0u);
}

}  // namespace

// ---- The small terminal steps -----------------------------------------------------------------------

class TerminalStepsTest : public DeviceFlowTest {
protected:
  // A record of a verified sale holding its open terminal.
  v_txn_t& sale_on(kd_script::Terminal& term) {
    // Verifies a one-unit sale on the terminal and runs its machine to the end so the record holds
    // the open device.
    v_txn_t& txn = terminals().verify(term, {{"action", "sale"}, {"amount", "1"}}, V_ACTION_TXNREQUEST);
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
    // The clear makes ops() show only the calls of the step under test.
    term.clear_record();
    return txn;
  }
};

// Both steps use the display only on a terminal with the display capability; a refused display
// call marks the result as FAILURE but still ends the machine with V_SM_DONE.
TEST_F(TerminalStepsTest, MessagesOnlyOnATerminalThatShowsText) {
  const struct {
    const char* name;
    // A factory, called anew for each run of the step.
    v_sm_def_t (*machine)();
    const char* shown;
  } rows[] = {
      {"wait message", v_create_state_machine_waitmessage, "PLEASE WAIT"},
      {"clear screen", v_create_state_machine_clearscreen, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& display = terminals().add_terminal(plain_caps | KD_CAPS_DISPLAY_TEXT);
    v_txn_t& txn = sale_on(display);
    EXPECT_EQ(terminals().run(txn, row.machine()), V_SM_DONE);
    EXPECT_EQ(display.ops(), (Names{"display_string"}));
    // The wait message shows "PLEASE WAIT"; the clear screen shows an empty string.
    EXPECT_EQ(display.last_args(Op::display_string), row.shown);
    // A failed message does not fail the flow.
    display.script(Op::display_string, Answer::refused(KD_RESULT_DEVICE_ERROR));
    EXPECT_EQ(terminals().run(txn, row.machine()), V_SM_DONE);
    EXPECT_EQ(txn.result, v_errcode_t::FAILURE);
    // Ends the record through the terminals part, which also lets its device go.
    terminals().end_record(txn);

    kd_script::Terminal& plain = terminals().add_terminal(plain_caps);
    v_txn_t& other = sale_on(plain);
    EXPECT_EQ(terminals().run(other, row.machine()), V_SM_DONE);
    // Without the display capability the step asks the terminal nothing.
    EXPECT_TRUE(plain.ops().empty());
    terminals().end_record(other);
  }
}

// Card removal prompts only when a card may still be in the reader: chip reads that weren't tapped
// and are not already removed, EMV fallbacks, and terminals that aren't loaded. It re-asks after a
// timeout up to three asks, and it leaves the result and the wait count as it found them.
TEST_F(TerminalStepsTest, CardRemovalAsksAtMostThreeTimes) {
  const struct {
    const char* name;
    v_cardread_t card_read;
    v_fallback_t fallback;
    v_errcode_t result;
    int timeouts;
    std::size_t prompts;
  } rows[] = {
      {"chip card", V_CARDREAD_CHIP, v_fallback_t::NONE, v_errcode_t::FAILURE, 0, 1},
      {"chip card, slow", V_CARDREAD_CHIP, v_fallback_t::NONE, v_errcode_t::FAILURE, 2, 3},
      {"chip card left in", V_CARDREAD_CHIP, v_fallback_t::NONE, v_errcode_t::FAILURE, 5, 3},
      {"tapped chip card", V_CARDREAD_CHIP | V_CARDREAD_CONTACTLESS, v_fallback_t::NONE, v_errcode_t::FAILURE, 0, 0},
      {"chip card already removed", V_CARDREAD_CHIP, v_fallback_t::NONE, v_errcode_t::EMV_CARD_REMOVED, 0, 0},
      {"fallback: no matching AID", 0, v_fallback_t::NO_AID, v_errcode_t::FAILURE, 0, 1},
      {"terminal not loaded", 0, v_fallback_t::NONE, v_errcode_t::DEVICE_NOT_LOADED, 0, 1},
      {"swiped card", 0, v_fallback_t::NONE, v_errcode_t::FAILURE, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal();
    v_txn_t& txn = sale_on(term);
    txn.card_read = row.card_read;
    txn.emv_fallback_kind = row.fallback;
    txn.result = row.result;
    // The timeouts answer the first asks in turn and later asks get the default answer, so two
    // timeouts give three prompts while five stop at the cap of three.
    for (int i = 0; i < row.timeouts; ++i) term.script(Op::remove_card, Answer::done(KD_RESULT_TIMEOUT));
    EXPECT_EQ(terminals().run(txn, v_create_state_machine_removecard()), V_SM_DONE);
    EXPECT_EQ(term.count(Op::remove_card), row.prompts);
    // The step's wait counter is back at zero when the machine ends.
    EXPECT_EQ(txn.removecard_waits, 0);
    EXPECT_EQ(txn.result, row.result);
    terminals().end_record(txn);
  }
}
