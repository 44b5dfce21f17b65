// The device registry: payment terminals kept open across POS requests, and who holds each.
//
// Each terminal is known by its device uid (v_get_device_uid), built from the request's
// v_device and v_devicetype. Its entry holds the open device object for the next request on the
// same uid, the v_id of the transaction that holds it, and its reap time. The desktop dialog is
// one more entry, keyed by the machine identity, with the same rule: at most one v_id holds a
// device or the dialog at a time; the same v_id may mark it again (txnfinish, status of that
// transaction).
//
// The registry owns kept devices. Setting or clearing an entry's device hands the one it held
// back to the caller, who gives it to KD_destroy; the registry's destructor destroys those still
// kept, without callback. The load state of the terminals (what was loaded into each, the
// terminal keys, the load-data cache) lives beside it in v_device_loads_t (devices_load.h).
//
// The registry is the transaction registry's v_txn_devices_t: records release their marks
// through it when they end, its reap asks it for reap times, and cancel and pole requests reach
// the device library through it.
//
// The service has one registry (v_devices_init, v_devices()); the device library's and the
// dialog's callbacks reach their records through it (devices_steps.h). A test makes its own on
// its loop; it becomes the current one for its life.
//
// Service event-loop thread only, except where a function says otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libnorvik/core/kd_dev.h"
#include "service/core/devices_load.h"
#include "service/core/identity.h"
#include "service/core/txn.h"
#include "service/core/txn_devices.h"
#include "service/core/txn_registry.h"

// The device uid: TYPE, then ":" and the address when there is one, then ":" and the devicetype
// (trimmed). TYPE by connection bit: "HID" 1, "SER" 2, "BT" 4, "IP" 8, "IPCLIENT" 16, else
// "UNK". "SER:/dev/ttyACM0:ingenico_rba", "HID:ingenico_rba".
std::string v_get_device_uid(std::uint32_t conn, std::string_view address, std::string_view devicetype);

// How long a txnstart may wait for its txnfinish on a device before the reap cancels it.
inline constexpr std::int64_t V_DEVICE_REAP_SECONDS = 900;

// A registry entry (devices_info).
struct v_device_info_t {
  std::unique_ptr<KD_dev_t> device;  // kept for the next request on the same uid
  std::string owner;                 // v_id of the holding transaction; empty when free
  std::int64_t reap_time = 0;        // seconds since the epoch; 0 for none
};

class v_devices_t final : public v_txn_devices_t {
public:
  // The registry of the records in `txns` (its loop is this registry's loop, and both must
  // outlive it). The dialog's key is the machine identity for `pos_port`, computed from the
  // interfaces under `net_root` on first use.
  explicit v_devices_t(v_txn_registry_t& txns, unsigned pos_port,
                       std::filesystem::path net_root = std::filesystem::path(v_sysfs_net_root));
  // Destroys the kept devices without callback and, when the dialog is held, removes its cancel
  // callback.
  ~v_devices_t() override;
  v_devices_t(const v_devices_t&) = delete;
  v_devices_t& operator=(const v_devices_t&) = delete;

  v_txn_registry_t& txns() const { return *txns_; }
  base::EventLoop& loop() const { return txns_->loop(); }
  v_device_loads_t& loads() { return loads_; }

  // ---- In-use marks ----

  // v_devices_inuse_mark: false for an empty uid or v_id, and while another v_id holds the
  // device; otherwise the device is held by v_id (a first mark clears the reap time).
  bool inuse_mark(std::string_view uid, std::string_view v_id);
  // v_devices_inuse_unmark: the device is free and has no reap time; empty uid ignored.
  void inuse_unmark(std::string_view uid) override;
  // v_devices_get_tran_uid: the v_id holding the device; none when it is free.
  std::optional<std::string> get_tran_uid(std::string_view uid) const;

  // v_devices_inuse_mark_gui: the dialog is held by the record's v_id, and its cancel button
  // reaches the record (v_devices_gui_canceled). False while another v_id holds it, or when the
  // machine has no identity.
  bool inuse_mark_gui(const v_txn_t& txn);
  // v_devices_inuse_unmark_gui: the dialog is free; its cancel callback is removed.
  void inuse_unmark_gui() override;

  // ---- Kept devices (by the record's device_uid) ----

  // v_devices_set_device: keeps `device` (nullptr: keeps none) and hands back the one kept
  // before. With an empty uid nothing is kept and `device` comes back.
  [[nodiscard]] std::unique_ptr<KD_dev_t> set_device(const v_txn_t& txn, std::unique_ptr<KD_dev_t> device);
  // v_devices_get_device: the kept device, still owned here; nullptr for none.
  KD_dev_t* get_device(const v_txn_t& txn) const;

  // ---- Reap times ----

  // v_devices_update_reap_time: now + 900 s.
  void update_reap_time(std::string_view uid);
  // v_devices_get_reap_time: 0 for none or an empty uid.
  std::int64_t get_reap_time(std::string_view uid) override;
  // v_devices_clear_reap_time.
  void clear_reap_time(std::string_view uid) override;

  // ---- Idle messages (INI "idle_message/<uid>") ----

  // v_devices_set_idle_message: stored and written to the file at once; an empty text removes
  // it. False, with nothing written, when no INI is loaded or the uid cannot be an INI key.
  bool set_idle_message(std::string_view uid, std::string_view text);
  // v_devices_get_idle_message: none when missing or empty.
  std::optional<std::string> get_idle_message(std::string_view uid) const;

  // ---- The device library on a record's device (v_txn_devices_t) ----

  bool op_running(const v_txn_t& txn) override;
  void cancel_op(v_txn_t& txn) override;
  KD_result_t update_pole(v_txn_t& txn, std::string_view message) override;

private:
  v_device_info_t* find(std::string_view uid);
  const v_device_info_t* find(std::string_view uid) const;
  v_device_info_t& entry(std::string_view uid);  // created on first use

  v_txn_registry_t* txns_;
  v_gui_id_t gui_id_;
  std::string gui_uid_;  // the dialog's key once it has been marked
  std::unordered_map<std::string, v_device_info_t> info_;
  v_device_loads_t loads_;
};

// ---- The service's registry ----------------------------------------------------------------------

// v_devices_init and v_devices_deinit are declared with the rest of the start-up order in
// seams.h. Init makes the registry of the service's transaction registry on the service loop
// and installs it as that registry's devices hook; then the INI's vantrel/lnvdebug, when it
// names a folder (not empty, not true), is created. Nothing without a transaction registry.
// Deinit takes the hook back and frees the registry (kept devices are destroyed without
// callback); harmless without init.

// The current registry: the service's between init and deinit, or a test's while it lives;
// nullptr otherwise.
v_devices_t* v_devices();

// ---- Reaching a record from a callback ------------------------------------------------------------

// The argument the device library's and the dialog's callbacks get for a record: its serial,
// not its address, so a callback that comes after the record ended finds nothing.
void* v_devices_thunk(const v_txn_t& txn);
// The live record a thunk names in the current registry's transaction registry; nullptr when it
// has ended or no registry is current. Service loop thread.
v_txn_t* v_devices_find_txn(void* thunk);
// Any thread: runs fn on the current registry's loop with the record the thunk names, when by
// then that registry is still the current one and the record still lives; otherwise nothing
// runs. Nothing when no registry is current.
void v_devices_post_to_txn(void* thunk, std::function<void(v_txn_t&)> fn);

// Device log buffering is not part of this service: replies are held back only by the
// delayresponse flag.
bool v_devices_is_buffer_logging();
