// Threads: a named, joinable thread that is joined when it goes, a thread that runs its own
// event loop, and sleeping in microseconds. Plain std::mutex and std::condition_variable
// serve as the mutex and condition.
#pragma once

#include "base/event_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace base {

class Thread {
public:
  Thread() = default;
  // Starts `body` on a new thread named `name` (at most 15 characters are kept).
  Thread(const std::string& name, std::function<void()> body);
  ~Thread() { join(); }
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    return *this;
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

private:
  std::thread thread_;
};

// An event loop with its own thread, running until finish() or destruction.
class LoopThread {
public:
  explicit LoopThread(const std::string& name, ClockMode mode = ClockMode::real);
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return *loop_; }
  // Runs `fn` on the loop thread and waits for it.
  void call(const std::function<void()>& fn);
  // Finishes the loop (with a disconnect grace when given) and joins the thread.
  void stop(std::uint64_t grace_ms = 0);

private:
  std::unique_ptr<EventLoop> loop_;
  Thread thread_;
};

void sleep_us(std::uint64_t microseconds);

}  // namespace base
