// The fixture of the XPI device tests: a device of the XPI driver on a manual-clock loop,
// talking over a pseudo-terminal to the XPI simulator on the same loop.
//
// Time moves only when a test says so: pump() runs the loop and, while what it waits for has
// not happened, moves the clock on in small steps (the driver holds every write back 50 ms, and
// the terminal's answers take real time through the pseudo-terminal).
#pragma once

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"
#include "libnorvik/xpi/xpi.h"
#include "xpi_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace xpitest {

using kd_testing::Done;

class XpiDeviceTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A new device on the simulator's pseudo-terminal; the load data carry `idle_message`.
  void create(std::string_view idle_message = "WELCOME");
  // Opens and waits for the open to complete.
  Done open();
  // Runs the loop, moving the clock by `step_ms` whenever nothing happens, until `pred` holds;
  // false once the clock moved `max_ms` without it.
  bool pump(const std::function<bool()>& pred, std::uint64_t max_ms = 20000, std::uint64_t step_ms = 10);
  bool pump_done(const Done& done, std::uint64_t max_ms = 20000, std::uint64_t step_ms = 10) {
    return pump([&] { return done.count > 0; }, max_ms, step_ms);
  }
  // Starts an operation with `start` (which gets the callback and its argument) and waits for it.
  Done run(const std::function<KD_result_t(KD_done_cb_t, void*)>& start, std::uint64_t max_ms = 20000);
  // The device's log since the last call.
  std::string log();

  base::EventLoop loop{base::ClockMode::manual};
  xpisim::XpiSim sim{loop};
  std::unique_ptr<KD_dev_t> dev;
};

bool contains(const std::string& text, const std::string& part);

}  // namespace xpitest
