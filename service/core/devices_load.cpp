/*
 * Keeps three maps: load state per terminal serial, stored terminal keys per serial, and cached
 * load data per load id. The load id links them: save_ld and get_ld reach the data only through
 * the load_id of the terminal's record, so that id must be set before load data can be cached or
 * found. loaded_mark and loaded_unmark also write the INI termload entry through write_termload.
 * Key texts are wiped before each replacement and when they go.
 */
#include "service/core/devices_load.h"

#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/settings.h"

namespace {

std::string_view serial_of(const v_txn_t& txn) { return txn.devinfo.get_or("serialnum"); }

void write_termload(std::string_view serial, std::string_view load_id) {
  // With no runtime key for the serial nothing is written; loaded_unmark passes an empty load id.
  if (const auto key = v_settings_runtime_key(v_settings_section_termload, serial)) {
    v_settings_write_value(*key, load_id);
  }
}

// Replaces a key text, wiping the old one first: assignment may free its block as it is.
void replace_key(std::string& slot, std::string_view text) {
  base::secure_wipe(slot);
  slot = text;
}

}  // namespace

// ---- Terminal keys ------------------------------------------------------------------------------

v_device_ms_keys_t& v_device_ms_keys_t::operator=(const v_device_ms_keys_t& other) {
  // Without this guard replace_key would wipe the source text before copying it, leaving the keys
  // empty.
  if (this != &other) {
    replace_key(pin_key, other.pin_key);
    replace_key(mac_key, other.mac_key);
  }
  return *this;
}

v_device_ms_keys_t::~v_device_ms_keys_t() {
  base::secure_wipe(pin_key);
  base::secure_wipe(mac_key);
}

void v_device_loads_t::ms_key_storage_set(std::string_view serial, std::string_view pin_key,
                                          std::string_view mac_key) {
  if (serial.empty()) return;
  // operator[] makes an entry even when both keys are empty, so ms_key_storage_get then gives a
  // copy with empty texts rather than none.
  v_device_ms_keys_t& keys = keys_[std::string(serial)];
  if (!pin_key.empty()) replace_key(keys.pin_key, pin_key);
  if (!mac_key.empty()) replace_key(keys.mac_key, mac_key);
}

std::optional<v_device_ms_keys_t> v_device_loads_t::ms_key_storage_get(std::string_view serial) const {
  if (serial.empty()) return std::nullopt;
  // find, not operator[], so a look-up never adds an entry.
  const auto it = keys_.find(std::string(serial));
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

// ---- Load state ---------------------------------------------------------------------------------

v_device_load_t& v_device_loads_t::get_device_load(std::string_view serial) { return load_[std::string(serial)]; }

// Unlike get_device_load this makes no record, so the const paths leave load_ unchanged.
const v_device_load_t* v_device_loads_t::find(std::string_view serial) const {
  const auto it = load_.find(std::string(serial));
  return it == load_.end() ? nullptr : &it->second;
}

void v_device_loads_t::loaded_mark(const v_txn_t& txn, v_load_bits_t bits) {
  const std::string_view serial = serial_of(txn);
  v_device_load_t& load = get_device_load(serial);
  // A terminal that keeps its own load id is asked for it; the INI holds none for it.
  if ((bits & V_DEVICE_LOAD_EMV) != 0 && !load.load_id.empty() && (txn.caps & KD_CAPS_OWN_LOAD_ID) == 0) {
    write_termload(serial, load.load_id);
  }
  // One reading of the clock, so MAC and E2E marked together get the same time.
  const std::int64_t now = loop_->now();
  if ((bits & V_DEVICE_LOAD_MAC) != 0) load.mac_loaded = now;
  if ((bits & V_DEVICE_LOAD_E2E) != 0) load.e2e_loaded = now;
  const std::string_view user = txn.request.get_or("username");
  // Case-insensitive: a stored "Alice" stays when the request says "alice".
  if (!base::iequals(load.user, user)) load.user = user;
}

void v_device_loads_t::loaded_unmark(std::string_view serial) {
  if (serial.empty()) return;
  write_termload(serial, {});
  v_device_load_t& load = get_device_load(serial);
  load.mac_loaded = 0;
  load.e2e_loaded = 0;
  // Once erased, ms_key_storage_get answers none for this serial until keys are set again.
  keys_.erase(std::string(serial));
}

void v_device_loads_t::load_clear(std::string_view serial) {
  const auto it = load_.find(std::string(serial));
  // An unknown serial is left alone; no record is made for it.
  if (it == load_.end()) return;
  v_device_load_t& load = it->second;
  load.mac_loaded = 0;
  load.clock_set = 0;
  load.user.clear();
  load.loa.clear();
  load.load_id.clear();
}

// ---- Load-data cache ----------------------------------------------------------------------------

void v_device_loads_t::save_ld(const v_txn_t& txn, std::unique_ptr<KD_load_t> ld) {
  const v_device_load_t* load = find(serial_of(txn));
  // In these cases `ld` is freed on return.
  if (!load || load->load_id.empty() || !ld) return;
  // Terminals with the same load id share one entry, and replacing it frees the old data, so a
  // pointer that get_ld gave earlier for that id no longer points to live data.
  ld_[load->load_id] = std::move(ld);
}

const KD_load_t* v_device_loads_t::get_ld(const v_txn_t& txn) const {
  const v_device_load_t* load = find(serial_of(txn));
  if (!load || load->load_id.empty()) return nullptr;
  const auto it = ld_.find(load->load_id);
  return it == ld_.end() ? nullptr : it->second.get();
}
