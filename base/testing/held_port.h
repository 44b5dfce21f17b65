// Test support: a port that nothing listens on, kept so for as long as the test needs it.
//
// "Bind to port 0, read the port, close" gives a port that is free again at once: the kernel
// hands it to the next port-0 bind or outgoing connection of any program on the machine, and a
// test that later expects its connect to be refused may be talking to a stranger. A HeldPort
// keeps its socket bound, never listening, for its whole life: a connect to the port is refused
// at once (nothing listens), and no other socket can bind it. It sets neither SO_REUSEADDR nor
// SO_REUSEPORT: with either, a second socket asking for the same would share the port.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/testing/listener_port.h"

namespace base::testing {

class HeldPort {
public:
  // `address` is numeric: "127.0.0.1", "::1", "0.0.0.0"...
  explicit HeldPort(const std::string& address = "127.0.0.1") : fd_(bind_socket(address, 0, port_)) {
    if (fd_.get() < 0) ADD_FAILURE() << "HeldPort: cannot bind " << address << ": " << std::strerror(errno);
  }

  // 0 when the port could not be bound (the test has failed already).
  std::uint16_t port() const { return port_; }

private:
  std::uint16_t port_ = 0;
  Fd fd_;
};

}  // namespace base::testing
