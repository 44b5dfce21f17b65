// Shared pieces of the device-registry tests: a manual-clock loop with a transaction registry
// and the real device registry installed as its devices hook, an INI file in a temporary
// folder, a fake network-interface folder for the machine identity, and real devices of the
// device library's test driver that talk to the fake terminal over TCP.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/dict.h"
#include "base/event_loop.h"
#include "base/tests/temp_folder.h"
#include "kd_test_driver.h"
#include "libnorvik/core/kd_dev.h"
#include "service/core/devices.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"

namespace devices_test {

using Items = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class DevicesTest : public ::testing::Test {
protected:
  static constexpr std::int64_t start_time = 1700000000;

  void SetUp() override {
    loop.set_wall_time(start_time);
    std::filesystem::create_directories(net_root());
    std::ofstream(net_root() / "type") << "1\n";
    std::ofstream(net_root() / "address") << "00:1a:2b:3c:4d:5e\n";
    write_ini("[vantrel]\nport = 8123\n[trevala]\nhost = pay.example.com\nport = 443\n");
    devices = std::make_unique<v_devices_t>(registry, 8123, std::filesystem::path(folder.path()) / "net");
    registry.hooks().devices = devices.get();
  }
  void TearDown() override {
    registry.hooks().devices = nullptr;
    devices.reset();
    v_settings_destroy();
    if (kd_up) {
      kdtest::remove_driver();
      KD_deinit();
    }
  }

  std::filesystem::path net_root() const { return std::filesystem::path(folder.path()) / "net" / "eth0"; }
  std::string ini_path() const { return folder.file("vantrel.ini"); }
  std::string ini_text() const { return folder.read("vantrel.ini"); }
  // Writes the INI and reads it into the settings.
  void write_ini(const std::string& text) {
    folder.write("vantrel.ini", text);
    v_settings_destroy();
    ASSERT_TRUE(v_settings_init(ini_path()));
  }

  // A record for a request given as key/value pairs.
  v_txn_t& make(Items items, std::uint32_t action = V_ACTION_NONE) {
    v_txn_t& txn = v_txn_create(registry, base::Dict(items, true), {});
    txn.action = action;
    return txn;
  }
  v_txn_t& make_registered(std::string_view v_id, Items items = {}, std::uint32_t action = V_ACTION_TXNREQUEST) {
    v_txn_t& txn = make(items, action);
    EXPECT_TRUE(registry.uid_add(v_id, txn));
    return txn;
  }

  // ---- Devices of the library's test driver ----

  // Brings the device library up with the test driver, and the fake terminal on a TCP port.
  void terminal_up() {
    kdtest::config() = kdtest::DriverConfig{};
    KD_init();
    kdtest::install_driver();
    kd_up = true;
    std::string error;
    ASSERT_TRUE(term.listen_tcp(0, error)) << error;
    term.add_rule({"OPEN", {"OPEN OK"}, 0, {}});
    term.add_rule({"PING", {"PONG"}, 0, {}});
  }
  // A device for the fake terminal, not yet open.
  std::unique_ptr<KD_dev_t> new_device() {
    std::string error;
    auto dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:" + std::to_string(term.tcp_port()),
                         nullptr, 0, &error);
    EXPECT_NE(dev, nullptr) << error;
    return dev;
  }
  // A device that is open.
  std::unique_ptr<KD_dev_t> open_device() {
    auto dev = new_device();
    kdtest::Done done;
    EXPECT_EQ(KD_open(dev.get(), kdtest::Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(loop.run_until([&] { return done.count > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
    return dev;
  }

  base::testing::TempFolder folder;
  base::EventLoop loop{base::ClockMode::manual};
  faketerm::FakeTerminal term{loop};
  v_txn_registry_t registry{loop, "8.4.1 BUILD 51439 (linux)"};
  std::unique_ptr<v_devices_t> devices;
  bool kd_up = false;
};

// The number of times each record's runner ran, by v_id.
inline std::map<std::string, int>& runs() {
  static std::map<std::string, int> counts;
  return counts;
}
inline void counting_runner(v_txn_t& txn) { ++runs()[txn.v_id]; }

}  // namespace devices_test
