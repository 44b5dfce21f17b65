// The rig of the RBA driver's tests: a manual-clock loop, the RBA simulator on it, and RBA
// devices over IP, a pseudo-terminal or a fake USB HID device. Flows that later work fills in
// are replaced by small test flows (KD_rba_set_flow_for_test).
#pragma once

#include "rba_sim.h"

#include "base/hid.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/testing/kd_done.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace rbatest {

using kd_testing::Done;

// A flow that sends "07.", takes the "07." reply and puts its model (field 1) in "model".
KD_flow_def_t unit_data_flow();

class RbaTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A device over `conn`; the simulator listens the matching way.
  void create(std::uint32_t conn);
  // A new device object in place of the old, for the same terminal.
  void recreate();
  // Opens (the open flow against the simulator) and expects success.
  void open();
  KD_dev_rba_t& rba() { return *KD_dev_rba(dev.get()); }
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return loop.run_until(pred, limit);
  }
  bool wait(const Done& done, int count = 1) {
    return run_until([&] { return done.count >= count; });
  }
  // Moves the manual clock on in steps of `step_ms`, letting the io run between steps, until
  // `pred` holds; false once `limit_ms` of clock time passed without.
  bool advance_until(const std::function<bool()>& pred, std::uint64_t step_ms, std::uint64_t limit_ms);
  // Runs `flow` as an operation on the open device (in the heartbeat's place); `prepare`, when
  // given, runs first inside the operation, after the entry point cleared the store.
  Done run_flow(KD_flow_def_t (*flow)(), std::function<void(KD_dev_t*)> prepare = {});
  // Starts that operation and answers at once.
  void start_flow(Done& done, KD_flow_def_t (*flow)(), std::function<void(KD_dev_t*)> prepare = {});
  void settle(int ms = 20) { loop.run_for(std::chrono::milliseconds(ms)); }
  // Waits for the operation's completion and lets the terminal take the last ACK.
  Done finish(Done& done) {
    EXPECT_TRUE(wait(done));
    settle();
    return done;
  }
  // The running operation times out exactly `ms` of clock time from now.
  void expect_timeout_after(Done& done, std::uint64_t ms) {
    settle();
    loop.advance(ms - 1);
    settle();
    EXPECT_EQ(done.count, 0);
    loop.advance(1);
    EXPECT_EQ(finish(done).result, KD_RESULT_TIMEOUT);
  }
  // Simulator options, as the program takes them ("--pin 1234").
  void set(const std::string& line) {
    std::string error;
    ASSERT_TRUE(sim.apply_line(line, error)) << error;
  }
  // The terminal answers `match` with `replies` only, in place of any earlier replacement.
  void answer(std::string match, std::vector<std::string> replies) {
    sim.terminal().clear_rules();
    sim.replace_replies(std::move(match), std::move(replies));
  }
  // What the terminal received since its record was last cleared.
  const std::vector<std::string>& frames() { return sim.terminal().frames(); }
  // The device's log since the last call.
  std::string log();

  base::EventLoop loop{base::ClockMode::manual};
  rbasim::RbaSim sim{loop};
  std::shared_ptr<base::FakeHidBackend> hid = std::make_shared<base::FakeHidBackend>();
  std::unique_ptr<KD_dev_t> dev;
};

bool contains(const std::string& text, const std::string& part);

// Joins texts with a separator: gs({"4", "10"}) is "4" GS "10".
std::string join(std::initializer_list<std::string_view> parts, char sep);
inline std::string gs(std::initializer_list<std::string_view> parts) { return join(parts, rba::kGs); }
inline std::string fs(std::initializer_list<std::string_view> parts) { return join(parts, rba::kFs); }

// Frames of the simulator's record.
inline const std::string kCardStatus = "33.01.0000" + std::string(4, rba::kFs);
inline const std::string kStoredSerialRead = "61." + gs({"4", "10"}) + rba::kFs;
inline const std::string kEncryptionRead = "61." + gs({"91", "1"});

}  // namespace rbatest
