// Device and dialog verification on the request path, with terminals of the scripted driver and
// the fake dialog.
#include "service/flows/verify_device.h"

#include <gtest/gtest.h>

#include "service/flows/tests/device_flow_fixture.h"
#include "service/gui_fake/gui_fake.h"

namespace {

using namespace device_flow_test;

// Every test here starts after the base fixture's setup and then resets the fake dialog, so
// features, recorded calls and any cancel callback set by an earlier test cannot leak into this
// one.
class VerifyDeviceTest : public DeviceFlowTest {
protected:
  void SetUp() override {
    DeviceFlowTest::SetUp();
    gui_fake::reset();
  }
};

// Each row is answered with no scripted terminal behind it, so the expected text is the refusal
// that verification itself produces. The last row gets past every check and still ends in an
// error, because the dialog offers no card entry.
TEST_F(VerifyDeviceTest, ParametersAndPrefixes) {
  const struct {
    const char* name;
    Items request;
    const char* expected;
  } rows[] = {
      {"device without type", {{"v_action", "deviceinfo"}, {"v_device", "IP:127.0.0.1:9"}},
       "MISSING_PARAM: Missing parameter: v_device and v_devicetype must be specified together"},
      {"type without device", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_devicetype", "ingenico_rba"}},
       "MISSING_PARAM: Missing parameter: v_device and v_devicetype must be specified together"},
      {"device action without device", {{"v_action", "deviceinfo"}},
       "MISSING_PARAM: Missing parameter: v_device and v_devicetype must be specified for this v_action"},
      {"txnstart without device", {{"v_action", "txnstart"}, {"v_id", "ts1"}, {"action", "sale"}},
       "MISSING_PARAM: Missing parameter: v_device and v_devicetype must be specified for this v_action"},
      {"txnstart with guionly",
       {{"v_action", "txnstart"}, {"v_id", "ts2"}, {"action", "sale"}, {"v_flags", "guionly"},
        {"v_device", "IP:127.0.0.1:9"}, {"v_devicetype", "ingenico_rba"}},
       "INVALID_USE: GUIONLY flag cannot be used with v_actions that require a device"},
      {"unknown prefix", {{"v_action", "deviceinfo"}, {"v_device", "COM1"}, {"v_devicetype", "ingenico_rba"}},
       "INVALID_PARAM: Invalid device type: Only 'USB:[serialnum]', 'SER:port', 'BT:mac,[uuid]', 'IP:ipaddr:port', "
       "'IPCLIENT:serialnum' is supported"},
      {"unknown device type", {{"v_action", "deviceinfo"}, {"v_device", "IP:127.0.0.1:9"}, {"v_devicetype", "bogus"}},
       "DEVICE_ERROR: Could not open device: create failed"},
      // A sale without a terminal goes on to the dialog's sale; without a dialog offering the entry
      // its card entry fails at once.
      {"sale without device", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}},
       "DEVICE_ERROR: Request payment failure, INVALIDUSE"},
  };
  // SCOPED_TRACE adds the row name to any failure, so a mismatch shows which request produced it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer(row.request), row.expected);
  }
  // After every row has been answered, no record may remain registered, which shows that each
  // refusal also released its transaction.
  EXPECT_EQ(registry.running_cnt(), 0u);
}

// The device uid shows in the INI key of the idle message the request gives; the KD_create
// arguments in what the scripted driver saw.
TEST_F(VerifyDeviceTest, UidAndCreateArgumentsPerPrefix) {
  // Both serial quirks are set here and then checked at the end of each row as the two serial flag
  // bits ORed together.
  configure("serialquirks=ignore_termios_failure|busy_polling\n");
  // Each row gives the request's device string and type, then what the driver should see: the
  // connection kind, the address it is opened at, and the uid used in the INI key. For example,
  // "HID: 80012345 " with " ingenico_rba " is trimmed to address "80012345" and uid
  // "HID:80012345:ingenico_rba". The "USB:1234" and "usbfoo" rows both map to HID with an empty
  // address and a uid without one. A lowercase "bt:" prefix still selects Bluetooth, and its
  // trailing comma stays in the address.
  const struct {
    const char* v_device;
    const char* v_devicetype;
    std::uint32_t conn;
    const char* address;
    const char* uid;
  } rows[] = {
      {"USB:1234", "ingenico_rba", KD_CONN_HID, "", "HID:ingenico_rba"},
      {"usbfoo", "ingenico_rba", KD_CONN_HID, "", "HID:ingenico_rba"},
      {"HID: 80012345 ", " ingenico_rba ", KD_CONN_HID, "80012345", "HID:80012345:ingenico_rba"},
      {"SER:/dev/ttyNOPE0", "ingenico_rba", KD_CONN_SERIAL, "/dev/ttyNOPE0", "SER:/dev/ttyNOPE0:ingenico_rba"},
      {"bt:00:11:22:33:44:55,", "ingenico_rba", KD_CONN_BLUETOOTH, "00:11:22:33:44:55,",
       "BT:00:11:22:33:44:55,:ingenico_rba"},
      {"IPCLIENT:SN77", "ingenico_rba", KD_CONN_IPCLIENT, "SN77", "IPCLIENT:SN77:ingenico_rba"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.v_device);
    const std::string outcome = answer({{"v_action", "deviceinfo"}, {"v_device", row.v_device},
                                        {"v_devicetype", row.v_devicetype}, {"v_deviceidlemessage", "Hello"}});
    // None of these connects here: each opens through the real core and fails there.
    EXPECT_TRUE(outcome.starts_with("DEVICE_ERROR: Could not open device: ")) << outcome;
    // The idle message from the request is stored under the device uid even though the open failed
    // afterwards.
    EXPECT_EQ(ini(std::string("idle_message/") + row.uid), "Hello");
    // The scripted driver looks up the terminal by the address it was given. Both USB rows use the
    // empty address, so they land on the same terminal.
    kd_script::Terminal* term = driver->find(row.address);
    ASSERT_NE(term, nullptr);
    ASSERT_FALSE(term->created().empty());
    // back() takes the most recent create, because one terminal can collect creates from several
    // rows.
    const kd_script::Created& created = term->created().back();
    EXPECT_EQ(created.conn, row.conn);
    EXPECT_EQ(created.type, KD_DEV_TYPE_INGENICO_RBA);
    EXPECT_EQ(created.serial_flags, V_SERIAL_IGNORE_TERMIOS_FAILURE | V_SERIAL_BUSY_POLLING);
  }
}

// A terminal that is held inside one request's operation refuses a second request and names the
// holder. Once it is released, the same device serves the next request.
TEST_F(VerifyDeviceTest, AHeldTerminalAnswersTheHoldersId) {
  kd_script::Terminal& term = terminals().add_terminal();
  // The confirm operation is scripted to hold, so request "A" stays inside the driver until it is
  // released below.
  term.script(Op::confirm, Answer::hold());
  const Sent first = submit_to(term, {{"v_action", "reqconfirm"}, {"v_id", "A"}, {"v_message", "OK?"}});
  // Wait until the hold is in effect before sending the second request. Otherwise "B" could reach
  // the terminal before "A" takes it.
  ASSERT_TRUE(terminals().wait_until([&] { return term.holding(); }));

  const Sent second = submit_to(term, {{"v_action", "deviceinfo"}, {"v_id", "B"}});
  ASSERT_TRUE(wait_gone(second));
  EXPECT_EQ(request_path().outcome(second), "DEVICE_INUSE: Device is currently in use by another caller");
  // The refusal carries the holder's v_id "A", not the caller's own "B".
  EXPECT_EQ(reply(second).get_or("v_id"), "A");

  ASSERT_TRUE(term.release(KD_RESULT_SUCCESS, {{"confirmed", "true"}}));
  ASSERT_TRUE(wait_gone(first));
  EXPECT_EQ(request_path().outcome(first), "SUCCESS: Response received");
  // Free again, and the kept device serves the next request.
  EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}, {"v_id", "B"}}), "SUCCESS: Device info");
  // One create across all three requests shows the device was kept rather than rebuilt.
  EXPECT_EQ(term.created().size(), 1u);
}

TEST_F(VerifyDeviceTest, ASwappedTerminalIsOpenedOnceMore) {
  configure("");
  // Both serials get a termload entry first, so the checks below can show that a swap from S1 to
  // S2 clears both of them.
  ASSERT_TRUE(v_settings_write_value("termload/S1", "LD1"));
  ASSERT_TRUE(v_settings_write_value("termload/S2", "LD2"));
  kd_script::Terminal& term = terminals().add_terminal(plain_caps, "S2");
  // The first open reports a swap to serial S2 from S1. The request then creates and opens the
  // device a second time, which gives two creates and two opens before info.
  term.script(Op::open, Answer::done(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "S2"}, {"serialnum_previous", "S1"}}));
  EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}), "SUCCESS: Device info");
  EXPECT_EQ(ini("termload/S1"), std::nullopt);
  EXPECT_EQ(ini("termload/S2"), std::nullopt);
  EXPECT_EQ(term.created().size(), 2u);
  EXPECT_EQ(term.ops(), (Names{"open", "open", "info", "set_datetime", "close"}));

  // Swapped again on the second open: closed, then destroyed as a device in doubt.
  term.clear_record();
  // Both opens are scripted as swaps, so the retry open also reports a swap. The request then
  // fails with the generic "Failure" text, and the device is destroyed.
  term.script(Op::open, Answer::done(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "S2"}}));
  term.script(Op::open, Answer::done(KD_RESULT_DEVICE_SWAPPED, {{"serialnum", "S2"}}));
  EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}), "DEVICE_ERROR: Could not open device: Failure");
  EXPECT_EQ(term.ops(), (Names{"open", "open"}));
  EXPECT_EQ(term.created().size(), 1u);  // the kept device first, then a new one
  EXPECT_EQ(term.device(), nullptr);
}

// Each row uses a new terminal with one operation scripted. The failure text comes from the
// answer's "error" field when one is present, and is "Failure" otherwise. A refused info call
// reports its result name instead, and a serial number made of blanks counts as none.
TEST_F(VerifyDeviceTest, OpenAndInformationFailures) {
  const struct {
    const char* name;
    Op op;
    Answer answer;
    const char* expected;
  } rows[] = {
      {"open fails with a text", Op::open, Answer::done(KD_RESULT_GENERICFAIL, {{"error", "no answer"}}),
       "DEVICE_ERROR: Could not open device: no answer"},
      {"open fails without one", Op::open, Answer::done(KD_RESULT_DEVICE_ERROR), "DEVICE_ERROR: Could not open device: Failure"},
      {"information refused", Op::info, Answer::refused(KD_RESULT_OPRUNNING),
       "DEVICE_ERROR: Could not get device information, OPRUNNING"},
      {"information failed", Op::info, Answer::done(KD_RESULT_TIMEOUT, {{"error", "timeout"}}),
       "DEVICE_ERROR: Could not get terimal data"},
      {"no serial number", Op::info, Answer::done(KD_RESULT_SUCCESS, {{"serialnum", "  "}, {"model", "x"}}),
       "DEVICE_ERROR: No serial number found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal();
    term.script(row.op, row.answer);
    EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}), row.expected);
    // The device in doubt is gone.
    EXPECT_EQ(term.device(), nullptr);
  }

  // A connection the driver does not offer: refused at the start, and the device is kept.
  kd_script::Terminal& term = terminals().add_terminal();
  // The driver now offers only serial connections, which this terminal does not use. The refusal
  // comes before any operation is called, so the device is not discarded.
  driver->set_conns(KD_CONN_SERIAL);
  EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}),
            "INVALID_USE: Could not open device: does not support requested connectivity type");
  EXPECT_TRUE(term.ops().empty());
  EXPECT_NE(term.device(), nullptr);
}

// The merchant's visa card type asks for contact EMV. The permission row grants only the admin
// types getperms and merchinfo, which is why the EMV-capable terminal row is refused for lacking
// termload.
TEST_F(VerifyDeviceTest, CapabilityRefusalsCloseTheDevice) {
  link().set_rules(R"({"rules": [
    {"match": {"action": "admin", "merchinfo": "cardparams"},
     "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
              ["visa", "123456789", "FDMS", "r", "CONTACT"], ["visadebit", "123456780", "FDMS", "r", ""]]},
    {"match": {"action": "admin", "admin": "getperms"},
     "rows": [["username", "obscure", "trantypes", "admintypes"], ["u1:clerk", "1", "sale|admin|cardtype|reversal|void", "getperms|merchinfo"]]}
  ]})");
  // Each row removes or adds one capability bit from plain_caps and sends a request that needs, or
  // is affected by, that capability.
  const struct {
    const char* name;
    std::uint32_t caps;
    Items request;
    const char* expected;
  } rows[] = {
      {"PIN class without PIN", plain_caps & ~KD_CAPS_PIN,
       {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_cardclass", "debit"}},
       "INVALID_PARAM: v_devicetype provided does not support PIN entry"},
      {"key without KEY", plain_caps & ~KD_CAPS_KEYED,
       {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "key"}},
       "INVALID_PARAM: v_devicetype provided does not support KEY entry"},
      {"permission the EMV terminal needs", plain_caps | KD_CAPS_EMV_CONTACT,
       {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}},
       "INVALID_PARAM: Missing termload permission"},
      {"MAC without MAC", plain_caps, {{"v_action", "passthroughmac"}, {"action", "sale"}},
       "INVALID_USE: MACing is required but device cannot perform MACing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kd_script::Terminal& term = terminals().add_terminal(row.caps);
    EXPECT_EQ(ask(term, row.request), row.expected);
    // Through the close state, nothing after the checks: then kept for the next request.
    EXPECT_EQ(term.ops(), (Names{"open", "info", "close"}));
    EXPECT_NE(term.device(), nullptr);
  }
}

// Repeated deviceinfo requests reuse the first device, while deviceload always creates a new one.
// The create count goes from 1 to 2 only at the load.
TEST_F(VerifyDeviceTest, DeviceLoadStartsFromANewDevice) {
  kd_script::Terminal& term = terminals().add_terminal();
  EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}), "SUCCESS: Device info");
  EXPECT_EQ(ask(term, {{"v_action", "deviceinfo"}}), "SUCCESS: Device info");
  EXPECT_EQ(term.created().size(), 1u);
  EXPECT_EQ(ask(term, {{"v_action", "deviceload"}}), "SUCCESS: Device loaded successfully");
  EXPECT_EQ(term.created().size(), 2u);
}

TEST_F(VerifyDeviceTest, PresetsAndConfigurationFields) {
  // These INI values feed the device's configuration fields checked below. The idle message
  // "Welcome" is used only when a request sends an empty v_deviceidlemessage.
  configure("idle_message=Welcome\ntippercent=15|20\ncashbackamount=10|20|o\ncashbackmax=40.00\nnocvmfloor=25.00\n");
  kd_script::Terminal& term = terminals().add_terminal();
  // The sale row reads a swiped card and is approved, so the device is kept.
  term.set_default(Op::payment_start, Answer::done(KD_RESULT_SUCCESS, {{"trackdata", ";4111111111111111=30121010000000000?"}}));
  term.set_default(Op::confirm, Answer::done(KD_RESULT_SUCCESS, {{"confirmed", "yes"}}));
  EXPECT_EQ(ask(term, {{"v_action", "reqsignature"}, {"v_deviceidlemessage", "Shop here"}}),
            "SUCCESS: Signature returned");
  // The merchant takes contact and contactless EMV: the new device's presets.
  ASSERT_EQ(term.created().size(), 1u);
  // The presets are the load given to the first create, before any request-specific fields are
  // applied.
  const KD_load_t* presets = term.created()[0].load.get();
  EXPECT_EQ(KD_load_get_emvfield(presets, "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, false), "9999.99");
  EXPECT_EQ(KD_load_get_emvfield(presets, "", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, false), "0.00");
  // The idle message is absent from the presets. It shows up only in the device's load after a
  // request, as the loop below reads it.
  EXPECT_EQ(KD_load_get_configfield(presets, KD_CONFIGFIELD_IDLE_MESSAGE), std::nullopt);

  // The idle column traces the fallback. With no v_deviceidlemessage, the device keeps "Shop here"
  // from the earlier request. An empty one falls back to the INI's "Welcome". A null cashback
  // means the nocashback flag has cleared the cashback amounts, cashback max and no-CVM floor,
  // while tip percents stay "15|20".
  const struct {
    const char* name;
    Items request;
    const char* idle;
    const char* cashback;
  } rows[] = {
      {"idle message kept for the device", {{"v_action", "reqsignature"}}, "Shop here", "10|20|o"},
      {"the INI's own", {{"v_action", "reqsignature"}, {"v_deviceidlemessage", ""}}, "Welcome", "10|20|o"},
      {"no cashback", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "nocashback"}},
       "Welcome", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The outcome is not checked. Only the load that the request leaves on the device matters
    // here.
    ask(term, row.request);
    KD_load_t* ld = KD_dev_get_ld(term.device());
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_IDLE_MESSAGE), row.idle);
    EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_TIP_PERCENTS), "15|20");
    if (row.cashback) {
      EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_CASHBACK_AMOUNTS), row.cashback);
      EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_CASHBACK_MAX), "40.00");
      EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_NOCVM_FLOOR), "25.00");
    } else {
      EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_CASHBACK_AMOUNTS), std::nullopt);
      EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_CASHBACK_MAX), std::nullopt);
      EXPECT_EQ(KD_load_get_configfield(ld, KD_CONFIGFIELD_NOCVM_FLOOR), std::nullopt);
    }
  }
  // All rows are served by the one device created by the first request.
  EXPECT_EQ(term.created().size(), 1u);
}

// ---- Dialog verification ----------------------------------------------------------------------------

TEST_F(VerifyDeviceTest, TheDialogIsReservedAndShown) {
  // The dialog offers swipe and keyed entry, so the sale passes the dialog checks and reserves the
  // dialog.
  gui_fake::set_features(V_GUI_FEATURE_SWIPE | V_GUI_FEATURE_KEYED);
  // The verification machine runs for a sale request. Ending in V_SM_DONE leaves the dialog
  // attached to the record and registers a cancel callback.
  v_txn_t& txn = terminals().verify(terminals().add_terminal(), {{"action", "sale"}, {"amount", "1"}, {"v_id", "g1"}},
                                    V_ACTION_TXNREQUEST);
  EXPECT_EQ(machines().end_of(txn), V_SM_DONE) << txn.reply.get_or("verbiage");
  EXPECT_TRUE(txn.gui);
  EXPECT_TRUE(gui_fake::has_cancel_cb());
  const auto calls = gui_fake::calls();
  // Only the last three dialog calls are compared: reset, then show, then show_status, in that
  // order.
  const Names tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (Names{"reset", "show", "show_status"}));

  // Held: a second caller is refused; the dialog's Cancel reaches the holder.
  EXPECT_EQ(answer({{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}),
            "DEVICE_INUSE: GUI is currently in use by another caller");
  // A user cancel from the dialog reaches the record that holds it. The record is marked canceled
  // within the 5s wait.
  ASSERT_TRUE(gui_fake::cancel(v_gui_cancel_reason_t::USER));
  EXPECT_TRUE(loop.run_until([&] { return txn.canceled == v_txn_cancel_t::CANCELED; }, 5s));
  // Destroying the record unregisters the dialog's cancel callback.
  v_txn_destroy(&txn);
  EXPECT_FALSE(gui_fake::has_cancel_cb());
}

TEST_F(VerifyDeviceTest, DialogRefusals) {
  // None of these card types asks for EMV, so the refusals below come from the dialog's features
  // and the request's flags alone.
  link().set_rules(R"({"rules": [
    {"match": {"action": "admin", "merchinfo": "cardparams"},
     "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
              ["visa", "123456789", "FDMS", "r", ""], ["visadebit", "123456780", "FDMS", "r", ""], ["gift", "1", "P", "r", ""]]}
  ]})");
  // features is the bitmask the fake dialog offers for that row. A value of 0 offers nothing,
  // which is what the guionly row needs to be refused.
  const struct {
    const char* name;
    int features;
    Items request;
    const char* expected;
  } rows[] = {
      {"keyed not offered", V_GUI_FEATURE_SWIPE, {{"v_flags", "key"}}, "INVALID_PARAM: GUI does not support KEY entry"},
      {"encrypted keyed", V_GUI_FEATURE_KEYED, {{"v_flags", "key|encryptedonly"}},
       "INVALID_PARAM: GUI does not support encrypted KEY entry"},
      {"swipe not offered", V_GUI_FEATURE_KEYED, {}, "INVALID_PARAM: GUI does not support SWIPE entry"},
      {"PIN class", V_GUI_FEATURE_SWIPE, {{"v_cardclass", "debit"}}, "INVALID_PARAM: GUI does not support PIN entry"},
      {"gift PIN", V_GUI_FEATURE_SWIPE, {{"v_cardclass", "gift"}, {"v_flags", "giftpin"}},
       "INVALID_PARAM: GUI does not support PIN entry"},
      {"deviceonly without a device", V_GUI_FEATURE_SWIPE, {{"v_flags", "deviceonly"}},
       "INVALID_USE: Device must be specified for requested action"},
      {"guionly without a dialog", 0, {{"v_flags", "guionly"}}, "INVALID_USE: GUI only requested but GUI not supported"},
      // Past the checks the dialog's sale runs and waits for the swipe (the card-entry tests).
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gui_fake::set_features(row.features);
    // Every row starts as a one-dollar sale, and the row's own parameters are appended after these
    // base items.
    std::vector<std::pair<std::string_view, std::string_view>> items{
        {"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}};
    items.insert(items.end(), row.request.begin(), row.request.end());
    base::Dict request(true);
    request.set("username", clerk);
    request.set("password", clerk_password);
    for (const auto& [k, v] : items) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    // The request is started directly with a recording sink. Sent pairs that sink with a reference
    // to the started record, so the wait and outcome below can find it.
    const Sent s{sink, comm_start_txn(registry, std::move(request), sink).ref()};
    ASSERT_TRUE(wait_gone(s));
    EXPECT_EQ(request_path().outcome(s), row.expected);
    // The cancel callback is removed when the refused record goes, so the next row starts with no
    // dialog reserved.
    EXPECT_FALSE(gui_fake::has_cancel_cb());  // released with the record
  }
}

}  // namespace
