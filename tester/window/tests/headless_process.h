// The real VantrelHeadless for tester tests: a temporary HOME with an INI that points the
// payment-server link at a fake server, a free port, and a clean stop.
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

#include "tools/fake_trevala/fake_trevala_process.h"

extern char** environ;

namespace headless_test {

class HeadlessService {
public:
  // `port` must be free; `paymentPort` is the fake payment server's.
  HeadlessService(std::uint16_t port, std::uint16_t paymentPort) : port_(port) {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "tester_headless_XXXXXX").string();
    if (!::mkdtemp(templ.data())) return;
    home_ = templ;
    fs::create_directories(home_ / "cfg" / "Vantrel");
    // The fake payment server presents a certificate of its own making.
    std::ofstream(home_ / "cfg" / "Vantrel" / "vantrel.ini")
        << "[vantrel]\nport = " << port << "\n[trevala]\nhost = 127.0.0.1\nport = " << paymentPort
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
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !listening() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  HeadlessService(const HeadlessService&) = delete;
  HeadlessService& operator=(const HeadlessService&) = delete;
  ~HeadlessService() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  bool running() const { return pid_ > 0 && listening(); }
  std::uint16_t port() const { return port_; }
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

  // A loopback port nobody listens on now.
  static std::uint16_t freePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
  }

private:
  bool listening() const {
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
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The service on a free port, its payment-server link on a fake payment server of its own.
struct ServiceWithFakePayment {
  ServiceWithFakePayment() : service(HeadlessService::freePort(), payment.port()) {}
  bool running() const { return payment.running() && service.running(); }
  fake_trevala::FakeTrevala payment;
  HeadlessService service;
};

}  // namespace headless_test
