// What was loaded into each payment terminal, by its serial number: when its keys and clock
// were last set, the EMV configurations it was approved for and the load id that goes with
// them; the terminal keys last loaded into it; and the EMV load data built once per load id.
//
// Records are made on first use, so a look-up never fails; an empty serial number or load id
// answers none where a function says so. The load id of a terminal whose load id the service
// tracks itself also lives in the INI ("termload/<serial>"), so that it survives a restart.
//
// Part of the device registry (devices.h), which owns one. Service event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/event_loop.h"
#include "libnorvik/core/kd_load.h"
#include "service/core/txn.h"

// A terminal's load state (devices_load). Times are seconds since the epoch; 0 for never.
struct v_device_load_t {
  std::int64_t mac_loaded = 0;
  std::int64_t e2e_loaded = 0;
  std::int64_t clock_set = 0;
  std::string user;  // payment-server user of the last load
  std::int64_t loa_fetched = 0;
  std::string loa;      // the terminal's approved EMV configurations
  std::string load_id;  // given by the payment server for those
};

// The terminal keys last loaded into a terminal (the payment server's "tpk" and "tak"). Every
// copy wipes its texts when it goes.
struct v_device_ms_keys_t {
  std::string pin_key;
  std::string mac_key;

  v_device_ms_keys_t() = default;
  v_device_ms_keys_t(const v_device_ms_keys_t&) = default;
  v_device_ms_keys_t& operator=(const v_device_ms_keys_t& other);
  ~v_device_ms_keys_t();
};

class v_device_loads_t {
public:
  // `loop` gives the time.
  explicit v_device_loads_t(base::EventLoop& loop) : loop_(&loop) {}

  // get_device_load: the terminal's record, made on first use.
  v_device_load_t& get_device_load(std::string_view serial);

  // v_devices_loaded_mark: records what the record's load did on the terminal of its
  // devinfo "serialnum":
  //   EMV  with a load id, on a terminal that does not keep its own load id
  //        (KD_CAPS_OWN_LOAD_ID): INI "termload/<serial>" = the load id;
  //   MAC  mac_loaded = now;  E2E  e2e_loaded = now;
  // and the user becomes the request's "username" when that differs (in any case).
  void loaded_mark(const v_txn_t& txn, v_load_bits_t bits);
  // v_devices_loaded_unmark: the terminal must be loaded again: its INI load id, key times and
  // stored keys go; the EMV configurations and load id in memory stay. Empty serial ignored.
  void loaded_unmark(std::string_view serial);
  // v_device_load_clear: forgets the MAC-key and clock times, the user, the configurations and
  // the load id; the E2E time and the time the configurations were fetched stay.
  void load_clear(std::string_view serial);

  // device_ms_key_storage_set: each key replaces the stored one only when it is not empty.
  // Empty serial ignored.
  void ms_key_storage_set(std::string_view serial, std::string_view pin_key, std::string_view mac_key);
  // device_ms_key_storage_get: a copy of the stored keys; none for an empty serial or a
  // terminal without stored keys.
  std::optional<v_device_ms_keys_t> ms_key_storage_get(std::string_view serial) const;

  // v_devices_save_ld: caches `ld` under the load id of the record's terminal, replacing (and
  // freeing) an older entry. Without a load id nothing is cached.
  void save_ld(const v_txn_t& txn, std::unique_ptr<KD_load_t> ld);
  // v_devices_get_ld: the load data cached for that load id, still owned here; nullptr for none.
  const KD_load_t* get_ld(const v_txn_t& txn) const;

private:
  const v_device_load_t* find(std::string_view serial) const;

  base::EventLoop* loop_;
  std::unordered_map<std::string, v_device_load_t> load_;
  std::unordered_map<std::string, v_device_ms_keys_t> keys_;
  std::unordered_map<std::string, std::unique_ptr<KD_load_t>> ld_;
};
