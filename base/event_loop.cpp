#include "base/event_loop.h"

#include "base/loop_state.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

std::int64_t real_wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A peer that closes while we write must give an error, not end the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Exceptions must not cross a callback into the loop; one that does is reported and the
// loop goes on.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  for (;;) {
    try {
      return f();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "event loop: callback threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "event loop: callback threw\n");
    }
  }
}

constexpr auto kPredPoll = std::chrono::milliseconds(5);

constexpr std::size_t kChainedTasks = 64;

// A run of the loop inside one of its own completions (a nested run) must not leave a drain
// owed to that completion: it may be waiting for exactly those tasks. The drain is posted, and
// the nested run's completions drain their own.
class NestedRun {
public:
  explicit NestedRun(EventLoop::State& st) : outer_(completing) {
    completing = nullptr;
    if (outer_ == &st && std::exchange(st.drain_inline, false)) {
      asio::post(st.ctx, [s = &st] { s->drain_tasks(); });
    }
  }
  ~NestedRun() { completing = outer_; }
  NestedRun(const NestedRun&) = delete;
  NestedRun& operator=(const NestedRun&) = delete;

private:
  EventLoop::State* outer_;
};

}  // namespace

thread_local EventLoop::State* completing = nullptr;

bool LoopAnchor::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (state == nullptr) return false;
  asio::post(state->ctx, std::move(fn));
  return true;
}

EventLoop::State::State(ClockMode m)
    : work(asio::make_work_guard(ctx)),
      mode(m),
      origin(std::chrono::steady_clock::now()),
      manual_wall_base(real_wall_seconds()),
      wake(ctx),
      grace(ctx),
      anchor(std::make_shared<LoopAnchor>()) {
  thread = std::this_thread::get_id();
}

std::uint64_t EventLoop::State::now_ms() const {
  if (mode == ClockMode::manual) return manual_ms;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - origin)
                                        .count());
}

void EventLoop::State::drain_tasks() {
  TaskId last;
  {
    std::lock_guard lock(task_mutex);
    last = next_task - 1;
  }
  // Every task queued before this drain runs now, and so do up to kChainedTasks that they
  // queue: a chain of tasks (an io callback handing on to a runner) costs one pass of the
  // loop, not one per link, while a task that keeps queueing itself cannot starve io.
  std::size_t chained = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(task_mutex);
      auto& items = tasks.items;
      while (!items.empty() && !items.front().second) items.pop_front();  // cancelled
      if (items.empty()) {
        drain_posted = false;
        return;
      }
      if (items.front().first > last && chained++ == kChainedTasks) {
        // drain_posted stays set: queue_task finds the next drain already on its way.
        asio::post(ctx, [this] { drain_tasks(); });
        return;
      }
      fn = std::move(items.front().second);
      items.pop_front();
    }
    try {
      fn();
    } catch (...) {
      // The loop reports the exception and goes on; the tasks still queued keep a drain.
      asio::post(ctx, [this] { drain_tasks(); });
      throw;
    }
  }
}

void EventLoop::State::schedule(const std::shared_ptr<TimerCore>& t, std::uint64_t deadline) {
  if (t->running) unschedule(*t);
  t->running = true;
  t->deadline = deadline;
  t->seq = next_seq++;
  timers.emplace(std::make_pair(deadline, t->seq), t);
  arm_wake();
}

void EventLoop::State::unschedule(TimerCore& t) {
  if (!t.running) return;
  timers.erase(std::make_pair(t.deadline, t.seq));
  t.running = false;
}

void EventLoop::State::fire_due(std::uint64_t now) {
  while (!timers.empty() && timers.begin()->first.first <= now) {
    auto core = timers.begin()->second;  // keeps the timer alive while its callback runs
    timers.erase(timers.begin());
    core->running = false;
    if (core->interval != 0) {
      std::uint64_t next = core->deadline + core->interval;
      // On the real clock a periodic timer that fell behind skips the missed periods
      // instead of firing in a burst.
      if (mode == ClockMode::real && next <= now) next = now + core->interval;
      core->running = true;
      core->deadline = next;
      core->seq = next_seq++;
      timers.emplace(std::make_pair(next, core->seq), core);
    }
    if (core->fn) core->fn();
  }
}

void EventLoop::State::arm_wake() {
  if (mode != ClockMode::real || timers.empty()) return;
  const std::uint64_t first = timers.begin()->first.first;
  // A wait already armed for an earlier deadline will fire, run what is due and re-arm.
  if (wake_armed && wake_deadline <= first) return;
  wake_armed = true;
  wake_deadline = first;
  wake.expires_at(origin + std::chrono::milliseconds(first));
  wake.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    completion(*this, [this] {
      wake_armed = false;
      fire_due(now_ms());
      arm_wake();
    });
  });
}

void EventLoop::State::stop() {
  std::lock_guard lock(run_mutex);
  stop_requested = true;
  ctx.stop();
}

void EventLoop::State::check_finished() {
  if (!finishing) return;
  bool any_open = false;
  {
    std::lock_guard lock(member_mutex);
    for (auto* m : members) any_open = any_open || m->open();
  }
  if (!any_open) {
    finishing = false;
    grace.cancel();
    stop();
  }
}

EventLoop::EventLoop(ClockMode mode) : state_(std::make_unique<State>(mode)) {
  ignore_sigpipe_once();
  state_->anchor->state = state_.get();
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(state_->anchor->mutex);
    state_->anchor->state = nullptr;
  }
  std::vector<LoopMember*> members;
  {
    std::lock_guard lock(state_->member_mutex);
    members.swap(state_->members);
  }
  std::vector<std::shared_ptr<LoopMember>> adopted;
  {
    std::lock_guard lock(state_->member_mutex);
    adopted.swap(state_->adopted);
  }
  for (auto* m : members) m->loop_gone();
  // Adopted members go while the io context, which their descriptors and timers use,
  // still exists.
  adopted.clear();
  for (auto& [key, core] : state_->timers) {
    core->running = false;
    core->loop = nullptr;
  }
  state_->timers.clear();
}

void EventLoop::run() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.run_mutex);
    if (st.stop_requested) {
      st.stop_requested = false;
      return;
    }
    st.ctx.restart();
  }
  st.thread = std::this_thread::get_id();
  NestedRun nested(st);
  ++st.run_depth;
  guarded([&] { st.ctx.run(); });
  --st.run_depth;
  std::lock_guard lock(st.run_mutex);
  st.stop_requested = false;
}

std::size_t EventLoop::poll() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.run_mutex);
    if (st.stop_requested) return 0;
    st.ctx.restart();
  }
  st.thread = std::this_thread::get_id();
  NestedRun nested(st);
  ++st.run_depth;
  const std::size_t n = guarded([&] { return st.ctx.poll(); });
  --st.run_depth;
  return n;
}

bool EventLoop::run_for(std::chrono::milliseconds limit) {
  bool finished = false;
  run_until([] { return false; }, limit, &finished);
  return finished;
}

bool EventLoop::run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return run_until(pred, limit, nullptr);
}

bool EventLoop::run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit, bool* finished) {
  auto& st = *state_;
  {
    std::lock_guard lock(st.run_mutex);
    if (!st.stop_requested) st.ctx.restart();
  }
  st.thread = std::this_thread::get_id();
  NestedRun nested(st);
  const auto end = std::chrono::steady_clock::now() + limit;
  ++st.run_depth;
  bool result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (st.ctx.stopped() || now >= end) break;
    // Bounded waits: pred() may depend on other threads, which do not wake this loop.
    guarded([&] { return st.ctx.run_one_for(std::min<std::chrono::steady_clock::duration>(end - now, kPredPoll)); });
  }
  --st.run_depth;
  if (finished) *finished = st.ctx.stopped();
  if (st.ctx.stopped()) {
    std::lock_guard lock(st.run_mutex);
    st.stop_requested = false;
  }
  return result;
}

void EventLoop::finish() { state_->stop(); }

void EventLoop::finish_with_disconnect(std::uint64_t grace_ms) {
  post([st = state_.get(), grace_ms] {
    st->finishing = true;
    std::vector<LoopMember*> members;
    {
      std::lock_guard lock(st->member_mutex);
      members = st->members;
    }
    for (auto* m : members) {
      // A member may have been removed by an earlier one's callback.
      bool still = false;
      {
        std::lock_guard lock(st->member_mutex);
        still = std::find(st->members.begin(), st->members.end(), m) != st->members.end();
      }
      if (still) m->finish_disconnect();
    }
    st->check_finished();
    if (!st->finishing) return;
    st->grace.expires_after(std::chrono::milliseconds(grace_ms));
    st->grace.async_wait([st](const asio::error_code& ec) {
      if (ec || !st->finishing) return;
      st->finishing = false;
      st->stop();
    });
  });
}

bool EventLoop::running() const { return state_->run_depth.load() > 0; }

bool EventLoop::in_loop_thread() const { return state_->thread.load() == std::this_thread::get_id(); }

TaskId EventLoop::queue_task(std::function<void()> fn) {
  auto& st = *state_;
  TaskId id;
  bool post_drain = false;
  {
    std::lock_guard lock(st.task_mutex);
    id = st.next_task++;
    st.tasks.items.emplace_back(id, std::move(fn));
    if (!st.drain_posted) {
      st.drain_posted = true;
      if (completing == &st) {
        st.drain_inline = true;  // the completion under way drains when it ends
      } else {
        post_drain = true;
      }
    }
  }
  if (post_drain) asio::post(st.ctx, [s = &st] { s->drain_tasks(); });
  return id;
}

bool EventLoop::cancel_task(TaskId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->task_mutex);
  std::function<void()>* fn = state_->tasks.find(id);
  if (fn == nullptr) return false;
  dropped = std::exchange(*fn, nullptr);
  return true;
}

void EventLoop::post(std::function<void()> fn) { state_->anchor->post(std::move(fn)); }

ClockMode EventLoop::clock_mode() const { return state_->mode; }

std::int64_t EventLoop::now() const {
  if (state_->mode == ClockMode::manual) {
    return state_->manual_wall_base + static_cast<std::int64_t>(state_->manual_ms / 1000);
  }
  return real_wall_seconds();
}

std::uint64_t EventLoop::now_ms() const { return state_->now_ms(); }

void EventLoop::advance(std::uint64_t ms) {
  auto& st = *state_;
  if (st.mode != ClockMode::manual) return;
  const std::uint64_t target = st.manual_ms + ms;
  while (!st.timers.empty() && st.timers.begin()->first.first <= target) {
    st.manual_ms = std::max(st.manual_ms, st.timers.begin()->first.first);
    st.fire_due(st.manual_ms);
  }
  st.manual_ms = target;
}

void EventLoop::set_wall_time(std::int64_t seconds) {
  if (state_->mode != ClockMode::manual) return;
  state_->manual_wall_base = seconds - static_cast<std::int64_t>(state_->manual_ms / 1000);
}

asio::io_context& EventLoop::context() { return state_->ctx; }

void EventLoop::add_member(LoopMember* member) {
  std::lock_guard lock(state_->member_mutex);
  state_->members.push_back(member);
}

void EventLoop::remove_member(LoopMember* member) {
  {
    std::lock_guard lock(state_->member_mutex);
    auto& v = state_->members;
    v.erase(std::remove(v.begin(), v.end(), member), v.end());
  }
  member_closed();
}

void EventLoop::adopt_member(std::shared_ptr<LoopMember> member) {
  if (!member) return;
  std::lock_guard lock(state_->member_mutex);
  state_->members.push_back(member.get());
  state_->adopted.push_back(std::move(member));
}

void EventLoop::release_member(LoopMember* member) {
  std::shared_ptr<LoopMember> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(state_->member_mutex);
    auto& v = state_->adopted;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& m) { return m.get() == member; });
    if (it != v.end()) {
      dropped = std::move(*it);
      v.erase(it);
    }
  }
  remove_member(member);
}

void EventLoop::member_closed() {
  if (!state_->finishing) return;
  // Checked from a task so that a member closing inside finish_disconnect() is counted
  // after every member had its turn.
  post([st = state_.get()] { st->check_finished(); });
}

TaskId TaskOwner::queue(std::function<void()> fn) {
  // Forget ids of tasks that already ran so that a long-lived owner does not grow.
  if (ids_.size() >= 64) {
    auto& st = loop_->state();
    std::lock_guard lock(st.task_mutex);
    ids_.erase(std::remove_if(ids_.begin(), ids_.end(),
                              [&](TaskId id) { return st.tasks.find(id) == nullptr; }),
               ids_.end());
  }
  const TaskId id = loop_->queue_task(std::move(fn));
  ids_.push_back(id);
  return id;
}

void TaskOwner::cancel_all() {
  for (TaskId id : ids_) loop_->cancel_task(id);
  ids_.clear();
}

struct Trigger::Core {
  std::shared_ptr<LoopAnchor> anchor;
  std::function<void()> fn;
  std::atomic<bool> pending{false};
  std::atomic<bool> alive{true};
};

Trigger::Trigger(EventLoop& loop, std::function<void()> fn) : core_(std::make_shared<Core>()) {
  core_->anchor = loop.state().anchor;
  core_->fn = std::move(fn);
}

Trigger::~Trigger() { core_->alive = false; }

void Trigger::signal() {
  if (core_->pending.exchange(true)) return;
  core_->anchor->post([core = core_] {
    core->pending = false;
    if (core->alive && core->fn) core->fn();
  });
}

}  // namespace base
