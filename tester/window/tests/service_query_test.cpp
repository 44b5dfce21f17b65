// The window's list and batch queries against the fake payment server standing in for the
// service: the row rules, the request they send and every failure text.
#include "tester/window/service_query.h"

#include <gtest/gtest.h>

#include <memory>

#include "tester/window/tests/worker_harness.h"

namespace {

using namespace worker_test;

// One fake server serves the whole suite. Each test resets it to no rules and records how many
// requests were already logged, so logged() returns only this test's traffic.
class Queries : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>();
    // The server's own error text is printed if it fails to start.
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    server_->set_rules(R"({"rules": []})");
    base_ = server_->requests().size();
  }
  // Points at the fake server on loopback with a user name containing a colon; the shared secret
  // is empty unless given.
  static ConnectionFields form(const char* secret = "") {
    return {q("user:clerk"), q("secret"), q("127.0.0.1:") + QString::number(server_->port()), q(secret)};
  }
  // Installs a single rule: a request whose v_action matches action is answered with these CSV
  // rows, header first.
  static void rows(const char* action, const char* rows) {
    server_->set_rules(std::string(R"({"rules": [{"match": {"v_action": ")") + action + R"("}, "rows": )" + rows + "}]}");
  }
  std::vector<fake_trevala::LoggedRequest> logged() const {
    auto all = server_->requests();
    // std::min keeps erase within the log even if it is shorter than base_.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(base_, all.size())));
    return all;
  }

  static inline std::unique_ptr<fake_trevala::FakeTrevala> server_;
  std::size_t base_ = 0;
};

// The key column gives the map key and the value column gives the value. The extra column, when
// non-empty, is appended after a comma: "a2" and "IP" give "a2,IP", while "b_type" gets no comma.
// A later duplicate key replaces the earlier one, a missing column reads as empty, and a header
// alone gives an empty map with no error.
TEST_F(Queries, ListRowRules) {
  struct Case {
    const char* name;
    const char* action;
    const char* rows;
    const char* key;
    const char* value;
    const char* extra;
    KVSMap expected;
  } cases[] = {
      {"device types: the later duplicate wins, no trailing comma", "devicetypes",
       R"([["model", "devicetype", "connectivity"], ["A", "a_type", "HID|SERIAL"], ["B", "b_type", ""], ["A", "a2", "IP"]])",
       "model", "devicetype", "connectivity", {{"A", "a2,IP"}, {"B", "b_type"}}},
      {"serial ports without an extra column", "seriallist",
       R"([["desc", "port", "other"], ["COM one", "/dev/ttyS0", "x"], ["USB", "/dev/ttyUSB0", "y"]])", "desc", "port", "",
       {{"COM one", "/dev/ttyS0"}, {"USB", "/dev/ttyUSB0"}}},
      {"bluetooth with uuids", "bluetoothlist", R"([["name", "mac", "uuid"], ["Pad", "00:11", "u-1"], ["Pen", "00:22", ""]])",
       "name", "mac", "uuid", {{"Pad", "00:11,u-1"}, {"Pen", "00:22"}}},
      {"a missing column reads as empty", "seriallist", R"([["desc"], ["COM one"]])", "desc", "port", "", {{"COM one", ""}}},
      {"zero rows", "seriallist", R"([["desc", "port"]])", "desc", "port", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rows(c.action, c.rows);
    RequestGlobals globals;
    // A sentinel shows that success sets the error to empty.
    QString error = q("left over");
    const KVSMap result = populateGetData(form(), globals, q(c.action), q(c.key), q(c.value), q(c.extra), error);
    EXPECT_EQ(error, q(""));
    EXPECT_EQ(show(result), show(c.expected));
    EXPECT_EQ(globals.globalPort, server_->port());
  }
}

// Labels read "manufacturer - product (serial)" with the serial as value. An empty serial drops
// the parentheses and the value becomes "None".
TEST_F(Queries, HidLabels) {
  rows("hidlist", R"([["manufacturer", "product", "serialnum"], ["ID TECH", "Spectrum Pro", "SN1"], ["Ingenico", "iPP320", ""]])");
  RequestGlobals globals;
  QString error;
  const KVSMap result = populateGetHIDData(form(), globals, error);
  EXPECT_EQ(error, q(""));
  EXPECT_EQ(show(result), show({{"ID TECH - Spectrum Pro (SN1)", "SN1"}, {"Ingenico - iPP320", "None"}}));
}

// List queries send only v_action, plus v_sharedsecret when the secret is non-empty, giving one
// key and then two; no credentials are sent.
TEST_F(Queries, RequestCarriesTheActionAndTheSecretOnlyWhenSet) {
  rows("seriallist", R"([["desc", "port"]])");
  RequestGlobals globals;
  QString error;
  populateGetData(form(), globals, q("seriallist"), q("desc"), q("port"), q(""), error);
  populateGetHIDData(form("s3cret"), globals, error);
  const auto sent = logged();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.size(), 1u);
  EXPECT_EQ(sent[0].request.get_or("v_action"), "seriallist");
  EXPECT_EQ(sent[1].request.size(), 2u);
  EXPECT_EQ(sent[1].request.get_or("v_action"), "hidlist");
  EXPECT_EQ(sent[1].request.get_or("v_sharedsecret"), "s3cret");
}

// Each form comes from a lambda without captures that calls the static Queries::form. Cases with
// prefix set end with a detail after the fixed text, and EXPECT_GT requires that detail to be
// non-empty. A "%1" in the server's verbiage comes back unchanged. Control bytes in the action or
// the secret make the send fail, and the message names the action.
TEST_F(Queries, FailureTexts) {
  struct Case {
    const char* name;
    const char* rules;
    ConnectionFields (*form)();
    bool hid;
    const char* action;
    const char* error;
    bool prefix;
  } cases[] = {
      {"empty location", "[]", [] { ConnectionFields f = Queries::form(); f.vantrelLocation = ""; return f; }, false,
       "seriallist", "Error: Vantrel location cannot be empty", false},
      {"unreadable location", "[]", [] { ConnectionFields f = Queries::form(); f.vantrelLocation = "host"; return f; }, true,
       "hidlist", "Error: Could parse port from Vantrel location: host", false},
      {"nothing listening", "[]",
       [] { ConnectionFields f = Queries::form(); f.vantrelLocation = "127.0.0.1:" + QString::number(closedPort()); return f; },
       false, "seriallist", "Error: Connection failed: ", true},
      {"a key/value answer", R"([{"match": {"v_action": "seriallist"}, "reply": {"v_errorcode": "INTERNAL_ERROR", "verbiage": "Cannot process action"}}])",
       [] { return Queries::form(); }, false, "seriallist", "Error: seriallist was not returned as CSV:\n\nCannot process action", false},
      {"a key/value answer to hidlist", R"([{"match": {"v_action": "hidlist"}, "reply": {"verbiage": "%1 no"}}])",
       [] { return Queries::form(); }, true, "hidlist", "Error: hidlist was not returned as CSV:\n\n%1 no", false},
      {"a reply that does not parse", R"([{"match": {"v_action": "devicetypes"}, "raw": "model,\"open\r\n"}])",
       [] { return Queries::form(); }, false, "devicetypes", "Error: Could not parse devicetypes CSV", false},
      {"hidlist that does not parse", R"([{"match": {"v_action": "hidlist"}, "raw": "serialnum,\"open\r\n"}])",
       [] { return Queries::form(); }, true, "hidlist", "Error: Could not parse hidlist CSV", false},
      {"a dropped connection", R"([{"match": {"v_action": "seriallist"}, "drop": true}])", [] { return Queries::form(); }, false,
       "seriallist", "Error: Unexpected disconnect: ", true},
      {"an action the wire cannot carry", "[]", [] { return Queries::form(); }, false, "serial\x03list",
       "Error: Failed to send serial\x03list to Vantrel", false},
      {"a secret the wire cannot carry", "[]", [] { return Queries::form("s\x02"); }, true, "hidlist",
       "Error: Failed to send hidlist to Vantrel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_rules(std::string("{\"rules\": ") + c.rules + "}");
    RequestGlobals globals;
    // The preset id shows that a failure clears it as well.
    globals.globalId = q("kept?");
    QString error;
    const KVSMap result = c.hid ? populateGetHIDData(c.form(), globals, error)
                                : populateGetData(c.form(), globals, q(c.action), q("desc"), q("port"), q(""), error);
    EXPECT_TRUE(result.isEmpty());
    if (c.prefix) {
      EXPECT_TRUE(error.startsWith(q(c.error))) << error.toStdString();
      EXPECT_GT(error.size(), q(c.error).size());
    } else {
      EXPECT_EQ(error, q(c.error));
    }
    // Every failure leaves the request globals cleared.
    EXPECT_TRUE(globals.globalHost.isEmpty() && globals.globalUsername.isEmpty() && globals.globalId.isEmpty());
    EXPECT_EQ(globals.globalPort, 0);
  }
}

// A service that never answers ends each query after its limit; the globals are cleared as
// after any failure of a list (the batch query leaves them).
TEST_F(Queries, SilentServiceEndsAfterTheLimit) {
  // The "*" rule matches every action and never replies. Each query is given a limit of 300, and
  // the message is the same for all three. Only the list queries clear the port, and the log shows
  // each query was sent exactly once.
  server_->set_rules(R"({"rules": [{"match": {"v_action": "*"}, "no_answer": true}]})");
  const QString noReply = q("Error: Unexpected disconnect: No reply from Vantrel");
  RequestGlobals globals;
  QString error;
  EXPECT_TRUE(populateGetData(form(), globals, q("seriallist"), q("desc"), q("port"), q(""), error, 300).isEmpty());
  EXPECT_EQ(error, noReply);
  EXPECT_EQ(globals.globalPort, 0);
  EXPECT_TRUE(populateGetHIDData(form(), globals, error, 300).isEmpty());
  EXPECT_EQ(error, noReply);
  EXPECT_TRUE(getBatchTotals(form(), globals, error, 300).isEmpty());
  EXPECT_EQ(error, noReply);
  EXPECT_EQ(globals.globalPort, server_->port());
  EXPECT_EQ(logged().size(), 3u);
}

// The columns batchnum, sub, status, totaltransnum and totaltransamount are renamed batch, sub,
// status, trans and amount. Other columns are dropped and rows keep their order.
TEST_F(Queries, BatchTotals) {
  rows("passthrough", R"([["batchnum", "sub", "status", "totaltransnum", "totaltransamount", "other"],
      ["12", "1", "open", "3", "30.00", "x"], ["13", "2", "open", "1", "5.00", "y"]])");
  RequestGlobals globals;
  QString error;
  const auto batches = getBatchTotals(form(), globals, error);
  EXPECT_EQ(error, q(""));
  ASSERT_EQ(batches.size(), 2);
  EXPECT_EQ(batches[0], (QHash<QString, QString>{{"batch", "12"}, {"sub", "1"}, {"status", "open"}, {"trans", "3"}, {"amount", "30.00"}}));
  EXPECT_EQ(batches[1].value("batch"), q("13"));
  EXPECT_EQ(batches[1].value("amount"), q("5.00"));

  // The six keys in their order on the wire, the empty shared secret too.
  EXPECT_TRUE(inOrderInLastLine(*server_, "\"request\"",
                                {"\"v_action\": \"passthrough\"", "\"v_sharedsecret\": \"\"", "\"action\": \"admin\"",
                                 "\"admin\": \"bt\"", "\"username\": \"user:clerk\"", "\"password\": \"********\""}));
  EXPECT_EQ(logged().back().request.size(), 6u);
}

// A header with no rows is reported without the "Error:" prefix. After any of these failures the
// port and shared secret still hold the form's values.
TEST_F(Queries, BatchTotalsFailures) {
  struct Case {
    const char* name;
    const char* rules;
    const char* error;
  } cases[] = {
      {"no open batches", R"([{"match": {"v_action": "passthrough"}, "rows": [["batchnum", "sub"]]}])", "No open batches"},
      {"a key/value answer", R"([{"match": {"v_action": "passthrough"}, "reply": {"verbiage": "Bad login"}}])",
       "Error: Batch totals was not returned as CSV:\n\nBad login"},
      {"a reply that does not parse", R"([{"match": {"v_action": "passthrough"}, "raw": "batchnum,\"open\r\n"}])",
       "Error: Could not parse batch totals CSV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_rules(std::string("{\"rules\": ") + c.rules + "}");
    RequestGlobals globals;
    QString error;
    EXPECT_TRUE(getBatchTotals(form("s"), globals, error).isEmpty());
    EXPECT_EQ(error, q(c.error));
    // The preset leaves the globals as populateGlobals set them.
    EXPECT_EQ(globals.globalPort, server_->port());
    EXPECT_EQ(globals.globalSharedSecret, q("s"));
  }
  RequestGlobals globals;
  QString error;
  // An empty location fails with the same text as in populateGlobals.
  EXPECT_TRUE(getBatchTotals({q("u"), q("p"), q(""), q("")}, globals, error).isEmpty());
  EXPECT_EQ(error, q("Error: Vantrel location cannot be empty"));
}

}  // namespace
