// State-machine definitions: the vocabulary of the engine and the immutable tables that
// drivers and flows build, one builder function per machine, and share.
//
// A definition is never changed once built. Inserting a machine into another as a
// sub-machine, or attaching it as a clean-up, only shares it; each run (StateMachine,
// base/state_machine.h) keeps its own cursors, so every entry of a sub-machine state starts
// the sub-machine afresh from its first state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// State ids are any 64-bit values; they need not be contiguous, may start at 0 and may
// repeat (a jump goes to the first state inserted with the id).
using StateId = std::uint64_t;

// The next id a state function, pre or post callback may write. Left empty it means "the
// state inserted after this one"; being an optional, it differs from every id, 0 included.
using NextId = std::optional<StateId>;

namespace sm {

// Results of state functions, of pre callbacks that skip, and of post callbacks.
// StateMachine::run answers kWait, kDone or kError (or the status given to reset()).
inline constexpr int kNext = 1;     // go on: to the written next id, else to the successor
inline constexpr int kNextAlt = 3;  // the same as kNext
inline constexpr int kError = 4;    // the machine holding the state ends failed
inline constexpr int kWait = 5;     // back to the event loop; the same state runs on the next run
inline constexpr int kDone = 6;     // the machine holding the state (only that one) ends well

// Machine flags.
inline constexpr unsigned kFlagCleanupOnEnd = 0x10;  // clean-ups also run on a normal end
inline constexpr unsigned kFlagDefault = 0x80;       // every machine carries it
inline constexpr unsigned kFlagDefaultWithCleanup = kFlagDefault | kFlagCleanupOnEnd;  // 0x90

// Reason handed to clean-up state functions (CleanupStateFn).
inline constexpr int kReasonNone = 0;   // not running as a clean-up
inline constexpr int kReasonEnd = 1;    // the holding machine ended well (kFlagCleanupOnEnd)
inline constexpr int kReasonError = 4;  // it failed, or its run was reset or cancelled

}  // namespace sm

// The callbacks, in the form flows and drivers write them as free functions.
//
// A state function does one step and answers a result above.
template <class Data>
using StateFn = int (*)(Data* data, NextId* next);
// The form for states of clean-up machines that need to know why they run. Sub-machines run
// inside a clean-up see its reason; outside clean-ups the reason is sm::kReasonNone.
template <class Data>
using CleanupStateFn = int (*)(Data* data, int reason, NextId* next);
// Called when a sub-machine state is reached. true runs the sub-machine; false skips it with
// *status (kNext, preset, or kDone / kError) and the optional next id.
template <class Data>
using PreFn = bool (*)(Data* data, int* status, NextId* next);
// Called with the sub-machine's end status (kDone or kError); answers the state's own result
// (kNext, kDone or kError) and may write the next id.
template <class Data>
using PostFn = int (*)(Data* data, int status, NextId* next);

template <class Data>
class StateMachineDef;
template <class Data>
using StateMachineDefPtr = std::shared_ptr<const StateMachineDef<Data>>;

// --- Implementation detail: the type-erased table the engine walks. The builder below holds
// --- it by value, so it is declared first; flows never use it directly.

namespace detail {

// Callbacks are stored as generic function pointers next to a thunk that casts them back to
// their own type: the engine is compiled once for every data type, and a step costs two
// indirect calls and no allocation.
using AnyFn = void (*)();
using StateThunk = int (*)(AnyFn fn, void* data, int reason, NextId* next);
using PreThunk = bool (*)(AnyFn fn, void* data, int* status, NextId* next);
using PostThunk = int (*)(AnyFn fn, void* data, int status, NextId* next);

class MachineCore;
using CorePtr = std::shared_ptr<const MachineCore>;

struct StateEntry {
  StateId id = 0;
  int category = 0;
  std::string description;
  AnyFn fn = nullptr;  // function state
  StateThunk fn_thunk = nullptr;
  CorePtr sub;  // sub-machine state
  AnyFn pre = nullptr;
  PreThunk pre_thunk = nullptr;
  AnyFn post = nullptr;
  PostThunk post_thunk = nullptr;
  CorePtr cleanup;
};

class MachineCore {
public:
  const std::string& description() const { return description_; }
  int category() const { return category_; }
  unsigned flags() const { return flags_; }
  std::size_t size() const { return states_.size(); }

  // What a state is, for code that reads a definition rather than runs it (a check that walks
  // every machine a flow can reach). Valid while the definition lives.
  struct StateView {
    StateId id;
    std::string_view description;
    const MachineCore* sub;      // the sub-machine of a sub-machine state; null for a function
    const MachineCore* cleanup;  // the clean-up attached to the state; null when none
  };
  // The state inserted at position i (0 <= i < size()).
  StateView state_view(std::size_t i) const {
    const StateEntry& s = states_[i];
    return {s.id, s.description, s.sub.get(), s.cleanup.get()};
  }

private:
  friend class BuilderCore;
  friend class RunCore;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  const StateEntry& state(std::size_t i) const { return states_[i]; }
  // Position of the first state inserted with id, or npos.
  std::size_t find(StateId id) const;

  std::string description_;
  int category_ = 0;
  unsigned flags_ = 0;
  std::vector<StateEntry> states_;
  std::vector<std::pair<StateId, std::size_t>> by_id_;  // sorted by id, first insertion first
  // Bounds over every run of this machine, so a run reserves its stacks once.
  std::size_t max_depth_ = 1;  // frames on the cursor stack
  std::size_t max_armed_ = 0;  // clean-ups armed at once
};

// Fills a MachineCore; the typed builder forwards to it.
class BuilderCore {
public:
  BuilderCore(std::string_view description, int category, unsigned flags);
  void add(StateEntry entry) { core_.states_.push_back(std::move(entry)); }
  // Completes the id index and the run bounds; the builder is left empty.
  MachineCore finish();

private:
  MachineCore core_;
};

template <class Data>
struct Thunks {
  static int state(AnyFn fn, void* data, int, NextId* next) {
    return reinterpret_cast<StateFn<Data>>(fn)(static_cast<Data*>(data), next);
  }
  static int cleanup_state(AnyFn fn, void* data, int reason, NextId* next) {
    return reinterpret_cast<CleanupStateFn<Data>>(fn)(static_cast<Data*>(data), reason, next);
  }
  static bool pre(AnyFn fn, void* data, int* status, NextId* next) {
    return reinterpret_cast<PreFn<Data>>(fn)(static_cast<Data*>(data), status, next);
  }
  static int post(AnyFn fn, void* data, int status, NextId* next) {
    return reinterpret_cast<PostFn<Data>>(fn)(static_cast<Data*>(data), status, next);
  }
};

template <class Fn>
AnyFn erase(Fn fn) {
  return reinterpret_cast<AnyFn>(fn);
}

}  // namespace detail

// A built machine for runs over Data. Only its builder makes one.
template <class Data>
class StateMachineDef final : public detail::MachineCore {
public:
  explicit StateMachineDef(detail::MachineCore&& core) : detail::MachineCore(std::move(core)) {}
};

// Builds one machine, states in the order in which they run:
//
//   return StateMachineBuilder<v_txn_t>("Check password")
//       .add_state(1, "Checking password", state_chkpwd_request)
//       .add_sub_machine(2, "Checking password", v_create_state_machine_trevala())
//       .add_state(3, "Checking password", state_chkpwd_check)
//       .build();
//
// A missing function or sub-machine is not refused here: the state fails its machine when
// it is reached, so the fault shows where it happens.
template <class Data>
class StateMachineBuilder {
public:
  explicit StateMachineBuilder(std::string_view description, int category = 0,
                               unsigned flags = sm::kFlagDefault);

  StateMachineBuilder& add_state(StateId id, std::string_view description, StateFn<Data> fn,
                                 StateMachineDefPtr<Data> cleanup = nullptr, int category = 0);
  StateMachineBuilder& add_state(StateId id, std::string_view description,
                                 CleanupStateFn<Data> fn,
                                 StateMachineDefPtr<Data> cleanup = nullptr, int category = 0);
  // pre, post and cleanup may each be absent. Without a post, kDone of the sub-machine goes
  // on to the next state and kError fails this machine.
  StateMachineBuilder& add_sub_machine(StateId id, std::string_view description,
                                       StateMachineDefPtr<Data> sub, PreFn<Data> pre = nullptr,
                                       PostFn<Data> post = nullptr,
                                       StateMachineDefPtr<Data> cleanup = nullptr,
                                       int category = 0);

  // The finished, immutable definition. The builder is left empty.
  StateMachineDefPtr<Data> build();

private:
  // The fields every kind of state has.
  static detail::StateEntry entry(StateId id, std::string_view description,
                                  StateMachineDefPtr<Data> cleanup, int category);

  detail::BuilderCore core_;
};

// --- Builder members.

template <class Data>
StateMachineBuilder<Data>::StateMachineBuilder(std::string_view description, int category,
                                               unsigned flags)
    : core_(description, category, flags) {}

template <class Data>
StateMachineBuilder<Data>& StateMachineBuilder<Data>::add_state(StateId id,
                                                                std::string_view description,
                                                                StateFn<Data> fn,
                                                                StateMachineDefPtr<Data> cleanup,
                                                                int category) {
  detail::StateEntry e = entry(id, description, std::move(cleanup), category);
  if (fn) {
    e.fn = detail::erase(fn);
    e.fn_thunk = &detail::Thunks<Data>::state;
  }
  core_.add(std::move(e));
  return *this;
}

template <class Data>
StateMachineBuilder<Data>& StateMachineBuilder<Data>::add_state(StateId id,
                                                                std::string_view description,
                                                                CleanupStateFn<Data> fn,
                                                                StateMachineDefPtr<Data> cleanup,
                                                                int category) {
  detail::StateEntry e = entry(id, description, std::move(cleanup), category);
  if (fn) {
    e.fn = detail::erase(fn);
    e.fn_thunk = &detail::Thunks<Data>::cleanup_state;
  }
  core_.add(std::move(e));
  return *this;
}

template <class Data>
StateMachineBuilder<Data>& StateMachineBuilder<Data>::add_sub_machine(
    StateId id, std::string_view description, StateMachineDefPtr<Data> sub, PreFn<Data> pre,
    PostFn<Data> post, StateMachineDefPtr<Data> cleanup, int category) {
  detail::StateEntry e = entry(id, description, std::move(cleanup), category);
  e.sub = std::move(sub);
  if (pre) {
    e.pre = detail::erase(pre);
    e.pre_thunk = &detail::Thunks<Data>::pre;
  }
  if (post) {
    e.post = detail::erase(post);
    e.post_thunk = &detail::Thunks<Data>::post;
  }
  core_.add(std::move(e));
  return *this;
}

template <class Data>
detail::StateEntry StateMachineBuilder<Data>::entry(StateId id, std::string_view description,
                                                    StateMachineDefPtr<Data> cleanup, int category) {
  detail::StateEntry e;
  e.id = id;
  e.category = category;
  e.description = description;
  e.cleanup = std::move(cleanup);
  return e;
}

template <class Data>
StateMachineDefPtr<Data> StateMachineBuilder<Data>::build() {
  return std::make_shared<const StateMachineDef<Data>>(core_.finish());
}

}  // namespace base
