// The tester's client calls against the fake payment server, over TLS on loopback.
#include "libtrevala/tester_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/held_port.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class TesterApi : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A failed engine start stops the suite here, before any server or connection exists.
    ASSERT_TRUE(K_InitEngine_ex(2));
    server_ = std::make_unique<fake_trevala::FakeTrevala>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  static void TearDownTestSuite() {
    // Teardown mirrors setup: the server goes first, and the engine is destroyed last.
    server_.reset();
    K_DestroyEngine();
  }
  // The server outlives each test, so every test starts from an empty rule list and sets only the
  // rules it needs; rules from earlier tests do not carry over.
  void SetUp() override { server_->set_rules("{\"rules\": []}"); }

  // A connected, non-blocking connection as the tester makes it.
  static K_CONN connect() {
    // EXPECT rather than ASSERT is used throughout this helper, because gtest's ASSERT macros work
    // only in functions returning void; a failure is recorded and the caller still gets the
    // handle.
    K_CONN c;
    K_InitConn(c);
    EXPECT_TRUE(K_SetSSL(c, "127.0.0.1", server_->port()));
    EXPECT_TRUE(K_SetBlocking(c, false));
    EXPECT_TRUE(K_Connect(c)) << K_ConnectionError(c);
    return c;
  }

  // Creates, fills and sends one transaction, checking each step; identifier 0 is what K_TransNew
  // returns when it refuses, as RefusedCallsAndBadInput shows.
  static K_TRANS_ID send(K_CONN& c, const Pairs& pairs) {
    const K_TRANS_ID id = K_TransNew(c);
    EXPECT_NE(id, 0u);
    for (const auto& [k, v] : pairs) EXPECT_TRUE(K_TransKeyVal(c, id, k, v)) << k;
    EXPECT_TRUE(K_TransSend(c, id)) << K_ConnectionError(c);
    return id;
  }

  // The tester's wait loop, bounded so that a fault fails the test instead of hanging it.
  static bool wait(K_CONN& c, K_TRANS_ID id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The loop keeps polling while the transaction is pending and time remains, with a short pause
    // between rounds. A monitor result other than 1 means the connection is gone, so the wait ends
    // at once. Success requires DONE, so a timeout or a vanished transaction both give false.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (K_CheckStatus(c, id) == K_TRANS_PENDING && std::chrono::steady_clock::now() < end) {
      if (K_Monitor(c) != 1) return false;
      K_uwait(5000);
    }
    return K_CheckStatus(c, id) == K_TRANS_DONE;
  }

  // The latest logged request with this identifier (every connection numbers from 1).
  static const fake_trevala::LoggedRequest* logged(const std::string& id) {
    // The static copy keeps the returned pointer valid after this function returns, until the next
    // call refreshes the log. Searching from the end finds the newest match, because identifiers
    // restart at 1 on each connection and repeat across tests.
    static std::vector<fake_trevala::LoggedRequest> log;
    log = server_->requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }

  static std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

std::unique_ptr<fake_trevala::FakeTrevala> TesterApi::server_;

// With no rules set, the server handles chkpwd with its default rule, which the log names as
// "default:chkpwd".
TEST_F(TesterApi, ChkpwdRoundTrip) {
  K_CONN c = connect();
  const K_TRANS_ID id = send(c, {{"username", "merchant:clerk"}, {"password", "s3cret"}, {"action", "chkpwd"}});
  ASSERT_TRUE(wait(c, id)) << K_ConnectionError(c);

  EXPECT_FALSE(K_IsCommaDelimited(c, id));
  // Lookups ignore case, since "code" and "CODE" give the same value, and a key that is absent
  // gives an empty string rather than an error.
  EXPECT_EQ(K_ResponseParam(c, id, "code"), "AUTH");
  EXPECT_EQ(K_ResponseParam(c, id, "CODE"), "AUTH");
  EXPECT_EQ(K_ResponseParam(c, id, "no_such_key"), "");
  EXPECT_EQ(K_ResponseKeys(c, id), (std::vector<std::string>{"code", "msoft_code", "phard_code", "verbiage"}));

  // The server saw the request under the transaction's identifier, password masked in its log.
  const auto* r = logged(std::to_string(id));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rule, "default:chkpwd");
  EXPECT_EQ(r->request.get_or("username"), "merchant:clerk");
  EXPECT_EQ(r->request.get_or("password"), "********");

  // After deletion the identifier reads as unknown and its reply data is gone.
  K_DeleteTrans(c, id);
  EXPECT_EQ(K_CheckStatus(c, id), K_TRANS_NONE);
  EXPECT_EQ(K_ResponseParam(c, id, "code"), "");
  K_DestroyConn(c);
}

// Three transactions are in flight on one connection at once. The batchlist rule returns rows
// whose cells hold a comma, doubled quotes, a CRLF and an empty value, so the comma-delimited
// parsing must honour quoting. getperms is answered by the server's default handling.
TEST_F(TesterApi, CommaDelimitedReplyIsReadByColumnName) {
  server_->set_rules(R"({"rules": [{"match": {"action": "admin", "admin": "batchlist"},
      "rows": [["batch", "note", "count"], ["1", "a,\"b\"", "3"], ["2", "line\r\nbreak", ""]]}]})");
  K_CONN c = connect();

  const K_TRANS_ID perms = send(c, {{"action", "admin"}, {"admin", "getperms"}, {"username", "u"}});
  const K_TRANS_ID batches = send(c, {{"action", "admin"}, {"admin", "batchlist"}});
  const K_TRANS_ID kv = send(c, {{"action", "chkpwd"}});
  ASSERT_TRUE(wait(c, perms) && wait(c, batches) && wait(c, kv)) << K_ConnectionError(c);

  ASSERT_TRUE(K_IsCommaDelimited(c, perms));
  ASSERT_TRUE(K_ParseCommaDelimited(c, perms));
  EXPECT_EQ(K_NumRows(c, perms), 1u);
  // Cells are addressed by column name and zero-based row; for example "batch" at row 2 is empty
  // because batchlist has only rows 0 and 1.
  EXPECT_EQ(K_GetCell(c, perms, "obscure", 0), "1");
  EXPECT_NE(K_GetCell(c, perms, "trantypes", 0).find("sale"), std::string::npos);

  ASSERT_TRUE(K_ParseCommaDelimited(c, batches));
  ASSERT_EQ(K_NumRows(c, batches), 2u);
  EXPECT_EQ(K_GetCell(c, batches, "note", 0), "a,\"b\"");
  EXPECT_EQ(K_GetCell(c, batches, "note", 1), "line\r\nbreak");
  EXPECT_EQ(K_GetCell(c, batches, "count", 1), "");
  EXPECT_EQ(K_GetCell(c, batches, "missing_column", 0), "");
  EXPECT_EQ(K_GetCell(c, batches, "batch", 2), "");
  EXPECT_EQ(K_GetCommaDelimited(c, batches).rfind("batch,note,count\r\n", 0), 0u);

  EXPECT_FALSE(K_IsCommaDelimited(c, kv));
  // A key=value reply cannot be parsed as comma-delimited and then reports zero rows.
  EXPECT_FALSE(K_ParseCommaDelimited(c, kv));
  EXPECT_EQ(K_NumRows(c, kv), 0u);
}

TEST_F(TesterApi, ValueWithLineEndsAndQuotesSurvivesBothWays) {
  server_->set_rules(R"({"rules": [{"match": {"action": "echo"}, "echo": true}]})");
  // The value mixes CRLF, a bare CR, quotes and a doubled quote, and "padded" keeps surrounding
  // spaces, so any trimming or line splitting on either side would change what is checked.
  const std::string tricky = "line1\r\nline2 \"quoted\"\rend \"\"";
  K_CONN c = connect();
  const K_TRANS_ID id = send(c, {{"action", "echo"}, {"note", tricky}, {"padded", "  both  "}});
  ASSERT_TRUE(wait(c, id)) << K_ConnectionError(c);

  const auto* r = logged(std::to_string(id));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->request.get_or("note"), tricky);  // as the server read it
  EXPECT_EQ(r->request.get_or("padded"), "  both  ");
  EXPECT_EQ(K_ResponseParam(c, id, "note"), tricky);  // as it came back
  EXPECT_EQ(K_ResponseParam(c, id, "padded"), "  both  ");
}

// The 5.00 sale answers after 1.5 s and the 6.00 sale after 0.3 s, while the 7.00 sale uses the
// default reply without delay. Replies therefore arrive in a different order from the sends.
TEST_F(TesterApi, ManyInFlightAnsweredOutOfOrder) {
  server_->set_rules(R"({"rules": [
      {"match": {"action": "sale", "amount": "5.00"}, "delay": 1.5, "merge_default": true, "reply": {"note": "slow"}},
      {"match": {"action": "sale", "amount": "6.00"}, "delay": 0.3, "merge_default": true, "reply": {"note": "gone"}}]})");
  K_CONN c = connect();
  const K_TRANS_ID slow = send(c, {{"action", "sale"}, {"amount", "5.00"}});
  const K_TRANS_ID deleted = send(c, {{"action", "sale"}, {"amount", "6.00"}});
  const K_TRANS_ID fast = send(c, {{"action", "sale"}, {"amount", "7.00"}});
  // The deleted transaction's reply still arrives about 0.3 s later; the test passes only if it is
  // discarded without disturbing the other two.
  K_DeleteTrans(c, deleted);  // its reply must be dropped quietly

  ASSERT_TRUE(wait(c, fast)) << K_ConnectionError(c);
  EXPECT_EQ(K_CheckStatus(c, slow), K_TRANS_PENDING);
  EXPECT_EQ(K_ResponseParam(c, fast, "authamount"), "7.00");
  ASSERT_TRUE(wait(c, slow)) << K_ConnectionError(c);
  EXPECT_EQ(K_ResponseParam(c, slow, "authamount"), "5.00");
  EXPECT_EQ(K_ResponseParam(c, slow, "note"), "slow");
  // Each reply carries its own ttid, so equal values would mean one reply was given to both
  // transactions.
  EXPECT_NE(K_ResponseParam(c, slow, "ttid"), K_ResponseParam(c, fast, "ttid"));
  EXPECT_EQ(K_CheckStatus(c, deleted), K_TRANS_NONE);
}

// Writes of three bytes split every frame across many reads, so the client has to reassemble
// frames while skipping the junk and the reply addressed to 9999.
TEST_F(TesterApi, GarbageAndRepliesForUnknownIdentifiersAreSkipped) {
  // Sent in 3-byte writes: junk, a reply for an identifier nobody used, then the real one.
  server_->set_rules(R"({"rules": [{"match": {"action": "noisy"}, "split": 3,
      "wire": "junk\u0003\u00029999\u001ccode=WRONG\r\n\u0003\u0002${id}\u001ccode=AUTH\r\nnote=right\r\n\u0003"}]})");
  K_CONN c = connect();
  const K_TRANS_ID id = send(c, {{"action", "noisy"}});
  ASSERT_TRUE(wait(c, id)) << K_ConnectionError(c);
  EXPECT_EQ(K_ResponseParam(c, id, "code"), "AUTH");
  EXPECT_EQ(K_ResponseParam(c, id, "note"), "right");

  // A second transaction on the same connection shows that the skipped bytes left no partial frame
  // behind.
  const K_TRANS_ID after = send(c, {{"action", "chkpwd"}});  // the connection is still good
  ASSERT_TRUE(wait(c, after));
  EXPECT_EQ(K_ResponseParam(c, after, "code"), "AUTH");
}

// The void request gets no answer, and the return request makes the server drop the connection, so
// both transactions are pending when it goes.
TEST_F(TesterApi, DroppedConnectionEndsPendingTransactions) {
  server_->set_rules(R"({"rules": [{"match": {"action": "void"}, "no_answer": true},
                                   {"match": {"action": "return"}, "drop": true}]})");
  K_CONN c = connect();
  const K_TRANS_ID silent = send(c, {{"action", "void"}, {"ttid", "1"}});
  const K_TRANS_ID dropped = send(c, {{"action", "return"}});

  // The loop polls until the monitor stops returning 1, giving up after 2000 rounds so a hang
  // fails the test.
  int monitor = 1;
  for (int i = 0; i < 2000 && monitor == 1; ++i) {
    monitor = K_Monitor(c);
    K_uwait(5000);
  }
  EXPECT_EQ(monitor, 0);
  EXPECT_FALSE(K_ConnectionError(c).empty());
  // Losing the connection removes every pending transaction instead of leaving it stuck as
  // pending.
  EXPECT_EQ(K_CheckStatus(c, silent), K_TRANS_NONE);
  EXPECT_EQ(K_CheckStatus(c, dropped), K_TRANS_NONE);

  // A transaction can still be built on the disconnected handle, but sending is refused until the
  // handle reconnects. The same identifier is then sent successfully.
  const K_TRANS_ID late = K_TransNew(c);
  ASSERT_TRUE(K_TransKeyVal(c, late, "action", "chkpwd"));
  EXPECT_FALSE(K_TransSend(c, late));

  // The same handle connects again and works.
  ASSERT_TRUE(K_Connect(c)) << K_ConnectionError(c);
  EXPECT_TRUE(K_TransSend(c, late));
  EXPECT_TRUE(wait(c, late));
}

// No K_SetBlocking call is made here, so the connection stays in its default mode. In that mode a
// single K_Monitor returns only once the delayed reply has been processed. The host name
// "localhost" is resolved, unlike the literal addresses used elsewhere.
TEST_F(TesterApi, BlockingMonitorWaitsForTheReply) {
  server_->set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "delay": 0.2, "merge_default": true}]})");
  K_CONN c;
  K_InitConn(c);
  ASSERT_TRUE(K_SetSSL(c, "localhost", server_->port()));
  ASSERT_TRUE(K_Connect(c)) << K_ConnectionError(c);
  const K_TRANS_ID id = send(c, {{"action", "chkpwd"}});
  EXPECT_EQ(K_Monitor(c), 1);
  EXPECT_EQ(K_CheckStatus(c, id), K_TRANS_DONE);
  EXPECT_EQ(K_ResponseParam(c, id, "code"), "AUTH");
}

// Each refused call is checked without a connection that could hide it: first on an uninitialised
// handle, then with an empty host or ports 0 and 70000, and finally with a held port that the test
// expects to refuse connections.
TEST_F(TesterApi, RefusedCallsAndBadInput) {
  K_CONN c;
  EXPECT_FALSE(K_SetSSL(c, "127.0.0.1", 1));  // not initialised
  EXPECT_EQ(K_TransNew(c), 0u);
  EXPECT_EQ(K_Monitor(c), 0);
  K_InitConn(c);
  EXPECT_FALSE(K_SetSSL(c, "", 443));
  EXPECT_FALSE(K_SetSSL(c, "127.0.0.1", 0));
  EXPECT_FALSE(K_SetSSL(c, "127.0.0.1", 70000));

  const base::testing::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  ASSERT_TRUE(K_SetSSL(c, "127.0.0.1", closed.port()));
  EXPECT_FALSE(K_Connect(c));
  EXPECT_NE(K_ConnectionError(c).find("Could not connect"), std::string::npos) << K_ConnectionError(c);

  c = connect();
  const K_TRANS_ID id = K_TransNew(c);
  // Keys containing '=' or empty keys are refused, as are values containing the 0x03 byte, which
  // ends a frame. Unknown identifiers are refused too, and so is adding to a transaction that has
  // already been sent.
  EXPECT_FALSE(K_TransKeyVal(c, id, "a=b", "x"));
  EXPECT_FALSE(K_TransKeyVal(c, id, "", "x"));
  EXPECT_FALSE(K_TransKeyVal(c, id, "note", std::string("x\x03y")));
  EXPECT_FALSE(K_TransKeyVal(c, id + 100, "action", "chkpwd"));
  EXPECT_EQ(K_CheckStatus(c, id), K_TRANS_NONE);  // not sent
  EXPECT_TRUE(K_TransKeyVal(c, id, "action", "chkpwd"));
  EXPECT_TRUE(K_TransSend(c, id));
  EXPECT_FALSE(K_TransSend(c, id));
  EXPECT_FALSE(K_TransKeyVal(c, id, "late", "x"));
  EXPECT_TRUE(wait(c, id));
}

// Each thread owns its connection and writes only its own slot of approved, so no locking is
// needed. join() completes before the counts are read. Amounts differ per thread and per send, for
// example thread 2 sends 2.10 through 2.14, so a reply delivered to the wrong transaction fails
// the authamount check.
TEST_F(TesterApi, WorkerThreadsEachWithTheirOwnConnection) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<int> approved(kThreads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &approved] {
      K_CONN c = connect();
      for (int i = 0; i < kEach; ++i) {
        const K_TRANS_ID id = send(c, {{"action", "sale"}, {"amount", std::to_string(t) + "." + std::to_string(10 + i)}});
        if (wait(c, id) && K_ResponseParam(c, id, "authamount") == std::to_string(t) + "." + std::to_string(10 + i)) {
          ++approved[t];
        }
        K_DeleteTrans(c, id);
      }
      K_DestroyConn(c);
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(approved[t], kEach) << "thread " << t;
}

// Checking the server's certificate: servers whose certificates a test CA signed, once for
// the loopback names and once for another name only; the process trusts that CA through
// SSL_CERT_FILE, as it would trust the system's store.
TEST(TesterApiVerify, CertificateLevels) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent test runs from sharing certificate
  // files.
  const fs::path dir = fs::temp_directory_path() / ("tester_api_pki_" + std::to_string(::getpid()));
  fake_trevala::FakeTrevala loopback({"--test-pki", (dir / "loopback").string()});
  fake_trevala::FakeTrevala other({"--test-pki", (dir / "other").string(), "--san", "DNS:other.example"});
  ASSERT_TRUE(loopback.running()) << loopback.error();
  ASSERT_TRUE(other.running()) << other.error();

  struct Case {
    const char* name;
    const fake_trevala::FakeTrevala* server;
    const char* trust;  // the CA folder the process trusts, "" for none
    const char* host;
    base::VerifyLevel level;
    bool connects;
  } cases[] = {
      {"none checks nothing", &loopback, "", "127.0.0.1", base::VerifyLevel::none, true},
      {"full, trusted, IP name", &loopback, "loopback", "127.0.0.1", base::VerifyLevel::full, true},
      {"full, trusted, DNS name", &loopback, "loopback", "localhost", base::VerifyLevel::full, true},
      {"full, untrusted", &loopback, "", "127.0.0.1", base::VerifyLevel::full, false},
      {"full, another CA", &loopback, "other", "127.0.0.1", base::VerifyLevel::full, false},
      {"full, wrong name", &other, "other", "127.0.0.1", base::VerifyLevel::full, false},
      {"cert ignores the name", &other, "other", "127.0.0.1", base::VerifyLevel::cert, true},
  };
  for (const auto& c : cases) {
    // No trust is given by pointing SSL_CERT_FILE at a file that does not exist, rather than
    // leaving the variable unset, so the system store is not used either.
    const std::string trust = *c.trust ? (dir / c.trust / "ca.pem").string() : (dir / "missing.pem").string();
    ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
    // A fresh connection per case matters because each connect builds a new TLS context, which
    // reads SSL_CERT_FILE when it loads default verify paths; the variable set just above
    // therefore applies.
    K_CONN conn;
    K_InitConn(conn);
    ASSERT_TRUE(K_SetSSL(conn, c.host, c.server->port()));
    ASSERT_TRUE(K_SetVerify(conn, c.level));
    EXPECT_EQ(K_Connect(conn), c.connects) << c.name << ": " << K_ConnectionError(conn);
    if (!c.connects) {
      // A failed case must fail on verification, not for some other reason such as a refused
      // connection.
      EXPECT_NE(K_ConnectionError(conn).find("certificate verify failed"), std::string::npos) << c.name;
    }
    K_DestroyConn(conn);
  }
  ::unsetenv("SSL_CERT_FILE");
  // The error_code overload keeps a failed cleanup from throwing after the checks have run.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
