// The fake payment server part of the flow tests: a temporary program folder (the program's path
// is set to its bin/), an INI in it that points the payment-server link at a fake server, the link
// itself, and what the server was asked. Everything it sets up is undone when it goes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "service/core/comm_trevala.h"
#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/txn_registry.h"
#include "service/flows/trevala_send.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace flow_test {

class ServerLink {
public:
  // Makes the program folder and sends the registry's local send time-outs to the send machines;
  // the link starts with use().
  ServerLink(base::EventLoop& loop, v_txn_registry_t& registry) : loop_(loop) {
    std::string templ = (std::filesystem::temp_directory_path() / "trevala_flow_test_XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir = templ;
    std::filesystem::create_directories(dir / "bin");
    program = (dir / "bin" / "VantrelHeadless").string();
    const char* argv[] = {program.c_str()};
    v_setup_argv0(1, argv);
    registry.hooks().srv_timeout = trans_timeout_callback;
  }
  ~ServerLink() { close(); }
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Points the link at `server` (port, and "host" unless the lines give one) with these extra
  // [trevala] lines; the connection is made anew by the next send. The fake server's certificate
  // is self-signed, so its check is off unless the lines name a level or cert_check_default is
  // set (the INI then says nothing about it).
  void use(fake_trevala::FakeTrevala& server, const std::string& trevala_lines = "", std::string_view host = "127.0.0.1") {
    comm_trevala_deinit();
    server.set_rules(R"({"rules": []})");
    server_ = &server;
    log_base = server.requests().size();
    const auto ini = dir / "vantrel.ini";
    std::ofstream(ini) << "[vantrel]\nport=8123\n[trevala]\nhost=" << host << "\nport=" << server.port() << "\n"
                       << (cert_check_default || trevala_lines.find("ssl_cert_validate") != std::string::npos ? "" : "ssl_cert_validate=none\n")
                       << trevala_lines;
    v_read_conf(ini.string(), 0);
    ASSERT_EQ(v_ini_status(), v_ini_status_t::OK) << v_ini_error();
    comm_trevala_init();
  }
  // Ends the link, drops the settings and the program path, removes the folder; the destructor
  // does it unless done earlier.
  void close() {
    if (closed_) return;
    closed_ = true;
    comm_trevala_deinit();
    v_settings_destroy();
    destroy_argv0();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  fake_trevala::FakeTrevala& server() const { return *server_; }
  void set_rules(std::string_view json) { server_->set_rules(json); }

  // The requests since log_base.
  std::vector<fake_trevala::LoggedRequest> logged() const {
    auto all = server_->requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(log_base, all.size())));
    return all;
  }
  // The log is a file the server writes: nothing on the loop wakes when it grows, and a
  // predicate is looked at again only after some handler ran, which may be the answer itself
  // (or never come, for a request left unanswered). So the loop runs in short slices and the
  // log is read between them.
  bool wait_logged(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (logged().size() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      loop_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The number of requests the server has logged; mark() makes requests_for() begin there.
  std::size_t log_size() const { return server_->requests().size(); }
  void mark() { mark_ = log_size(); }
  // The requests for these actions since the last mark(), or from the `from`th on.
  std::vector<base::Dict> requests_for(std::initializer_list<std::string_view> actions) const {
    return requests_for(mark_, actions);
  }
  std::vector<base::Dict> requests_for(std::size_t from, std::initializer_list<std::string_view> actions) const {
    std::vector<base::Dict> out;
    const auto all = server_->requests();
    for (std::size_t i = std::min(from, all.size()); i < all.size(); ++i) {
      const auto& entry = all[i];
      for (std::string_view a : actions) {
        if (entry.request.get_or("action") == a) out.push_back(entry.request);
      }
    }
    return out;
  }

  // Writes one setting ("section/key") to the INI in use.
  void set_ini(std::string_view key, std::string_view value) {
    ASSERT_TRUE(v_settings_write_value(std::string(key), std::string(value)));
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

  std::filesystem::path dir;
  std::string program;
  // Where logged() begins.
  std::size_t log_base = 0;
  // The INI leaves the certificate check at its default.
  bool cert_check_default = false;

private:
  base::EventLoop& loop_;
  fake_trevala::FakeTrevala* server_ = nullptr;
  std::size_t mark_ = 0;
  bool closed_ = false;
};

}  // namespace flow_test
