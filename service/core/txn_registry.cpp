#include "service/core/txn_registry.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "service/core/gui.h"
#include "service/core/txn_match.h"

v_txn_registry_t::v_txn_registry_t(base::EventLoop& loop, std::string version, v_txn_hooks_t hooks)
    : loop_(&loop), version_(std::move(version)), hooks_(std::move(hooks)), stack_wipe_(loop) {}

v_txn_registry_t::~v_txn_registry_t() {
  reap_timer_.reset();
  hooks_ = {};
  uids_.clear();
  parked_.clear();
  // Each record cancels its own tasks and timer on the way out.
  live_.clear();
  live_count_.store(0, std::memory_order_release);
}

v_txn_t* v_txn_registry_t::find(v_txn_ref_t ref) const {
  const auto it = live_.find(ref.serial);
  return it == live_.end() ? nullptr : it->second.get();
}

v_txn_t& v_txn_registry_t::create() {
  const v_txn_ref_t ref{next_serial_++};
  auto txn = std::unique_ptr<v_txn_t>(new v_txn_t(*this, ref));
  v_txn_t& out = *txn;
  live_.emplace(ref.serial, std::move(txn));
  live_count_.store(live_.size(), std::memory_order_release);
  return out;
}

void v_txn_registry_t::destroy(v_txn_t& txn) {
  const auto it = live_.find(txn.ref().serial);
  if (it == live_.end() || it->second.get() != &txn) return;
  std::unique_ptr<v_txn_t> owned = std::move(it->second);
  live_.erase(it);  // from here on no look-up finds it

  if (owned->gui) {
    v_gui_hide();
    v_gui_reset();
    if (hooks_.devices) hooks_.devices->inuse_unmark_gui();
  }
  if (!owned->device_uid.empty() && hooks_.devices) {
    hooks_.devices->clear_reap_time(owned->device_uid);
    hooks_.devices->inuse_unmark(owned->device_uid);
  }
  // Only this record's own entry: the v_id may since have been taken by another record.
  if (!owned->v_id.empty()) {
    const auto u = uids_.find(owned->v_id);
    if (u != uids_.end() && u->second == owned->ref()) uids_.erase(u);
  }
  std::erase(parked_, owned->ref());

  const bool ping = owned->action == V_ACTION_PING;
  owned.reset();  // cancels its queued runner and its timer, wipes its card data
  // A ping carries no password and no card data; every other request may have.
  if (!ping) wipe_stack_soon();
  // Counted as gone only now, so that no other thread sees zero while it is torn down.
  live_count_.store(live_.size(), std::memory_order_release);
  if (hooks_.running_dec) {
    const auto notify = hooks_.running_dec;  // the hook may change the hooks
    notify();
  }
}

// What the request's handlers left on the loop thread's stack (the request text as it was read
// and parsed, the payment server's answer, registers the dynamic linker saved on a first call)
// stays there until the stack grows that deep again. A task wipes it from the top of the loop's
// stack once the record is gone; records that end in one pass of the loop share one wipe.
void v_txn_registry_t::wipe_stack_soon() {
  if (stack_wipe_queued_) return;
  stack_wipe_queued_ = true;
  stack_wipe_.queue([this] {
    stack_wipe_queued_ = false;
    base::wipe_stack();
  });
}

// ---- v_id map -----------------------------------------------------------------------------------

bool v_txn_registry_t::uid_add(std::string_view v_id, v_txn_t& txn) {
  if (v_id.empty() || uids_.contains(v_id)) return false;
  if (!txn.v_id.empty()) {
    const auto old = uids_.find(txn.v_id);
    if (old != uids_.end() && old->second == txn.ref()) uids_.erase(old);
  }
  uids_.emplace(v_id, txn.ref());
  txn.v_id.assign(v_id);
  return true;
}

void v_txn_registry_t::uid_remove(std::string_view v_id) {
  if (v_id.empty()) return;
  const auto it = uids_.find(v_id);
  if (it == uids_.end()) return;
  if (v_txn_t* txn = find(it->second)) txn->v_id.clear();
  uids_.erase(it);
}

v_txn_t* v_txn_registry_t::uid_find(std::string_view v_id) const {
  if (v_id.empty()) return nullptr;
  const auto it = uids_.find(v_id);
  return it == uids_.end() ? nullptr : find(it->second);
}

// ---- Parking ------------------------------------------------------------------------------------

void v_txn_registry_t::park(v_txn_t& txn) {
  if (!is_parked(txn)) parked_.push_back(txn.ref());
}

bool v_txn_registry_t::is_parked(const v_txn_t& txn) const {
  return std::find(parked_.begin(), parked_.end(), txn.ref()) != parked_.end();
}

void v_txn_registry_t::resume_parked() {
  while (!parked_.empty()) {
    const v_txn_ref_t ref = parked_.back();
    parked_.pop_back();
    if (v_txn_t* txn = find(ref)) v_txn_queue_runner(*txn);
  }
}

// ---- Reap ---------------------------------------------------------------------------------------

void v_txn_registry_t::reap(bool force) {
  if (!hooks_.devices) return;
  // Collected first: canceling touches devices and queues runners, never the map, but the
  // device registry behind the hook is not ours to trust with our iteration.
  std::vector<v_txn_ref_t> candidates;
  for (const auto& [v_id, ref] : uids_) {
    const v_txn_t* txn = find(ref);
    if (txn && (txn->action & V_ACTION_TXNSTART) != 0) candidates.push_back(ref);
  }
  const std::int64_t now = loop_->now();
  for (const v_txn_ref_t ref : candidates) {
    v_txn_t* txn = find(ref);
    if (!txn || !hooks_.devices) continue;
    const std::int64_t reap_time = hooks_.devices->get_reap_time(txn->device_uid);
    if (reap_time == 0 || (!force && reap_time > now)) continue;
    hooks_.devices->clear_reap_time(txn->device_uid);
    v_txn_set_txn_canceled(*txn, v_txn_cancel_t::CANCELED);
  }
}

void v_txn_registry_t::start_reap_timer(std::uint64_t interval_ms) {
  reap_timer_ = std::make_unique<base::PeriodicTimer>(*loop_, interval_ms, [this] { reap(false); });
}

void v_txn_registry_t::stop_reap_timer() { reap_timer_.reset(); }
