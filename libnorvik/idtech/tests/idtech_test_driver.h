// A small ID TECH driver for the messenger's tests, installed for the Spectrum Pro (4) and the
// Augusta (5), and the fixture that runs it against the simulator on the fake HID backend with
// a manual clock.
//
//   heartbeat            sends config().command through the messenger, waits for the reply and
//                        classifies it (KD_nga_handle_acknak_byte_ext with config()'s lists);
//                        result "reply" = what followed the ACK, in hex
//   nonfinancial_swipe   polls with config().command every 500 ms without resends and classifies
//                        each reply as swipe polling (at most 3 failed polls); "record" in hex
#pragma once

#include "idtech_sim.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/idtech/idtech.h"
#include "libnorvik/testing/kd_done.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace idtest {

struct DriverConfig {
  std::string command = "7646250000";
  std::vector<std::uint16_t> accepted;
  std::vector<std::uint16_t> final_codes;
};

struct DriverData : KD_driver_data_t {
  explicit DriverData(KD_dev_t& dev);
  std::unique_ptr<KD_messaging_idtech_t> messenger;
  base::Timer poll_timer;
  std::uint32_t polls = 0;
  std::uint16_t nak_code = 0;
};

DriverConfig& config();
DriverData& data(KD_dev_t* dev);

using kd_testing::Done;

class MessengerTest : public ::testing::Test {
protected:
  void SetUp() override {}
  void TearDown() override;

  // The simulator of `model` on the fake HID backend and an open device of the test driver.
  void start(idtechsim::Model model);
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return loop.run_until(pred, limit);
  }
  // Moves the manual clock and lets io settle.
  void advance(std::uint64_t ms);
  void settle() { loop.run_for(std::chrono::milliseconds(20)); }
  std::size_t sent() const { return sim->received().size(); }
  std::string log();
  // Waits until the device's log has shown `part` at least `times` times since the device opened.
  bool wait_log(const std::string& part, int times = 1);
  std::string seen_log;

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<idtechsim::Sim> sim;
  std::unique_ptr<KD_dev_t> dev;
  KD_driver_t driver{};
  KD_dev_type_t type = KD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
};

}  // namespace idtest
