// The stand-alone prompts (reqconfirm, reqinput, reqsignature) on the request path, and the
// dialog's phone page with the fake dialog.
#include "service/flows/stand_alone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/core/gui.h"
#include "service/flows/tests/device_flow_fixture.h"
#include "service/gui_fake/gui_fake.h"

namespace {

using namespace device_flow_test;

// Each test starts from a reset fake dialog, so pages, features and recorded calls of an earlier
// test do not leak in.
class StandAloneTest : public DeviceFlowTest {
protected:
  void SetUp() override {
    DeviceFlowTest::SetUp();
    gui_fake::reset();
  }
};

// For each row, a terminal is scripted with the row's answer (none for the not-capable row) and
// reqconfirm is submitted. The test checks the outcome "CODE: verbiage", v_confirmed and how often
// the terminal was asked.
TEST_F(StandAloneTest, Confirmation) {
  // The device's "true" and "false" become v_confirmed "yes" and "no". A timeout shows its "error"
  // text as the verbiage, and a device error with no text falls back to "Failed to get
  // confirmation".
  const struct {
    const char* name;
    std::uint32_t caps;
    std::optional<Answer> answer;
    const char* expected;
    const char* confirmed;
  } rows[] = {
      {"yes", plain_caps, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "true"}}), "SUCCESS: Response received", "yes"},
      {"no", plain_caps, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "false"}}), "SUCCESS: Response received", "no"},
      {"canceled", plain_caps, Answer::done(KD_RESULT_CANCEL), "CANCELED: Canceled", ""},
      {"failed", plain_caps, Answer::done(KD_RESULT_TIMEOUT, {{"error", "no one there"}}), "FAILURE: no one there", ""},
      {"failed without a text", plain_caps, Answer::done(KD_RESULT_DEVICE_ERROR), "FAILURE: Failed to get confirmation", ""},
      {"refused", plain_caps, Answer::refused(KD_RESULT_DEVICE_ERROR),
       "DEVICE_ERROR: Failed to request confirmation, DEVICE_ERROR", ""},
      {"not capable", plain_caps & ~KD_CAPS_CONFIRM, std::nullopt, "DEVICE_ERROR: Device is not confirm capable", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row adds a new terminal, so its script and op counters start empty.
    kd_script::Terminal& term = terminals().add_terminal(row.caps);
    if (row.answer) term.script(Op::confirm, *row.answer);
    const Sent s = submit_to(term, {{"v_action", "reqconfirm"}, {"v_message", "Sign up for rewards?"}});
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.expected);
    EXPECT_EQ(reply(s).get_or("v_confirmed"), row.confirmed);
    // A terminal that lacks the capability must never be asked.
    EXPECT_EQ(term.count(Op::confirm), row.answer ? 1u : 0u);
    if (row.answer) {
      EXPECT_EQ(term.last_args(Op::confirm), "Sign up for rewards?");
    }
  }
}

// Per input type, args is what the terminal's input op received: "1" for phonenum, "2" for
// InvoiceNum, "3" for zip. The "email" row is refused with INVALID_PARAM before any terminal is
// asked.
TEST_F(StandAloneTest, InputByType) {
  const struct {
    const char* type;
    std::uint32_t caps;
    std::optional<Answer> answer;
    const char* expected;
    const char* input;
    const char* args;  // of KD_dev_input; nullptr: not asked
  } rows[] = {
      {"phonenum", plain_caps, Answer::done(KD_RESULT_SUCCESS, {{"input", "5551234"}}), "SUCCESS: Response received",
       "5551234", "1"},
      {"InvoiceNum", plain_caps, Answer::done(KD_RESULT_SUCCESS, {{"input", "A-17"}}), "SUCCESS: Response received", "A-17",
       "2"},
      {"zip", plain_caps, Answer::done(KD_RESULT_SUCCESS), "SUCCESS: Response received", "", "3"},
      {"zip", plain_caps, Answer::done(KD_RESULT_CANCEL), "CANCELED: Canceled", "", "3"},
      {"zip", plain_caps, Answer::done(KD_RESULT_GENERICFAIL), "FAILURE: Failed to get input", "", "3"},
      {"zip", plain_caps, Answer::refused(KD_RESULT_OPRUNNING), "DEVICE_ERROR: Failed to request input, OPRUNNING", "", "3"},
      {"zip", plain_caps & ~KD_CAPS_INPUT, std::nullopt, "DEVICE_ERROR: Device cannot request input", "", nullptr},
      {"email", plain_caps, std::nullopt, "INVALID_PARAM: Unsupported or unknown input type", "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    kd_script::Terminal& term = terminals().add_terminal(row.caps);
    if (row.answer) term.script(Op::input, *row.answer);
    const Sent s = submit_to(term, {{"v_action", "reqinput"}, {"v_inputtype", row.type}});
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.expected);
    EXPECT_EQ(reply(s).get_or("v_input"), row.input);
    // A row with no args expects no input op on the terminal at all.
    EXPECT_EQ(term.count(Op::input), row.args ? 1u : 0u);
    if (row.args) {
      EXPECT_EQ(term.last_args(Op::input), row.args);
    }
  }
}

// The image the device returns is expected unchanged in v_signature. Every failure row leaves
// v_signature empty.
TEST_F(StandAloneTest, Signature) {
  const struct {
    const char* name;
    std::uint32_t caps;
    std::optional<Answer> answer;
    const char* expected;
    const char* image;
  } rows[] = {
      {"signed", plain_caps, Answer::done(KD_RESULT_SUCCESS, {{"image", "SUkqAAgAAAA="}}), "SUCCESS: Signature returned",
       "SUkqAAgAAAA="},
      {"canceled", plain_caps, Answer::done(KD_RESULT_CANCEL), "CANCELED: Canceled", ""},
      {"failed", plain_caps, Answer::done(KD_RESULT_DEVICE_ERROR), "FAILURE: Failed to get signature", ""},
      {"refused", plain_caps, Answer::refused(KD_RESULT_NOTOPEN), "DEVICE_ERROR: Failed to request signature, NOTOPEN", ""},
      {"not capable", plain_caps & ~KD_CAPS_SIGNATURE, std::nullopt, "DEVICE_ERROR: Device is not signature capable", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(row.caps);
    if (row.answer) term.script(Op::signature, *row.answer);
    const Sent s = submit_to(term, {{"v_action", "reqsignature"}});
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.expected);
    EXPECT_EQ(reply(s).get_or("v_signature"), row.image);
  }
}

// A prompt the POS cancels while the cardholder thinks.
TEST_F(StandAloneTest, ThePosCancelsAPrompt) {
  kd_script::Terminal& term = terminals().add_terminal();
  // Answer::hold keeps the signature op open, so the cancel arrives while the prompt is still up.
  term.script(Op::signature, Answer::hold());
  const Sent s = submit_to(term, {{"v_action", "reqsignature"}, {"v_id", "sig1"}});
  // The test waits until the terminal really holds the op; otherwise the cancel could come before
  // the prompt started.
  ASSERT_TRUE(terminals().wait_until([&] { return term.holding(); }));
  // The cancel names the prompt's own v_id "sig1", and the cancel request is answered on its own
  // at once.
  EXPECT_EQ(answer({{"v_action", "cancel"}, {"v_id", "sig1"}}), "SUCCESS: Canceling transaction");
  ASSERT_TRUE(wait_gone(s));
  EXPECT_EQ(std::string(reply(s).get_or("v_errorcode")), "CANCELED");
  // A canceled prompt puts no v_signature in the reply.
  EXPECT_FALSE(reply(s).contains("v_signature"));
  // Canceled, not in doubt: kept for the next request.
  EXPECT_NE(term.device(), nullptr);
}

// The dialog's phone page: run as the input flow of a record that holds the dialog.
TEST_F(StandAloneTest, PhoneNumberOnTheDialog) {
  // The features are set once for all rows; SetUp has already reset the fake dialog.
  gui_fake::set_features(V_GUI_FEATURE_SWIPE);
  const struct {
    const char* name;
    const char* digits;
    int end;
    const char* expected;
  } rows[] = {
      {"entered", "5551234", V_SM_DONE, "SUCCESS: Response received"},
      {"left empty", "", V_SM_ERROR, "SUCCESS: Phone number missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name serves as the record's id, so each row has a registered record of its own.
    v_txn_t& txn = records().make_registered(row.name, {{"v_inputtype", "phonenum"}}, V_ACTION_REQINPUT);
    // The record takes the dialog in the registry and is flagged gui. Without these, the loop
    // below shows the same machine refusing at once.
    ASSERT_TRUE(device_registry->inuse_mark_gui(txn));
    txn.gui = true;
    v_gui_reset();  // as dialog verification leaves it
    gui_fake::clear_calls();
    txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_reqinput());
    // With the runner set, the machine can be resumed after it parks at V_SM_WAIT and the dialog
    // answers.
    txn.runner = flow_test::run_machine;
    flow_test::run_machine(txn);
    ASSERT_EQ(gui_fake::open_page(), v_gui_entrytype_t::PHONE);
    // The machine waits with the phone page open until something is entered.
    EXPECT_EQ(machines().end_of(txn), V_SM_WAIT);
    ASSERT_TRUE(gui_fake::enter(v_gui_entrytype_t::PHONE, base::Dict({{"input", row.digits}}, true)));
    ASSERT_TRUE(machines().wait_end(txn));
    // An empty entry ends the machine with V_SM_ERROR. The reply still carries SUCCESS with "Phone
    // number missing".
    EXPECT_EQ(machines().end_of(txn), row.end);
    EXPECT_EQ(std::string(txn.reply.get_or("v_errorcode")) + ": " + std::string(txn.reply.get_or("verbiage")),
              row.expected);
    EXPECT_EQ(txn.reply.get_or("v_input"), row.digits);
    const auto calls = gui_fake::calls();
    EXPECT_EQ(calls.front(), "show_phone");
    EXPECT_EQ(calls.back(), "show_status");
    v_txn_destroy(&txn);
  }

  // A record that does not hold the dialog is answered at once; the dialog is left alone.
  gui_fake::clear_calls();
  // These records neither hold the dialog nor have a runner. Both types end at once with
  // DEVICE_ERROR, since the machine never waits.
  for (const char* type : {"phonenum", "zip"}) {
    SCOPED_TRACE(type);
    v_txn_t& txn =
        records().make_registered(std::string("nodialog-") + type, {{"v_inputtype", type}}, V_ACTION_REQINPUT);
    txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_reqinput());
    EXPECT_EQ(txn.machine->run(&txn), V_SM_ERROR);
    EXPECT_EQ(txn.reply.get_or("v_errorcode"), "DEVICE_ERROR");
    EXPECT_EQ(txn.reply.get_or("verbiage"), "Input type not supported by GUI");
    v_txn_destroy(&txn);
  }
  // The calls were cleared before the loop, so an empty list shows that neither record touched the
  // dialog.
  EXPECT_TRUE(gui_fake::calls().empty());
}

// A POS reqinput that names no terminal: a phone number goes to the dialog's phone page when
// there is a dialog (any dialog: no card is entered); a zip code or an invoice number is refused
// there at once, as the dialog has no page for them. Without a dialog, and for an unknown input
// type, it is a device prompt that names no device.
TEST_F(StandAloneTest, PhoneNumberWithoutATerminal) {
  // Rows vary the dialog's features and the input type. The "PhoneNum" row expects the same
  // success as "phonenum".
  const struct {
    const char* name;
    int features;
    const char* type;
    const char* digits;  // what the clerk types; nullptr: the dialog is never asked
    const char* expected;
  } rows[] = {
      {"typed on the dialog", V_GUI_FEATURE_SWIPE | V_GUI_FEATURE_KEYED, "phonenum", "5551234",
       "SUCCESS: Response received"},
      {"a dialog that reads no card", V_GUI_FEATURE_KEYED, "PhoneNum", "5550000", "SUCCESS: Response received"},
      {"left empty", V_GUI_FEATURE_SWIPE, "phonenum", "", "SUCCESS: Phone number missing"},
      {"no dialog", 0, "phonenum", nullptr, "INVALID_USE: Device must be specified for requested action"},
      {"a zip code", V_GUI_FEATURE_SWIPE | V_GUI_FEATURE_KEYED, "zip", nullptr,
       "DEVICE_ERROR: Input type not supported by GUI"},
      {"an invoice number", V_GUI_FEATURE_KEYED, "InvoiceNum", nullptr, "DEVICE_ERROR: Input type not supported by GUI"},
      {"a zip code, no dialog", 0, "zip", nullptr, "INVALID_USE: Device must be specified for requested action"},
      {"an unknown type", V_GUI_FEATURE_SWIPE, "email", nullptr,
       "INVALID_USE: Device must be specified for requested action"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resets the dialog, so the calls list holds only this row's calls.
    gui_fake::reset();
    gui_fake::set_features(row.features);
    const Sent s = request_path().submit({{"v_action", "reqinput"}, {"v_inputtype", row.type}});
    if (row.digits) {
      // The test waits for the phone page before typing. If the page never opens, the request's
      // outcome is printed to show why.
      ASSERT_TRUE(terminals().wait_until([] { return gui_fake::open_page() == v_gui_entrytype_t::PHONE; }))
          << request_path().outcome(s);
      ASSERT_TRUE(gui_fake::enter(v_gui_entrytype_t::PHONE, base::Dict({{"input", row.digits}}, true)));
    }
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.expected);
    EXPECT_EQ(reply(s).get_or("v_input"), row.digits ? row.digits : "");
    // The dialog's pages, status lines left out: reserved and shown, the phone page, then hidden
    // and given back.
    std::vector<std::string> pages;
    // Calls to show_status and set_status(...) are dropped, so only the page sequence is compared.
    for (const std::string& call : gui_fake::calls()) {
      if (call != "show_status" && call.rfind("set_status(", 0) != 0) pages.push_back(call);
    }
    if (row.digits) {
      // The dialog is reserved (cancel callback, reset, show), the phone page opens, and then it
      // is hidden, reset and its cancel callback cleared.
      EXPECT_EQ(pages, (std::vector<std::string>{"set_cancel_cb", "reset", "show", "show_phone", "hide", "reset",
                                                 "set_cancel_cb(none)"}));
    } else {
      // A row the dialog refused, or one with no dialog, must touch no page at all.
      EXPECT_TRUE(pages.empty());
    }
  }
  // The dialog was given back each time: the next caller gets it.
  gui_fake::reset();
  gui_fake::set_features(V_GUI_FEATURE_SWIPE);
  // After all rows, a new request still gets the phone page, which shows that each earlier request
  // gave the dialog back.
  const Sent again = request_path().submit({{"v_action", "reqinput"}, {"v_inputtype", "phonenum"}});
  ASSERT_TRUE(terminals().wait_until([] { return gui_fake::open_page() == v_gui_entrytype_t::PHONE; }))
      << request_path().outcome(again);
  // A user cancel from the dialog ends the request with CANCELED and "Transaction canceled".
  ASSERT_TRUE(gui_fake::cancel(v_gui_cancel_reason_t::USER));
  ASSERT_TRUE(wait_gone(again));
  EXPECT_EQ(request_path().outcome(again), "CANCELED: Transaction canceled");
}

}  // namespace
