// What the device flows share: the record's terminal and its load state, the merchant facts
// that decide what a terminal is loaded with, and the record's clock.
#pragma once

#include <cstdint>
#include <string_view>

#include "service/core/devices.h"
#include "service/core/devices_load.h"
#include "service/core/txn.h"
#include "service/core/txn_merchinfo.h"

// The terminal's serial number, which keys its load state; empty before its information was read.
inline std::string_view v_txn_serial(const v_txn_t& txn) { return txn.devinfo.get_or("serialnum"); }

// The load states of the terminals. Every flow that has a device got it from the current device
// registry, so the registry is there while such a flow runs; nullptr only without one.
inline v_device_loads_t* v_txn_loads() {
  v_devices_t* devices = v_devices();
  return devices ? &devices->loads() : nullptr;
}

// The record's terminal has to be loaded again (v_devices_loaded_unmark on its serial number).
inline void v_txn_forget_load(const v_txn_t& txn) {
  if (v_device_loads_t* loads = v_txn_loads()) loads->loaded_unmark(v_txn_serial(txn));
}

// Seconds since the epoch on the service loop's clock.
inline std::int64_t v_txn_now(const v_txn_t& txn) { return txn.registry().loop().now(); }

// ---- The merchant, from the record's copy of its information ----

inline bool v_merch_flag(const v_txn_t& txn, std::uint32_t flag) {
  return txn.merchinfo && (txn.merchinfo->merchant_flags & flag) != 0;
}
// Its card parameters hold EMV data.
inline bool v_merch_takes_emv(const v_txn_t& txn) { return v_merch_flag(txn, V_MERCH_FLAG_EMV); }
// It has the card type "interac".
inline bool v_merch_takes_interac(const v_txn_t& txn) { return v_merch_flag(txn, V_MERCH_FLAG_INTERAC); }
// Its "e2ekeys" permission is true.
inline bool v_merch_uses_e2e(const v_txn_t& txn) { return txn.merchinfo && txn.merchinfo->e2ekeys; }
