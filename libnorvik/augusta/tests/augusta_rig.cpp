/*
 * Fixture set-up for the Augusta tests: SetUp fixes the time zone to UTC, make starts the
 * simulated Augusta and its device through the shared rig's start, and make_open also opens it.
 * Call make before open_device.
 */
#include "augusta_rig.h"

#include <cstdlib>
#include <ctime>

namespace augtest {

void AugustaTest::SetUp() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

void AugustaTest::make(idtechsim::Options options, const KD_load_t* load) {
  options.model = idtechsim::Model::augusta;
  // A serial left at the Options default becomes kSerial, so a test can set any other field alone.
  if (options.serial == idtechsim::Options{}.serial) options.serial = kSerial;
  std::string serial = options.serial;
  std::string error;
  ASSERT_TRUE(start(std::move(options), KD_DEV_TYPE_IDTECH_AUGUSTA, KD_CONN_HID, std::move(serial), load,
                    idtechtest::Record::commands_and_log, error))
      << error;
}

void AugustaTest::make_open(idtechsim::Options options, const KD_load_t* load) {
  make(std::move(options), load);
  const Done opened = open_device();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
}

Done AugustaTest::open_device() {
  Done done;
  std::string error;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_SUCCESS) << error;
  EXPECT_TRUE(finished(done));
  return done;
}

}  // namespace augtest
