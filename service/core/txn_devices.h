// What the transaction record needs from the device registry and from the device library, as
// one small interface. The device registry implements it (with the device library behind it)
// and hands it to the transaction registry (v_txn_registry_t::hooks().devices); tests use a
// fake. Without one, no record holds a device or the dialog, and no operation ever runs.
//
// Every call runs on the service event-loop thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "libnorvik/core/kd_types.h"

class v_txn_t;

class v_txn_devices_t {
public:
  virtual ~v_txn_devices_t() = default;

  // ---- Device registry, by device uid ----

  // v_devices_inuse_unmark: the device is free again (owner and reap time cleared).
  virtual void inuse_unmark(std::string_view uid) = 0;
  // v_devices_inuse_unmark_gui: the desktop dialog is free again; its cancel callback is removed.
  virtual void inuse_unmark_gui() = 0;
  // v_devices_get_reap_time: seconds since the epoch when a txnstart left waiting on the
  // device is given up; 0 for none.
  virtual std::int64_t get_reap_time(std::string_view uid) = 0;
  // v_devices_clear_reap_time.
  virtual void clear_reap_time(std::string_view uid) = 0;

  // ---- Device library, on the record's device (txn.device) ----

  // KD_isop_running: an operation runs on the device.
  virtual bool op_running(const v_txn_t& txn) = 0;
  // KD_cancel: cancels that operation; its completion then resumes the record.
  virtual void cancel_op(v_txn_t& txn) = 0;
  // KD_dev_update_pole: shows message on the device's pole display; the library's answer.
  virtual KD_result_t update_pole(v_txn_t& txn, std::string_view message) = 0;
};
