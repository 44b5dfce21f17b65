// Request building from plain values: the location, the common request and its checks, the
// merge of the key/value rows with its window state, and the test-plan queue.
#include "tester/window/request_building.h"

#include <gtest/gtest.h>

#include "tester/testing/qt_print.h"

#include <string>

namespace {

// Converts from UTF-8 so the C literals in the tables become QStrings.
QString q(const char* text) { return QString::fromUtf8(text); }

// Flattens a map into "key=value;" pairs. Comparing two such strings checks keys and values
// together, and a failure prints the whole map.
std::string show(const KVSMap& map) {
  std::string out;
  for (auto it = map.cbegin(); it != map.cend(); ++it) out += it.key().toStdString() + "=" + it.value().toStdString() + ";";
  return out;
}

// Ids 100, 101, 102 ... so that every generated value is known.
IdSource counter() {
  // The counter lives in the lambda's own capture, so each call to counter() starts a fresh
  // sequence at 100.
  return [n = quint32{100}]() mutable { return n++; };
}

// The location is split at its last colon, so "a:b:40000" gives host "a:b". Brackets are removed
// around ::1 but kept on "[x]" and "[]". The port must be a decimal from 1 to 65535, so 0, 65536,
// empty and "abc" all fail.
TEST(RequestGlobals, LocationAndGlobals) {
  struct Case {
    const char* location;
    bool ok;
    const char* host;
    quint16 port;
  } cases[] = {
      {"localhost:8123", true, "localhost", 8123},
      {"localhost:65535", true, "localhost", 65535},
      {"a:b:40000", true, "a:b", 40000},
      {"[::1]:8123", true, "::1", 8123},
      {"::1:8123", true, "::1", 8123},
      {"[x]:1", true, "[x]", 1},
      {"localhost", false, "", 0},
      {":8123", false, "", 0},
      {"localhost:0", false, "", 0},
      {"localhost:", false, "", 0},
      {"localhost:abc", false, "", 0},
      {"localhost:65536", false, "", 0},
      {"[]:80", true, "[]", 80},
  };
  // Each case starts with a stale globalId and a sentinel error. This shows that populateGlobals
  // clears the id in every outcome and writes the error only on failure.
  for (const auto& c : cases) {
    RequestGlobals globals;
    globals.globalId = q("left over");
    QString error = q("untouched");
    // Blanks around the user, password and secret show that these are copied without trimming.
    const ConnectionFields form{q(" user "), q("pass "), q(c.location), q(" secret")};
    EXPECT_EQ(populateGlobals(form, globals, error), c.ok) << c.location;
    EXPECT_EQ(globals.globalHost, q(c.host)) << c.location;
    EXPECT_EQ(globals.globalPort, c.port) << c.location;
    EXPECT_TRUE(globals.globalId.isEmpty()) << c.location;
    if (c.ok) {
      EXPECT_EQ(error, q("untouched"));
      // Copied as typed, blanks included.
      EXPECT_EQ(globals.globalUsername, q(" user "));
      EXPECT_EQ(globals.globalPassword, q("pass "));
      EXPECT_EQ(globals.globalSharedSecret, q(" secret"));
    } else {
      EXPECT_EQ(error, q("Error: Could parse port from Vantrel location: ") + q(c.location));
      // A rejected location leaves host, port and all three credentials empty.
      EXPECT_TRUE(globals.globalUsername.isEmpty() && globals.globalPassword.isEmpty() &&
                  globals.globalSharedSecret.isEmpty());
    }
  }
  RequestGlobals globals;
  QString error;
  // An empty location has its own message and fails even though the other fields are filled.
  EXPECT_FALSE(populateGlobals({q("u"), q("p"), q(""), q("s")}, globals, error));
  EXPECT_EQ(error, q("Error: Vantrel location cannot be empty"));
  EXPECT_TRUE(globals.globalUsername.isEmpty());

  // A split that fails past the ':' still writes both outputs.
  QString host = q("before");
  quint16 port = 7;
  EXPECT_FALSE(splitLocation(q("h:0"), host, port));
  EXPECT_EQ(host, q("h"));
  EXPECT_EQ(port, 0);
  // With no colon, neither output is written, so host keeps the "h" from the call before.
  EXPECT_FALSE(splitLocation(q("nocolon"), host, port));
  EXPECT_EQ(host, q("h"));
}

// A valid location and a txnrequest with DEVICEONLY over "HID:", but with no device path or type;
// each case edits a fresh copy of this form.
CommonForm baseForm() {
  CommonForm form;
  form.connection = {q("u"), q("p"), q("localhost:8123"), q("")};
  form.vantrelAction = q("txnrequest");
  form.vantrelFlags = q("DEVICEONLY");
  form.connectivityData = q("HID:");
  return form;
}

// The table shows the rules for device keys. v_device is the connectivity prefix plus the path,
// and is dropped when connectivity is None. Item data wins over typed text, and "None" in any case
// means no value. v_flags, v_sharedsecret and v_cardclass are sent only when non-empty. Checks run
// in this order: location, then credentials for txnrequest and passthrough (any case), then a
// device type whenever a flag is exactly DEVICEONLY (any case) or the action is deviceinfo or
// deviceload.
TEST(CommonRequest, DeviceKeysAndChecks) {
  const char* kDeviceError = "Error: Device and device type cannot be empty";
  const char* kCredentialError = "Error: Trevala username and password cannot be empty";
  struct Case {
    const char* name;
    // A plain function pointer, so only lambdas without captures fit.
    void (*change)(CommonForm&);
    KVSMap expected;  // empty: the error below
    const char* error;
  } cases[] = {
      {"connectivity None: type only",
       [](CommonForm& f) {
         f.connectivityData = "None";
         f.devicePathText = "/dev/ttyS0";
         f.deviceTypeData = "ingenico_rba";
         f.vantrelFlags = "";
       },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}, {"v_devicetype", "ingenico_rba"}},
       ""},
      {"HID with a path and no type: neither", [](CommonForm& f) { f.devicePathData = "SN1"; f.vantrelFlags = ""; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}}, ""},
      {"IP with a type and no path: the bare prefix",
       [](CommonForm& f) { f.connectivityData = "IP:"; f.deviceTypeText = "ingenico_tcpx"; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}, {"v_flags", "DEVICEONLY"}, {"v_device", "IP:"},
        {"v_devicetype", "ingenico_tcpx"}},
       ""},
      {"typed path and type when the items carry no data",
       [](CommonForm& f) { f.devicePathText = "/dev/hidraw0"; f.deviceTypeText = "idtech_spectrum_pro"; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}, {"v_flags", "DEVICEONLY"},
        {"v_device", "HID:/dev/hidraw0"}, {"v_devicetype", "idtech_spectrum_pro"}},
       ""},
      {"item data None wins over the typed text",
       [](CommonForm& f) { f.devicePathData = "None"; f.devicePathText = "x"; f.deviceTypeData = "NONE"; f.deviceTypeText = "y"; f.vantrelFlags = ""; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}}, ""},
      {"everything set",
       [](CommonForm& f) {
         f.connection.vantrelSharedSecret = "s";
         f.vantrelCardclass = "CREDIT";
         f.devicePathData = "SN1";
         f.deviceTypeData = "ingenico_rba";
         f.deviceIdleMessage = "WELCOME";
       },
       {{"username", "u"}, {"password", "p"}, {"v_sharedsecret", "s"}, {"v_flags", "DEVICEONLY"}, {"v_cardclass", "CREDIT"},
        {"v_action", "txnrequest"}, {"v_device", "HID:SN1"}, {"v_devicetype", "ingenico_rba"}, {"v_deviceidlemessage", "WELCOME"}},
       ""},
      {"connectivity None with DEVICEONLY", [](CommonForm& f) { f.connectivityData = "none"; f.deviceTypeData = "ingenico_rba"; },
       {}, kDeviceError},
      {"DEVICEONLY|KEY without a type", [](CommonForm& f) { f.vantrelFlags = "DEVICEONLY|KEY"; }, {}, kDeviceError},
      {"deviceonly in any case, deviceinfo", [](CommonForm& f) { f.vantrelFlags = "KEY|deviceOnly"; f.vantrelAction = "deviceinfo"; },
       {}, kDeviceError},
      {"deviceload", [](CommonForm& f) { f.vantrelAction = "DeviceLoad"; }, {}, kDeviceError},
      {"KEY alone without a type", [](CommonForm& f) { f.vantrelFlags = "KEY"; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}, {"v_flags", "KEY"}}, ""},
      {"a blank before DEVICEONLY does not count", [](CommonForm& f) { f.vantrelFlags = "KEY| DEVICEONLY"; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "txnrequest"}, {"v_flags", "KEY| DEVICEONLY"}}, ""},
      {"other actions need no device", [](CommonForm& f) { f.vantrelAction = "cardrequest"; },
       {{"username", "u"}, {"password", "p"}, {"v_action", "cardrequest"}, {"v_flags", "DEVICEONLY"}}, ""},
      {"empty user name with status", [](CommonForm& f) { f.connection.trevalaUsername = ""; f.vantrelAction = "status"; },
       {{"username", ""}, {"password", "p"}, {"v_action", "status"}, {"v_flags", "DEVICEONLY"}}, ""},
      {"empty password with txnrequest", [](CommonForm& f) { f.connection.trevalaPassword = ""; }, {}, kCredentialError},
      {"empty user name with passthrough in any case",
       [](CommonForm& f) { f.connection.trevalaUsername = ""; f.vantrelAction = "PassThrough"; }, {}, kCredentialError},
      {"credentials are checked before the device",
       [](CommonForm& f) { f.connection.trevalaUsername = ""; f.vantrelAction = "deviceload"; }, {}, kCredentialError},
      {"location first", [](CommonForm& f) { f.connection.vantrelLocation = ""; f.connection.trevalaUsername = ""; }, {},
       "Error: Vantrel location cannot be empty"},
  };
  // A failed build returns an empty map, and the expected error is chosen from that. On success
  // the sentinel error must stay untouched.
  for (const auto& c : cases) {
    CommonForm form = baseForm();
    c.change(form);
    RequestGlobals globals;
    QString error = q("untouched");
    const KVSMap request = sendParamCommon(form, globals, error);
    EXPECT_EQ(show(request), show(c.expected)) << c.name;
    EXPECT_EQ(error, c.expected.isEmpty() ? q(c.error) : q("untouched")) << c.name;
  }
}

// One request after another from the key/value table, as the window sends them.
TEST(SendKVS, MergeAndWindowState) {
  // The steps share one id source, one RequestGlobals and one SendState, so each step depends on
  // the steps before it. Ids are drawn only when no usable v_id row is given: 100, then 42 from a
  // row, then 101, 102, then 102 from a row, then 103 to 106. Row keys are lower-cased, and of two
  // rows differing only in case the upper one wins.
  struct Step {
    const char* name;
    const char* formAction;
    QList<QPair<QString, QString>> rows;  // top first
    KVSMap expectedExtra;                 // request keys beyond username, password, v_action
    const char* vAction;
    const char* startAction;
    const char* lastAmount;
  } steps[] = {
      {"empty table: a generated v_id", "ping", {}, {{"v_id", "100"}}, "ping", "", "1.00"},
      {"V_ID row lower-cased", "ping", {{"V_ID", "42"}}, {{"v_id", "42"}}, "ping", "", "1.00"},
      {"empty v_id row gets a generated one", "ping", {{"v_id", ""}}, {{"v_id", "101"}}, "ping", "", "1.00"},
      {"the upper of two rows differing in case wins", "txnrequest",
       {{"Amount", "1.00"}, {"amount", "2.00"}, {"action", "sale"}}, {{"v_id", "102"}, {"amount", "1.00"}, {"action", "sale"}},
       "txnrequest", "sale", "1.00"},
      {"txnfinish without action keeps it", "txnfinish", {{"v_id", "102"}}, {{"v_id", "102"}}, "txnfinish", "sale", "1.00"},
      {"a row replaces the form's action", "status", {{"v_action", "txnstart"}, {"amount", "3.50"}},
       {{"v_id", "103"}, {"amount", "3.50"}}, "txnstart", "sale", "3.50"},
      {"the comparison with txnfinish has case", "TXNFINISH", {}, {{"v_id", "104"}}, "TXNFINISH", "", "3.50"},
      {"deviceinfo without action empties it, amount survives", "txnstart", {{"action", "preauth"}},
       {{"v_id", "105"}, {"action", "preauth"}}, "txnstart", "preauth", "3.50"},
      {"...", "deviceinfo", {}, {{"v_id", "106"}}, "deviceinfo", "", "3.50"},
  };
  // Made once, outside the loop, so the counter keeps advancing across steps.
  const IdSource ids = counter();
  RequestGlobals globals;
  SendState state;
  for (const auto& s : steps) {
    CommonForm form = baseForm();
    // The flags are cleared so that DEVICEONLY without a device type does not make sendParamCommon
    // fail.
    form.vantrelFlags.clear();
    form.vantrelAction = q(s.formAction);
    QString error;
    const KVSMap common = sendParamCommon(form, globals, error);
    // ASSERT ends the test here, since every later step relies on the state this one leaves.
    ASSERT_FALSE(common.isEmpty()) << s.name << ": " << error.toStdString();
    const KVSMap request = mergeSendKVS(common, tableRowsToKVS(s.rows), globals, state, ids);
    KVSMap expected{{"username", "u"}, {"password", "p"}, {"v_action", q(s.vAction)}};
    // The step's extra keys are laid over the three base keys. v_action comes from vAction because
    // a row may replace the form's action.
    for (auto it = s.expectedExtra.cbegin(); it != s.expectedExtra.cend(); ++it) expected.insert(it.key(), it.value());
    EXPECT_EQ(show(request), show(expected)) << s.name;
    EXPECT_EQ(globals.globalId, request.value("v_id")) << s.name;
    // startId and globalId follow the v_id actually sent, whether it came from a row or was
    // generated.
    EXPECT_EQ(state.startId, request.value("v_id")) << s.name;
    // startAction takes the request's action. An exact "txnfinish" keeps the previous value, so
    // step 7's "TXNFINISH" clears it. lastAmount changes only when a row carries an amount.
    EXPECT_EQ(state.startAction, q(s.startAction)) << s.name;
    EXPECT_EQ(state.lastAmount, q(s.lastAmount)) << s.name;
  }
}

// Rows replace username, password and shared secret in the outgoing request, while globals keep
// the form's values.
TEST(SendKVS, RowsReplaceCredentialsOnlyInTheRequest) {
  CommonForm form = baseForm();
  form.vantrelFlags.clear();
  form.connection.vantrelSharedSecret = q("form-secret");
  RequestGlobals globals;
  SendState state;
  QString error;
  const KVSMap request =
      mergeSendKVS(sendParamCommon(form, globals, error),
                   {{"username", "row-user"}, {"password", "row-pass"}, {"v_sharedsecret", "row-secret"}}, globals, state, counter());
  EXPECT_EQ(request.value("username"), q("row-user"));
  EXPECT_EQ(request.value("password"), q("row-pass"));
  EXPECT_EQ(request.value("v_sharedsecret"), q("row-secret"));
  // The status and cancel workers get the form's values.
  EXPECT_EQ(globals.globalUsername, q("u"));
  EXPECT_EQ(globals.globalPassword, q("p"));
  EXPECT_EQ(globals.globalSharedSecret, q("form-secret"));
}

// Fills only the fields the plan queue reads; row is the table row index.
testplan_test_t planTest(const char* name, const char* vAction, const char* action, const char* amount, int row) {
  testplan_test_t t;
  t.name = q(name);
  t.v_action = q(vAction);
  t.action = q(action);
  t.amount = q(amount);
  t.row = row;
  return t;
}

// Each selected row becomes the common keys plus its action, its amount when set, and its
// v_action. An empty v_action becomes txnrequest. Sale, redemption, cashout, preauth and
// incremental (any case) add nsf=yes, laneid=1 and a drawn ordernum; return and void do not. A
// txnstart (any case) draws a v_id after any ordernum, and a txnfinish reuses the latest start's
// v_id: in the first case, ordernum 100, v_id 101, ordernum 102, then finish 101.
TEST(PlanQueue, BuildsAndPairs) {
  const KVSMap common{{"username", "u"}, {"password", "p"}, {"v_action", "deviceinfo"}, {"v_flags", "DEVICEONLY"}};
  // Copies common and inserts the extras; an inserted key replaces the common one, so each row's
  // v_action overrides deviceinfo.
  auto with = [&common](std::initializer_list<std::pair<const char*, const char*>> extra) {
    KVSMap map = common;
    for (const auto& [k, v] : extra) map.insert(q(k), q(v));
    return map;
  };
  struct Case {
    const char* name;
    QList<PlanRow> rows;
    QList<KVSMap> requests;
    const char* startId;
    const char* startAction;
  } cases[] = {
      {"txnstart, sale, txnfinish",
       {{true, planTest("start", "txnstart", "sale", "5.00", 0)},
        {true, planTest("sale", "txnrequest", "sale", "", 1)},
        {true, planTest("finish", "txnfinish", "", "", 2)}},
       {with({{"action", "sale"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "100"}, {"v_id", "101"}, {"amount", "5.00"},
              {"v_action", "txnstart"}}),
        with({{"action", "sale"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "102"}, {"v_action", "txnrequest"}}),
        with({{"v_id", "101"}, {"v_action", "txnfinish"}})},
       "101", ""},
      {"txnstart then txnfinish: the action stays",
       {{true, planTest("start", "TxnStart", "SALE", "", 0)}, {true, planTest("finish", "txnfinish", "", "1.00", 1)}},
       {with({{"action", "SALE"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "100"}, {"v_id", "101"}, {"v_action", "TxnStart"}}),
        with({{"v_id", "101"}, {"amount", "1.00"}, {"v_action", "txnfinish"}})},
       "101", "SALE"},
      {"two starts, two finishes",
       {{true, planTest("s1", "txnstart", "", "", 0)}, {true, planTest("s2", "txnstart", "", "", 1)},
        {true, planTest("f1", "txnfinish", "", "", 2)}, {true, planTest("f2", "txnfinish", "", "", 3)}},
       {with({{"v_id", "100"}, {"v_action", "txnstart"}}), with({{"v_id", "101"}, {"v_action", "txnstart"}}),
        with({{"v_id", "101"}, {"v_action", "txnfinish"}}), with({{"v_id", "101"}, {"v_action", "txnfinish"}})},
       "101", ""},
      {"return, void, no action, no v_action; unchecked and missing rows skipped",
       {{true, planTest("r", "txnrequest", "return", "2.00", 0)}, {false, planTest("x", "txnrequest", "sale", "", 1)},
        {true, std::nullopt}, {true, planTest("v", "txnrequest", "void", "", 3)}, {true, planTest("n", "", "", "", 4)}},
       {with({{"action", "return"}, {"amount", "2.00"}, {"v_action", "txnrequest"}}),
        with({{"action", "void"}, {"v_action", "txnrequest"}}), with({{"v_action", "txnrequest"}})},
       "", ""},
      {"redemption, cashout, preauth and incremental get order numbers",
       {{true, planTest("a", "", "Redemption", "", 0)}, {true, planTest("b", "", "cashout", "", 1)},
        {true, planTest("c", "", "preauth", "", 2)}, {true, planTest("d", "", "INCREMENTAL", "", 3)}},
       {with({{"action", "Redemption"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "100"}, {"v_action", "txnrequest"}}),
        with({{"action", "cashout"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "101"}, {"v_action", "txnrequest"}}),
        with({{"action", "preauth"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "102"}, {"v_action", "txnrequest"}}),
        with({{"action", "INCREMENTAL"}, {"nsf", "yes"}, {"laneid", "1"}, {"ordernum", "103"}, {"v_action", "txnrequest"}})},
       "", ""},
  };
  for (const auto& c : cases) {
    SendState state;
    // A fresh SendState and counter per case make ids restart at 100 and the final startId and
    // startAction depend on that case alone.
    const PlanQueue queue = buildPlanQueue(common, c.rows, state, counter());
    EXPECT_TRUE(queue.error.isEmpty()) << c.name;
    ASSERT_EQ(queue.tests.size(), c.requests.size()) << c.name;
    for (qsizetype i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(show(queue.tests[i].request), show(c.requests[i])) << c.name << " #" << i;
    }
    EXPECT_EQ(state.startId, q(c.startId)) << c.name;
    EXPECT_EQ(state.startAction, q(c.startAction)) << c.name;
  }
}

// An empty list, only unchecked rows, or only a row without a test all give no tests and the "No
// tests selected" error.
TEST(PlanQueue, NothingSelected) {
  SendState state;
  state.startId = q("7");
  for (const QList<PlanRow>& rows : {QList<PlanRow>{}, QList<PlanRow>{{false, planTest("a", "", "", "", 0)}},
                                      QList<PlanRow>{{true, std::nullopt}}}) {
    const PlanQueue queue = buildPlanQueue({{"v_action", "txnrequest"}}, rows, state, counter());
    EXPECT_TRUE(queue.tests.isEmpty());
    EXPECT_EQ(queue.error, q("No tests selected"));
  }
  // A txnfinish with no txnstart before it in the run takes what the state holds.
  const PlanQueue queue = buildPlanQueue({}, {{true, planTest("f", "txnfinish", "", "", 0)}}, state, counter());
  ASSERT_EQ(queue.tests.size(), 1);
  EXPECT_EQ(queue.tests[0].request.value("v_id"), q("7"));
  // The queue entry carries the test's name alongside its request.
  EXPECT_EQ(queue.tests[0].name, q("f"));
}

// The text stays within 0 to 2^31-1: a draw with all bits set gives 2147483647 and zero gives "0",
// so no sign ever appears.
TEST(IdGenerator, NonNegative31BitDecimal) {
  EXPECT_EQ(nextIdText([] { return quint32{0xFFFFFFFF}; }), q("2147483647"));
  EXPECT_EQ(nextIdText([] { return quint32{0}; }), q("0"));
  // The system's generator is seeded: two draws in a row differ (a repeat has chance 2^-31).
  EXPECT_NE(nextIdText(systemIdSource()), nextIdText(systemIdSource()));
}

}  // namespace
