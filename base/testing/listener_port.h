// Test support: a port for a program under test to listen on, and whether it got the port.
//
// A program started on a port binds it itself, so the test cannot hold the port for it (see
// held_port.h): between the choice and the program's bind another program may take it. Three
// things make that rare and harmless. The port is chosen below the range the kernel hands out to
// port-0 binds and outgoing connections (/proc/sys/net/ipv4/ip_local_port_range), which tests
// running beside this one churn through by the thousand; there only programs naming their port
// bind. The caller checks that the program itself listens there (process_listens), since a port
// that answers a connect may be a stranger's. And a program that lost its port is started again
// on a new one, a few times, before the test fails saying so (on_free_listener_port).
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/resolver.h"

namespace base::testing {

// The addresses the service's POS listener binds.
inline const std::vector<std::string> kLoopbackAddresses = {"::1", "127.0.0.1"};

// Ports from 10000 up to the kernel's ephemeral range; empty (first == end) where that range
// leaves fewer than 2000 below it, and the kernel's own choice is taken instead.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t end = 0;
};

inline PortRange listener_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  long low = 0;
  if (!(in >> low) || low - 10000 < 2000 || low > 65535) return {};
  return {10000, static_cast<std::uint16_t>(low)};
}

// A new socket bound to `port` on `address` (numeric; port 0: the kernel's choice), with neither
// SO_REUSEADDR nor SO_REUSEPORT, so that no socket binding as a server does can share it, and the
// port it got in `bound`; no descriptor, with errno set, when it cannot be bound.
inline Fd bind_socket(const std::string& address, std::uint16_t port, std::uint16_t& bound) {
  Endpoint at;
  if (!parse_numeric_address(address, port, at)) {
    errno = EINVAL;
    return Fd();
  }
  Fd fd(::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  Endpoint got;
  got.len = sizeof got.addr;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got.addr), &got.len) != 0) {
    const int error = errno;
    fd.reset();
    errno = error;
    return Fd();
  }
  bound = got.port();
  return fd;
}

// Binds a socket to `port` on `address` and lets it go at once: the port bound (the kernel's
// choice for port 0), 0 when the bind failed. `lacking` tells whether it failed because the
// machine lacks the address (::1 without IPv6), which the service's listener leaves out.
inline std::uint16_t try_bind(const std::string& address, std::uint16_t port, bool& lacking) {
  std::uint16_t bound = 0;
  const Fd fd = bind_socket(address, port, bound);
  lacking = fd.get() < 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT);
  return fd.get() < 0 ? 0 : bound;
}

// Whether `port` can be bound now on each of `addresses` that the machine has.
inline bool bindable(std::uint16_t port, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    bool lacking = false;
    if (try_bind(address, port, lacking) == 0 && !lacking) return false;
  }
  return true;
}

// A port the kernel chooses on the first of `addresses` the machine has; 0 when it has none.
inline std::uint16_t kernel_port(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    bool lacking = false;
    if (const std::uint16_t port = try_bind(address, 0, lacking); port != 0 || !lacking) return port;
  }
  return 0;
}

// A port free now on every one of `addresses`; 0 when none was found.
inline std::uint16_t free_listener_port(const std::vector<std::string>& addresses = kLoopbackAddresses) {
  thread_local std::mt19937 random{std::random_device{}()};
  const PortRange range = listener_port_range();
  for (int i = 0; i < 200; ++i) {
    const std::uint16_t port =
        range.first < range.end
            ? static_cast<std::uint16_t>(std::uniform_int_distribution<int>(range.first, range.end - 1)(random))
            : kernel_port(addresses);
    if (port != 0 && bindable(port, addresses)) return port;
  }
  return 0;
}

// Whether process `pid` itself holds a listening TCP socket on `port`: one of its descriptors is
// a socket whose inode the kernel's tables list as listening there. False once it has ended.
inline bool process_listens(pid_t pid, std::uint16_t port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((proc + "/fd").c_str()), ::closedir);
  if (!fds) return false;
  while (const dirent* entry = ::readdir(fds.get())) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    if (link.starts_with("socket:[") && link.ends_with("]")) inodes.insert(link.substr(8, link.size() - 9));
  }
  constexpr const char* kListening = "0A";
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl, local address:port (hexadecimal), remote, state, queues, timer, retransmits, uid, timeout, inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const std::size_t colon = local.rfind(':');
      if (state == kListening && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode)) {
        return true;
      }
    }
  }
  return false;
}

// How a program started on a port came up (wait_listening).
enum class CameUp {
  listening,  // it listens on the port itself
  ended,      // it ended first: left to be reaped by the caller, whose exit code says why
  late,       // neither within the time
};

// Waits up to `limit` until process `pid` itself listens on `port`.
inline CameUp wait_listening(pid_t pid, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_listens(pid, port)) {
    siginfo_t ended{};
    // WNOWAIT: the program stays to be waited for by the caller.
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
      return CameUp::ended;
    }
    if (std::chrono::steady_clock::now() > deadline) return CameUp::late;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return CameUp::listening;
}

// What became of the port a program under test was started on.
enum class PortOutcome {
  ours,   // the program listens there, or failed for a reason of its own: the test goes on
  taken,  // another program bound it first
};

// Waits up to `limit` for program `pid`, just started on `port`, to listen there itself, and says
// whose port it was: another program's when it ended with `taken_exit_code`, the code it exits
// with when it cannot bind its port. An ended program is reaped and `pid` set to -1. `error` says
// why a program that was not found listening did not, unless its port was taken.
inline PortOutcome outcome_of_start(pid_t& pid, std::uint16_t port, int taken_exit_code,
                                    std::chrono::seconds limit, std::string& error) {
  switch (wait_listening(pid, port, limit)) {
    case CameUp::listening:
      return PortOutcome::ours;
    case CameUp::late:
      error = "it did not listen on port " + std::to_string(port) + " within " + std::to_string(limit.count()) + " s";
      return PortOutcome::ours;
    case CameUp::ended:
      break;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == taken_exit_code) return PortOutcome::taken;
  error = "it ended at start-up (wait status " + std::to_string(status) + ")";
  return PortOutcome::ours;
}

// Calls start(port) with a port from free_listener_port(addresses) and, while it answers
// PortOutcome::taken, again with a new one, `tries` times in all. The port start kept; 0 when it
// was taken every time, with `error` saying so.
template <typename Start>
std::uint16_t on_free_listener_port(Start&& start, std::string& error, int tries = 3,
                                    const std::vector<std::string>& addresses = kLoopbackAddresses) {
  std::string taken;
  for (int i = 0; i < tries; ++i) {
    const std::uint16_t port = free_listener_port(addresses);
    if (port == 0) {
      error = "no free port to start on";
      return 0;
    }
    if (start(port) == PortOutcome::ours) return port;
    taken += (taken.empty() ? "" : ", ") + std::to_string(port);
  }
  error = "another program took the port before the program under test could bind it, " + std::to_string(tries) +
          " times in a row (ports " + taken + ")";
  return 0;
}

}  // namespace base::testing
