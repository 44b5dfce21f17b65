// Tests of the device flows on the record path (request_fixture.h: real dispatcher, runners,
// verification, fake payment server, manual clock) with the real device registry and terminals
// of the scripted driver (libnorvik/testing/kd_scripted.h), each on a TCP endpoint of its own.
//
// The fake server's default merchant takes EMV (contact and contactless), not Interac, and uses
// no E2E keys; merchant_rules() gives one that takes all three.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_scripted.h"
#include "service/core/devices.h"
#include "service/core/settings.h"
#include "service/core/version.h"
#include "service/flows/device_done.h"
#include "service/flows/tests/request_fixture.h"
#include "service/flows/verify.h"

namespace device_flow_test {

using namespace std::chrono_literals;
using kd_script::Answer;
using kd_script::Op;
using request_test::Items;
using request_test::Sent;
using Names = std::vector<std::string>;

inline constexpr std::string_view rba = "ingenico_rba";

// Capabilities of a terminal that has no EMV, MAC or E2E: verification neither fetches LOAs nor
// load data for it.
inline constexpr std::uint32_t plain_caps = KD_CAPS_CONFIRM | KD_CAPS_INPUT | KD_CAPS_SIGNATURE | KD_CAPS_PRINT |
                                            KD_CAPS_REBOOT | KD_CAPS_UPLOAD | KD_CAPS_KEYED | KD_CAPS_PIN;

// A merchant that takes EMV and Interac and uses E2E keys (card parameters and terminal
// parameters of the fake server's rules).
inline constexpr std::string_view merchant_rules = R"({"rules": [
  {"match": {"action": "admin", "merchinfo": "cardparams"},
   "rows": [["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"],
            ["visa", "123456789", "FDMS", "r", "CONTACT|CONTACTLESS"],
            ["interac", "99991234", "P", "r", ""]]},
  {"match": {"action": "admin", "merchinfo": "termparams"}, "reply": {"code": "AUTH", "e2ekeys": "true"}}
]})";

class DeviceFlowTest : public request_test::RequestPathTest {
protected:
  void SetUp() override {
    RequestPathTest::SetUp();
    setup_build_ts();
    KD_init();
    if (scripted_driver_) driver = std::make_unique<kd_script::Driver>(loop);
    // The machine identity keys the dialog's entry in the registry.
    const auto net = dir_ / "net" / "eth0";
    std::filesystem::create_directories(net);
    std::ofstream(net / "type") << "1\n";
    std::ofstream(net / "address") << "00:1a:2b:3c:4d:5e\n";
    device_registry = std::make_unique<v_devices_t>(registry, 8123, dir_ / "net");
    registry.hooks().devices = device_registry.get();
  }
  void TearDown() override {
    registry.hooks().devices = &devices;
    device_registry.reset();
    driver.reset();
    KD_deinit();
    RequestPathTest::TearDown();
  }

  // A terminal with an endpoint, these capabilities and serial number.
  kd_script::Terminal& add_terminal(std::uint32_t caps = plain_caps, std::string_view serial = "S1") {
    kd_script::Terminal& term = driver->add_ip_terminal();
    term.caps = caps;
    term.info = base::Dict({{"serialnum", serial}, {"model", "iSC250"}}, true);
    terminals_.push_back(&term);
    return term;
  }

  // A request for the terminal: its v_device and v_devicetype, then the items.
  Sent submit_to(const kd_script::Terminal& term, Items items) {
    base::Dict request(true);
    request.set("username", clerk);
    request.set("password", clerk_password);
    request.set("v_device", term.v_device());
    request.set("v_devicetype", rba);
    for (const auto& [k, v] : items) request.set(k, v);
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = comm_start_txn(registry, std::move(request), sink);
    return {sink, txn.ref()};
  }
  // Sends it and waits until the record has ended (its device closed or destroyed); "CODE: text".
  std::string ask(const kd_script::Terminal& term, Items items) {
    const Sent s = submit_to(term, items);
    EXPECT_TRUE(wait_gone(s)) << outcome(s);
    return outcome(s);
  }

  // Whether a device waits for the loop's clock: a delay, or the reconnect after a reboot. Only
  // then do the waits below move the clock, so the payment server's local timers never fire
  // while it is being waited for.
  bool device_waits_for_clock() const {
    if (tick_clock_) return true;
    for (const kd_script::Terminal* term : terminals_) {
      if (const KD_dev_t* dev = term->device(); dev && (dev->delay_timer.running() || dev->reconnect_timer.running())) {
        return true;
      }
    }
    return false;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (!loop.run_until(done, 20ms) && device_waits_for_clock()) advance(100ms);
    }
    return true;
  }
  // Waits until the record has ended.
  bool wait_gone(const Sent& s) { return wait_until([&] { return !alive(s); }); }
  static const base::Dict& reply(const Sent& s) { return s.sink->replies.front(); }

  // Runs the verification machine alone on a record of the clerk's, which stays alive afterwards
  // with its device open (unless verification failed).
  v_txn_t& verify(const kd_script::Terminal& term, Items items, std::uint32_t action) {
    base::Dict request({{"username", clerk}, {"password", clerk_password}, {"v_device", term.v_device()},
                        {"v_devicetype", rba}},
                       true);
    for (const auto& [k, v] : items) request.set(k, v);
    v_txn_t& txn = v_txn_create(registry, std::move(request), {});
    txn.action = action;
    txn.machine = std::make_unique<v_txn_machine_t>(v_run_complex_action());
    txn.runner = flow_test::run_machine;
    flow_test::run_machine(txn);
    EXPECT_TRUE(wait_end(txn));
    return txn;
  }
  // Runs `def` on a record to its end (the record keeps its device).
  int run(v_txn_t& txn, const v_sm_def_t& def) {
    flow_test::ends()[txn.ref().serial] = V_SM_WAIT;
    txn.machine = std::make_unique<v_txn_machine_t>(def);
    txn.runner = flow_test::run_machine;
    flow_test::run_machine(txn);
    EXPECT_TRUE(wait_until([&] { return end_of(txn) != V_SM_WAIT; }));
    return end_of(txn);
  }

  // Ends a record of verify(): device done (the device closed and kept), then the record.
  void end_record(v_txn_t& txn) {
    if (txn.device) run(txn, v_create_state_machine_device_done());
    v_txn_destroy(&txn);
  }

  // The "termload" values the fake server was asked for since the last asked().
  Names termloads() {
    Names names;
    const auto all = server_->requests();
    for (std::size_t i = termload_seen_; i < all.size(); ++i) {
      if (all[i].request.get_or("action") == "termload") names.emplace_back(all[i].request.get_or("termload"));
    }
    termload_seen_ = all.size();
    return names;
  }

  // The INI value of a key, none when it is missing.
  static std::optional<std::string> ini(std::string_view key) {
    const std::string* value = v_settings_get_value(key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  v_device_load_t& load_of(std::string_view serial) { return device_registry->loads().get_device_load(serial); }

  std::unique_ptr<kd_script::Driver> driver;
  std::unique_ptr<v_devices_t> device_registry;
  std::size_t termload_seen_ = 0;
  std::vector<const kd_script::Terminal*> terminals_;
  // False: the device library's own drivers serve the device types (the RBA driver against its
  // simulator).
  bool scripted_driver_ = true;
  // The waits move the clock whatever the devices do (a terminal that reboots on its own).
  bool tick_clock_ = false;
};

}  // namespace device_flow_test
