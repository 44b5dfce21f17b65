// Inside of the event loop, shared by event_loop.cpp, timer.cpp and the io kinds. Not part
// of the public interface.
#pragma once

#include "base/event_loop.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

struct TimerCore {
  EventLoop* loop = nullptr;
  std::function<void()> fn;
  bool running = false;
  std::uint64_t deadline = 0;
  std::uint64_t seq = 0;
  std::uint64_t interval = 0;  // periodic when non-zero
};

// Cross-thread handle on a loop that outlives it: posting through it after the loop is gone
// drops the work instead of touching freed memory.
struct LoopAnchor {
  std::mutex mutex;
  EventLoop::State* state = nullptr;
  bool post(std::function<void()> fn);
};

struct EventLoop::State {
  explicit State(ClockMode m);

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  ClockMode mode;

  // Run state. run_mutex orders restart() against finish() so that a finish that comes
  // before run() starts is not lost.
  std::mutex run_mutex;
  bool stop_requested = false;
  std::atomic<int> run_depth{0};
  std::atomic<std::thread::id> thread;

  // Clock.
  std::chrono::steady_clock::time_point origin;
  std::uint64_t manual_ms = 0;
  std::int64_t manual_wall_base = 0;  // wall seconds at manual_ms == 0
  std::uint64_t now_ms() const;

  // Tasks in FIFO order. Ids grow, so the queue is sorted by id and a task is found by binary
  // search; a cancelled task leaves an empty function behind, dropped when the drain reaches it.
  struct TaskQueue {
    std::deque<std::pair<TaskId, std::function<void()>>> items;
    std::function<void()>* find(TaskId id) {
      auto it = std::lower_bound(items.begin(), items.end(), id,
                                 [](const auto& item, TaskId wanted) { return item.first < wanted; });
      return it != items.end() && it->first == id && it->second ? &it->second : nullptr;
    }
  };
  std::mutex task_mutex;
  TaskQueue tasks;
  TaskId next_task = 1;
  bool drain_posted = false;
  // The drain is owed by the completion running on the loop thread (see completion()), not
  // posted. Loop thread only.
  bool drain_inline = false;
  void drain_tasks();

  // Timers, ordered by (deadline, start sequence) so that timers started first fire first
  // when they share a deadline.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<TimerCore>> timers;
  std::uint64_t next_seq = 1;
  asio::steady_timer wake;
  bool wake_armed = false;
  std::uint64_t wake_deadline = 0;
  void schedule(const std::shared_ptr<TimerCore>& t, std::uint64_t deadline);
  void unschedule(TimerCore& t);
  void fire_due(std::uint64_t now);
  void arm_wake();

  // Members (io objects, listeners) and finish-with-disconnect.
  std::mutex member_mutex;
  std::vector<LoopMember*> members;
  std::vector<std::shared_ptr<LoopMember>> adopted;  // also in members
  bool finishing = false;
  asio::steady_timer grace;
  void stop();
  void check_finished();

  std::shared_ptr<LoopAnchor> anchor;
};

// The loop whose completion the calling thread is running, if any (see completion()).
extern thread_local EventLoop::State* completing;

// Runs `fn`, a completion of the loop's own (readiness of an io, a timer coming due), so that
// the tasks it queues run right after it, before the loop asks the kernel for events again.
// Posted instead, each would cost the loop one more poll of the kernel (a system call) before
// it runs, and an io callback that hands on to a task (a request to its runner) pays that on
// every request. A run of the loop inside `fn` (a nested run) posts the drain it finds owed.
template <typename F>
void completion(EventLoop::State& st, F&& fn) {
  EventLoop::State* const outer = completing;
  if (outer == &st) {  // already inside one of this loop's completions, which drains
    fn();
    return;
  }
  completing = &st;
  try {
    fn();
  } catch (...) {
    completing = outer;
    if (std::exchange(st.drain_inline, false)) asio::post(st.ctx, [s = &st] { s->drain_tasks(); });
    throw;
  }
  completing = outer;
  if (std::exchange(st.drain_inline, false)) st.drain_tasks();
}

}  // namespace base
