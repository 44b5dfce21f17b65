// Flow tests against the fake payment server: the records part (a registry on a manual-clock loop:
// real sockets, timers that move only when a test advances the clock), the machines part (a runner
// that records how each record's machine ended) and the payment-server part (an INI in a temporary
// folder that points the link at the fake server), with one fake server for the suite.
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
#include "service/flows/tests/machines.h"
#include "service/flows/tests/operator_lines.h"
#include "service/flows/tests/server_link.h"
#include "service/flows/trevala_send.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace flow_test {

using namespace std::chrono_literals;

// The records, machines and fake payment server parts, with the suite's shared server.
class TrevalaFlowTest : public txn_test::TxnTest {
protected:
  static constexpr std::string_view user = test_user;
  static constexpr std::string_view password = test_password;

  static void SetUpTestSuite() {
    server_ = std::make_unique<fake_trevala::FakeTrevala>(
        std::vector<std::string>{"--user", std::string(user) + ":" + std::string(password)});
    ASSERT_TRUE(server_->running()) << server_->error();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { link_.use(*server_); }
  void TearDown() override { link_.close(); }

  // The machines part (machines.h): records that run a machine, how it ended, the clock moved.
  Machines& machines() { return machines_; }
  // The payment-server part (server_link.h): the fake server in use, its rules and its log.
  ServerLink& link() { return link_; }

  bool wait_connected() {
    return loop.run_until([] { return comm_trevala_conn() && LK_conn_status(*comm_trevala_conn()) == LK_status::connected; });
  }
  // Makes the link connect with an answered password check.
  void connect_first() {
    v_txn_t& warm =
        machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, base::Dict({{"action", "chkpwd"}}));
    ASSERT_TRUE(machines().wait_end(warm));
    ASSERT_EQ(warm.srv_state, v_srv_state_t::APPROVED) << warm.srv_resp.get_or("verbiage");
    ASSERT_TRUE(wait_connected());
    log_base_ = link_.log_size();
  }

  // A sale of 1.00 paid with the card `pan` whose local timer ran out unanswered: the link now
  // watches it for its late answer. Its request is the one link().logged(); it is the only
  // record.
  static constexpr std::string_view pan = "4111111111111111";
  v_txn_t& timed_out_sale() {
    v_txn_t& warm =
        machines().start(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST, base::Dict({{"action", "chkpwd"}}));
    EXPECT_TRUE(machines().wait_end(warm));
    v_txn_destroy(&warm);
    EXPECT_TRUE(wait_connected());
    log_base_ = link_.log_size();
    link().set_rules(R"({"rules": [{"match": {"action": "sale"}, "no_answer": true}]})");
    v_txn_t& txn = machines().prepare(v_create_state_machine_trevala(), {}, V_ACTION_TXNREQUEST,
                                      base::Dict({{"action", "sale"}, {"amount", "1.00"}}, true));
    txn.devinfo.set("serialnum", "12345678");
    txn.sensitive->insert("account", pan);
    run_machine(txn);
    EXPECT_TRUE(link().wait_logged(1));
    machines().advance(75s);
    EXPECT_EQ(txn.srv_resp.get_or("code"), "timeout");
    return txn;
  }
  // The operator's line for that sale when it is left undone.
  static std::string undone_line(const v_txn_t& sale, std::string_view ttid, std::string_view why) {
    return "ERROR : Payment not taken back: action sale, v_groupid " + std::string(sale.extra().get_or("v_groupid")) +
           ", amount 1.00, account XXXXXXXXXXXX1111, ttid " + std::string(ttid) + ": " + std::string(why);
  }

  Machines machines_{records_};
  ServerLink link_{loop, registry};
  std::filesystem::path& dir_ = link_.dir;
  std::string& program_ = link_.program;
  std::size_t& log_base_ = link_.log_base;
  bool& cert_check_default_ = link_.cert_check_default;

  static inline std::unique_ptr<fake_trevala::FakeTrevala> server_;
};

}  // namespace flow_test
