// DNS resolver shared by a library: name look-ups (and other blocking jobs, such as a
// Bluetooth service search) run on one worker thread; their results come back as tasks on
// the asking loop.
#pragma once

#include "base/event_loop.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

enum class NetFamily { any, ipv4, ipv6 };

// One socket address, as the system gives it.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int family() const { return addr.ss_family; }
  std::string address() const;  // "127.0.0.1", "::1" (no brackets)
  std::uint16_t port() const;
};

// Parses a numeric IPv4 or IPv6 address (no look-up); false for anything else.
bool parse_numeric_address(const std::string& text, std::uint16_t port, Endpoint& out);

// Cancels the job when destroyed or reset: its result is then never delivered.
class JobHandle {
public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  ~JobHandle() { cancel(); }
  JobHandle(JobHandle&&) noexcept = default;
  JobHandle& operator=(JobHandle&& other) noexcept {
    cancel();
    cancelled_ = std::move(other.cancelled_);
    return *this;
  }
  void cancel() {
    if (cancelled_) cancelled_->store(true);
    cancelled_.reset();
  }
  bool active() const { return cancelled_ != nullptr; }

private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Resolver {
public:
  using ResolveDone = std::function<void(std::vector<Endpoint> endpoints, std::string error)>;

  Resolver();
  ~Resolver();  // waits for the job that runs, drops the queued ones
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks `host` up; `done` runs on `loop` with the addresses (in the system's order) or a
  // non-empty error text. Numeric addresses are answered without a look-up.
  JobHandle resolve(EventLoop& loop, const std::string& host, std::uint16_t port, NetFamily family,
                    ResolveDone done);

  // Runs `job` on the worker thread; the continuation it returns runs on `loop`.
  JobHandle submit(EventLoop& loop, std::function<std::function<void()>()> job);

private:
  void worker();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace base
