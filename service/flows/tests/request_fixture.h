// Tests of the record path: POS requests dispatched into records (comm_start_txn) and run by the
// real runners on a manual-clock loop, against the fake payment server, which here accepts any
// password. Replies land in a recording sink per request. The fixture adds the request path part
// (request_path.h) to the payment-server fixture, and counts what the server was asked.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/flows/tests/request_path.h"
#include "service/flows/tests/trevala_fixture.h"

namespace request_test {

inline constexpr std::string_view version_text = "8.4.1 BUILD 51439 (linux)";

class RequestPathTest : public flow_test::TrevalaFlowTest {
protected:
  static constexpr std::string_view clerk = clerk_user;
  static constexpr std::string_view clerk_password = clerk_pw;

  // Hides the base's: this server takes any password, so user names may name a subuser.
  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  void SetUp() override {
    TrevalaFlowTest::SetUp();
    path_.emplace(records_);
    forget_asked(*server_);
  }
  void TearDown() override {
    path_.reset();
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

  // The request path part (request_path.h): requests sent down the record path, their replies.
  RequestPath& request_path() { return *path_; }
  // A request of the items (the clerk's credentials first unless `with_user` is false) answered:
  // "CODE: text".
  std::string answer(Items items, bool with_user = true) {
    const Sent s = request_path().submit(items, with_user);
    EXPECT_TRUE(request_path().wait_answer(s));
    return request_path().outcome(s);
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
  std::optional<RequestPath> path_;
};

}  // namespace request_test
