// The machines part of the flow tests: records of the test user that run a state machine through
// a runner which keeps how each record's machine last answered, on the records part's manual
// clock. It needs no payment server, dispatcher or device registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "service/core/tests/txn_fixture.h"
#include "service/flows/sm_convention.h"

namespace flow_test {

using namespace std::chrono_literals;

// The test user the fake payment server knows.
inline constexpr std::string_view test_user = "u1";
inline constexpr std::string_view test_password = "Pa55word";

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

class Machines {
public:
  // Forgets the answers and runs of earlier records.
  explicit Machines(txn_test::Records& records) : records_(records) {
    ends().clear();
    runs().clear();
  }
  Machines(const Machines&) = delete;
  Machines& operator=(const Machines&) = delete;

  // A record for the request (with the test user's credentials unless given) that will run
  // `def`, with srv_req filled as a caller of the send machine does.
  v_txn_t& prepare(const v_sm_def_t& def, std::initializer_list<std::pair<std::string_view, std::string_view>> items = {},
                   std::uint32_t action = V_ACTION_TXNREQUEST, const base::Dict& srv_req = base::Dict(true)) {
    base::Dict request({{"username", test_user}, {"password", test_password}}, true);
    for (const auto& [k, v] : items) request.set(k, v);
    v_txn_t& txn = v_txn_create(records_.registry, std::move(request), {});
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
  // Puts `def` on a record that exists and does its first run: how it answered.
  static int restart(v_txn_t& txn, const v_sm_def_t& def) {
    ends()[txn.ref().serial] = V_SM_WAIT;
    txn.machine = std::make_unique<v_txn_machine_t>(def);
    txn.runner = run_machine;
    run_machine(txn);
    return end_of(txn);
  }

  static int end_of(const v_txn_t& txn) { return ends()[txn.ref().serial]; }
  static int runs_of(const v_txn_t& txn) { return runs()[txn.ref().serial]; }
  bool wait_end(const v_txn_t& txn, std::chrono::milliseconds limit = 20s) {
    return records_.loop.run_until([&] { return end_of(txn) != V_SM_WAIT; }, limit);
  }
  // Moves the manual clock and runs what that made ready.
  void advance(std::chrono::milliseconds ms) {
    records_.loop.advance(ms);
    records_.loop.poll();
  }

private:
  txn_test::Records& records_;
};

}  // namespace flow_test
