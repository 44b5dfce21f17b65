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

  // The records part (txn_fixture.h) and the machines part (machines.h) on its clock.
  txn_test::Records& records() { return records_; }
  flow_test::Machines& machines() { return machines_; }

  // The terminals part (terminals.h) and the payment-server part (server_link.h: the fake
  // server's rules and log, the INI); each makes the bench.
  device_flow_test::Terminals& terminals() { return *bench().terminals; }
  flow_test::ServerLink& link() { return bench().link; }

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
  std::optional<device_flow_test::DeviceBench> bench_;

  static inline std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

}  // namespace card_flow_test
