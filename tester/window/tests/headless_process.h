// The real VantrelHeadless for tester tests: a temporary HOME with an INI that points the
// payment-server link at a fake server, a port of its own, and a clean stop.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/listener_port.h"
#include "service/core/startup.h"
#include "tools/fake_trevala/fake_trevala_process.h"

extern char** environ;

namespace headless_test {

class HeadlessService {
public:
  // Starts on a free port; `paymentPort` is the fake payment server's. The port cannot be held
  // for the service, which binds it itself: when another program takes it first, the service
  // exits and is started again on another one (see base/testing/listener_port.h).
  explicit HeadlessService(std::uint16_t paymentPort) : paymentPort_(paymentPort) {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "tester_headless_XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
      error_ = "mkdtemp failed";
      return;
    }
    home_ = templ;
    fs::create_directories(home_ / "cfg" / "Vantrel");
    std::string why;
    port_ = base::testing::on_free_listener_port([this](std::uint16_t port) { return start(port); }, why);
    if (port_ == 0) error_ = "VantrelHeadless did not start: " + why;
  }
  HeadlessService(const HeadlessService&) = delete;
  HeadlessService& operator=(const HeadlessService&) = delete;
  ~HeadlessService() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // The port was found to be the service's own at start: now that anything answers there is
  // enough.
  bool running() const { return pid_ > 0 && answers(); }
  std::uint16_t port() const { return port_; }
  // Why it is not running, when it did not start.
  const std::string& error() const { return error_; }
  // The service's per-user folder: its INI, and the certificate it made for itself.
  std::filesystem::path configDir() const { return home_ / "cfg" / "Vantrel"; }

  // SIGTERM and the exit code (-1 when it did not end by itself).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  // Starts the service on `port` and waits until it listens there itself.
  base::testing::PortOutcome start(std::uint16_t port) {
    // The fake payment server presents a certificate of its own making.
    std::ofstream(configDir() / "vantrel.ini")
        << "[vantrel]\nport = " << port << "\n[trevala]\nhost = 127.0.0.1\nport = " << paymentPort_
        << "\nssl_cert_validate = none\n";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / "cfg").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VANTREL_HEADLESS_PATH;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      pid_ = -1;
      error_ = "cannot run " + program;
      return base::testing::PortOutcome::ours;
    }

    // With the INI written here, a port taken is its only reason not to start.
    std::string why;
    const auto outcome =
        base::testing::outcome_of_start(pid_, port, V_EXIT_CANNOT_START, std::chrono::seconds(60), why);
    if (!why.empty()) error_ = "VantrelHeadless: " + why;
    return outcome;
  }

  bool answers() const {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path home_;
  std::uint16_t paymentPort_ = 0;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// The service on a free port, its payment-server link on a fake payment server of its own.
struct ServiceWithFakePayment {
  ServiceWithFakePayment() : service(payment.port()) {}
  bool running() const { return payment.running() && service.running(); }
  std::string error() const { return payment.error() + (payment.error().empty() ? "" : "; ") + service.error(); }
  fake_trevala::FakeTrevala payment;
  HeadlessService service;
};

}  // namespace headless_test
