#include "base/timer.h"

#include "base/loop_state.h"

namespace base {

Timer::Timer(EventLoop& loop, std::function<void()> fn) : core_(std::make_shared<TimerCore>()) {
  core_->loop = &loop;
  core_->fn = std::move(fn);
}

Timer::~Timer() {
  stop();
  core_->loop = nullptr;
}

void Timer::start(std::uint64_t ms) {
  if (core_->loop == nullptr) return;
  auto& st = core_->loop->state();
  core_->interval = 0;
  // Clamped so that a huge time cannot wrap the deadline into the past.
  const std::uint64_t now = st.now_ms();
  const std::uint64_t deadline = ms > UINT64_MAX - now ? UINT64_MAX : now + ms;
  st.schedule(core_, deadline);
}

void Timer::start_periodic(std::uint64_t interval_ms) {
  if (core_->loop == nullptr) return;
  if (interval_ms == 0) interval_ms = 1;  // a zero period would fire forever at one instant
  start(interval_ms);
  core_->interval = interval_ms;
}

void Timer::stop() {
  if (core_->loop == nullptr) return;
  core_->loop->state().unschedule(*core_);
  core_->interval = 0;
}

bool Timer::running() const { return core_->running; }

std::uint64_t Timer::remaining_ms() const {
  if (!core_->running || core_->loop == nullptr) return 0;
  const std::uint64_t now = core_->loop->state().now_ms();
  return core_->deadline > now ? core_->deadline - now : 0;
}

}  // namespace base
