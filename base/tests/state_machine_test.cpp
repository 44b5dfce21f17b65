/*
 * Tests base::StateMachine, which runs a shared StateMachineDef built by StateMachineBuilder over
 * a context pointer. Each run() walks states in insertion order: kNext or kNextAlt goes on,
 * optionally to a written next id, kDone or kError ends, and kWait returns so the next run()
 * resumes the same state. Sub-machine states run a nested definition between an optional pre and
 * post, and clean-up machines attached to entered states run innermost first on failure, cancel or
 * reset, and on a normal end only with a flag. Scripted queues in the context drive every
 * callback, whose calls are logged.
 */
#include "base/state_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sm = base::sm;
using base::NextId;
using base::StateId;

struct Ctx;
using Def = base::StateMachineDefPtr<Ctx>;
using Builder = base::StateMachineBuilder<Ctx>;
using Machine = base::StateMachine<Ctx>;

// A scripted answer: the result and, optionally, the next id written with it.
struct Step {
  // Defaults to going on without a jump, which is also the answer once a script runs out.
  int result = sm::kNext;
  NextId next;
};

struct PreStep {
  bool run = true;
  int status = sm::kNext;
  NextId next;
  // When run is false the pre skips the sub-machine; write_status false leaves the status
  // unwritten, which the tests show acting as kNext.
  bool write_status = true;
};

// The data every test machine runs over. Each callback is a template on a tag (the state's
// id wherever ids are unique in the tree); it logs its call and answers the next scripted
// step for its tag, or kNext when the script is used up.
struct Ctx {
  std::map<int, std::deque<Step>> steps;
  std::map<int, std::deque<PreStep>> pres;
  std::map<int, std::deque<Step>> posts;
  std::map<int, int> reset_at;  // tag -> status the state passes to self->reset()
  std::vector<std::string> log;
  // Set by tests that call reset or run on the machine from inside a state.
  Machine* self = nullptr;
  // Holds what a nested run() returned, -1 until one happens.
  int nested_run = -1;

  // Pops the next scripted step; a next id is written only if the step holds one, so an empty
  // NextId leaves the machine's own value alone.
  int answer(std::deque<Step>& q, NextId* next) {
    if (q.empty()) return sm::kNext;
    const Step s = q.front();
    q.pop_front();
    if (s.next) *next = s.next;
    return s.result;
  }
};

template <int Tag>
int step(Ctx* c, NextId* next) {
  c->log.push_back(std::to_string(Tag));
  // The reset happens before the state answers, so a test can show that the answer is then
  // overridden.
  if (auto it = c->reset_at.find(Tag); it != c->reset_at.end()) c->self->reset(it->second);
  return c->answer(c->steps[Tag], next);
}

// Clean-up form: logs "c<tag>/<reason>".
template <int Tag>
int cstep(Ctx* c, int reason, NextId* next) {
  // The reason is 4 for a teardown after a failure, cancel or reset, 1 for a normal end with
  // clean-ups flagged, and 0 when the function runs as an ordinary state.
  c->log.push_back("c" + std::to_string(Tag) + "/" + std::to_string(reason));
  return c->answer(c->steps[Tag], next);
}

template <int Tag>
bool pre(Ctx* c, int* status, NextId* next) {
  c->log.push_back("pre" + std::to_string(Tag));
  auto& q = c->pres[Tag];
  if (q.empty()) return true;
  const PreStep p = q.front();
  q.pop_front();
  // Status and next id are written only on a skip; a pre that lets the sub-machine run leaves both
  // alone.
  if (!p.run) {
    if (p.write_status) *status = p.status;
    if (p.next) *next = p.next;
  }
  return p.run;
}

// Logs "post<tag><<status received>".
template <int Tag>
int post(Ctx* c, int status, NextId* next) {
  // The status a post receives is how the sub-machine ended: 6 (kDone) after a good end, 4
  // (kError) after a failure.
  c->log.push_back("post" + std::to_string(Tag) + "<" + std::to_string(status));
  return c->answer(c->posts[Tag], next);
}

std::vector<int> run_all(Machine& m, Ctx& c, std::size_t times) {
  std::vector<int> out;
  // Collects the answer of each call in order.
  for (std::size_t i = 0; i < times; ++i) out.push_back(m.run(&c));
  return out;
}

using Log = std::vector<std::string>;

// --- Flat machines: order, jumps, results ---------------------------------------------

// Flat machines use one function per position; the log is turned back into state ids.
template <std::size_t... I>
constexpr auto make_flat_steps(std::index_sequence<I...>) {
  // Each position gets its own tag, so the log records positions, which the test maps back to ids;
  // a flat case can therefore have at most eight states.
  return std::array<base::StateFn<Ctx>, sizeof...(I)>{step<static_cast<int>(I)>...};
}
constexpr auto kFlatSteps = make_flat_steps(std::make_index_sequence<8>{});

constexpr StateId kMaxId = std::numeric_limits<StateId>::max();

struct FlatCase {
  const char* name;
  std::vector<StateId> ids;              // states in insertion order
  std::map<int, std::deque<Step>> script;  // by position in ids
  std::vector<int> runs;                 // answer of each run()
  std::vector<StateId> visits;           // ids of the states called, in order
};

TEST(StateMachineFlat, OrderJumpsAndResults) {
  // Scripts are keyed by position, not id; a written next id must exist or the run fails, and with
  // a repeated id the first state holding it is the jump target.
  const FlatCase cases[] = {
      {"insertion order, not id order", {1, 3, 2}, {}, {sm::kDone}, {1, 3, 2}},
      {"a written next id jumps", {1, 2, 3, 4}, {{0, {{sm::kNext, 3}}}}, {sm::kDone}, {1, 3, 4}},
      {"kNextAlt goes on like kNext", {1, 2, 3}, {{1, {{sm::kNextAlt, 1}, {sm::kNextAlt}}}},
       {sm::kDone}, {1, 2, 1, 2, 3}},
      {"a written id that does not exist fails", {1, 2}, {{0, {{sm::kNext, 9}}}}, {sm::kError},
       {1}},
      {"id 0 is an id like any other", {0, 5, 7}, {{2, {{sm::kNext, 0}}}}, {sm::kDone},
       {0, 5, 7, 0, 5, 7}},
      {"no next id is not 0", {0, 1, 2}, {}, {sm::kDone}, {0, 1, 2}},
      {"largest id", {kMaxId, 1}, {{1, {{sm::kNext, kMaxId}}}}, {sm::kDone},
       {kMaxId, 1, kMaxId, 1}},
      {"repeated id: a jump takes the first", {1, 2, 1}, {{1, {{sm::kNext, 1}}}}, {sm::kDone},
       {1, 2, 1, 2, 1}},
      {"kError fails; later states do not run", {1, 2, 3}, {{1, {{sm::kError}}}}, {sm::kError},
       {1, 2}},
      {"kError ignores a written next id", {1, 2, 3}, {{0, {{sm::kError, 3}}}}, {sm::kError},
       {1}},
      {"kDone ends at once, ignoring a written next id", {1, 2, 3}, {{1, {{sm::kDone, 1}}}},
       {sm::kDone}, {1, 2}},
      {"kWait returns; the same state runs again", {1, 2, 3},
       {{1, {{sm::kWait}, {sm::kWait}}}}, {sm::kWait, sm::kWait, sm::kDone}, {1, 2, 2, 2, 3}},
      {"a next id written before a wait is forgotten", {1, 2, 3}, {{0, {{sm::kWait, 3}}}},
       {sm::kWait, sm::kDone}, {1, 1, 2, 3}},
      {"unknown answer 0 fails", {1, 2}, {{0, {{0}}}}, {sm::kError}, {1}},
      {"unknown answer 2 fails", {1, 2}, {{0, {{2}}}}, {sm::kError}, {1}},
      {"unknown answer 7 fails", {1, 2}, {{0, {{7}}}}, {sm::kError}, {1}},
      {"an empty machine ends well", {}, {}, {sm::kDone}, {}},
      {"an ended run answers the same and runs nothing", {1, 2}, {{0, {{sm::kError}}}},
       {sm::kError, sm::kError}, {1}},
  };
  for (const FlatCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Builder b("flat");
    for (std::size_t i = 0; i < tc.ids.size(); ++i) {
      b.add_state(tc.ids[i], "state " + std::to_string(tc.ids[i]), kFlatSteps.at(i));
    }
    Ctx c;
    c.steps = tc.script;
    Machine m(b.build());
    // Each entry is a separate run() call, so a case that waits needs one per resumption, and the
    // last must end the machine, since finished() is checked.
    EXPECT_EQ(run_all(m, c, tc.runs.size()), tc.runs);
    std::vector<StateId> visits;
    // std::stoul turns each logged position back into an index into ids.
    for (const auto& pos : c.log) visits.push_back(tc.ids.at(std::stoul(pos)));
    EXPECT_EQ(visits, tc.visits);
    EXPECT_TRUE(m.finished());
  }
}

// --- Sub-machines ----------------------------------------------------------------------

// 1, 2 = sub {21, 22, 23}, 3
Def sub_21_23() {
  return Builder("sub").add_state(21, "21", step<21>).add_state(22, "22", step<22>)
      .add_state(23, "23", step<23>).build();
}

TEST(StateMachineSub, InnerResultsEndOnlyTheirOwnMachine) {
  struct Case {
    const char* name;
    Step inner;  // answer of state 22
    int result;
    Log log;
  };
  const Case cases[] = {
      {"kDone ends only the sub-machine", {sm::kDone}, sm::kDone, {"1", "21", "22", "3"}},
      {"kError without a post fails the parent", {sm::kError}, sm::kError, {"1", "21", "22"}},
      {"a jump stays inside the sub-machine", {sm::kNext, 21}, sm::kDone,
       {"1", "21", "22", "21", "22", "23", "3"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The sub-machine's own answer decides only whether the parent goes on (kDone) or fails
    // (kError without a post); a jump id is looked up inside the sub-machine.
    auto root = Builder("root").add_state(1, "1", step<1>).add_sub_machine(2, "2", sub_21_23())
                    .add_state(3, "3", step<3>).build();
    Ctx c;
    c.steps[22] = {tc.inner};
    Machine m(root);
    EXPECT_EQ(m.run(&c), tc.result);
    EXPECT_EQ(c.log, tc.log);
  }
}

TEST(StateMachineSub, PreRunsOrSkips) {
  struct Case {
    const char* name;
    PreStep pre;
    int result;
    Log log;
  };
  const Case cases[] = {
      {"runs", {true}, sm::kDone, {"1", "pre2", "21", "22", "23", "3", "4"}},
      {"skip with kNext", {false, sm::kNext}, sm::kDone, {"1", "pre2", "3", "4"}},
      {"skip without writing a status goes on", {false, sm::kError, {}, false}, sm::kDone,
       {"1", "pre2", "3", "4"}},
      {"skip with kNext and a next id", {false, sm::kNext, 4}, sm::kDone, {"1", "pre2", "4"}},
      {"skip with kNext to a missing id", {false, sm::kNext, 99}, sm::kError, {"1", "pre2"}},
      {"skip with kDone ends the parent well", {false, sm::kDone}, sm::kDone, {"1", "pre2"}},
      {"skip with kDone ignores the next id", {false, sm::kDone, 3}, sm::kDone, {"1", "pre2"}},
      {"skip with kError fails the parent", {false, sm::kError}, sm::kError, {"1", "pre2"}},
      {"skip with kError ignores the next id", {false, sm::kError, 3}, sm::kError,
       {"1", "pre2"}},
      {"skip with kWait is not allowed: fails", {false, sm::kWait}, sm::kError, {"1", "pre2"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // State 4 follows 3 so that a skip jumping to 4 can be told apart from going on to 3.
    auto root = Builder("root")
                    .add_state(1, "1", step<1>)
                    .add_sub_machine(2, "2", sub_21_23(), pre<2>)
                    .add_state(3, "3", step<3>)
                    .add_state(4, "4", step<4>)
                    .build();
    Ctx c;
    // Each case scripts only the pre's one call; a missing id, kWait or kError from a skipping pre
    // fails the parent, while kDone ends it well.
    c.pres[2] = {tc.pre};
    Machine m(root);
    EXPECT_EQ(m.run(&c), tc.result);
    EXPECT_EQ(c.log, tc.log);
  }
}

TEST(StateMachineSub, PostReceivesTheEndAndDecides) {
  struct Case {
    const char* name;
    bool with_post;
    Step inner;  // answer of state 22: kNext lets the sub-machine end well
    Step post;
    int result;
    Log log;
  };
  const Case cases[] = {
      {"done, post goes on", true, {}, {sm::kNext}, sm::kDone,
       {"1", "21", "22", "23", "post2<6", "3", "4"}},
      {"done, post jumps", true, {}, {sm::kNext, 4}, sm::kDone,
       {"1", "21", "22", "23", "post2<6", "4"}},
      {"done, post ends the parent", true, {}, {sm::kDone, 3}, sm::kDone,
       {"1", "21", "22", "23", "post2<6"}},
      {"done, post fails the parent", true, {}, {sm::kError}, sm::kError,
       {"1", "21", "22", "23", "post2<6"}},
      {"failed, post goes on", true, {sm::kError}, {sm::kNext}, sm::kDone,
       {"1", "21", "22", "post2<4", "3", "4"}},
      {"failed, post fails", true, {sm::kError}, {sm::kError}, sm::kError,
       {"1", "21", "22", "post2<4"}},
      {"post jumping to a missing id fails", true, {}, {sm::kNext, 99}, sm::kError,
       {"1", "21", "22", "23", "post2<6"}},
      {"post answering kWait fails", true, {}, {sm::kWait}, sm::kError,
       {"1", "21", "22", "23", "post2<6"}},
      {"no post: done goes on", false, {}, {}, sm::kDone, {"1", "21", "22", "23", "3", "4"}},
      {"no post: failed fails", false, {sm::kError}, {}, sm::kError, {"1", "21", "22"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without a post the sub-machine's end decides directly; with one, the post's answer replaces
    // it, and a missing jump id or kWait from a post fails.
    auto root = Builder("root")
                    .add_state(1, "1", step<1>)
                    .add_sub_machine(2, "2", sub_21_23(), nullptr, tc.with_post ? post<2> : nullptr)
                    .add_state(3, "3", step<3>)
                    .add_state(4, "4", step<4>)
                    .build();
    Ctx c;
    c.steps[22] = {tc.inner};
    c.posts[2] = {tc.post};
    Machine m(root);
    EXPECT_EQ(m.run(&c), tc.result);
    EXPECT_EQ(c.log, tc.log);
  }
}

TEST(StateMachineSub, EachEntryStartsFromTheFirstState) {
  // The first pass fails at 22; the post sends the parent back into the same state.
  auto root = Builder("root")
                  .add_state(1, "1", step<1>)
                  .add_sub_machine(2, "2", sub_21_23(), nullptr, post<2>)
                  .add_state(3, "3", step<3>)
                  .build();
  Ctx c;
  c.steps[22] = {{sm::kError}};
  c.posts[2] = {{sm::kNext, 2}};
  Machine m(root);
  EXPECT_EQ(m.run(&c), sm::kDone);
  // The second entry starts at 21 again, not at 22 where the first pass failed, and 22's script is
  // used up, so it goes on.
  EXPECT_EQ(c.log, (Log{"1", "21", "22", "post2<4", "21", "22", "23", "post2<6", "3"}));
}

TEST(StateMachineSub, WaitThreeLevelsDownResumesAtTheSameState) {
  // The fifth argument of add_state is the category, which active_state and trace events report.
  auto c3 = Builder("C").add_state(31, "31", step<31>).add_state(32, "Deep wait", step<32>, nullptr, 21)
                .add_state(33, "33", step<33>).build();
  auto b2 = Builder("B").add_state(21, "21", step<21>).add_sub_machine(22, "22", c3)
                .add_state(23, "23", step<23>).build();
  auto a1 = Builder("A").add_state(11, "11", step<11>).add_sub_machine(12, "12", b2)
                .add_state(13, "13", step<13>).build();
  auto root = Builder("root").add_state(1, "1", step<1>).add_sub_machine(2, "2", a1)
                  .add_state(3, "3", step<3>).build();
  Ctx c;
  c.steps[32] = {{sm::kWait}, {sm::kWait}};
  Machine m(root);
  EXPECT_EQ(m.run(&c), sm::kWait);
  auto active = m.active_state();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, 32u);
  EXPECT_EQ(active->description, "Deep wait");
  EXPECT_EQ(active->category, 21);
  EXPECT_EQ(m.run(&c), sm::kWait);
  EXPECT_EQ(m.run(&c), sm::kDone);
  // Each resumption calls 32 directly without re-entering 1, 11 or 21, and once 32 goes on, 33,
  // 23, 13 and 3 finish the levels in turn.
  EXPECT_EQ(c.log, (Log{"1", "11", "21", "31", "32", "32", "32", "33", "23", "13", "3"}));
  // Once the machine has ended there is no active state.
  EXPECT_FALSE(m.active_state());
}

TEST(StateMachineSub, SharedDefinitionRunsKeepTheirOwnCursors) {
  auto sub = sub_21_23();
  auto root = Builder("root").add_sub_machine(1, "1", sub).add_sub_machine(2, "2", sub).build();
  Ctx a, b;
  a.steps[22] = {{sm::kWait}};
  b.steps[23] = {{sm::kWait}, {sm::kWait}};
  // Both machines share one definition, which itself uses the same sub-machine twice; each machine
  // and each use keeps its own position.
  Machine ma(root), mb(root);
  EXPECT_EQ(ma.run(&a), sm::kWait);
  EXPECT_EQ(mb.run(&b), sm::kWait);
  EXPECT_EQ(ma.run(&a), sm::kDone);
  EXPECT_EQ(mb.run(&b), sm::kWait);
  EXPECT_EQ(mb.run(&b), sm::kDone);
  // For a, 22 waits once, so the first run stops there and the second finishes both sub-machines;
  // for b, 23 waits twice.
  EXPECT_EQ(a.log, (Log{"21", "22", "22", "23", "21", "22", "23"}));
  EXPECT_EQ(b.log, (Log{"21", "22", "23", "23", "23", "21", "22", "23"}));
}

// --- Clean-ups -------------------------------------------------------------------------

Def cleanup_of(base::CleanupStateFn<Ctx> fn, StateId id) {
  // A one-state clean-up machine whose state is the given clean-up function.
  return Builder("Clean up").add_state(id, "Cleaning up " + std::to_string(id), fn).build();
}

// root (flags) {1 +A, 2 = sub (sub_flags) {11 +B, 12 +C, 13} +D, 3}
Def tree_with_cleanups(unsigned root_flags, unsigned sub_flags) {
  // Clean-ups: 201 on state 1, 202 on 11, 203 on 12 and 204 on the sub-machine state 2; the third
  // builder argument is the flags.
  auto sub = Builder("sub", 0, sub_flags)
                 .add_state(11, "11", step<11>, cleanup_of(cstep<202>, 202))
                 .add_state(12, "12", step<12>, cleanup_of(cstep<203>, 203))
                 .add_state(13, "13", step<13>)
                 .build();
  return Builder("root", 0, root_flags)
      .add_state(1, "1", step<1>, cleanup_of(cstep<201>, 201))
      .add_sub_machine(2, "2", sub, nullptr, nullptr, cleanup_of(cstep<204>, 204))
      .add_state(3, "3", step<3>)
      .build();
}

TEST(StateMachineCleanup, RunInnermostFirstOnErrorResetAndCancel) {
  enum class Then { nothing, cancel, reset0, reset6, reset_wait };
  struct Case {
    const char* name;
    Step at13;
    Then then;  // between the first and the second run
    std::vector<int> runs;
    Log tail;  // the log after "1", "11", "12", "13"
  };
  // Every teardown runs the clean-ups of entered states innermost and latest first, 203 and 202
  // from the sub, then 204 and 201, each with reason 4. The status given to reset becomes the
  // run's result, except that kWait is taken as kError.
  const Case cases[] = {
      {"error", {sm::kError}, Then::nothing, {sm::kError},
       {"c203/4", "c202/4", "c204/4", "c201/4"}},
      {"cancel while waiting", {sm::kWait}, Then::cancel, {sm::kWait, sm::kError},
       {"c203/4", "c202/4", "c204/4", "c201/4"}},
      {"reset(0) reports 0", {sm::kWait}, Then::reset0, {sm::kWait, 0},
       {"c203/4", "c202/4", "c204/4", "c201/4"}},
      {"reset(6) reports 6, still as a teardown", {sm::kWait}, Then::reset6, {sm::kWait, sm::kDone},
       {"c203/4", "c202/4", "c204/4", "c201/4"}},
      {"reset(5) is taken as an error", {sm::kWait}, Then::reset_wait, {sm::kWait, sm::kError},
       {"c203/4", "c202/4", "c204/4", "c201/4"}},
      {"normal end runs none", {sm::kNext}, Then::nothing, {sm::kDone}, {"3"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ctx c;
    c.steps[13] = {tc.at13};
    // kFlagDefault runs no clean-ups on a normal end, as the last case shows.
    Machine m(tree_with_cleanups(sm::kFlagDefault, sm::kFlagDefault));
    std::vector<int> runs{m.run(&c)};
    if (tc.then == Then::cancel) m.cancel();
    if (tc.then == Then::reset0) m.reset(0);
    if (tc.then == Then::reset6) m.reset(sm::kDone);
    if (tc.then == Then::reset_wait) m.reset(sm::kWait);
    // Only cases with two results make a second run, the one that performs the teardown.
    if (tc.runs.size() > 1) runs.push_back(m.run(&c));
    EXPECT_EQ(runs, tc.runs);
    Log expected{"1", "11", "12", "13"};
    expected.insert(expected.end(), tc.tail.begin(), tc.tail.end());
    EXPECT_EQ(c.log, expected);
    EXPECT_TRUE(m.finished());
  }
}

TEST(StateMachineCleanup, NormalEndRunsThemOnlyWithFlag0x10) {
  struct Case {
    const char* name;
    unsigned root_flags;
    unsigned sub_flags;
    Log tail;  // after "1", "11", "12", "13"
  };
  // Flag bit 0x10 turns on normal-end clean-ups for that machine alone: the sub's run when the sub
  // ends, before 3, the root's after 3, each with reason 1.
  const Case cases[] = {
      {"neither flagged", 0x80, 0x80, {"3"}},
      {"root flagged: only the root's, reason 1", 0x90, 0x80, {"3", "c204/1", "c201/1"}},
      {"sub flagged: only the sub's, when it ends", 0x80, 0x90, {"c203/1", "c202/1", "3"}},
      {"both", 0x90, 0x90, {"c203/1", "c202/1", "3", "c204/1", "c201/1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ctx c;
    Machine m(tree_with_cleanups(tc.root_flags, tc.sub_flags));
    EXPECT_EQ(m.run(&c), sm::kDone);
    Log expected{"1", "11", "12", "13"};
    expected.insert(expected.end(), tc.tail.begin(), tc.tail.end());
    EXPECT_EQ(c.log, expected);
  }
}

TEST(StateMachineCleanup, ArmedOnlyForStatesEnteredAndOnlyOnce) {
  struct Case {
    const char* name;
    std::map<int, std::deque<Step>> script;
    Log log;
  };
  // A clean-up is armed when its state is entered: 5 is never reached, the skipped 4 never arms
  // 104, and 1 entered twice runs 101 once.
  const Case cases[] = {
      {"a state not reached arms nothing", {{2, {{sm::kError}}}}, {"1", "2", "c101/4"}},
      {"a skipped sub-machine state arms nothing", {{3, {{sm::kError}}}},
       {"1", "2", "pre4", "3", "c101/4"}},
      {"a state entered twice arms once", {{2, {{sm::kNext, 1}}}, {3, {{sm::kError}}}},
       {"1", "2", "1", "2", "pre4", "3", "c101/4"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // 1 +X, 2, (4 = skipped sub +Y), 3 +Z: 4 sits before 3 so a skip is passed on the way.
    auto root = Builder("root")
                    .add_state(1, "1", step<1>, cleanup_of(cstep<101>, 101))
                    .add_state(2, "2", step<2>)
                    .add_sub_machine(4, "4", sub_21_23(), pre<4>, nullptr,
                                     cleanup_of(cstep<104>, 104))
                    .add_state(3, "3", step<3>)
                    .add_state(5, "5", step<5>, cleanup_of(cstep<105>, 105))
                    .build();
    Ctx c;
    c.steps = tc.script;
    // The pre skips sub-machine 4 on its one call and goes on to 3.
    c.pres[4] = {{false, sm::kNext}};
    Machine m(root);
    EXPECT_EQ(m.run(&c), sm::kError);
    EXPECT_EQ(c.log, tc.log);
  }
}

TEST(StateMachineCleanup, AWaitingCleanupHoldsTheRunThenReportsTheResetStatus) {
  auto waiting_cleanup = Builder("Clean up Trevala", 22)
                             .add_state(301, "Waiting for response from Trevala", cstep<301>,
                                        nullptr, 22)
                             .add_state(302, "302", cstep<302>)
                             .build();
  auto root = Builder("root")
                  .add_state(1, "1", step<1>, waiting_cleanup)
                  .add_state(2, "2", step<2>)
                  .build();
  Ctx c;
  c.steps[2] = {{sm::kWait}};
  c.steps[301] = {{sm::kWait}, {sm::kWait}};
  Machine m(root);
  EXPECT_EQ(m.run(&c), sm::kWait);
  // A plain wait is not a clean-up.
  EXPECT_FALSE(m.cleaning_up());
  m.reset(0);
  EXPECT_FALSE(m.cleaning_up());  // marked, not yet torn down
  // This run starts the teardown: state 2 is not resumed, and 301 is called with reason 4 and
  // waits.
  EXPECT_EQ(m.run(&c), sm::kWait);
  EXPECT_TRUE(m.cleaning_up());
  auto active = m.active_state();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->description, "Waiting for response from Trevala");
  EXPECT_EQ(active->category, 22);
  m.cancel();  // a second reset while the clean-up runs: it still finishes; the last status wins
  EXPECT_EQ(m.run(&c), sm::kWait);
  // The third call to 301 gets kNext, 302 runs, and the run ends with kError from the cancel, the
  // latest status.
  EXPECT_EQ(m.run(&c), sm::kError);
  EXPECT_FALSE(m.cleaning_up());
  EXPECT_EQ(c.log, (Log{"1", "2", "c301/4", "c301/4", "c301/4", "c302/4"}));
}

TEST(StateMachineCleanup, ACleanupRunningAfterAFailureIsNotCutShortByAReset) {
  auto waiting_cleanup = Builder("cleanup").add_state(301, "301", cstep<301>)
                             .add_state(302, "302", cstep<302>).build();
  auto root = Builder("root").add_state(1, "1", step<1>, waiting_cleanup)
                  .add_state(2, "2", step<2>).build();
  Ctx c;
  c.steps[2] = {{sm::kError}};
  c.steps[301] = {{sm::kWait}};
  Machine m(root);
  EXPECT_EQ(m.run(&c), sm::kWait);
  EXPECT_TRUE(m.cleaning_up());  // the failure's clean-up waits
  // The reset does not stop the running clean-up, but its status 0 replaces kError as the result.
  m.reset(0);
  EXPECT_EQ(m.run(&c), 0);
  EXPECT_EQ(c.log, (Log{"1", "2", "c301/4", "c301/4", "c302/4"}));
}

TEST(StateMachineCleanup, ReasonReachesSubMachinesInsideACleanup) {
  // Clean-up machines may hold sub-machines (a clean-up that runs a device reset flow).
  auto inner = Builder("reset").add_state(311, "311", cstep<311>).build();
  auto cleanup = Builder("cleanup")
                     .add_state(301, "301", step<301>)
                     .add_sub_machine(302, "302", inner)
                     .build();
  // kFlagDefaultWithCleanup makes the normal end run clean-ups too; state 1 uses the clean-up form
  // outside a clean-up and so logs reason 0, while the nested 311 receives the outer clean-up's
  // reason.
  auto root = Builder("root", 0, sm::kFlagDefaultWithCleanup)
                  .add_state(1, "1", cstep<1>, cleanup)
                  .build();
  struct Case {
    const char* name;
    Step at1;
    int result;
    Log log;
  };
  const Case cases[] = {
      {"normal end", {sm::kNext}, sm::kDone, {"c1/0", "301", "c311/1"}},
      {"error", {sm::kError}, sm::kError, {"c1/0", "301", "c311/4"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ctx c;
    c.steps[1] = {tc.at1};
    Machine m(root);
    EXPECT_EQ(m.run(&c), tc.result);
    EXPECT_EQ(c.log, tc.log);
  }
}

TEST(StateMachineCleanup, ResetFromInsideAStateTearsDownInTheSameRun) {
  struct Case {
    const char* name;
    Step at2;
  };
  const Case cases[] = {{"state goes on", {sm::kNext}},
                        {"state waits", {sm::kWait}},
                        {"state ends the machine well", {sm::kDone}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto root = Builder("root")
                    .add_state(1, "1", step<1>, cleanup_of(cstep<101>, 101))
                    .add_state(2, "2", step<2>)
                    .add_state(3, "3", step<3>)
                    .build();
    Ctx c;
    Machine m(root);
    c.self = &m;
    // State 2 resets the machine while running; whatever it then answers, the same run() tears
    // down and returns kError, and 3 never runs.
    c.reset_at[2] = sm::kError;
    c.steps[2] = {tc.at2};
    EXPECT_EQ(m.run(&c), sm::kError);
    EXPECT_EQ(c.log, (Log{"1", "2", "c101/4"}));
  }
}

TEST(StateMachineCleanup, ACancelInsideASubMachineSkipsItsPost) {
  // The post would end the parent well, which would disarm the parent's clean-ups.
  auto sub = Builder("sub").add_state(11, "11", step<11>).build();
  auto root = Builder("root")
                  .add_state(1, "1", step<1>, cleanup_of(cstep<101>, 101))
                  .add_sub_machine(2, "2", sub, nullptr, post<2>)
                  .build();
  Ctx c;
  c.steps[11] = {{sm::kWait}};
  c.posts[2] = {{sm::kDone}};
  Machine m(root);
  EXPECT_EQ(m.run(&c), sm::kWait);
  m.cancel();
  // The cancel during the sub-machine's wait tears down at once: 11 and the post are not called
  // again, and 101 runs with reason 4.
  EXPECT_EQ(m.run(&c), sm::kError);
  EXPECT_EQ(c.log, (Log{"1", "11", "c101/4"}));
}

TEST(StateMachineCleanup, ResetBeforeTheFirstRunRunsNothing) {
  Ctx c;
  Machine m(tree_with_cleanups(sm::kFlagDefault, sm::kFlagDefault));
  // A reset before anything ran ends the run with its status and calls nothing; a later reset is
  // ignored.
  m.reset(0);
  EXPECT_EQ(m.run(&c), 0);
  EXPECT_EQ(m.run(&c), 0);
  EXPECT_TRUE(c.log.empty());
  m.reset(sm::kError);  // ignored once ended
  EXPECT_EQ(m.run(&c), 0);
}

// --- Trace and active state ------------------------------------------------------------

TEST(StateMachineTrace, SeesEveryEntryAndWaitOfANestedRun) {
  auto sub = Builder("sub")
                 .add_state(11, "Sub one", step<11>)
                 .add_state(12, "Sub two", step<12>, nullptr, 22)
                 .build();
  // The seventh argument of add_sub_machine is the category of the sub-machine state itself.
  auto root = Builder("root", 0, sm::kFlagDefaultWithCleanup)
                  .add_state(1, "One", step<1>, cleanup_of(cstep<101>, 101))
                  .add_sub_machine(2, "Sub", sub, nullptr, nullptr, nullptr, 30)
                  .add_sub_machine(4, "Skipped", sub, pre<4>)
                  .add_state(3, "", step<3>)
                  .build();
  Ctx c;
  c.steps[12] = {{sm::kWait}};
  c.pres[4] = {{false}};
  Machine m(root);
  Log trace;
  m.set_trace([&trace](Ctx*, const base::StateTraceEvent& e) {
    trace.push_back(std::string(e.kind == base::StateTraceKind::entered ? "enter " : "wait ") +
                    std::to_string(e.id) + " '" + std::string(e.description) + "' cat " +
                    std::to_string(e.category) + " depth " + std::to_string(e.depth));
  });
  EXPECT_EQ(m.run(&c), sm::kWait);
  EXPECT_EQ(m.run(&c), sm::kDone);
  // Entries and waits are reported with depth 0 for the root; the skipped sub-machine yields no
  // entry, resuming 12 yields none again, and the normal-end clean-up appears at depth 1.
  EXPECT_EQ(trace, (Log{
                       "enter 1 'One' cat 0 depth 0",
                       "enter 2 'Sub' cat 30 depth 0",
                       "enter 11 'Sub one' cat 0 depth 1",
                       "enter 12 'Sub two' cat 22 depth 1",
                       "wait 12 'Sub two' cat 22 depth 1",
                       "enter 3 '' cat 0 depth 0",
                       "enter 101 'Cleaning up 101' cat 0 depth 1",
                   }));
}

TEST(StateMachineTrace, ActiveStateIsTheDeepestDescribedState) {
  struct Case {
    const char* name;
    const char* inner_description;
    StateId id;
    const char* description;
    int category;
  };
  const Case cases[] = {
      {"inner state described", "Requesting PIN", 11, "Requesting PIN", 21},
      {"inner state without description", "", 2, "Sub", 30},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An inner state with an empty description is passed over in favour of the enclosing
    // sub-machine state, 2 with category 30.
    auto sub = Builder("sub").add_state(11, tc.inner_description, step<11>, nullptr, 21).build();
    auto root = Builder("root")
                    .add_state(1, "One", step<1>)
                    .add_sub_machine(2, "Sub", sub, nullptr, nullptr, nullptr, 30)
                    .build();
    Ctx c;
    c.steps[11] = {{sm::kWait}};
    Machine m(root);
    // Before the first run there is no active state.
    EXPECT_FALSE(m.active_state());
    EXPECT_EQ(m.run(&c), sm::kWait);
    auto active = m.active_state();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, tc.id);
    EXPECT_EQ(active->description, tc.description);
    EXPECT_EQ(active->category, tc.category);
  }
}

// --- Lifetime and misuse ---------------------------------------------------------------

TEST(StateMachineLife, DestroyingAWaitingRunFreesEverythingAndRunsNoCleanup) {
  Ctx c;
  c.steps[13] = {{sm::kWait}};
  std::weak_ptr<const base::StateMachineDef<Ctx>> watch;
  {
    auto def = tree_with_cleanups(sm::kFlagDefaultWithCleanup, sm::kFlagDefaultWithCleanup);
    watch = def;
    auto m = std::make_unique<Machine>(def);
    def.reset();
    EXPECT_EQ(m->run(&c), sm::kWait);
    EXPECT_FALSE(watch.expired());  // the run keeps its definition alive
    // Destroying the waiting run releases the definition and runs no clean-ups, although both
    // machines are flagged for them.
    m.reset();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(c.log, (Log{"1", "11", "12", "13"}));
}

int run_self(Ctx* c, NextId*) {
  // The nested call returns kWait at once without running anything.
  c->nested_run = c->self->run(c);
  return sm::kNext;
}

TEST(StateMachineLife, ARunFromInsideItsOwnCallbackDoesNothing) {
  auto root = Builder("root").add_state(1, "1", run_self).add_state(2, "2", step<2>).build();
  Ctx c;
  Machine m(root);
  c.self = &m;
  EXPECT_EQ(m.run(&c), sm::kDone);
  EXPECT_EQ(c.nested_run, sm::kWait);
  // run_self logs nothing, so only state 2 appears.
  EXPECT_EQ(c.log, (Log{"2"}));
}

TEST(StateMachineLife, MissingPiecesFailWhereTheyAreReached) {
  struct Case {
    const char* name;
    Def def;
    Log log;
  };
  // A missing definition fails at once; a state without a function or a sub-machine state without
  // a machine fails the run when reached, after the earlier states ran.
  const Case cases[] = {
      {"no definition", nullptr, {}},
      {"state without a function",
       Builder("root").add_state(1, "1", step<1>)
           .add_state(2, "2", static_cast<base::StateFn<Ctx>>(nullptr))
           .add_state(3, "3", step<3>).build(),
       {"1"}},
      {"sub-machine state without a machine",
       Builder("root").add_state(1, "1", step<1>).add_sub_machine(2, "2", nullptr)
           .add_state(3, "3", step<3>).build(),
       {"1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ctx c;
    Machine m(tc.def);
    EXPECT_EQ(m.run(&c), sm::kError);
    EXPECT_EQ(c.log, tc.log);
  }
}

// --- Reading a definition ---------------------------------------------------------------------

// A definition reads back as it was built: each state's id and description in insertion order,
// the machine a sub-machine state runs and the clean-up attached to a state, shared, not copied.
TEST(StateMachineView, StatesReadBackInInsertionOrderWithTheirMachines) {
  const Def cleanup = Builder("clean").add_state(1, "c1", cstep<1>).build();
  const Def sub = Builder("sub").add_state(1, "s1", step<1>).build();
  const Def root = Builder("root")
                       .add_state(7, "first", step<7>)
                       .add_sub_machine(3, "runs sub", sub, pre<3>, post<3>, cleanup)
                       .add_state(7, "same id", step<8>, cleanup)
                       .build();
  // Two states share id 7 and both are kept, so size() is 3.
  ASSERT_EQ(root->size(), 3u);
  const struct {
    StateId id;
    const char* description;
    const base::detail::MachineCore* sub;
    const base::detail::MachineCore* cleanup;
  } expected[] = {
      {7, "first", nullptr, nullptr},
      {3, "runs sub", sub.get(), cleanup.get()},
      {7, "same id", nullptr, cleanup.get()},
  };
  for (std::size_t i = 0; i < root->size(); ++i) {
    SCOPED_TRACE(i);
    const auto view = root->state_view(i);
    EXPECT_EQ(view.id, expected[i].id);
    EXPECT_EQ(view.description, expected[i].description);
    EXPECT_EQ(view.sub, expected[i].sub);
    EXPECT_EQ(view.cleanup, expected[i].cleanup);
  }
  // The view's sub pointer reaches the sub-machine definition, whose description is its builder
  // name.
  EXPECT_EQ(root->state_view(1).sub->description(), "sub");
}

}  // namespace
