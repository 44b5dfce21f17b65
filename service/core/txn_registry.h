// The transaction registry: owns every live transaction record, counts them, finds a running
// record by the POS's v_id, keeps the records parked while a configuration change is pending,
// and reaps txnstart records whose finish never came.
//
// One registry per service, made at start-up on the service loop (which must outlive it) before
// the POS listener, and destroyed after it. Its hooks (device registry, connection layer,
// triggers) are dropped by clear_hooks() before those go. Destroying the registry destroys
// every record still alive without calling any hook.
//
// Service event-loop thread only, except running_have() and running_cnt(), which any thread may
// ask (the main loop asks whether records are still alive); no locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/timer.h"
#include "service/core/txn.h"
#include "service/core/txn_devices.h"

// What the records call outside themselves. Every member may be empty.
struct v_txn_hooks_t {
  // The device registry and device library (see txn_devices.h); not owned.
  v_txn_devices_t* devices = nullptr;
  // The send machine's handler of its local timeout (srv_timer fired).
  std::function<void(v_txn_t&)> srv_timeout;
  // Called after each record is gone (v_txn_running_dec): the configuration-change machine
  // signals its trigger when a change is pending, else the shutdown machine its own.
  std::function<void()> running_dec;
  // The connection layer's comm_associate_io_tran / comm_disassociate_io_tran: tie a record to
  // the connection of its conn, and untie it. A txnfinish hands its connection over with them.
  std::function<void(v_txn_t&)> conn_associate;
  std::function<void(v_txn_t&)> conn_disassociate;
};

class v_txn_registry_t {
public:
  // v_txn_init. version is the service's version text, sent as "v_version".
  v_txn_registry_t(base::EventLoop& loop, std::string version, v_txn_hooks_t hooks = {});
  // v_txn_deinit: destroys the records still alive, without hooks.
  ~v_txn_registry_t();
  v_txn_registry_t(const v_txn_registry_t&) = delete;
  v_txn_registry_t& operator=(const v_txn_registry_t&) = delete;

  base::EventLoop& loop() const { return *loop_; }
  const std::string& version() const { return version_; }
  v_txn_hooks_t& hooks() { return hooks_; }
  void clear_hooks() { hooks_ = {}; }

  // ---- Live records ----

  // v_txn_running_have / v_txn_running_cnt. Any thread.
  bool running_have() const { return running_cnt() != 0; }
  std::size_t running_cnt() const { return live_count_.load(std::memory_order_acquire); }
  // The record while it lives; nullptr once it is destroyed.
  v_txn_t* find(v_txn_ref_t ref) const;
  // Calls fn with every live record; fn must neither create nor destroy records.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [serial, txn] : live_) fn(*txn);
  }

  // ---- v_id map ----

  // v_txn_uid_add: false for an empty v_id or one already registered; else registers txn
  // under it and stores it as txn.v_id (a record registered under another v_id leaves that).
  bool uid_add(std::string_view v_id, v_txn_t& txn);
  // v_txn_uid_remove: the entry goes, and its record forgets the v_id; empty v_id ignored.
  void uid_remove(std::string_view v_id);
  // The running record registered under v_id, or nullptr.
  v_txn_t* uid_find(std::string_view v_id) const;

  // ---- Parking (requests that arrive while a configuration change is pending) ----

  // Parks the record: its runner is not queued until resume_parked().
  void park(v_txn_t& txn);
  bool is_parked(const v_txn_t& txn) const;
  // v_txn_pending_cnt: number of parked records.
  std::size_t pending_cnt() const { return parked_.size(); }
  // sm_resume_runner: ends the parking, most recently parked first, queueing each runner.
  void resume_parked();

  // ---- Reap ----

  // v_txn_reap: every registered txnstart whose device has a reap time is canceled (reason 1)
  // when force is set or that time has come; its reap time is cleared.
  void reap(bool force);
  // Calls reap(false) every interval (the POS connection layer starts it, 300000 ms).
  void start_reap_timer(std::uint64_t interval_ms = 300000);
  void stop_reap_timer();

private:
  friend v_txn_t& v_txn_create(v_txn_registry_t& registry, base::Dict request, v_conn_t conn);
  friend void v_txn_destroy(v_txn_t* txn);

  v_txn_t& create();
  void destroy(v_txn_t& txn);
  void wipe_stack_soon();

  base::EventLoop* loop_;
  std::string version_;
  v_txn_hooks_t hooks_;
  std::uint64_t next_serial_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<v_txn_t>> live_;  // serial -> record
  std::atomic<std::size_t> live_count_{0};                             // live_.size(), for any thread
  // Looked up by any string view, with no key copied for the look-up.
  struct uid_hash_t {
    using is_transparent = void;
    std::size_t operator()(std::string_view v_id) const { return std::hash<std::string_view>{}(v_id); }
  };
  std::unordered_map<std::string, v_txn_ref_t, uid_hash_t, std::equal_to<>> uids_;  // v_id -> record
  std::vector<v_txn_ref_t> parked_;                                    // in parking order
  std::unique_ptr<base::PeriodicTimer> reap_timer_;
  // The stack wipe after a request: one queued at a time.
  base::TaskOwner stack_wipe_;
  bool stack_wipe_queued_ = false;
};
