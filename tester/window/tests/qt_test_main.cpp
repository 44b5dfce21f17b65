// Tests whose workers run on threads, with queued signals and sockets, need an application
// object and the client library's engine for the whole run.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "libtrevala/tester_api.h"
#include "tester/tester_types.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  registerTesterMetaTypes();
  K_InitEngine_ex(2);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  K_DestroyEngine();
  return rc;
}
