// Shared pieces of the transaction-record tests: the records part (a manual-clock loop with a
// registry and a fake device registry), a reply sink that records what it is given, and TxnTest,
// the fixture that holds the records part alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dict.h"
#include "base/event_loop.h"
#include "service/core/txn.h"
#include "service/core/txn_devices.h"
#include "service/core/txn_registry.h"

namespace txn_test {

// The device registry as the records see it, in memory.
class FakeDevices : public v_txn_devices_t {
public:
  void inuse_unmark(std::string_view uid) override { unmarked.emplace_back(uid); }
  void inuse_unmark_gui() override { ++gui_unmarks; }
  std::int64_t get_reap_time(std::string_view uid) override {
    const auto it = reap_times.find(std::string(uid));
    return it == reap_times.end() ? 0 : it->second;
  }
  void clear_reap_time(std::string_view uid) override { reap_times.erase(std::string(uid)); }
  bool op_running(const v_txn_t&) override { return running_op; }
  void cancel_op(v_txn_t&) override { ++op_cancels; }
  KD_result_t update_pole(v_txn_t&, std::string_view message) override {
    pole_messages.emplace_back(message);
    return pole_answer;
  }

  std::vector<std::string> unmarked;
  int gui_unmarks = 0;
  std::map<std::string, std::int64_t> reap_times;
  bool running_op = false;
  int op_cancels = 0;
  std::vector<std::string> pole_messages;
  KD_result_t pole_answer = KD_RESULT_SUCCESS;
};

// Records every reply written to it.
class RecordingSink : public v_reply_sink_t {
public:
  void send_reply(const base::Dict& reply, const std::string* csv) override {
    replies.push_back(reply);
    csvs.push_back(csv ? std::optional<std::string>(*csv) : std::nullopt);
  }
  std::vector<base::Dict> replies;
  std::vector<std::optional<std::string>> csvs;
};

// The number of times each record's runner ran, by v_id (or "-" without one).
inline std::map<std::string, int>& runs() {
  static std::map<std::string, int> counts;
  return counts;
}
inline void counting_runner(v_txn_t& txn) { ++runs()[txn.v_id.empty() ? "-" : txn.v_id]; }

// A record registry on a manual-clock loop whose wall time starts at `start_time`, with the fake
// device registry and a count of the registry's "running" decrements.
class Records {
public:
  static constexpr std::int64_t start_time = 1700000000;

  Records() : loop(base::ClockMode::manual), registry(loop, "8.4.1 BUILD 51439 (linux)") {
    loop.set_wall_time(start_time);
    registry.hooks().devices = &devices;
    registry.hooks().running_dec = [this] { ++running_decs; };
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // A record for a request given as key/value pairs, registered under its "v_id" when it has one.
  v_txn_t& make(std::initializer_list<std::pair<std::string_view, std::string_view>> items,
                std::uint32_t action = V_ACTION_NONE, v_conn_t conn = {}) {
    v_txn_t& txn = v_txn_create(registry, base::Dict(items, true), std::move(conn));
    txn.action = action;
    return txn;
  }
  v_txn_t& make_registered(std::string_view v_id, std::initializer_list<std::pair<std::string_view, std::string_view>> items,
                           std::uint32_t action) {
    v_txn_t& txn = make(items, action);
    EXPECT_TRUE(registry.uid_add(v_id, txn));
    return txn;
  }

  base::EventLoop loop;
  FakeDevices devices;
  v_txn_registry_t registry;
  int running_decs = 0;
};

// The records part alone, its members under their own names.
class TxnTest : public ::testing::Test {
protected:
  static constexpr std::int64_t start_time = Records::start_time;

  TxnTest() { runs().clear(); }

  // The records part: records made and registered.
  Records& records() { return records_; }

  Records records_;
  base::EventLoop& loop = records_.loop;
  FakeDevices& devices = records_.devices;
  v_txn_registry_t& registry = records_.registry;
  int& running_decs = records_.running_decs;
};

}  // namespace txn_test
