// One-shot and periodic timers on an event loop's clock (real or manual).
//
// A timer belongs to one loop and is used on that loop's thread. Destroying it stops it;
// a timer may be stopped, restarted or destroyed from inside its own callback.
#pragma once

#include "base/event_loop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

struct TimerCore;

class Timer {
public:
  // A stopped one-shot timer.
  Timer(EventLoop& loop, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the timer; on a running timer this restarts it with the new time.
  void start(std::uint64_t ms);
  void start(std::chrono::milliseconds ms) { start(static_cast<std::uint64_t>(ms.count())); }
  // Fires every `interval_ms` until stopped.
  void start_periodic(std::uint64_t interval_ms);
  void stop();
  bool running() const;
  // Milliseconds until it fires; 0 when stopped or due.
  std::uint64_t remaining_ms() const;

private:
  std::shared_ptr<TimerCore> core_;
};

// A timer that starts periodic and keeps firing until stopped or destroyed.
class PeriodicTimer {
public:
  PeriodicTimer(EventLoop& loop, std::uint64_t interval_ms, std::function<void()> fn)
      : timer_(loop, std::move(fn)) {
    timer_.start_periodic(interval_ms);
  }
  void stop() { timer_.stop(); }
  void restart(std::uint64_t interval_ms) { timer_.start_periodic(interval_ms); }
  bool running() const { return timer_.running(); }

private:
  Timer timer_;
};

}  // namespace base
