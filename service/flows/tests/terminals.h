// The device part of the flow tests: the device library, the real device registry in the records'
// registry (its machine identity from a network folder written here) and, unless the library's own
// drivers are wanted, terminals of the scripted driver (libnorvik/testing/kd_scripted.h), each on a
// TCP endpoint of its own. Records verified on a terminal, machines run on them to their end.
// Set up when made, undone when it goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_scripted.h"
#include "service/core/devices.h"
#include "service/core/tests/txn_fixture.h"
#include "service/core/version.h"
#include "service/flows/device_done.h"
#include "service/flows/tests/machines.h"
#include "service/flows/tests/request_path.h"
#include "service/flows/verify.h"

namespace device_flow_test {

using namespace std::chrono_literals;
using request_test::Items;

inline constexpr std::string_view rba = "ingenico_rba";

// Capabilities of a terminal that has no EMV, MAC or E2E: verification neither fetches LOAs nor
// load data for it.
inline constexpr std::uint32_t plain_caps = KD_CAPS_CONFIRM | KD_CAPS_INPUT | KD_CAPS_SIGNATURE | KD_CAPS_PRINT |
                                            KD_CAPS_REBOOT | KD_CAPS_UPLOAD | KD_CAPS_KEYED | KD_CAPS_PIN;
// A terminal that MACs, signs and does EMV.
inline constexpr std::uint32_t payment_caps = plain_caps | KD_CAPS_MAC | KD_CAPS_EMV_CONTACT;

class Terminals {
public:
  // `folder` receives the network folder; `tick_clock` is read by the waits (see wait_until).
  Terminals(txn_test::Records& records, const std::filesystem::path& folder, bool scripted_driver, const bool& tick_clock)
      : records_(records), tick_clock_(tick_clock) {
    setup_build_ts();
    KD_init();
    if (scripted_driver) driver_ = std::make_unique<kd_script::Driver>(records.loop);
    // The machine identity keys the dialog's entry in the registry.
    const auto net = folder / "net" / "eth0";
    std::filesystem::create_directories(net);
    std::ofstream(net / "type") << "1\n";
    std::ofstream(net / "address") << "00:1a:2b:3c:4d:5e\n";
    registry_ = std::make_unique<v_devices_t>(records.registry, 8123, folder / "net");
    records.registry.hooks().devices = registry_.get();
  }
  ~Terminals() {
    records_.registry.hooks().devices = &records_.devices;
    registry_.reset();
    driver_.reset();
    KD_deinit();
  }
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  kd_script::Driver* driver() const { return driver_.get(); }
  v_devices_t* registry() const { return registry_.get(); }

  // A terminal with an endpoint, these capabilities and serial number.
  kd_script::Terminal& add_terminal(std::uint32_t caps = plain_caps, std::string_view serial = "S1") {
    kd_script::Terminal& term = driver_->add_ip_terminal();
    term.caps = caps;
    term.info = base::Dict({{"serialnum", serial}, {"model", "iSC250"}}, true);
    terminals_.push_back(&term);
    return term;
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
      if (!records_.loop.run_until(done, 20ms) && device_waits_for_clock()) {
        records_.loop.advance(100ms);
        records_.loop.poll();
      }
    }
    return true;
  }

  // Runs the verification machine alone on a record of the clerk's, which stays alive afterwards
  // with its device open (unless verification failed).
  v_txn_t& verify(const kd_script::Terminal& term, Items items, std::uint32_t action) {
    base::Dict request({{"username", request_test::clerk_user}, {"password", request_test::clerk_pw},
                        {"v_device", term.v_device()}, {"v_devicetype", rba}},
                       true);
    for (const auto& [k, v] : items) request.set(k, v);
    v_txn_t& txn = v_txn_create(records_.registry, std::move(request), {});
    txn.action = action;
    txn.machine = std::make_unique<v_txn_machine_t>(v_run_complex_action());
    txn.runner = flow_test::run_machine;
    flow_test::run_machine(txn);
    EXPECT_TRUE(records_.loop.run_until([&] { return flow_test::Machines::end_of(txn) != V_SM_WAIT; }, 20s));
    return txn;
  }
  // Runs `def` on a record to its end (the record keeps its device).
  int run(v_txn_t& txn, const v_sm_def_t& def) {
    flow_test::Machines::restart(txn, def);
    EXPECT_TRUE(wait_until([&] { return flow_test::Machines::end_of(txn) != V_SM_WAIT; }));
    return flow_test::Machines::end_of(txn);
  }
  // Ends a record of verify(): device done (the device closed and kept), then the record.
  void end_record(v_txn_t& txn) {
    if (txn.device) run(txn, v_create_state_machine_device_done());
    v_txn_destroy(&txn);
  }

private:
  txn_test::Records& records_;
  const bool& tick_clock_;
  std::unique_ptr<kd_script::Driver> driver_;
  std::unique_ptr<v_devices_t> registry_;
  std::vector<const kd_script::Terminal*> terminals_;
};

}  // namespace device_flow_test
