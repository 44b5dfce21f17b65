#include "base/state_machine.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts heap allocations, so the figures show that stepping allocates nothing. Left out
// under the sanitizers, which bring their own allocator.
namespace {
std::atomic<long> g_allocs{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// GCC pairs the inlined malloc with the replaced operator delete and warns; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

namespace sm = base::sm;
using base::NextId;

struct Txn {
  long steps = 0;
  long passes = 0;
  int waits_left = 0;
};

using Builder = base::StateMachineBuilder<Txn>;
using Machine = base::StateMachine<Txn>;

// The shape of a flow step: a small free function that touches the record and goes on.
int state_step(Txn* t, NextId*) {
  ++t->steps;
  return sm::kNext;
}

int state_wait(Txn* t, NextId*) {
  if (t->waits_left > 0) {
    --t->waits_left;
    return sm::kWait;
  }
  return sm::kNext;
}

bool pre_run(Txn*, int*, NextId*) { return true; }
int post_next(Txn*, int status, NextId*) { return status == sm::kDone ? sm::kNext : sm::kError; }

// 30 function states: 10 in the root, 10 in a sub-machine, 10 in a sub-machine inside that
// one; both sub-machine states with pre and post callbacks, one state with a clean-up armed.
// `last` is the root's last state.
base::StateMachineDefPtr<Txn> build_30(base::StateFn<Txn> last = state_step) {
  auto cleanup = Builder("Clean up").add_state(1, "Cleanup", state_step).build();
  Builder inner("Inner");
  for (int i = 1; i <= 10; ++i) inner.add_state(i, "Inner state", state_step);
  Builder middle("Middle");
  for (int i = 1; i <= 5; ++i) middle.add_state(i, "Middle state", state_step);
  middle.add_sub_machine(6, "Inner", inner.build(), pre_run, post_next);
  for (int i = 7; i <= 11; ++i) middle.add_state(i, "Middle state", state_step);
  Builder root("Root");
  root.add_state(1, "Root state", state_step, cleanup);
  for (int i = 2; i <= 5; ++i) root.add_state(i, "Root state", state_step);
  root.add_sub_machine(6, "Middle", middle.build(), pre_run, post_next);
  for (int i = 7; i <= 10; ++i) root.add_state(i, "Root state", state_step);
  root.add_state(11, "Root state", last);
  return root.build();
}

// A fresh run of the 30-state machine to its end, run object included.
void BM_Run30StatesNested(benchmark::State& state) {
  const auto def = build_30();
  const bool traced = state.range(0) != 0;
  Txn txn;
  long entered = 0;
  const long before = g_allocs.load();
  for (auto _ : state) {
    Machine m(def);
    if (traced) m.set_trace([&entered](Txn*, const base::StateTraceEvent&) { ++entered; });
    benchmark::DoNotOptimize(m.run(&txn));
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["allocs/run"] = static_cast<double>(g_allocs.load() - before) / iters;
  state.counters["ns/state"] = benchmark::Counter(
      iters * 30, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(traced ? "with trace hook" : "no trace hook");
  benchmark::DoNotOptimize(entered);
}
BENCHMARK(BM_Run30StatesNested)->Arg(0)->Arg(1);

// The steps alone, without making the run object: one long run in which the root's last
// state jumps back to the first 999 times, through both sub-machines each pass.
int state_loop(Txn* t, NextId* next) {
  if (++t->passes % 1000 != 0) *next = 1;
  return sm::kNext;
}

void BM_Steps30StatesNested(benchmark::State& state) {
  const auto def = build_30(state_loop);
  Txn txn;
  long allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Machine m(def);
    txn.passes = 0;
    const long before = g_allocs.load();
    state.ResumeTiming();
    benchmark::DoNotOptimize(m.run(&txn));
    allocs += g_allocs.load() - before;
  }
  // 1000 passes of 30 function states; the loop state counts one step per pass.
  const double states = static_cast<double>(state.iterations()) * 1000 * 30;
  state.counters["allocs/run"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["ns/state"] =
      benchmark::Counter(states, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Steps30StatesNested);

// One wait/resume cycle: run() returns kWait from a state three machines deep, the next
// run() resumes it.
void BM_WaitResumeCycle(benchmark::State& state) {
  auto inner = Builder("Inner").add_state(1, "Waiting", state_wait).build();
  auto middle = Builder("Middle").add_sub_machine(1, "Inner", inner).build();
  auto root = Builder("Root").add_sub_machine(1, "Middle", middle).build();
  Txn txn;
  txn.waits_left = 1 << 30;
  Machine m(root);
  const long before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(m.run(&txn));
  state.counters["allocs/cycle"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WaitResumeCycle);

// Building the 30-state definition (flows build theirs per request).
void BM_Build30States(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_30());
}
BENCHMARK(BM_Build30States);

}  // namespace
