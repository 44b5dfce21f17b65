// Tests of the device flows on the record path (request_fixture.h: real dispatcher, runners,
// verification, fake payment server, manual clock) with the device part (terminals.h): the real
// device registry and terminals of the scripted driver, each on a TCP endpoint of its own.
//
// The fake server's default merchant takes EMV (contact and contactless), not Interac, and uses
// no E2E keys; merchant_rules() gives one that takes all three.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/core/settings.h"
#include "service/flows/tests/request_fixture.h"
#include "service/flows/tests/terminals.h"

namespace device_flow_test {

using namespace std::chrono_literals;
using kd_script::Answer;
using kd_script::Op;
using request_test::Items;
using request_test::Sent;
using Names = std::vector<std::string>;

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
    terminals_part_.emplace(records_, dir_, scripted_driver_, tick_clock_);
    driver = terminals_part_->driver();
    device_registry = terminals_part_->registry();
  }
  void TearDown() override {
    driver = nullptr;
    device_registry = nullptr;
    terminals_part_.reset();
    RequestPathTest::TearDown();
  }

  // The terminals part (terminals.h): a terminal, a verified record, a machine run to its end, a
  // record's end, a wait that moves the clock when a device waits for it.
  Terminals& terminals() { return *terminals_part_; }

  // A request for the terminal: its v_device and v_devicetype, then the items.
  Sent submit_to(const kd_script::Terminal& term, Items items) {
    base::Dict request(true);
    request.set("username", clerk);
    request.set("password", clerk_password);
    request.set("v_device", term.v_device());
    request.set("v_devicetype", rba);
    for (const auto& [k, v] : items) request.set(k, v);
    return request_path().submit(std::move(request));
  }
  // Sends it and waits until the record has ended (its device closed or destroyed); "CODE: text".
  std::string ask(const kd_script::Terminal& term, Items items) {
    const Sent s = submit_to(term, items);
    EXPECT_TRUE(wait_gone(s)) << request_path().outcome(s);
    return request_path().outcome(s);
  }

  // Waits until the record has ended.
  bool wait_gone(const Sent& s) { return terminals().wait_until([&] { return !request_path().alive(s); }); }
  static const base::Dict& reply(const Sent& s) { return s.sink->replies.front(); }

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

  // The terminals part's driver and device registry while a test runs.
  kd_script::Driver* driver = nullptr;
  v_devices_t* device_registry = nullptr;
  std::size_t termload_seen_ = 0;
  // False: the device library's own drivers serve the device types (the RBA driver against its
  // simulator).
  bool scripted_driver_ = true;
  // The waits move the clock whatever the devices do (a terminal that reboots on its own).
  bool tick_clock_ = false;
  std::optional<Terminals> terminals_part_;
};

}  // namespace device_flow_test
