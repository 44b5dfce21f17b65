// The event loop: one per thread, over standalone Asio.
//
// Everything registered with a loop (tasks, timers, triggers, io objects) calls back on the
// thread that runs it. A loop runs on the calling thread until it is finished; finish() and
// finish_with_disconnect() may be called from any thread.
//
// Tasks, timers and triggers call back with no argument; in the event numbering that io
// handlers use, they are event type 6 (IoEvent::fired).
//
// Clock: a loop runs on the real clock or on a manual clock that a test moves with
// advance(). Timers and now() read the same clock, so rules of 5 s, 75 s or a day are tested
// without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace asio {
class io_context;
}

namespace base {

enum class ClockMode { real, manual };

// Identifies one queued task; 0 is never a task.
using TaskId = std::uint64_t;

// Something registered with a loop that a finish-with-disconnect must close: io objects and
// listeners. Implemented inside the io kinds; the loop holds only non-owning pointers.
class LoopMember {
public:
  virtual ~LoopMember() = default;
  // Stop accepting / flush and disconnect. Called on the loop thread.
  virtual void finish_disconnect() = 0;
  // True while the member still holds an open connection or listener.
  virtual bool open() const = 0;
  // The loop is being destroyed: drop every tie to it (the member keeps its fd).
  virtual void loop_gone() = 0;
};

class EventLoop {
public:
  explicit EventLoop(ClockMode mode = ClockMode::real);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs on the calling thread until finish() or the end of a finish_with_disconnect().
  void run();
  // Test tools: run what is ready without blocking; or run for at most `limit` of real
  // time (returns true when the loop was finished meanwhile).
  std::size_t poll();
  bool run_for(std::chrono::milliseconds limit);
  // Runs until pred() holds, the loop is finished, or `limit` of real time has passed.
  // pred() is checked after each handler and at least every few milliseconds, so it may
  // watch what other threads do.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Any thread. The loop returns from run() soon after.
  void finish();
  // Any thread. Listeners stop accepting, connections flush their pending writes and close;
  // run() returns when all have closed (TCP sockets once their peers closed too) or
  // `grace_ms` of real time has passed.
  void finish_with_disconnect(std::uint64_t grace_ms);

  // True while run() (or poll/run_for) executes on some thread.
  bool running() const;
  bool in_loop_thread() const;

  // Runs `fn` once, later, on the loop, in FIFO order with other tasks. Any thread.
  TaskId queue_task(std::function<void()> fn);
  // True when the task was still queued and will now never run.
  bool cancel_task(TaskId id);
  // Runs `fn` on the loop thread; not cancellable. Any thread, also while the loop is
  // being destroyed (then `fn` is dropped).
  void post(std::function<void()> fn);

  // Clock.
  ClockMode clock_mode() const;
  // Wall-clock seconds since the epoch.
  std::int64_t now() const;
  // Milliseconds on the loop's monotonic clock (timers run on it).
  std::uint64_t now_ms() const;
  // Manual clock only: moves time forward, firing due timers in deadline order, each with
  // the clock set to its deadline.
  void advance(std::uint64_t ms);
  void advance(std::chrono::milliseconds ms) { advance(static_cast<std::uint64_t>(ms.count())); }
  // Manual clock only: sets the wall-clock seconds that now() reports.
  void set_wall_time(std::int64_t seconds);

  // For io objects and the timer implementation.
  asio::io_context& context();
  void add_member(LoopMember* member);
  void remove_member(LoopMember* member);
  // Registers a member that the loop also owns: it lives until it calls release_member()
  // (holding a reference of its own while it does) or the loop is destroyed, which calls
  // its loop_gone() first. For work that outlives its io, such as a lingering close.
  void adopt_member(std::shared_ptr<LoopMember> member);
  void release_member(LoopMember* member);
  // A member has closed; ends a finish-with-disconnect once none is open.
  void member_closed();

  struct State;
  State& state() { return *state_; }

private:
  // run_until that also tells whether the loop was finished meanwhile.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit, bool* finished);

  std::unique_ptr<State> state_;
};

// Owns the tasks it queues: destroying the owner cancels those still queued.
class TaskOwner {
public:
  explicit TaskOwner(EventLoop& loop) : loop_(&loop) {}
  ~TaskOwner() { cancel_all(); }
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  TaskId queue(std::function<void()> fn);
  void cancel_all();
  EventLoop& loop() const { return *loop_; }

private:
  EventLoop* loop_;
  std::vector<TaskId> ids_;
};

// A callback that any thread may signal and that runs on its loop. Signals that arrive
// before the callback ran are merged into one call.
class Trigger {
public:
  Trigger(EventLoop& loop, std::function<void()> fn);
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  void signal();

  struct Core;

private:
  std::shared_ptr<Core> core_;
};

}  // namespace base
