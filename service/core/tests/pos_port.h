// Test support: ports for a service that really listens, on a machine where several test runs
// may go on at once.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/tcp.h"

namespace startup_test {

// A port free on both loopback addresses the POS listener binds (taken and given back at once).
inline std::uint16_t free_pos_port() {
  std::string error;
  const auto probe = base::TcpServer::listen(0, {"::1", "127.0.0.1"}, base::NetFamily::any, error);
  EXPECT_NE(probe, nullptr) << error;
  return probe ? probe->port() : 0;
}

// Held while a service may listen on the default POS port, which a test cannot choose. A CTest
// resource lock only orders the tests of one run; this file lock also orders test runs of other
// build folders on the same machine. The kernel lets go of it when the process ends.
class DefaultPosPortLock {
public:
  DefaultPosPortLock() : fd_(::open("/tmp/vantrel-test-default-pos-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_GE(fd_, 0);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DefaultPosPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefaultPosPortLock(const DefaultPosPortLock&) = delete;
  DefaultPosPortLock& operator=(const DefaultPosPortLock&) = delete;

private:
  int fd_;
};

}  // namespace startup_test
