// The machines over the send machine (password check, pass-through, card type by ttid) and the
// payment-server link's connection settings, against the fake payment server.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "service/flows/cardtype_ttid.h"
#include "service/flows/chkpwd.h"
#include "service/flows/passthrough.h"
#include "service/flows/tests/trevala_fixture.h"

namespace {

namespace fs = std::filesystem;
using flow_test::TrevalaFlowTest;
using namespace std::chrono_literals;

// ---- Password check -------------------------------------------------------------------------------

TEST_F(TrevalaFlowTest, PasswordCheck) {
  // Each case sets the fake server's rules, runs the password-check machine with the given POS
  // password and says how the machine must end. A verbiage of "*" accepts any non-empty text, for
  // failures whose text comes from the client library rather than from the server.
  struct Case {
    std::string_view name;
    std::string_view password;
    std::string rules;
    int end;
    std::string verbiage;  // of the reply; empty when the check passed
  };
  const Case cases[] = {
      {"good password", password, "", V_SM_DONE, ""},
      {"bad password", "wrong", "", V_SM_ERROR, "Invalid username or password"},
      {"refused without a text", password, R"({"rules": [{"match": {"action": "chkpwd"}, "reply": {"code": "DENY"}}]})",
       V_SM_ERROR, "Could not validate user"},
      // Only AUTH passes: a "success" answer is not a valid password.
      {"success is not auth", password,
       R"({"rules": [{"match": {"action": "chkpwd"}, "reply": {"code": "SUCCESS", "verbiage": "odd"}}]})", V_SM_ERROR,
       "odd"},
      {"transport error", password, R"({"rules": [{"match": {"action": "chkpwd"}, "drop": true}]})", V_SM_ERROR, "*"},
  };
  // Rules are set on every round. An empty rules string installs an empty list, so an earlier
  // case's DENY or drop rule cannot carry over into a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    link().set_rules(c.rules.empty() ? R"({"rules": []})" : c.rules);
    // The POS request says action sale, yet every logged request checked below must say chkpwd.
    // The machine builds its own request instead of forwarding the POS action.
    v_txn_t& txn = machines().start(v_create_state_machine_chkpwd(), {{"password", c.password}, {"action", "sale"}});
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), c.end);
    // A passing check ends done, with an approved server state and any result but TREVALA_ERROR.
    // Every failing case must carry that error, plus the verbiage compared next.
    if (c.end == V_SM_DONE) {
      EXPECT_EQ(txn.srv_state, v_srv_state_t::APPROVED);
      EXPECT_NE(txn.result, v_errcode_t::TREVALA_ERROR);
      continue;
    }
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    if (c.verbiage == "*") {
      EXPECT_FALSE(txn.reply.get_or("verbiage").empty());
    } else {
      EXPECT_EQ(txn.reply.get_or("verbiage"), c.verbiage);
    }
  }
  // Every check sent chkpwd with the default timeout, whatever the POS request's action.
  for (const auto& sent : link().logged()) {
    EXPECT_EQ(sent.request.get_or("action"), "chkpwd");
    EXPECT_EQ(sent.request.get_or("timeout"), "30");
  }
}

TEST_F(TrevalaFlowTest, PasswordCheckTimesOutLocally) {
  link().set_rules(R"({"rules": [{"match": {"action": "chkpwd"}, "no_answer": true}]})");
  struct Case {
    bool connected;
    std::chrono::milliseconds timer;
  };
  // The first case runs before wait_connected, so it sees the 25 s length for a link still
  // connecting; the second sees 5 s on a connected link.
  for (const Case c : {Case{false, 25s}, Case{true, 5s}}) {
    SCOPED_TRACE(c.connected ? "connected" : "connecting");
    if (c.connected) {
      ASSERT_TRUE(wait_connected());
    }
    // The POS's timeout is not used.
    v_txn_t& txn = machines().start(v_create_state_machine_chkpwd(), {{"timeout", "600"}});
    // Stopping 1 ms short must leave the machine waiting, and the last millisecond must end it,
    // which pins the timer exactly: for the connected case, 4999 ms then 5000 ms.
    machines().advance(c.timer - 1ms);
    EXPECT_EQ(machines().end_of(txn), V_SM_WAIT);
    machines().advance(1ms);
    EXPECT_EQ(machines().end_of(txn), V_SM_ERROR);
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    EXPECT_EQ(txn.reply.get_or("verbiage"), "Transaction timeout");
    EXPECT_EQ(txn.srv_resp.get_or("code"), "timeout");
    // The timed-out check leaves no payment outcome on the record, even though it ended in error.
    EXPECT_EQ(txn.outcome, v_outcome_t::NONE);
  }
}

// ---- Card type by ttid ----------------------------------------------------------------------------

TEST_F(TrevalaFlowTest, CardTypeByTtid) {
  // Without a ttid the card-type machine fails at once, with no clock moved and no wait, as a
  // missing parameter.
  v_txn_t& none = machines().start(v_create_state_machine_cardtype_ttid(), {{"action", "sale"}});
  EXPECT_EQ(machines().end_of(none), V_SM_ERROR);
  EXPECT_EQ(none.result, v_errcode_t::MISSING_PARAM);
  EXPECT_EQ(none.reply.get_or("verbiage"), "Missing parameter: ttid");

  // A sale gives the ttid the card type is asked for.
  v_txn_t& sale = machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST,
                                   base::Dict({{"action", "sale"}, {"amount", "2.00"}, {"account", "5454545454545454"}}, true));
  ASSERT_TRUE(machines().wait_end(sale));
  // The sale's server answer supplies the ttid, copied into an owned string so the case table
  // holds its own value.
  const std::string ttid(sale.srv_resp.get_or("ttid"));
  ASSERT_FALSE(ttid.empty());

  struct Case {
    std::string ttid;
    v_srv_state_t srv_state;
    std::string_view key;
    std::string_view value;
  };
  // The first case asks for the ttid of the sale just made and gets its card type back. An unknown
  // ttid is answered as not approved, yet the machine still ends done.
  const Case cases[] = {
      {ttid, v_srv_state_t::APPROVED, "cardtype", "MC"},
      {"999999", v_srv_state_t::NOT_APPROVED, "verbiage", "Transaction not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttid);
    // log_base_ is a reference to the link's log base, so setting it to the server's request count
    // makes logged() count from here; that is why each case expects exactly one entry.
    log_base_ = server_->requests().size();
    v_txn_t& txn = machines().start(v_create_state_machine_cardtype_ttid(), {{"action", "sale"}, {"ttid", c.ttid}});
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE);  // the caller reads the answer
    EXPECT_EQ(txn.srv_state, c.srv_state);
    EXPECT_EQ(txn.srv_resp.get_or(c.key), c.value);
    ASSERT_EQ(link().logged().size(), 1u);
    EXPECT_EQ(link().logged()[0].request.get_or("action"), "cardtype");
    EXPECT_EQ(link().logged()[0].request.get_or("ttid"), c.ttid);
  }
}

// ---- Pass-through ---------------------------------------------------------------------------------

TEST_F(TrevalaFlowTest, PassThroughAnswersWhatTheServerSaid) {
  // The expected text equals the raw body the getlist rule returns, so the pass-through must hand
  // the body over unchanged, trailing blank line included.
  const std::string csv = "username,trantypes\r\nu1,\"sale,void\"\r\n\r\n";
  link().set_rules(R"({"rules": [{"match": {"action": "admin", "admin": "getlist"}, "raw": "username,trantypes\r\nu1,\"sale,void\"\r\n\r\n"},
                          {"match": {"action": "ping"}, "reply": {"code": "AUTH", "verbiage": "PONG", "extra": "x=y"}}]})");
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> request;
    v_errcode_t result;
    base::Dict reply;  // checked key by key
    std::optional<std::string> csv;
  };
  const Case cases[] = {
      {"key/value answer", {{"action", "ping"}}, v_errcode_t::SUCCESS,
       base::Dict({{"code", "AUTH"}, {"verbiage", "PONG"}, {"extra", "x=y"}}), std::nullopt},
      {"comma-separated answer", {{"action", "admin"}, {"admin", "getlist"}}, v_errcode_t::SUCCESS, base::Dict(), csv},
      {"declined", {{"action", "nosuchaction"}}, v_errcode_t::TREVALA_ERROR,
       base::Dict({{"code", "DENY"}, {"verbiage", "Invalid action"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    log_base_ = server_->requests().size();
    // prepare builds the record without running it, so request keys can be set first. v_action is
    // set here, yet the logged request must lack it: the machine strips it before sending.
    v_txn_t& txn = machines().prepare(v_create_state_machine_passthrough(), {}, V_ACTION_PASSTHROUGH);
    for (const auto& [k, v] : c.request) txn.request.set(k, v);
    txn.request.set("v_action", "passthrough");
    flow_test::run_machine(txn);
    // This is checked right after the first run, before any wait: a pass-through send arms no
    // local timer.
    EXPECT_FALSE(txn.srv_timer.running());
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
    EXPECT_EQ(txn.result, c.result);
    EXPECT_EQ(txn.csv_reply, c.csv);
    for (const auto& entry : c.reply) EXPECT_EQ(txn.reply.get_or(entry.key), entry.value) << entry.key;
    // v_errorcode is checked only for key/value answers. The comma-separated case's expected Dict
    // is empty, so it compares no reply keys at all.
    if (!c.csv) {
      EXPECT_EQ(txn.reply.get_or("v_errorcode"), *v_errcode_from_enum(c.result));
    }
    ASSERT_EQ(link().logged().size(), 1u);
    EXPECT_FALSE(link().logged()[0].request.contains("v_action"));
    EXPECT_EQ(link().logged()[0].request.get_or("timeout"), "30");
  }
}

TEST_F(TrevalaFlowTest, PassThroughFailuresAreNeverSuccess) {
  struct Case {
    std::string_view name;
    std::string ini_lines;
    std::string rules;
    int end;
    std::string_view code;  // of the reply, as the server's answer leaves it
  };
  const Case cases[] = {
      {"certificate without key", "ssl_auth_cert=/etc/ssl/client.pem\n", "", V_SM_ERROR, ""},
      // The server had the sale and may have approved it: timed out, not declined.
      {"dropped", "", R"({"rules": [{"match": {"action": "sale"}, "drop": true}]})", V_SM_DONE, "timeout"},
      {"never answered", "", R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})", V_SM_DONE, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // use() rewrites the INI with the case's extra lines. The case without a rule (certificate
    // without key) must end in error with an empty code.
    link().use(*server_, c.ini_lines);
    if (!c.rules.empty()) link().set_rules(c.rules);
    v_txn_t& txn = machines().start(v_create_state_machine_passthrough(), {{"action", "sale"}, {"amount", "1.00"}}, V_ACTION_PASSTHROUGH);
    // Only the unanswered case needs the clock: it waits until the request is logged, then moves
    // to the library's deadline. A drop ends the send with no clock moved.
    if (c.rules.find("no_answer") != std::string::npos) {
      ASSERT_TRUE(link().wait_logged(1));
      machines().advance(120s);  // the client library's deadline: the default 30 s + 90 s
    }
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), c.end);
    // Whether the machine ends done or in error, the result is TREVALA_ERROR with a non-empty
    // verbiage: a failed pass-through is never reported as success.
    EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
    EXPECT_EQ(txn.reply.get_or("code"), c.code);
    EXPECT_FALSE(txn.reply.get_or("verbiage").empty());
  }
}

// ---- Connection settings --------------------------------------------------------------------------

TEST_F(TrevalaFlowTest, IdleConnectionClosesUnlessPersistent) {
  struct Case {
    std::string ini_lines;
    LK_status after_idle;
  };
  // An INI without persist_conn and one with persist_conn=no both close after idling; only
  // persist_conn=true keeps the connection up.
  const Case cases[] = {
      {"", LK_status::disconnected},
      {"persist_conn=true\n", LK_status::connected},
      {"persist_conn=no\n", LK_status::disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini_lines);
    link().use(*server_, c.ini_lines);
    connect_first();
    // After connect_first the link is connected. 29 s of idle leave it up; the 30th second closes
    // it unless persistent, and the short run_for gives the loop time to act on that.
    machines().advance(29s);
    EXPECT_EQ(LK_conn_status(*comm_trevala_conn()), LK_status::connected);
    machines().advance(1s);
    loop.run_for(100ms);
    EXPECT_EQ(LK_conn_status(*comm_trevala_conn()), c.after_idle);

    // Either way the next send goes through.
    v_txn_t& txn = machines().start(v_create_state_machine_chkpwd());
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
  }
}

TEST_F(TrevalaFlowTest, ServerChangeMovesTheConnection) {
  // A second fake server on its own port; the INI still names the suite's server.
  fake_trevala::FakeTrevala other(std::vector<std::string>{"--user", "u1:Pa55word"});
  ASSERT_TRUE(other.running()) << other.error();
  connect_first();
  const std::size_t first_server_requests = server_->requests().size();

  // 0x10000 is 65536, one past the 16-bit port range, and must be refused before the valid port is
  // tried.
  EXPECT_FALSE(comm_trevala_change_server("", 0x10000));
  ASSERT_TRUE(comm_trevala_change_server("", other.port()));  // the configured host stays
  v_txn_t& txn = machines().start(v_create_state_machine_chkpwd());
  ASSERT_TRUE(machines().wait_end(txn));
  EXPECT_EQ(machines().end_of(txn), V_SM_DONE);
  // The check went to the other server only: the first server's count is unchanged and the other
  // saw exactly one request.
  EXPECT_EQ(server_->requests().size(), first_server_requests);
  EXPECT_EQ(other.requests().size(), 1u);

  // A new connection (after shutdown and start-up) reads the INI again.
  comm_trevala_deinit();
  comm_trevala_init();
  v_txn_t& again = machines().start(v_create_state_machine_chkpwd());
  ASSERT_TRUE(machines().wait_end(again));
  EXPECT_EQ(server_->requests().size(), first_server_requests + 1);
}

// The subject-name hash that names a CA file in an OpenSSL CA folder.
std::string subject_hash(const std::string& pem_file) {
  std::FILE* f = std::fopen(pem_file.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  char name[16];
  // Printed as eight lowercase hex digits, the name OpenSSL looks up as hash.0 in a hashed CA
  // folder. The 16-byte buffer holds that and its terminator.
  std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

TEST_F(TrevalaFlowTest, ServerCertificateCheckedAgainstTheCaFolderBesideTheProgram) {
  // The fake server is started with a test PKI in this folder, where ca.pem is read below, and a
  // certificate for DNS:localhost only.
  const fs::path pki = dir_ / "pki";
  fs::create_directories(pki);
  fake_trevala::FakeTrevala checked(std::vector<std::string>{"--test-pki", pki.string(), "--san", "DNS:localhost", "--user", "u1:Pa55word"});
  ASSERT_TRUE(checked.running()) << checked.error();
  const std::string hash = subject_hash((pki / "ca.pem").string());
  ASSERT_FALSE(hash.empty());

  struct Case {
    std::string_view name;
    std::string ini_lines;
    bool caroots;
    std::string_view host;
    bool passes;
  };
  const Case cases[] = {
      {"full, CA in caroots", "ssl_cert_validate=FULL\n", true, "localhost", true},
      {"full, no caroots: default trust only", "ssl_cert_validate=full\n", false, "localhost", false},
      {"full, wrong host name", "ssl_cert_validate=full\n", true, "127.0.0.1", false},
      {"cert ignores the host name", "ssl_cert_validate=cert\n", true, "127.0.0.1", true},
      // No key at all checks fully: the self-signed server is refused.
      {"no key", "", false, "localhost", false},
      {"no key, CA in caroots", "", true, "localhost", true},
      {"none", "ssl_cert_validate=none\n", false, "127.0.0.1", true},
  };
  // Set through the fixture's reference to the link's cert_check_default before any use() call, so
  // every INI below is written with it on.
  cert_check_default_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::error_code ec;
    // caroots is removed on every round, ignoring the error when it is absent, so a CA copied for
    // one case cannot make a later no-caroots case pass.
    fs::remove_all(dir_ / "bin" / "caroots", ec);
    if (c.caroots) {
      fs::create_directories(dir_ / "bin" / "caroots");
      fs::copy_file(pki / "ca.pem", dir_ / "bin" / "caroots" / (hash + ".0"));
    }
    link().use(checked, c.ini_lines, c.host);
    v_txn_t& txn = machines().start(v_create_state_machine_chkpwd());
    ASSERT_TRUE(machines().wait_end(txn));
    EXPECT_EQ(machines().end_of(txn), c.passes ? V_SM_DONE : V_SM_ERROR);
    // A refused certificate shows as no answer from the server, with OpenSSL's verify text in the
    // verbiage.
    if (!c.passes) {
      EXPECT_EQ(txn.result, v_errcode_t::TREVALA_ERROR);
      EXPECT_EQ(txn.srv_state, v_srv_state_t::NO_ANSWER);
      EXPECT_NE(txn.srv_resp.get_or("verbiage").find("certificate verify failed"), std::string_view::npos)
          << txn.srv_resp.get_or("verbiage");
    }
  }
}

}  // namespace
