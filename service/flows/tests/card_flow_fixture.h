// Card flow tests whose decision tables need only records on the manual clock, next to tests that
// run the flows on terminals of the scripted driver against the fake payment server. The fixture
// holds the records and machines parts; the device bench (payment-server link, request path,
// terminals) is made by the first step that needs a terminal, the payment server or the INI, and
// the suite's fake payment server (which takes any password) is started then too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/settings.h"
#include "service/core/tests/txn_fixture.h"
#include "service/flows/tests/device_bench.h"
#include "service/flows/tests/machines.h"

namespace card_flow_test {

using namespace std::chrono_literals;
using device_flow_test::payment_caps;
using device_flow_test::plain_caps;
using kd_script::Answer;
using kd_script::Op;
using request_test::Items;

class CardFlowTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() { server_.reset(); }
  void TearDown() override { bench_.reset(); }

  // Records and their machines.
  v_txn_t& make(std::initializer_list<std::pair<std::string_view, std::string_view>> items, std::uint32_t action) {
    return records_.make(items, action);
  }
  v_txn_t& prepare(const v_sm_def_t& def, std::initializer_list<std::pair<std::string_view, std::string_view>> items = {},
                   std::uint32_t action = V_ACTION_TXNREQUEST) {
    return machines_.prepare(def, items, action);
  }
  static int end_of(const v_txn_t& txn) { return flow_test::Machines::end_of(txn); }
  bool wait_end(const v_txn_t& txn) { return machines_.wait_end(txn); }
  void advance(std::chrono::milliseconds ms) { machines_.advance(ms); }

  // The terminals part (terminals.h), and its device registry; each makes the bench.
  device_flow_test::Terminals& terminals() { return *bench().terminals; }
  v_devices_t& device_registry() { return *terminals().registry(); }

  // The payment server and the INI (each makes the bench).
  void set_rules(std::string_view json) { bench().link.set_rules(json); }
  std::vector<fake_trevala::LoggedRequest> logged() { return bench().link.logged(); }
  bool wait_logged(std::size_t n) { return bench().link.wait_logged(n, 20s); }
  // The server's requests for these actions since the last mark().
  void mark() { mark_ = bench().link.log_size(); }
  std::vector<base::Dict> requests_for(std::initializer_list<std::string_view> actions) {
    return bench().link.requests_for(mark_, actions);
  }
  void set_ini(std::string_view key, std::string_view value) {
    bench();
    ASSERT_TRUE(v_settings_write_value(std::string(key), std::string(value)));
  }

  device_flow_test::DeviceBench& bench() {
    if (!server_) {
      server_ = std::make_unique<fake_trevala::FakeTrevala>();
      EXPECT_TRUE(server_->running()) << server_->error();
    }
    if (!bench_) bench_.emplace(records_, *server_, tick_clock_);
    return *bench_;
  }

  txn_test::Records records_;
  base::EventLoop& loop = records_.loop;
  flow_test::Machines machines_{records_};
  const bool tick_clock_ = false;
  std::size_t mark_ = 0;
  std::optional<device_flow_test::DeviceBench> bench_;

  static inline std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

}  // namespace card_flow_test
