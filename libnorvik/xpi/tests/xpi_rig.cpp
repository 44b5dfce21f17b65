/*
 * Implements the device-test fixture. SetUp initialises the library, opens the simulator's
 * pseudo-terminal and creates a device on its path. open() and run() start an operation with
 * Done::cb as its callback, then pump the manual-clock loop until that Done has been called.
 * TearDown destroys the device before KD_deinit.
 */
#include "xpi_rig.h"

#include "libnorvik/core/kd_load.h"

#include <chrono>

namespace xpitest {

void XpiDeviceTest::SetUp() {
  KD_init();
  std::string error;
  // An ASSERT failure returns from SetUp, so no device is created without a terminal.
  ASSERT_TRUE(sim.terminal().open_pty("", error)) << error;
  create();
}

void XpiDeviceTest::TearDown() {
  // The device is destroyed before the library is shut down.
  dev.reset();
  KD_deinit();
}

void XpiDeviceTest::create(std::string_view idle_message) {
  // Any device from an earlier call is destroyed first.
  dev.reset();
  auto load = KD_load_create();
  KD_load_set_configfield(load.get(), KD_CONFIGFIELD_IDLE_MESSAGE, idle_message);
  std::string error;
  dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, sim.terminal().pty_path(), load.get(), 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
}

Done XpiDeviceTest::open() {
  Done done;
  done.loop = &loop;
  std::string error;
  const KD_result_t r = KD_open(dev.get(), Done::cb, &done, &error);
  // When the start is refused no callback will come, so the loop is not pumped.
  if (r != KD_RESULT_SUCCESS) {
    ADD_FAILURE() << "KD_open: " << r << " " << error;
    return done;
  }
  EXPECT_TRUE(pump_done(done));
  return done;
}

bool XpiDeviceTest::pump(const std::function<bool()>& pred, std::uint64_t max_ms, std::uint64_t step_ms) {
  // Each round lets the loop run pred for up to 3 ms of real time, then moves the clock by
  // step_ms. With max 20000 and step 10 that gives 2001 checks, the last one after 20000 ms have
  // moved.
  for (std::uint64_t moved = 0;; moved += step_ms) {
    if (loop.run_until(pred, std::chrono::milliseconds(3))) return true;
    if (moved >= max_ms) return false;
    loop.advance(step_ms);
  }
}

Done XpiDeviceTest::run(const std::function<KD_result_t(KD_done_cb_t, void*)>& start, std::uint64_t max_ms) {
  Done done;
  done.loop = &loop;
  EXPECT_EQ(start(Done::cb, &done), KD_RESULT_SUCCESS);
  EXPECT_TRUE(pump_done(done, max_ms, 10));
  return done;
}

std::string XpiDeviceTest::log() {
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace xpitest
