#include "base/testing/held_port.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/resolver.h"

namespace {

// What a connect to address:port ends with: 0, or the errno.
int connect_to(const std::string& address, std::uint16_t port) {
  base::Endpoint to;
  EXPECT_TRUE(base::parse_numeric_address(address, port, to)) << address;
  const int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// What a bind of address:port ends with: 0, or the errno. `server` binds as servers do, with
// SO_REUSEADDR and SO_REUSEPORT: a holder that set either would share the port.
int bind_to(const std::string& address, std::uint16_t port, bool server) {
  base::Endpoint at;
  EXPECT_TRUE(base::parse_numeric_address(address, port, at)) << address;
  const int fd = ::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  const int off = 0;
  if (server) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  // The IPv6 wildcard takes IPv4 too, as a dual-stack server's does.
  if (at.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

bool has_ipv6_loopback() {
  bool lacking = false;
  base::testing::try_bind("::1", 0, lacking);
  return !lacking;
}

// While held, the port refuses connects at once and no other socket can bind it, on the
// loopback address or on the wildcard that covers it, plainly or as a server binds.
TEST(HeldPort, RefusesConnectsAndKeepsOthersFromBindingIt) {
  for (const char* held_on : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(held_on);
    const base::testing::HeldPort held(held_on);
    ASSERT_NE(held.port(), 0);
    EXPECT_EQ(connect_to("127.0.0.1", held.port()), ECONNREFUSED);
    for (const bool server : {false, true}) {
      SCOPED_TRACE(server ? "as a server binds" : "plainly");
      EXPECT_EQ(bind_to("127.0.0.1", held.port(), server), EADDRINUSE);
      EXPECT_EQ(bind_to("0.0.0.0", held.port(), server), EADDRINUSE);
      if (has_ipv6_loopback()) {
        EXPECT_EQ(bind_to("::", held.port(), server), EADDRINUSE);
      }
    }
    // Still held after all those tries.
    EXPECT_EQ(connect_to("127.0.0.1", held.port()), ECONNREFUSED);
  }
}

TEST(HeldPort, OnTheIpv6Loopback) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const base::testing::HeldPort held("::1");
  ASSERT_NE(held.port(), 0);
  EXPECT_EQ(connect_to("::1", held.port()), ECONNREFUSED);
  for (const bool server : {false, true}) {
    EXPECT_EQ(bind_to("::1", held.port(), server), EADDRINUSE);
    EXPECT_EQ(bind_to("::", held.port(), server), EADDRINUSE);
  }
}

// Each holder has a port of its own.
TEST(HeldPort, TwoHoldersHoldTwoPorts) {
  const base::testing::HeldPort a;
  const base::testing::HeldPort b;
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  EXPECT_NE(a.port(), b.port());
}

}  // namespace
