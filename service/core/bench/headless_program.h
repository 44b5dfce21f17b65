// The real VantrelHeadless for benchmarks: a child process with a temporary HOME and an INI
// naming a port of its own, started once it listens and stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/listener_port.h"
#include "service/core/startup.h"
#include "service/core/tests/comm_test_client.h"

namespace bench {

class HeadlessProgram {
public:
  HeadlessProgram() : home_(temp_home()) {
    std::filesystem::create_directories(home_ / "cfg" / "Vantrel");
    std::string why;
    port_ = base::testing::on_free_listener_port([this](std::uint16_t port) { return start(port); }, why);
    if (port_ == 0) std::fprintf(stderr, "VantrelHeadless did not start: %s\n", why.c_str());
  }
  ~HeadlessProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(home_);
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  std::uint16_t port() const { return port_; }

  // Resident memory in KiB.
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  static std::filesystem::path temp_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }

private:
  // Starts the program on `port` and waits until it listens there itself and takes a client. The
  // program binds the port itself, so another program may take it first (see
  // base/testing/listener_port.h); with the INI written here, that is its only reason not to start.
  base::testing::PortOutcome start(std::uint16_t port) {
    std::ofstream(home_ / "cfg" / "Vantrel" / "vantrel.ini")
        << "[vantrel]\nport = " << port << "\n[trevala]\nhost = pay.example.invalid\nport = 443\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
      ::execl(VANTREL_HEADLESS_PATH, VANTREL_HEADLESS_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string why;
    const auto outcome =
        base::testing::outcome_of_start(pid_, port, V_EXIT_CANNOT_START, std::chrono::seconds(60), why);
    // Listening: a client returns once its handshake is answered.
    if (pid_ > 0 && why.empty()) comm_test::Client("127.0.0.1", port, true);
    return outcome;
  }

  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
