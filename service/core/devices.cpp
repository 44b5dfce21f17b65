/*
 * Keeps the device registry: a map from device uid to an entry holding a kept device, the v_id
 * that holds it and a reap time. The desktop dialog has one more entry, keyed by the machine
 * identity. A process-wide record, guarded by a mutex, names the current registry and a generation
 * count. Callbacks on other threads post through it to the loop, where a record is found by its
 * serial, so a stale callback finds nothing. v_devices_init and v_devices_deinit make the
 * service's registry and hook it into the transaction registry.
 */
#include "service/core/devices.h"

#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"
#include "service/core/seams.h"
#include "service/core/settings.h"
#include "service/core/txn_service.h"

namespace {

// The thunk carries the serial in the pointer's own value, so a pointer must hold 64 bits.
static_assert(sizeof(void*) >= sizeof(std::uint64_t), "a thunk carries a record's 64-bit serial");

// The registry callbacks reach. The dialog's callbacks read it from the dialog's thread; the
// generation tells a task posted for one registry that it has since been replaced.
struct current_t {
  std::mutex mutex;
  v_devices_t* devices = nullptr;
  // Goes up each time a registry becomes current and each time the current one goes, so a posted
  // task can tell whether its registry is still the one it was posted for.
  std::uint64_t generation = 0;
};

// A function-local static, built on first use.
current_t& current() {
  static current_t state;
  return state;
}

constexpr struct {
  std::uint32_t conn;
  std::string_view name;
} uid_types[] = {
    {KD_CONN_HID, "HID"}, {KD_CONN_SERIAL, "SER"}, {KD_CONN_BLUETOOTH, "BT"},
    {KD_CONN_IP, "IP"},   {KD_CONN_IPCLIENT, "IPCLIENT"},
};

// Owns only the registry that v_devices_init makes.
std::unique_ptr<v_devices_t> service_devices;

}  // namespace

// The connection value is compared for equality, so a value with two bits set matches no row and
// gives "UNK". Serial with address /dev/ttyACM0 and devicetype " ingenico_rba " gives
// SER:/dev/ttyACM0:ingenico_rba.
std::string v_get_device_uid(std::uint32_t conn, std::string_view address, std::string_view devicetype) {
  std::string uid = "UNK";
  for (const auto& row : uid_types) {
    if (row.conn == conn) uid = row.name;
  }
  if (!address.empty()) {
    uid += ':';
    uid += address;
  }
  uid += ':';
  uid += base::trim_space(devicetype);
  return uid;
}

// ---- Life ---------------------------------------------------------------------------------------

v_devices_t::v_devices_t(v_txn_registry_t& txns, unsigned pos_port, std::filesystem::path net_root)
    : txns_(&txns), gui_id_(pos_port, std::move(net_root)), loads_(txns.loop()) {
  // The newest registry built becomes current, replacing any other. The generation goes up so
  // tasks posted for the earlier one are dropped.
  current_t& c = current();
  std::lock_guard lock(c.mutex);
  c.devices = this;
  ++c.generation;
}

v_devices_t::~v_devices_t() {
  {
    current_t& c = current();
    std::lock_guard lock(c.mutex);
    // Only clears the pointer if this registry is still current; a later one that replaced it
    // stays.
    if (c.devices == this) {
      c.devices = nullptr;
      ++c.generation;
    }
  }
  // An owner on the dialog entry means this registry installed the dialog's cancel callback, so it
  // is removed.
  if (const v_device_info_t* gui = find(gui_uid_); gui && !gui->owner.empty()) v_gui_set_cancel_cb(nullptr, nullptr);
  for (auto& [uid, info] : info_) {
    // Kept devices are destroyed with no callback.
    if (info.device) KD_destroy(std::move(info.device), nullptr, nullptr);
  }
}

// ---- Entries ------------------------------------------------------------------------------------

v_device_info_t* v_devices_t::find(std::string_view uid) {
  // An empty uid never matches, even if entry("") once made one.
  if (uid.empty()) return nullptr;
  const auto it = info_.find(std::string(uid));
  return it == info_.end() ? nullptr : &it->second;
}

const v_device_info_t* v_devices_t::find(std::string_view uid) const {
  if (uid.empty()) return nullptr;
  const auto it = info_.find(std::string(uid));
  return it == info_.end() ? nullptr : &it->second;
}

// operator[] makes an empty entry (no device, no owner, reap time 0) for an unknown uid.
v_device_info_t& v_devices_t::entry(std::string_view uid) { return info_[std::string(uid)]; }

// ---- In-use marks -------------------------------------------------------------------------------

bool v_devices_t::inuse_mark(std::string_view uid, std::string_view v_id) {
  // The same v_id may mark again: "A" gets true twice, leaving the reap time alone. "B" gets false
  // until an unmark.
  if (uid.empty() || v_id.empty()) return false;
  v_device_info_t& info = entry(uid);
  if (info.owner.empty()) {
    info.owner = v_id;
    info.reap_time = 0;
    return true;
  }
  return info.owner == v_id;
}

void v_devices_t::inuse_unmark(std::string_view uid) {
  if (v_device_info_t* info = find(uid)) {
    info->owner.clear();
    info->reap_time = 0;
  }
}

std::optional<std::string> v_devices_t::get_tran_uid(std::string_view uid) const {
  const v_device_info_t* info = find(uid);
  if (!info || info->owner.empty()) return std::nullopt;
  return info->owner;
}

bool v_devices_t::inuse_mark_gui(const v_txn_t& txn) {
  const std::optional<std::string_view> id = gui_id_.get();
  if (!id || txn.v_id.empty()) return false;
  // Stored before the owner check, so inuse_unmark_gui and the destructor look up the same entry.
  gui_uid_ = *id;
  v_device_info_t& info = entry(gui_uid_);
  if (info.owner.empty()) {
    info.owner = txn.v_id;
    // Installed only on the first mark, with the record's serial as the callback argument.
    v_gui_set_cancel_cb(v_devices_gui_canceled, v_devices_thunk(txn));
    return true;
  }
  return info.owner == txn.v_id;
}

void v_devices_t::inuse_unmark_gui() {
  // Unlike inuse_unmark, the reap time is left alone. The callback is removed even when no entry
  // was held.
  if (v_device_info_t* info = find(gui_uid_)) info->owner.clear();
  v_gui_set_cancel_cb(nullptr, nullptr);
}

// ---- Kept devices -------------------------------------------------------------------------------

std::unique_ptr<KD_dev_t> v_devices_t::set_device(const v_txn_t& txn, std::unique_ptr<KD_dev_t> device) {
  // With no uid, the caller gets its device back and stays its owner.
  if (txn.device_uid.empty()) return device;
  // The new device is kept, and the earlier one goes back to the caller for KD_destroy.
  return std::exchange(entry(txn.device_uid).device, std::move(device));
}

KD_dev_t* v_devices_t::get_device(const v_txn_t& txn) const {
  const v_device_info_t* info = find(txn.device_uid);
  return info ? info->device.get() : nullptr;
}

// ---- Reap times ---------------------------------------------------------------------------------

void v_devices_t::update_reap_time(std::string_view uid) {
  if (uid.empty()) return;
  // If now is 1000, the reap time becomes 1900.
  entry(uid).reap_time = loop().now() + V_DEVICE_REAP_SECONDS;
}

std::int64_t v_devices_t::get_reap_time(std::string_view uid) {
  const v_device_info_t* info = find(uid);
  return info ? info->reap_time : 0;
}

void v_devices_t::clear_reap_time(std::string_view uid) {
  if (v_device_info_t* info = find(uid)) info->reap_time = 0;
}

// ---- Idle messages ------------------------------------------------------------------------------

bool v_devices_t::set_idle_message(std::string_view uid, std::string_view text) {
  // No key when the uid cannot form one, and then nothing is written.
  const auto key = v_settings_runtime_key(v_settings_section_idle_message, uid);
  return key && v_settings_write_single_value(*key, text);
}

std::optional<std::string> v_devices_t::get_idle_message(std::string_view uid) const {
  const auto key = v_settings_runtime_key(v_settings_section_idle_message, uid);
  const std::string* value = key ? v_settings_get_value(*key) : nullptr;
  // A stored empty value counts as missing.
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

// ---- The device library -------------------------------------------------------------------------

bool v_devices_t::op_running(const v_txn_t& txn) { return txn.device && KD_isop_running(txn.device); }

void v_devices_t::cancel_op(v_txn_t& txn) {
  if (txn.device) KD_cancel(txn.device);
}

KD_result_t v_devices_t::update_pole(v_txn_t& txn, std::string_view message) {
  return KD_dev_update_pole(txn.device, message);
}

// ---- Reaching a record from a callback ----------------------------------------------------------

void* v_devices_thunk(const v_txn_t& txn) {
  // A serial of 0 gives a null thunk, which v_devices_find_txn rejects.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(txn.ref().serial));
}

v_txn_t* v_devices_find_txn(void* thunk) {
  const v_txn_ref_t ref{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(thunk))};
  v_devices_t* devices = v_devices();
  // Serial 0 is never looked up.
  return devices && ref.serial != 0 ? devices->txns().find(ref) : nullptr;
}

void v_devices_post_to_txn(void* thunk, std::function<void(v_txn_t&)> fn) {
  current_t& c = current();
  std::lock_guard lock(c.mutex);
  // With no current registry, fn is dropped without running.
  if (!c.devices) return;
  // The loop outlives its registry, and the registry is current while the lock is held.
  c.devices->loop().post([thunk, generation = c.generation, fn = std::move(fn)] {
    {
      current_t& now = current();
      std::lock_guard again(now.mutex);
      // The lock is released before fn runs. v_devices_find_txn takes the same non-recursive mutex
      // through v_devices(), and would deadlock under it.
      if (now.generation != generation || !now.devices) return;
    }
    if (v_txn_t* txn = v_devices_find_txn(thunk)) fn(*txn);
  });
}

// ---- The service's registry ---------------------------------------------------------------------

v_devices_t* v_devices() {
  current_t& c = current();
  std::lock_guard lock(c.mutex);
  return c.devices;
}

void v_devices_init() {
  // Any earlier service registry is torn down first.
  v_devices_deinit();
  v_txn_registry_t* txns = v_txn_registry();
  if (!txns) return;
  // The constructor makes it the current registry.
  service_devices = std::make_unique<v_devices_t>(*txns, v_vantrel_port());
  txns->hooks().devices = service_devices.get();

  // The device library writes no logs of its own into it; the folder is only made ready.
  const std::string* lnvdebug = v_settings_get_value_key(V_KEY_VANTREL_LNVDEBUG);
  // A true value or an empty one names no folder. A failure to create the folder is ignored
  // through the error code.
  if (lnvdebug && !lnvdebug->empty() && !base::is_true(*lnvdebug)) {
    std::error_code ec;
    std::filesystem::create_directories(*lnvdebug, ec);
  }
}

void v_devices_deinit() {
  if (!service_devices) return;
  // The hook is cleared only while it still points at this registry.
  if (v_txn_registry_t* txns = v_txn_registry(); txns && txns->hooks().devices == service_devices.get()) {
    txns->hooks().devices = nullptr;
  }
  service_devices.reset();
}

// Always false: replies are never held back for device log buffering.
bool v_devices_is_buffer_logging() { return false; }
