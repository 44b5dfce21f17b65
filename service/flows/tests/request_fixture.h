// Tests of the record path: POS requests dispatched into records (comm_start_txn) and run by the
// real runners on a manual-clock loop, against the fake payment server, which here accepts any
// password. Replies land in a recording sink per request.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/core/comm_dispatch.h"
#include "service/core/txn_match.h"
#include "service/core/txn_service.h"
#include "service/core/version.h"
#include "service/flows/merchinfo.h"
#include "service/flows/modifyconfig.h"
#include "service/flows/shutdown.h"
#include "service/flows/tests/trevala_fixture.h"

namespace request_test {

using namespace std::chrono_literals;
using Items = std::initializer_list<std::pair<std::string_view, std::string_view>>;

inline constexpr std::string_view version_text = "8.4.1 BUILD 51439 (linux)";

// One request sent down the record path.
struct Sent {
  std::shared_ptr<txn_test::RecordingSink> sink;
  v_txn_ref_t ref;
};

class RequestPathTest : public flow_test::TrevalaFlowTest {
protected:
  static constexpr std::string_view clerk = "u1:clerk";
  static constexpr std::string_view clerk_password = "pw";

  // Hides the base's: this server takes any password, so user names may name a subuser.
  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  void SetUp() override {
    TrevalaFlowTest::SetUp();
    setup_version();
    registry.hooks().running_dec = v_txn_running_dec;
    v_merchinfo_init();
    v_modify_config_reset();
    v_shutdown_state_reset();
    v_takebacks_set_awaited(true);
    forget_asked(*server_);
  }
  void TearDown() override {
    v_modify_config_reset();
    v_shutdown_state_reset();
    v_merchinfo_deinit();
    TrevalaFlowTest::TearDown();
  }

  std::filesystem::path ini_path() const { return dir_ / "vantrel.ini"; }
  std::string ini_text() const {
    std::ifstream in(ini_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Rewrites the INI with these [vantrel] lines, the payment server at `port` (the fake one by
  // default), and reads it again.
  void configure(const std::string& vantrel_lines, unsigned port = 0) {
    comm_trevala_deinit();
    std::ofstream(ini_path()) << "[vantrel]\nport=8123\n" << vantrel_lines << "[trevala]\nhost=127.0.0.1\nport="
                              << (port ? port : server_->port()) << "\nssl_cert_validate=none\n";
    v_read_conf(ini_path().string(), 0);
    comm_trevala_init();
  }

  // A request as the connection layer hands it over; the clerk's credentials are added unless
  // `with_user` is false.
  Sent submit(Items items, bool with_user = true) {
    base::Dict request(true);
    if (with_user) {
      request.set("username", clerk);
      request.set("password", clerk_password);
    }
    for (const auto& [k, v] : items) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = comm_start_txn(registry, std::move(request), sink);
    return {sink, txn.ref()};
  }

  bool answered(const Sent& s) const { return !s.sink->replies.empty(); }
  bool wait_answer(const Sent& s, std::chrono::milliseconds limit = 20s) {
    return loop.run_until([&] { return answered(s); }, limit);
  }
  // The reply's result and verbiage: "CODE: text".
  static std::string outcome(const Sent& s) {
    if (s.sink->replies.empty()) return "(none)";
    const base::Dict& r = s.sink->replies.front();
    return std::string(r.get_or("v_errorcode")) + ": " + std::string(r.get_or("verbiage"));
  }
  std::string answer(Items items, bool with_user = true) {
    const Sent s = submit(items, with_user);
    EXPECT_TRUE(wait_answer(s));
    return outcome(s);
  }
  bool alive(const Sent& s) const { return registry.find(s.ref) != nullptr; }
  // Runs what is ready without waiting.
  void settle() {
    for (int i = 0; i < 20 && loop.poll() > 0;) ++i;
  }

  // What the fake server was asked since the last call (or since the test began): the action,
  // or for admin what it asked.
  std::vector<std::string> asked(fake_trevala::FakeTrevala& server) {
    std::vector<std::string> names = fresh_names(server);
    seen_[&server] += names.size();
    return names;
  }
  std::vector<std::string> asked() { return asked(*server_); }
  // Waits until the server has been asked `what` `count` times since the last asked().
  bool wait_asked(fake_trevala::FakeTrevala& server, std::string_view what, std::size_t count = 1) {
    return loop.run_until([&] {
      const auto names = fresh_names(server);
      return static_cast<std::size_t>(std::count(names.begin(), names.end(), what)) >= count;
    }, 20s);
  }
  // Starts counting the server's requests from now.
  void forget_asked(fake_trevala::FakeTrevala& server) { seen_[&server] = server.requests().size(); }

  std::vector<std::string> fresh_names(fake_trevala::FakeTrevala& server) {
    const auto all = server.requests();
    const std::size_t from = std::min(seen_[&server], all.size());
    std::vector<std::string> names;
    for (std::size_t i = from; i < all.size(); ++i) {
      const base::Dict& q = all[i].request;
      if (q.get_or("action") == "admin") {
        names.emplace_back(q.get_or("admin") == "merchinfo" ? q.get_or("merchinfo") : q.get_or("admin"));
      } else {
        names.emplace_back(q.get_or("action"));
      }
    }
    return names;
  }

  std::map<const fake_trevala::FakeTrevala*, std::size_t> seen_;
};

}  // namespace request_test
