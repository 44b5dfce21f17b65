#include "base/state_machine.h"

#include <algorithm>

namespace base::detail {

// --- Definitions

std::size_t MachineCore::find(StateId id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const auto& entry, StateId key) { return entry.first < key; });
  return it != by_id_.end() && it->first == id ? it->second : npos;
}

BuilderCore::BuilderCore(std::string_view description, int category, unsigned flags) {
  core_.description_ = description;
  core_.category_ = category;
  core_.flags_ = flags;
}

MachineCore BuilderCore::finish() {
  MachineCore& c = core_;
  c.by_id_.clear();
  c.by_id_.reserve(c.states_.size());
  for (std::size_t i = 0; i < c.states_.size(); ++i) c.by_id_.emplace_back(c.states_[i].id, i);
  // Stable, so that among repeated ids the first inserted is found.
  std::stable_sort(c.by_id_.begin(), c.by_id_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Children are finished before they are inserted, so their bounds are already known.
  // A sub-machine or clean-up runs one frame above this machine's frame; the clean-ups
  // armed at once are at most one per state here plus those of the deepest child.
  std::size_t child_depth = 0;
  std::size_t child_armed = 0;
  std::size_t own_armed = 0;
  for (const StateEntry& s : c.states_) {
    for (const CorePtr* child : {&s.sub, &s.cleanup}) {
      if (!*child) continue;
      child_depth = std::max(child_depth, (*child)->max_depth_);
      child_armed = std::max(child_armed, (*child)->max_armed_);
    }
    if (s.cleanup) ++own_armed;
  }
  c.max_depth_ = 1 + child_depth;
  c.max_armed_ = own_armed + child_armed;

  MachineCore out = std::move(core_);
  core_ = MachineCore{};
  return out;
}

// --- Runs
//
// The run is an explicit stack of frames, one per machine being run, driven by loop(): the
// top frame either enters its current state, calls its state function, or tears down (runs
// its armed clean-ups, each as a frame pushed on top, then pops itself and hands its end
// status to the frame below). Nothing allocates after the constructor: the stacks are
// reserved to the definition's bounds.

RunCore::RunCore(const MachineCore* root) : root_(root) {
  if (root_) {
    frames_.reserve(root_->max_depth_);
    armed_.reserve(root_->max_armed_);
  }
}

int RunCore::run(void* data) {
  if (running_) return sm::kWait;
  if (finished_) return final_;
  const bool starting = frames_.empty();
  if (starting && aborting_) return finish(reset_status_);
  if (starting && !root_) return finish(sm::kError);

  // Callbacks must not throw; should one do so anyway, the run stays usable.
  struct Running {
    bool& flag;
    explicit Running(bool& f) : flag(f) { flag = true; }
    ~Running() { flag = false; }
  } running(running_);
  data_ = data;
  if (starting) push(root_, sm::kReasonNone, false, false);
  return loop();
}

void RunCore::reset(int status) {
  if (finished_) return;
  aborting_ = true;
  reset_status_ = status == sm::kWait ? sm::kError : status;
}

std::optional<ActiveState> RunCore::active_state() const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->index >= it->def->size()) continue;
    const StateEntry& s = it->def->state(it->index);
    if (!s.description.empty()) return ActiveState{s.id, s.description, s.category};
  }
  return std::nullopt;
}

int RunCore::loop() {
  for (;;) {
    Frame& f = frames_.back();
    if (f.phase != Phase::teardown && aborts(f)) {
      end_frame(f, sm::kError);
      continue;
    }
    switch (f.phase) {
      case Phase::enter:
        enter(f);
        break;

      case Phase::call: {
        const StateEntry& s = f.def->state(f.index);
        NextId next;
        const int result = s.fn_thunk(s.fn, data_, f.reason, &next);
        if (result == sm::kWait) {
          if (aborts(f)) break;  // reset from inside the state: tear down now
          trace(StateTraceKind::waits, f);
          return sm::kWait;
        }
        settle(f, result, next);
        break;
      }

      case Phase::sub:  // never on top: its sub-machine's frame is above it
      case Phase::teardown: {
        if (armed_.size() > f.armed_begin) {
          const Armed a = armed_.back();
          armed_.pop_back();
          push(a.cleanup, f.cleanup_reason, true, true);
          break;
        }
        const int status = f.end_status;
        const bool was_cleanup = f.is_cleanup_root;
        frames_.pop_back();
        if (frames_.empty()) return finish(aborting_ ? reset_status_ : status);
        // A finished clean-up hands back to the frame tearing down, which goes on with its
        // next armed clean-up; its own end status does not matter.
        if (!was_cleanup) child_ended(frames_.back(), status);
        break;
      }
    }
  }
}

void RunCore::push(const MachineCore* def, int reason, bool in_cleanup, bool is_cleanup_root) {
  frames_.push_back(
      Frame{def, 0, armed_.size(), Phase::enter, in_cleanup, is_cleanup_root, reason, 0, 0});
  if (def->size() == 0) end_frame(frames_.back(), sm::kDone);
}

void RunCore::enter(Frame& f) {
  const StateEntry& s = f.def->state(f.index);
  if (s.sub) {
    if (s.pre) {
      int status = sm::kNext;
      NextId next;
      if (!s.pre_thunk(s.pre, data_, &status, &next)) {
        settle(f, status, next);
        return;
      }
    }
    mark_entered(f, s);
    f.phase = Phase::sub;
    push(s.sub.get(), f.reason, f.in_cleanup, false);  // may move frames_: f is not used after
    return;
  }
  mark_entered(f, s);
  if (s.fn) {
    f.phase = Phase::call;
  } else {
    end_frame(f, sm::kError);  // neither a function nor a sub-machine was given
  }
}

void RunCore::mark_entered(const Frame& f, const StateEntry& s) {
  trace(StateTraceKind::entered, f);
  if (!s.cleanup) return;
  for (std::size_t i = f.armed_begin; i < armed_.size(); ++i) {
    if (armed_[i].state == f.index) return;
  }
  armed_.push_back(Armed{s.cleanup.get(), f.index});
}

void RunCore::settle(Frame& f, int result, const NextId& next) {
  if (result == sm::kNext || result == sm::kNextAlt) {
    if (next) {
      const std::size_t target = f.def->find(*next);
      if (target == MachineCore::npos) {
        end_frame(f, sm::kError);
        return;
      }
      f.index = target;
    } else if (f.index + 1 < f.def->size()) {
      ++f.index;
    } else {
      end_frame(f, sm::kDone);
      return;
    }
    f.phase = Phase::enter;
    return;
  }
  // kWait is not a valid answer of a pre or post callback; like any other unknown answer it
  // fails the machine rather than leaving it stuck.
  end_frame(f, result == sm::kDone ? sm::kDone : sm::kError);
}

void RunCore::end_frame(Frame& f, int status) {
  // Once reset, a machine ends as torn down whatever its last state answered, so its
  // clean-ups run with the error reason.
  if (aborts(f)) status = sm::kError;
  f.phase = Phase::teardown;
  f.end_status = status;
  f.cleanup_reason = status == sm::kDone ? sm::kReasonEnd : sm::kReasonError;
  const bool run_cleanups = status != sm::kDone || (f.def->flags() & sm::kFlagCleanupOnEnd);
  if (!run_cleanups) armed_.resize(f.armed_begin);
}

void RunCore::child_ended(Frame& parent, int status) {
  if (aborts(parent)) {
    end_frame(parent, sm::kError);
    return;
  }
  const StateEntry& s = parent.def->state(parent.index);
  if (s.post) {
    NextId next;
    const int result = s.post_thunk(s.post, data_, status, &next);
    settle(parent, result, next);
  } else if (status == sm::kDone) {
    settle(parent, sm::kNext, NextId{});
  } else {
    end_frame(parent, sm::kError);
  }
}

void RunCore::trace(StateTraceKind kind, const Frame& f) const {
  if (!hook_) return;
  const StateEntry& s = f.def->state(f.index);
  const auto depth = static_cast<std::size_t>(&f - frames_.data());
  hook_(data_, StateTraceEvent{kind, s.id, s.description, s.category, depth});
}

int RunCore::finish(int status) {
  finished_ = true;
  final_ = status;
  frames_.clear();
  armed_.clear();
  return status;
}

}  // namespace base::detail
