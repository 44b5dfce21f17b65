// A GoogleTest suite with one VantrelHeadless and its fake payment server for all its tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tester/window/tests/headless_process.h"

namespace headless_test {

// A test suite with one service and its fake payment server for all its tests.
template <typename Base>
class HeadlessSuite : public Base {
protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<ServiceWithFakePayment>();
    ASSERT_TRUE(rig_->running()) << "VantrelHeadless or the fake payment server did not start: " << rig_->error();
  }
  static void TearDownTestSuite() {
    if (rig_) {
      EXPECT_EQ(rig_->service.stop(), 0);
    }
    rig_.reset();
  }

  static inline std::unique_ptr<ServiceWithFakePayment> rig_;
};

}  // namespace headless_test
