// The real VantrelHeadless for benchmarks: a child process with a temporary HOME and an INI
// naming a free port, started once it listens and stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/tcp.h"
#include "service/core/tests/comm_test_client.h"

namespace bench {

class HeadlessProgram {
public:
  HeadlessProgram() : home_(temp_home()) {
    std::string error;
    // A free port: taken by a listener, then handed to the program.
    auto probe = base::TcpServer::listen(0, {"::1", "127.0.0.1"}, base::NetFamily::any, error);
    port_ = probe ? probe->port() : 0;
    probe.reset();
    std::filesystem::create_directories(home_ / "cfg" / "Vantrel");
    std::ofstream(home_ / "cfg" / "Vantrel" / "vantrel.ini")
        << "[vantrel]\nport = " << port_ << "\n[trevala]\nhost = pay.example.invalid\nport = 443\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
      ::execl(VANTREL_HEADLESS_PATH, VANTREL_HEADLESS_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      comm_test::Client c("127.0.0.1", port_, true);
      if (c.ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HeadlessProgram() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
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
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
