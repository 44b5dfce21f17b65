#include "base/event_loop.h"
#include "base/thread.h"
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TasksRunOnceInFifoOrder) {
  base::EventLoop loop;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) loop.queue_task([&order, i] { order.push_back(i); });
  // A task queued by a task runs after those already queued.
  loop.queue_task([&] { loop.queue_task([&] { order.push_back(99); }); });
  loop.queue_task([&] { order.push_back(5); });
  loop.run_until([&] { return order.size() == 7; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 99}));
  loop.poll();
  EXPECT_EQ(order.size(), 7u);
}

TEST(EventLoop, ChainedTasksRunInOneDrainYetCannotStarveTheLoop) {
  base::EventLoop loop;
  std::vector<std::string> order;
  // A task's follow-up runs in the same drain, before work that reached the loop meanwhile.
  loop.queue_task([&] {
    order.push_back("first");
    loop.post([&] { order.push_back("posted"); });
    loop.queue_task([&] { order.push_back("follow-up"); });
  });
  loop.run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "follow-up", "posted"}));

  // A task that queues itself for ever still lets the rest of the loop run.
  int spins = 0;
  bool stop = false;
  std::function<void()> spin = [&] {
    ++spins;
    if (!stop) loop.queue_task(spin);
  };
  loop.queue_task(spin);
  bool posted = false;
  loop.post([&] { posted = true; });
  EXPECT_TRUE(loop.run_until([&] { return posted; }, 5s));
  EXPECT_LT(spins, 1000);
  stop = true;
  loop.run_for(10ms);
}

TEST(EventLoop, TasksOfAnEventRunRightAfterItAndANestedRunStillRunsThem) {
  base::EventLoop loop;
  std::vector<std::string> order;
  // A timer coming due is one of the loop's events: what its callback queues runs as soon as
  // the callback returns, ahead of work that reached the loop meanwhile.
  base::Timer first(loop, [&] {
    loop.post([&] { order.push_back("posted"); });
    loop.queue_task([&] { order.push_back("task"); });
    order.push_back("timer");
  });
  first.start(1ms);
  ASSERT_TRUE(loop.run_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "task", "posted"}));

  // A callback that runs the loop until its own task has run does not wait for itself.
  bool ran = false;
  bool nested = false;
  base::Timer second(loop, [&] {
    loop.queue_task([&] { ran = true; });
    nested = loop.run_until([&] { return ran; }, 5s);
  });
  second.start(1ms);
  ASSERT_TRUE(loop.run_until([&] { return ran; }));
  EXPECT_TRUE(nested);
}

TEST(EventLoop, CancelledAndOwnedTasksNeverRun) {
  base::EventLoop loop;
  std::vector<std::string> ran;
  const base::TaskId a = loop.queue_task([&] { ran.push_back("a"); });
  loop.queue_task([&] { ran.push_back("b"); });
  EXPECT_TRUE(loop.cancel_task(a));
  EXPECT_FALSE(loop.cancel_task(a));
  {
    base::TaskOwner owner(loop);
    owner.queue([&] { ran.push_back("owned"); });
  }  // the owner goes before the loop runs: its task must not run
  auto owner = std::make_unique<base::TaskOwner>(loop);
  owner->queue([&] { ran.push_back("kept"); });
  // An owner destroyed by an earlier task in the same round cancels its later task.
  auto doomed = std::make_unique<base::TaskOwner>(loop);
  loop.queue_task([&] { doomed.reset(); });
  doomed->queue([&] { ran.push_back("doomed"); });
  loop.run_for(50ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "kept"}));
}

TEST(EventLoop, TriggerFromAnotherThreadRunsOnItsLoop) {
  base::LoopThread lt("trigger-loop");
  std::atomic<int> calls{0};
  std::atomic<bool> on_loop_thread{false};
  std::unique_ptr<base::Trigger> trigger;
  lt.call([&] {
    trigger = std::make_unique<base::Trigger>(lt.loop(), [&] {
      on_loop_thread = lt.loop().in_loop_thread();
      ++calls;
    });
  });
  std::thread other([&] { trigger->signal(); });
  other.join();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (calls == 0 && std::chrono::steady_clock::now() < end) base::sleep_us(2000);
  EXPECT_GE(calls.load(), 1);
  EXPECT_TRUE(on_loop_thread);
  lt.call([&] { trigger.reset(); });
}

TEST(EventLoop, DestroyedTriggerDoesNotRun) {
  base::EventLoop loop;
  int calls = 0;
  auto trigger = std::make_unique<base::Trigger>(loop, [&] { ++calls; });
  trigger->signal();
  trigger.reset();
  loop.run_for(20ms);
  EXPECT_EQ(calls, 0);
}

TEST(EventLoop, FinishFromAnotherThreadEndsRun) {
  base::EventLoop loop;
  std::thread t([&] {
    base::sleep_us(20000);
    loop.finish();
  });
  loop.run();  // returns only because of finish()
  t.join();
  EXPECT_FALSE(loop.running());
}

TEST(EventLoop, FinishBeforeRunIsNotLost) {
  base::EventLoop loop;
  loop.finish();
  loop.run();
  SUCCEED();
}

TEST(Timer, OneShotRestartStopAndRunningOnManualClock) {
  base::EventLoop loop(base::ClockMode::manual);
  int fired = 0;
  base::Timer t(loop, [&] { ++fired; });
  EXPECT_FALSE(t.running());
  t.start(75000);
  EXPECT_TRUE(t.running());
  loop.advance(74999);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(t.remaining_ms(), 1u);
  loop.advance(1);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.running());

  // start on a running timer restarts it from now.
  t.start(1000);
  loop.advance(600);
  t.start(1000);
  loop.advance(600);
  EXPECT_EQ(fired, 1);
  loop.advance(400);
  EXPECT_EQ(fired, 2);

  t.start(10);
  t.stop();
  loop.advance(100);
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(t.running());
}

TEST(Timer, ManualClockMovesNowAndFiresInDeadlineOrder) {
  base::EventLoop loop(base::ClockMode::manual);
  loop.set_wall_time(1700000000);
  std::vector<std::string> order;
  std::vector<std::int64_t> seen_now;
  base::Timer day(loop, [&] { order.push_back("day"); });
  base::Timer a(loop, [&] {
    order.push_back("a");
    seen_now.push_back(loop.now());
  });
  base::Timer b(loop, [&] { order.push_back("b"); });
  base::Timer c(loop, [&] { order.push_back("c"); });
  day.start(86400000);
  a.start(5000);
  c.start(900000);
  b.start(5000);  // same deadline as a, started later: fires after a
  loop.advance(86400000);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "day"}));
  EXPECT_EQ(seen_now, (std::vector<std::int64_t>{1700000005}));
  EXPECT_EQ(loop.now(), 1700000000 + 86400);
}

TEST(Timer, PeriodicFiresEachIntervalAndCanStopItself) {
  base::EventLoop loop(base::ClockMode::manual);
  int ticks = 0;
  std::unique_ptr<base::PeriodicTimer> p;
  p = std::make_unique<base::PeriodicTimer>(loop, 30000, [&] {
    if (++ticks == 3) p->stop();
  });
  loop.advance(30000 * 10);
  EXPECT_EQ(ticks, 3);
}

TEST(Timer, DestroyingATimerInsideItsCallbackIsSafe) {
  base::EventLoop loop(base::ClockMode::manual);
  int fired = 0;
  std::unique_ptr<base::Timer> t;
  t = std::make_unique<base::Timer>(loop, [&] {
    ++fired;
    t.reset();
  });
  t->start(5);
  loop.advance(10);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t, nullptr);
}

TEST(Timer, RealClockFires) {
  base::EventLoop loop;
  bool fired = false;
  base::Timer t(loop, [&] { fired = true; });
  t.start(20ms);
  EXPECT_TRUE(loop.run_until([&] { return fired; }));
}

}  // namespace

TEST(EventLoop, RunForTellsWhetherTheLoopWasFinished) {
  base::EventLoop loop;
  EXPECT_FALSE(loop.run_for(std::chrono::milliseconds(20)));
  loop.queue_task([&] { loop.finish(); });
  EXPECT_TRUE(loop.run_for(std::chrono::seconds(10)));
}
