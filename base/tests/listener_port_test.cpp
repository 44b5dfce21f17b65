#include "base/testing/listener_port.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/tcp.h"
#include "base/testing/held_port.h"

namespace {

using base::testing::PortOutcome;

// Below the kernel's ephemeral range where it leaves room, and free on both loopback addresses.
TEST(ListenerPort, IsFreeOnBothLoopbackAddressesAndBelowTheEphemeralRange) {
  const base::testing::PortRange range = base::testing::listener_port_range();
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t port = base::testing::free_listener_port();
    ASSERT_NE(port, 0);
    if (range.first < range.end) {
      EXPECT_GE(port, range.first);
      EXPECT_LT(port, range.end);
    }
    std::string error;
    EXPECT_NE(base::TcpServer::listen(port, base::testing::kLoopbackAddresses, base::NetFamily::any, error), nullptr)
        << port << ": " << error;
  }
}

// Only a listener of the process itself on that very port counts: not a socket bound there
// without listening, not a listener on another port, not a process that has ended.
TEST(ListenerPort, ProcessListensOnlyWhereItsOwnListenerIs) {
  const base::testing::HeldPort bound;
  ASSERT_NE(bound.port(), 0);
  EXPECT_FALSE(base::testing::process_listens(::getpid(), bound.port()));

  std::string error;
  const auto listener = base::TcpServer::listen(0, base::testing::kLoopbackAddresses, base::NetFamily::any, error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_TRUE(base::testing::process_listens(::getpid(), listener->port()));
  EXPECT_FALSE(base::testing::process_listens(::getpid(), bound.port()));

  // The parent's listener is in the child's descriptors too, until the child ends.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(base::testing::process_listens(child, listener->port()));
}

// A start that lost its port is tried again on another; the port of the start that kept it
// is the answer.
TEST(ListenerPort, ATakenPortIsChosenAgain) {
  std::vector<std::uint16_t> tried;
  std::string error;
  const std::uint16_t port = base::testing::on_free_listener_port(
      [&](std::uint16_t p) {
        tried.push_back(p);
        return tried.size() < 3 ? PortOutcome::taken : PortOutcome::ours;
      },
      error);
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(port, tried.back());
  EXPECT_EQ(error, "");
}

// Taken every time: no port, and the error says the port was taken, with each one tried.
TEST(ListenerPort, APortTakenEveryTimeFailsSayingSo) {
  std::vector<std::uint16_t> tried;
  std::string error;
  const std::uint16_t port = base::testing::on_free_listener_port(
      [&](std::uint16_t p) {
        tried.push_back(p);
        return PortOutcome::taken;
      },
      error);
  EXPECT_EQ(port, 0);
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(error, "another program took the port before the program under test could bind it, 3 times in a row "
                   "(ports " + std::to_string(tried[0]) + ", " + std::to_string(tried[1]) + ", " +
                       std::to_string(tried[2]) + ")");
}

}  // namespace
