/*
 * Builds the simulated Spectrum Pro reader and a driver device for it on the shared rig, and wraps
 * open and close so each waits on the manual clock for its callback and returns the filled Done.
 */
#include "spectrum_pro_rig.h"

namespace sptest {

void SpectrumProTest::make(const std::string& pinpad, KD_conn_t c) {
  idtechsim::Options o;
  o.pinpad = pinpad;
  make(o, c);
}

void SpectrumProTest::make(idtechsim::Options options, KD_conn_t c) {
  std::string error;
  ASSERT_TRUE(start(std::move(options), KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, c, "", nullptr,
                    idtechtest::Record::commands_and_log, error))
      << error;
}

Done SpectrumProTest::open_device() {
  Done done;
  std::string error;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_SUCCESS) << error;
  EXPECT_TRUE(finished(done));
  return done;
}

Done SpectrumProTest::close_device() {
  Done done;
  EXPECT_EQ(KD_close(dev.get(), Done::cb, &done), 1);
  EXPECT_TRUE(finished(done));
  return done;
}

}  // namespace sptest
