// State-machine engine shared by the device drivers and the service flows.
//
// Definitions (base/state_machine_def.h) are immutable tables built by StateMachineBuilder;
// a StateMachine is one run of a definition over a caller's Data, driven from the event loop:
//
//   auto m = std::make_unique<StateMachine<v_txn_t>>(v_create_state_machine_txn());
//   m->set_trace(sm_tracer);
//   switch (m->run(txn)) { case sm::kWait: ...; case sm::kDone: ...; case sm::kError: ... }
//
// Rules:
// - States run in insertion order. A state function answers
//     kNext / kNextAlt  go to the id it wrote, else to the state inserted after it; after the
//                       last state the machine ends well; a written id that does not exist
//                       ends the machine failed;
//     kError            the machine ends failed;
//     kWait             run() returns kWait; the next run() calls the same state again;
//     kDone             the machine ends well at once (in a sub-machine, only that one).
//   Any other answer ends the machine failed.
// - A sub-machine state runs a fresh run of its sub-machine from its first state every time
//   it is entered. Its pre callback may skip it (kNext with an optional next id, kDone, or
//   kError which fails the holding machine); its post callback turns the sub-machine's end
//   (kDone / kError) into the state's own result. Without a post, kDone goes on and kError
//   fails the holding machine. A skipped sub-machine state counts as not entered.
// - A wait anywhere down the stack makes run() answer kWait; run() answers kDone when the
//   machine ended well and kError when it failed.
// - Clean-up machines are attached to states and armed when their state is entered (once per
//   run of the holding machine, however often it is entered). When the holding machine ends
//   failed, or the run is reset or cancelled, its armed clean-ups run, most recently armed
//   first and innermost machine first, with reason kReasonError; with kFlagCleanupOnEnd they
//   also run on a normal end, with reason kReasonEnd. Clean-ups may wait like any state; how
//   a clean-up itself ends does not change how its machine ends.
// - reset(status) marks the run: at the next run() (or at once, when called from inside one
//   of the run's callbacks) every machine on the stack is torn down innermost first, its
//   armed clean-ups run to their end, and run() then answers status. No post callback is
//   called on the way out. A clean-up already running finishes first.
// - Destroying a StateMachine, waiting or not, frees everything; clean-ups do not run.
// - The trace hook sees every state entered (nested and clean-up states too) and every state
//   that answers kWait, with the state's description; active_state() is the deepest state on
//   the stack that has a description.
#pragma once

#include "base/state_machine_def.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class StateTraceKind {
  entered,  // a state was entered
  waits,    // a state answered kWait
};

struct StateTraceEvent {
  StateTraceKind kind;
  StateId id;
  std::string_view description;  // valid while the definition lives
  int category;
  std::size_t depth;  // 0 for the states of the machine run() was given
};

struct ActiveState {
  StateId id;
  std::string_view description;  // valid while the definition lives
  int category;
};

// --- Implementation detail: the run, compiled once for every data type. StateMachine holds
// --- it by value, so it is declared first; flows never use it directly.

namespace detail {

class RunCore {
public:
  using Hook = std::function<void(void* data, const StateTraceEvent& event)>;

  explicit RunCore(const MachineCore* root);
  RunCore(const RunCore&) = delete;
  RunCore& operator=(const RunCore&) = delete;
  RunCore(RunCore&&) noexcept = default;
  RunCore& operator=(RunCore&&) noexcept = default;

  int run(void* data);
  void reset(int status);
  void set_hook(Hook hook) { hook_ = std::move(hook); }
  std::optional<ActiveState> active_state() const;
  bool finished() const { return finished_; }
  bool cleaning_up() const { return !frames_.empty() && frames_.back().in_cleanup; }

private:
  enum class Phase : unsigned char {
    enter,     // the cursor moved to the state; not yet entered
    call,      // a function state was entered; its function runs (again) next
    sub,       // a sub-machine state runs the frame above
    teardown,  // the machine ended: armed clean-ups run, then the frame is popped
  };

  // One machine on the cursor stack.
  struct Frame {
    const MachineCore* def;
    std::size_t index;        // current state
    std::size_t armed_begin;  // this frame's clean-ups are armed_[armed_begin..]
    Phase phase;
    bool in_cleanup;       // a clean-up machine or inside one: a reset lets it finish
    bool is_cleanup_root;  // runs an armed clean-up of the frame below
    int reason;            // handed to CleanupStateFn
    int end_status;        // while tearing down
    int cleanup_reason;    // while tearing down
  };

  struct Armed {
    const MachineCore* cleanup;
    std::size_t state;  // the index of the state that armed it, in the frame that holds it
  };

  int loop();
  void push(const MachineCore* def, int reason, bool in_cleanup, bool is_cleanup_root);
  void enter(Frame& f);
  void settle(Frame& f, int result, const NextId& next);
  void end_frame(Frame& f, int status);
  void child_ended(Frame& parent, int status);
  void mark_entered(const Frame& f, const StateEntry& s);
  void trace(StateTraceKind kind, const Frame& f) const;
  int finish(int status);
  bool aborts(const Frame& f) const { return aborting_ && !f.in_cleanup; }

  const MachineCore* root_;
  std::vector<Frame> frames_;
  std::vector<Armed> armed_;
  Hook hook_;
  void* data_ = nullptr;
  int reset_status_ = sm::kError;
  int final_ = sm::kError;
  bool aborting_ = false;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace detail

template <class Data>
class StateMachine {
public:
  using TraceHook = std::function<void(Data* data, const StateTraceEvent& event)>;

  // A null definition gives a run that fails at once. Move-only: a run is one cursor stack.
  explicit StateMachine(StateMachineDefPtr<Data> def);

  // Runs until a state waits (kWait) or the machine ends (kDone, kError, or the status given
  // to reset()). Once ended, it answers the same status again and runs nothing. Called from
  // inside one of this run's own callbacks it does nothing and answers kWait.
  int run(Data* data);
  // Tears the run down at the next run(), clean-ups first; that run() answers status.
  // kWait would read as "still waiting" and is taken as kError. Ignored once the run ended.
  void reset(int status);
  void cancel() { reset(sm::kError); }

  void set_trace(TraceHook hook);
  // The deepest active state that has a description; nothing before the first run and once
  // the run has ended.
  std::optional<ActiveState> active_state() const;
  bool finished() const;
  // True while the run stands in a clean-up (it waits in one of its states).
  bool cleaning_up() const { return core_.cleaning_up(); }

private:
  StateMachineDefPtr<Data> def_;
  detail::RunCore core_;
};

// --- StateMachine members.

template <class Data>
StateMachine<Data>::StateMachine(StateMachineDefPtr<Data> def)
    : def_(std::move(def)), core_(def_.get()) {}

template <class Data>
int StateMachine<Data>::run(Data* data) {
  return core_.run(data);
}

template <class Data>
void StateMachine<Data>::reset(int status) {
  core_.reset(status);
}

template <class Data>
void StateMachine<Data>::set_trace(TraceHook hook) {
  if (!hook) {
    core_.set_hook(nullptr);
    return;
  }
  core_.set_hook([h = std::move(hook)](void* data, const StateTraceEvent& event) {
    h(static_cast<Data*>(data), event);
  });
}

template <class Data>
std::optional<ActiveState> StateMachine<Data>::active_state() const {
  return core_.active_state();
}

template <class Data>
bool StateMachine<Data>::finished() const {
  return core_.finished();
}

}  // namespace base
