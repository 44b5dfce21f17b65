// The transaction, status and cancel workers against the fake payment server, once as the
// service and, on a second port, as the payment server's tadmin account (whose certificate
// is checked in full, against a test CA the process trusts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tester/window/trevala_link.h"
#include "tester/window/tests/worker_harness.h"

namespace {

using namespace worker_test;
namespace fs = std::filesystem;

// Sent verbatim as the "debug" value of the buffer start. TransactionWithLogBufferRoundTrip checks
// the exact string.
const char* kLevel = "WARN|INFO|ERROR";

// Holds one fake service shared by the whole suite. SetUp resets it per test: it clears the stop
// flag and the rules, and records the size of the request log. Tests that loop over cases call
// SetUp() themselves before each case, so every case starts from the same state.
class Workers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps two test processes running at once from sharing or deleting
    // each other's directory.
    pki_ = fs::temp_directory_path() / ("tester_pki_" + std::to_string(::getpid()));
    fs::create_directories(pki_);
    // The tadmin connection checks the server against the system's trust, which this points
    // at the fake's test CA.
    ::setenv("SSL_CERT_FILE", (pki_ / "ca.pem").c_str(), 1);
    // This plain fake is started without --test-pki. Its certificate is the one
    // TadminConnectionFailures expects the full check to refuse.
    service_ = std::make_unique<fake_trevala::FakeTrevala>();
    ASSERT_TRUE(service_->running()) << service_->error();
  }
  static void TearDownTestSuite() {
    // The service is released before its directory is removed. The error_code overload keeps a
    // removal failure from throwing during teardown.
    service_.reset();
    std::error_code ec;
    fs::remove_all(pki_, ec);
  }
  void SetUp() override {
    // stopWorkers() in StopEndsAWaitingTransaction sets a process-wide flag. Without this reset,
    // every later Exchange would end as stopped before connecting.
    tester_link::resumeWorkers();
    service_->set_rules(R"({"rules": []})");
    // Snapshot of the service's request count. logged() returns only requests made after it,
    // because the service outlives every test.
    base_ = service_->requests().size();
  }

  // A payment server for the tadmin account, with its own log and rules.
  static std::unique_ptr<fake_trevala::FakeTrevala> tadminServer(const char* rules = R"({"rules": []})") {
    // The --test-pki directory is the one SSL_CERT_FILE points into, which is how this server
    // passes the full certificate check. EXPECT is used instead of ASSERT because gtest's ASSERT
    // needs a function that returns void.
    auto server = std::make_unique<fake_trevala::FakeTrevala>(std::vector<std::string>{"--test-pki", pki_.string()});
    EXPECT_TRUE(server->running()) << server->error();
    server->set_rules(rules);
    return server;
  }
  static TadminSettings tadminFor(const fake_trevala::FakeTrevala& server) {
    // The fields in order are user, password, host, this server's port and the shared log level.
    return {q("tadmin"), q("t-pass"), q("127.0.0.1"), server.port(), q(kLevel)};
  }
  // The default id "55" is the v_id that StatusTexts expects on every poll request.
  static RequestGlobals globals(const char* id = "55") {
    RequestGlobals g;
    g.globalUsername = q("user:clerk");
    g.globalPassword = q("secret");
    g.globalId = q(id);
    g.globalHost = q("127.0.0.1");
    g.globalPort = service_->port();
    return g;
  }
  // Requests made since the last SetUp, whichever test or case made them.
  std::vector<fake_trevala::LoggedRequest> logged() const { return requestsSince(*service_, base_); }
  std::vector<fake_trevala::LoggedRequest> loggedWith(const char* key, const char* value) const {
    return withValue(logged(), key, value);
  }

  static inline fs::path pki_;
  static inline std::unique_ptr<fake_trevala::FakeTrevala> service_;
  std::size_t base_ = 0;
};

// Four keys. Tests that add keys count from this, for example 4 + "note" + "empty" = 6 in the
// round trip.
const KVSMap kSale{{"username", "user:clerk"}, {"password", "secret"}, {"v_action", "txnrequest"}, {"amount", "1.00"}};

// Checks the full happy path: the buffer start, the transaction with unusual values, the pull, and
// what the signals and the service each received.
TEST_F(Workers, TransactionWithLogBufferRoundTrip) {
  auto tadmin = tadminServer();
  service_->set_rules(R"({"rules": [{"match": {"v_action": "txnrequest"}, "reply": {"Code": "AUTH",
      "V_ErrorCode": "SUCCESS", "verbiage": "Approved", "V_LNVLOG": "line one\nline two", "ttid": "77"}}]})");
  KVSMap request = kSale;
  request.insert("note", QString::fromUtf8("caf\u00e9"));
  request.insert("empty", "");
  const TransRun run = runTransaction(request, globals(), tadminFor(*tadmin));

  // No badTadmin event, so neither log step reported a failure.
  EXPECT_EQ(run.events, (QStringList{"result", "finished"}));
  EXPECT_EQ(show(run.request), show(request));
  // Keys lower-cased, the device-library log split off.
  EXPECT_EQ(show(run.response), show({{"code", "AUTH"}, {"v_errorcode", "SUCCESS"}, {"verbiage", "Approved"}, {"ttid", "77"}}));
  EXPECT_EQ(run.lnvlog, q("line one\nline two"));
  // The pulled log comes from this tadmin server, and it records the setlogging action it was
  // asked for.
  EXPECT_TRUE(run.tvllog.contains("action setlogging")) << run.tvllog.toStdString();

  // As the service received it: every key, the empty one too, "é" as the byte E9.
  const auto sent = loggedWith("v_action", "txnrequest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.get_or("note"), "caf\xE9");
  EXPECT_TRUE(sent[0].request.contains("empty"));
  // 4 keys from kSale + "note" + "empty" = 6. Nothing was added or dropped on the way.
  EXPECT_EQ(sent[0].request.size(), 6u);

  const auto admin = tadmin->requests();
  // Exactly the two log steps reached it: the buffer start, then the pull.
  ASSERT_EQ(admin.size(), 2u);
  EXPECT_EQ(admin[0].request.get_or("setlogging"), "buffer");
  // This matches the buffer size TransRunner sends as a literal, 20 × 1048576 bytes.
  EXPECT_EQ(admin[0].request.get_or("buffer_size"), "20971520");
  EXPECT_EQ(admin[0].request.get_or("debug"), kLevel);
  EXPECT_EQ(admin[0].request.get_or("username"), "tadmin");
  EXPECT_EQ(admin[1].request.get_or("setlogging"), "getbuffer");
  // Only the start carries the level; the pull sends just the credentials and the two action keys.
  EXPECT_FALSE(admin[1].request.contains("debug"));
}

// The log steps around a transaction that the service answers. Every case answers both steps
// by rule, so the server's own buffer never carries over from one case to the next.
TEST_F(Workers, TadminCases) {
  // These are open-ended rule fragments, each a match clause with a trailing comma. Each case
  // appends its own "reply" or "raw" part and the closing brace.
  const char* buffer = R"({"match": {"action": "setlogging", "setlogging": "buffer"}, )";
  const char* pull = R"({"match": {"action": "setlogging", "setlogging": "getbuffer"}, )";
  // A complete start rule that answers AUTH, so the start succeeds and the pull runs.
  const std::string started = std::string(buffer) + R"("reply": {"code": "AUTH"}})";
  // rules are the tadmin server's rule list, blankLevel empties the level, events is the expected
  // event list, tvllog the expected log text, and tadminRequests the expected number of requests
  // to the tadmin server.
  struct Case {
    const char* name;
    std::string rules;  // the tadmin server's; empty: no tadmin settings
    bool blankLevel;
    QStringList events;
    const char* tvllog;
    int tadminRequests;
  } cases[] = {
      {"no tadmin settings: no connection", "", false, {"result", "finished"}, "", 0},
      {"empty level: no connection, no signal", "[]", true, {"result", "finished"}, "", 0},
      {"an existing buffer in any case is used",
       std::string("[") + buffer + R"("reply": {"code": "DENY", "verbiage": "A BUFFER already exists"}},)" + pull +
           R"("reply": {"code": "AUTH", "buffer": "the log"}}])",
       false, {"result", "finished"}, "the log", 2},
      {"no current buffer: its words are the log",
       "[" + started + "," + pull + R"("reply": {"code": "DENY", "verbiage": "No Current Buffer"}}])", false,
       {"result", "finished"}, "No Current Buffer", 2},
      {"a denied pull", "[" + started + "," + pull + R"("reply": {"code": "DENY", "verbiage": "Not permitted"}}])", false,
       {"badTadmin: DENY\nNot permitted", "result", "finished"}, "", 2},
      {"a comma-separated pull", "[" + started + "," + pull + R"("raw": "a,b\r\n1,2\r\n"}])", false,
       {"badTadmin: Unexpected CSV data returned", "result", "finished"}, "", 2},
      {"a comma-separated start skips the pull", std::string("[") + buffer + R"("raw": "a,b\r\n1,2\r\n"}])", false,
       {"badTadmin: Unexpected CSV data returned", "result", "finished"}, "", 1},
      {"a refused start skips the pull",
       std::string("[") + buffer + R"("reply": {"code": "DENY", "verbiage": "Not permitted"}}])", false,
       {"badTadmin: Trevala log buffering could not be started", "result", "finished"}, "", 1},
  };
  // A single tadmin server for all the cases, so its counts are read per case as differences.
  auto tadmin = tadminServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the service's rules, its request baseline and the stop flag before each case.
    SetUp();
    // Taken before the case so that only this case's requests and log lines are compared.
    const std::size_t requestsBefore = tadmin->requests().size();
    const std::size_t linesBefore = tadmin->log_lines().size();
    TadminSettings settings;
    // With empty rules the settings stay default-constructed. TransRunner treats them as not set,
    // so neither step connects.
    if (!c.rules.empty()) {
      tadmin->set_rules("{\"rules\": " + c.rules + "}");
      settings = tadminFor(*tadmin);
      // Only the level is blanked. startTrevalaLogBuffer still returns early and clears the
      // credentials, so the pull is skipped too.
      if (c.blankLevel) settings.tadminLogLevel.clear();
    }
    // The service always answers AUTH here, so every case ends with "result" and only the log
    // steps differ.
    service_->set_rules(R"({"rules": [{"match": {"v_action": "txnrequest"}, "reply": {"code": "AUTH"}}]})");
    const TransRun run = runTransaction(kSale, globals(), settings);
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(run.tvllog, q(c.tvllog));
    // 2 when the start is accepted, 1 when the start fails (the cleared settings skip the pull), 0
    // when nothing is set.
    EXPECT_EQ(static_cast<int>(tadmin->requests().size() - requestsBefore), c.tadminRequests);
    // No request also means no connection at all.
    EXPECT_EQ(tadmin->log_lines().size() == linesBefore, c.tadminRequests == 0);
  }
}

// Connection-level failures of the log steps never stop the transaction.
TEST_F(Workers, TadminConnectionFailures) {
  // Nothing listening: the start fails and the pull is skipped; the transaction goes on.
  TadminSettings refused{q("tadmin"), q("t-pass"), q("127.0.0.1"), closedPort(), q(kLevel)};
  TransRun run = runTransaction(kSale, globals(), refused);
  // Three events: one badTadmin from the start, with none from the pull because the failed start
  // cleared the settings, then the outcome.
  ASSERT_EQ(run.events.size(), 3) << run.events.join("|").toStdString();
  EXPECT_TRUE(run.events[0].startsWith("badTadmin: Error: Connection failed: ")) << run.events[0].toStdString();
  EXPECT_EQ(run.events.mid(1), (QStringList{"result", "finished"}));

  // A payment server whose certificate nothing vouches for (the plain fake's own) is refused.
  SetUp();
  // The tadmin peer is pointed at the plain service's port. A payment-server connection uses full
  // certificate verification, and that certificate does not pass.
  TadminSettings untrusted{q("tadmin"), q("t-pass"), q("127.0.0.1"), service_->port(), q(kLevel)};
  run = runTransaction(kSale, globals(), untrusted);
  ASSERT_FALSE(run.events.isEmpty());
  EXPECT_TRUE(run.events[0].startsWith("badTadmin: Error: Connection failed: ")) << run.events[0].toStdString();
  // OpenSSL's reason is kept in the text. openConnection also appends its hint about SSL_CERT_FILE
  // after it.
  EXPECT_TRUE(run.events[0].contains("certificate verify failed")) << run.events[0].toStdString();
  // The TLS check fails before anything is sent, so the service logs no setlogging request.
  EXPECT_TRUE(loggedWith("action", "setlogging").empty());

  // A level the wire cannot carry: nothing is sent and the pull is skipped.
  SetUp();
  auto tadmin = tadminServer();
  TadminSettings unframeable = tadminFor(*tadmin);
  // K_TransKeyVal rejects the control character. newTransaction then deletes the transaction, and
  // the start ends as notSent.
  unframeable.tadminLogLevel = q("WARN\x03");
  run = runTransaction(kSale, globals(), unframeable);
  EXPECT_EQ(run.events, (QStringList{"badTadmin: Error: Failed to request log buffering", "result", "finished"}));
  // The start sent nothing, and the pull was skipped by the cleared settings, so the server saw
  // zero requests.
  EXPECT_TRUE(tadmin->requests().empty());
}

// What the service answers, or fails to, and the text the transaction ends with.
TEST_F(Workers, TransactionOutcomes) {
  // text is the expected two-text result, textIsPrefix means the library's reason follows it, and
  // sent is the number of transaction requests the service received.
  struct Case {
    const char* name;
    const char* rules;
    KVSMap request;
    const char* text;    // the two-text result; empty: the key/value result
    bool textIsPrefix;   // the library's own reason follows
    int sent;            // requests of the transaction the service received
  } cases[] = {
      {"comma-separated reply, unparsed", R"([{"match": {"v_action": "devicetypes"}, "raw": "model,devicetype\r\nA,b\r\n"}])",
       {{"v_action", "devicetypes"}}, "model,devicetype\r\nA,b\r\n", false, 1},
      {"dropped connection", R"([{"match": {"v_action": "txnrequest"}, "drop": true}])", kSale,
       "Error: Unexpected disconnect: ", true, 1},
      {"a value the wire cannot carry", "[]", {{"v_action", "txnrequest"}, {"note", "a\x03" "b"}},
       "Error: Failed to send transaction to Vantrel", false, 0},
      {"a key the wire cannot carry", "[]", {{"v_action", "txnrequest"}, {"bad=key", "x"}},
       "Error: Failed to send transaction to Vantrel", false, 0},
      {"a key with a trailing blank", "[]", {{"v_action", "txnrequest"}, {"key ", "x"}},
       "Error: Failed to send transaction to Vantrel", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Each case's rule list is wrapped into the full rules document.
    service_->set_rules(std::string("{\"rules\": ") + c.rules + "}");
    const TransRun run = runTransaction(c.request, globals());
    // Every case ends through the two-text finished signal. That includes the raw comma-separated
    // reply, which counts as a text outcome.
    EXPECT_EQ(run.events, (QStringList{"error", "finished"}));
    if (c.textIsPrefix) {
      EXPECT_TRUE(run.text.startsWith(q(c.text))) << run.text.toStdString();
      // A strictly longer text proves the library's own reason was appended after the prefix.
      EXPECT_GT(run.text.size(), q(c.text).size());
    } else {
      EXPECT_EQ(run.text, q(c.text));
    }
    // Status requests are subtracted because a poller runs beside each transaction. Cases with
    // unsendable pairs must show 0, meaning the transaction never left the tester.
    EXPECT_EQ(static_cast<int>(logged().size() - loggedWith("v_action", "status").size()), c.sent);
  }
}

// Connection texts for the service peer.
TEST_F(Workers, TransactionConnectionTexts) {
  RequestGlobals g = globals();
  g.globalPort = closedPort();
  // Nothing listens on closedPort(), so the connect step fails before any request is built.
  TransRun run = runTransaction(kSale, g);
  EXPECT_EQ(run.events, (QStringList{"error", "finished"}));
  EXPECT_TRUE(run.text.startsWith("Error: Connection failed: ")) << run.text.toStdString();
  // 26 is the length of "Error: Connection failed: ". A longer text means the library's reason
  // follows.
  EXPECT_GT(run.text.size(), 26);

  // The port is shown as the unsigned number it is.
  g.globalHost.clear();
  // 40000 is above 32767, so a signed 16-bit reading would go negative. The expected text shows
  // the setup step refusing the empty host.
  g.globalPort = 40000;
  run = runTransaction(kSale, g);
  EXPECT_EQ(run.text, q("Error: Could not set connection method to SSL: connection to: :40000"));
}

// An empty request is still sent. An empty comma-separated reply leaves TransRunner's text empty,
// so the outcome goes out as a key/value "result" with no keys.
TEST_F(Workers, EmptyRequestIsSentAndEmptyCsvIsNoText) {
  service_->set_rules(R"({"rules": [{"match": {"v_action": null}, "raw": ""}]})");
  const TransRun run = runTransaction({}, globals());
  EXPECT_EQ(run.events, (QStringList{"result", "finished"}));
  EXPECT_TRUE(run.response.isEmpty()) << show(run.response);
  const auto sent = loggedWith("v_action", "");
  ASSERT_EQ(sent.size(), 1u);
  // Zero keys in the logged request: nothing is added to an empty request.
  EXPECT_EQ(sent[0].request.size(), 0u);
}

// Quitting raises the stop: a transaction the service holds ends at once, and so does its poller.
TEST_F(Workers, StopEndsAWaitingTransaction) {
  // no_answer holds the transaction open. Status polls get "Waiting", so only the stop can end the
  // run.
  service_->set_rules(R"({"rules": [{"match": {"v_action": "txnrequest"}, "no_answer": true},
      {"match": {"v_action": "status"}, "reply": {"v_errorcode": "SUCCESS", "verbiage": "Waiting"}}]})");
  // The callback runs while the transaction waits. It stops workers only once the service has
  // logged the request, so the stop lands during the wait itself.
  const TransRun run = runTransaction(kSale, globals(), {}, [this] {
    EXPECT_TRUE(spinUntil([this] { return !loggedWith("v_action", "txnrequest").empty(); }));
    tester_link::stopWorkers();
  });
  EXPECT_EQ(run.events, (QStringList{"error", "finished"}));
  // waitForReply sees the stop flag on its next pass, and Exchange::disconnectText turns that into
  // the fixed closing text.
  EXPECT_EQ(run.text, q("Error: Unexpected disconnect: Tester is closing"));
}

// The first update is derived from one status reply. v_status, verbiage and v_represent are joined
// with " - " when present. Only the listed cancelable spellings count as true, in any case, and a
// trailing blank makes the value false. A reply that is not a success shows "WORKING...".
TEST_F(Workers, StatusTexts) {
  struct Case {
    const char* name;
    const char* reply;
    QPair<QString, bool> update;
  } cases[] = {
      {"all three joined", R"({"v_errorcode": "success", "v_status": "PROMPT", "verbiage": "Insert card", "v_represent": "CHIP", "v_cancelable": "YES"})",
       {"PROMPT - Insert card - CHIP", true}},
      {"verbiage alone", R"({"v_errorcode": "SUCCESS", "verbiage": "Insert card"})", {"Insert card", false}},
      {"an empty value still counts", R"({"v_errorcode": "SUCCESS", "v_status": "", "verbiage": "x"})", {" - x", false}},
      {"Y", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "Y"})", {"x", true}},
      {"True", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "True"})", {"x", true}},
      {"t", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "t"})", {"x", true}},
      {"1", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "1"})", {"x", true}},
      {"no", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "no"})", {"x", false}},
      {"0", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "0"})", {"x", false}},
      {"empty", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": ""})", {"x", false}},
      {"yes with a blank", R"({"v_errorcode": "SUCCESS", "verbiage": "x", "v_cancelable": "yes "})", {"x", false}},
      {"not a success", R"({"v_errorcode": "UID_NOT_FOUND", "verbiage": "No outstanding transaction found", "v_cancelable": "yes"})",
       {"WORKING...", false}},
      {"no error code", R"({"verbiage": "x"})", {"WORKING...", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    service_->set_rules(std::string(R"({"rules": [{"match": {"v_action": "status"}, "reply": )") + c.reply + "}]}");
    // Stops the poller after its first update, so each case checks exactly one reply's derivation.
    const StatusRun run = runStatus(globals(), [](StatusRunner* poller, const StatusRun& sofar) {
      EXPECT_TRUE(spinUntil([&sofar] { return !sofar.updates.isEmpty(); }));
      stopPoller(poller);
    });
    ASSERT_FALSE(run.updates.isEmpty());
    EXPECT_EQ(run.updates.front(), c.update);
    // Every request of the poll carries the five keys (no shared secret set).
    const auto sent = loggedWith("v_action", "status");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].request.get_or("v_id"), "55");
    EXPECT_EQ(sent[0].request.get_or("username"), "user:clerk");
    EXPECT_TRUE(sent[0].request.contains("password"));
    EXPECT_FALSE(sent[0].request.contains("v_sharedsecret"));
  }
}

// Replies that report nothing are not asked again at network speed: about ten requests a
// second at most, whatever the reply.
TEST_F(Workers, StatusPollIsPaced) {
  // Each answer yields no status to show. Without pacing, the poller would re-ask as fast as the
  // network allows.
  struct Case {
    const char* name;
    const char* answer;
  } cases[] = {
      {"success without a status", R"("reply": {"v_errorcode": "SUCCESS"})"},
      {"comma-separated", R"("raw": "a,b\r\n1,2\r\n")"},
      {"not a success", R"("reply": {"v_errorcode": "UID_NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    service_->set_rules(std::string(R"({"rules": [{"match": {"v_action": "status"}, )") + c.answer + "}]}");
    RequestGlobals g = globals();
    g.globalSharedSecret = q("s3cret");
    const auto start = std::chrono::steady_clock::now();
    const StatusRun run = runStatus(g, [](StatusRunner* poller, const StatusRun&) {
      // The predicate is never true, so this only lets about one second pass before the stop.
      spinUntil([] { return false; }, 1000);
      stopPoller(poller);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto sent = loggedWith("v_action", "status");
    EXPECT_GE(sent.size(), 1u);
    // About ten requests a second, plus slack: after 1.0 s the ceiling is 2 + 11 = 13 requests.
    EXPECT_LE(static_cast<double>(sent.size()), 2 + 11 * seconds) << sent.size() << " requests in " << seconds << " s";
    EXPECT_EQ(sent[0].request.get_or("v_sharedsecret"), "s3cret");
    // Per StatusTexts, only a reply that is not a success yields an update, "WORKING...". The
    // other two answers report nothing.
    if (std::string(c.name) == "not a success") {
      EXPECT_FALSE(run.updates.isEmpty());
    } else {
      EXPECT_TRUE(run.updates.isEmpty());
    }
  }
}

// A stop must end a poll that is still waiting for its reply, without sending another request or
// reporting a late answer.
TEST_F(Workers, StatusStopsDuringAWaitWithoutAFurtherReport) {
  // The service holds the status reply longer than the test waits for the stop to work.
  service_->set_rules(R"({"rules": [{"match": {"v_action": "status"}, "reply": {"v_errorcode": "SUCCESS", "verbiage": "late"}, "delay": 30}]})");
  const StatusRun run = runStatus(globals(), [this](StatusRunner* poller, const StatusRun&) {
    EXPECT_TRUE(spinUntil([this] { return !loggedWith("v_action", "status").empty(); }));
    stopPoller(poller);
  });
  EXPECT_TRUE(run.updates.isEmpty());
  // Exactly one request: the held one. The stop prevented any retry.
  EXPECT_EQ(loggedWith("v_action", "status").size(), 1u);
}

// Each case breaks one parameter. Neither the poller nor the cancel may reach the service.
TEST_F(Workers, StatusAndCancelNeedEveryParameter) {
  struct Case {
    const char* name;
    void (*change)(RequestGlobals&);
  } cases[] = {
      {"no v_id", [](RequestGlobals& g) { g.globalId.clear(); }},
      {"no port", [](RequestGlobals& g) { g.globalPort = 0; }},
      {"no user", [](RequestGlobals& g) { g.globalUsername.clear(); }},
      {"no password", [](RequestGlobals& g) { g.globalPassword.clear(); }},
      {"no host", [](RequestGlobals& g) { g.globalHost.clear(); }},
      {"a v_id the wire cannot carry", [](RequestGlobals& g) { g.globalId = "5\x02" "5"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RequestGlobals g = globals();
    c.change(g);
    // The empty callback never stops the poller, so runStatus returning shows the poller gave up
    // on its own.
    const StatusRun run = runStatus(g, [](StatusRunner*, const StatusRun&) {});
    EXPECT_TRUE(run.updates.isEmpty());
    launchCancel(g);
    // Lets the cancel worker finish before the log is read, so the empty-log check is not passed
    // merely because it ran early.
    settle();
    EXPECT_TRUE(logged().empty());
  }
}

// A cancel is a single request of exactly five keys: v_action, v_id, username, password and
// v_sharedsecret.
TEST_F(Workers, CancelSendsOneRequest) {
  service_->set_rules(R"({"rules": [{"match": {"v_action": "cancel"}, "reply": {"v_errorcode": "SUCCESS"}}]})");
  RequestGlobals g = globals("9001");
  g.globalSharedSecret = q("s3cret");
  launchCancel(g);
  settle();
  const auto sent = logged();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.size(), 5u);
  EXPECT_EQ(sent[0].request.get_or("v_action"), "cancel");
  EXPECT_EQ(sent[0].request.get_or("v_id"), "9001");
  EXPECT_EQ(sent[0].request.get_or("username"), "user:clerk");
  EXPECT_EQ(sent[0].request.get_or("password"), "********");
  EXPECT_EQ(sent[0].request.get_or("v_sharedsecret"), "s3cret");
}

// The poller beside a transaction reports until the transaction's runner finishes.
TEST_F(Workers, PollerRunsBesideTheTransaction) {
  // The one-second delay on the transaction gives the poller time to get at least one status reply
  // before the transaction finishes.
  service_->set_rules(R"({"rules": [{"match": {"v_action": "txnrequest"}, "reply": {"code": "AUTH"}, "delay": 1.0},
      {"match": {"v_action": "status"}, "reply": {"v_errorcode": "SUCCESS", "v_status": "WORKING", "verbiage": "Busy", "v_cancelable": "yes"}}]})");
  const TransRun run = runTransaction(kSale, globals());
  EXPECT_EQ(run.events, (QStringList{"result", "finished"}));
  ASSERT_FALSE(run.statuses.isEmpty());
  // "WORKING - Busy" joins v_status and verbiage, and "yes" makes it cancelable, as in
  // StatusTexts.
  EXPECT_EQ(run.statuses.front(), (QPair<QString, bool>{"WORKING - Busy", true}));
  EXPECT_FALSE(loggedWith("v_action", "status").empty());
}

}  // namespace
