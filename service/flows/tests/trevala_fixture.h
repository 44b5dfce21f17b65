// Flow tests against the fake payment server: a record registry on a manual-clock loop (real
// sockets, timers that move only when a test advances the clock), an INI in a temporary folder
// that points the payment-server link at the fake server, and machines run by a runner that
// records how each record's machine ended.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/core/comm_trevala.h"
#include "service/core/logging.h"
#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/tests/txn_fixture.h"
#include "service/flows/sm_convention.h"
#include "service/flows/trevala_send.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace flow_test {

using namespace std::chrono_literals;

// How each record's machine last answered, by record serial.
inline std::map<std::uint64_t, int>& ends() {
  static std::map<std::uint64_t, int> answers;
  return answers;
}
inline std::map<std::uint64_t, int>& runs() {
  static std::map<std::uint64_t, int> counts;
  return counts;
}
inline void run_machine(v_txn_t& txn) {
  ++runs()[txn.ref().serial];
  ends()[txn.ref().serial] = txn.machine->run(&txn);
}

// The lines written to the operator's log while it lives, each without its time stamp
// ("ERROR : ...").
class OperatorLines {
public:
  OperatorLines() : id_(v_logging_operator_log().add_memory(base::Log::Filter{})) {}
  ~OperatorLines() { v_logging_operator_log().remove(id_); }
  OperatorLines(const OperatorLines&) = delete;
  OperatorLines& operator=(const OperatorLines&) = delete;

  // The lines since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    const std::string text = v_logging_operator_log().take(id_).value_or("");
    constexpr std::size_t stamp = std::string_view("2024-05-01 13:45:12.345 ").size();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at + stamp, end - at - stamp));
      at = end + 1;
    }
    return lines;
  }

private:
  base::Log::OutputId id_;
};

class TrevalaFlowTest : public txn_test::TxnTest {
protected:
  static constexpr std::string_view user = "u1";
  static constexpr std::string_view password = "Pa55word";

  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>(
        std::vector<std::string>{"--user", std::string(user) + ":" + std::string(password)});
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ends().clear();
    runs().clear();
    std::string templ = (std::filesystem::temp_directory_path() / "trevala_flow_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ / "bin");
    program_ = (dir_ / "bin" / "VantrelHeadless").string();
    const char* argv[] = {program_.c_str()};
    v_setup_argv0(1, argv);
    registry.hooks().srv_timeout = trans_timeout_callback;
    use_server(*server_);
  }
  void TearDown() override {
    comm_trevala_deinit();
    v_settings_destroy();
    destroy_argv0();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Points the link at `server` (port, and "host" unless the lines give one) with these extra
  // [trevala] lines; the connection is made anew by the next send. The fake server's certificate
  // is self-signed, so its check is off unless the lines name a level or cert_check_default_ is
  // set (the INI then says nothing about it).
  void use_server(fake_trevala::FakeTrevala& server, const std::string& trevala_lines = "",
                  std::string_view host = "127.0.0.1") {
    comm_trevala_deinit();
    server.set_rules(R"({"rules": []})");
    server_ptr_ = &server;
    log_base_ = server.requests().size();
    const auto ini = dir_ / "vantrel.ini";
    std::ofstream(ini) << "[vantrel]\nport=8123\n[trevala]\nhost=" << host << "\nport=" << server.port() << "\n"
                       << (cert_check_default_ || trevala_lines.find("ssl_cert_validate") != std::string::npos ? "" : "ssl_cert_validate=none\n")
                       << trevala_lines;
    v_read_conf(ini.string(), 0);
    ASSERT_EQ(v_ini_status(), v_ini_status_t::OK) << v_ini_error();
    comm_trevala_init();
  }

  // A record for the request (with the test user's credentials unless given) that will run
  // `def`, with srv_req filled as a caller of the send machine does.
  v_txn_t& prepare(const v_sm_def_t& def, std::initializer_list<std::pair<std::string_view, std::string_view>> items = {},
                   std::uint32_t action = V_ACTION_TXNREQUEST, const base::Dict& srv_req = base::Dict(true)) {
    base::Dict request({{"username", user}, {"password", password}}, true);
    for (const auto& [k, v] : items) request.set(k, v);
    v_txn_t& txn = v_txn_create(registry, std::move(request), {});
    txn.action = action;
    txn.srv_req.merge(srv_req);
    txn.machine = std::make_unique<v_txn_machine_t>(def);
    txn.runner = run_machine;
    return txn;
  }
  // The same, with its first run done here.
  v_txn_t& start(const v_sm_def_t& def, std::initializer_list<std::pair<std::string_view, std::string_view>> items = {},
                 std::uint32_t action = V_ACTION_TXNREQUEST, const base::Dict& srv_req = base::Dict(true)) {
    v_txn_t& txn = prepare(def, items, action, srv_req);
    run_machine(txn);
    return txn;
  }

  int end_of(const v_txn_t& txn) const { return ends()[txn.ref().serial]; }
  int runs_of(const v_txn_t& txn) const { return runs()[txn.ref().serial]; }
  bool wait_end(const v_txn_t& txn, std::chrono::milliseconds limit = 20s) {
    return loop.run_until([&] { return end_of(txn) != V_SM_WAIT; }, limit);
  }
  // Moves the manual clock and runs what that made ready.
  void advance(std::chrono::milliseconds ms) {
    loop.advance(ms);
    loop.poll();
  }
  bool wait_connected() {
    return loop.run_until([] { return comm_trevala_conn() && LK_conn_status(*comm_trevala_conn()) == LK_status::connected; });
  }
  // Makes the link connect with an answered password check.
  void connect_first() {
    v_txn_t& warm = start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, base::Dict({{"action", "chkpwd"}}));
    ASSERT_TRUE(wait_end(warm));
    ASSERT_EQ(warm.srv_state, v_srv_state_t::APPROVED) << warm.srv_resp.get_or("verbiage");
    ASSERT_TRUE(wait_connected());
    log_base_ = server_ptr_->requests().size();
  }

  // A sale of 1.00 paid with the card `pan` whose local timer ran out unanswered: the link now
  // watches it for its late answer. Its request is the one logged(); it is the only record.
  static constexpr std::string_view pan = "4111111111111111";
  v_txn_t& timed_out_sale() {
    v_txn_t& warm = start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, base::Dict({{"action", "chkpwd"}}));
    EXPECT_TRUE(wait_end(warm));
    v_txn_destroy(&warm);
    EXPECT_TRUE(wait_connected());
    log_base_ = server_ptr_->requests().size();
    set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
    v_txn_t& txn = prepare(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST,
                           base::Dict({{"action", "sale"}, {"amount", "1.00"}}, true));
    txn.devinfo.set("serialnum", "12345678");
    txn.sensitive->insert("account", pan);
    run_machine(txn);
    EXPECT_TRUE(wait_logged(1));
    advance(75s);
    EXPECT_EQ(txn.srv_resp.get_or("code"), "timeout");
    return txn;
  }
  // The operator's line for that sale when it is left undone.
  static std::string undone_line(const v_txn_t& sale, std::string_view ttid, std::string_view why) {
    return "ERROR : Payment not taken back: action sale, v_groupid " + std::string(sale.extra().get_or("v_groupid")) +
           ", amount 1.00, account XXXXXXXXXXXX1111, ttid " + std::string(ttid) + ": " + std::string(why);
  }

  void set_rules(std::string_view json) { server_ptr_->set_rules(json); }
  std::vector<fake_trevala::LoggedRequest> logged() const {
    auto all = server_ptr_->requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(log_base_, all.size())));
    return all;
  }
  // The log is a file the server writes: nothing on the loop wakes when it grows, and a
  // predicate is looked at again only after some handler ran, which may be the answer itself
  // (or never come, for a request left unanswered). So the loop runs in short slices and the
  // log is read between them.
  bool wait_logged(std::size_t n, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (logged().size() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      loop.run_for(5ms);
    }
    return true;
  }
  // Rules under which the next request for `action` is answered by a single write that holds
  // first `late_body` (key=value lines, JSON-escaped) as the answer to the earlier request
  // `late_id`, then its own answer (code AUTH, verbiage "On time"). That request ending means
  // the client has read the late answer too, with no real-time delay deciding the order.
  // `more_rules` (JSON objects, comma-separated) follow that rule.
  static std::string late_answer_rules(std::string_view action, std::string_view late_id,
                                       std::string_view late_body, std::string_view more_rules = {}) {
    return R"({"rules": [{"match": {"action": ")" + std::string(action) + R"("}, "wire": "\u0002)" +
           std::string(late_id) + R"(\u001c)" + std::string(late_body) +
           R"(\u0003\u0002${id}\u001ccode=AUTH\r\nverbiage=On time\r\n\u0003"})" +
           (more_rules.empty() ? "" : ", " + std::string(more_rules)) + "]}";
  }

  std::filesystem::path dir_;
  std::string program_;
  fake_trevala::FakeTrevala* server_ptr_ = nullptr;
  std::size_t log_base_ = 0;
  bool cert_check_default_ = false;

  static inline std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

}  // namespace flow_test
