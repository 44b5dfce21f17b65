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
#include "base/testing/listener_port.h"

namespace startup_test {

// A port free now on both loopback addresses the POS listener binds, chosen where other
// programs' port-0 binds and outgoing connections never land. It is not held: a service started
// on it may still find it taken, and is then started again on another (on_free_listener_port).
inline std::uint16_t free_pos_port() {
  const std::uint16_t port = base::testing::free_listener_port(base::testing::kLoopbackAddresses);
  EXPECT_NE(port, 0);
  return port;
}

// The default POS port when none is configured or the configured one is invalid.
constexpr std::uint16_t kDefaultPosPort = 8123;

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

// Whether the default POS port can be taken now, on both loopback addresses. A program outside
// the tests (the demo service of scripts/run.sh, say) may hold it; a test that needs the port then
// skips instead of failing. Ask while holding the DefaultPosPortLock.
inline bool default_pos_port_free() {
  std::string error;
  return base::TcpServer::listen(kDefaultPosPort, {"::1", "127.0.0.1"}, base::NetFamily::any, error) != nullptr;
}

inline constexpr const char* kDefaultPosPortTaken =
    "the default POS port 8123 is held by another program (a demo service?); this case needs it";

}  // namespace startup_test
