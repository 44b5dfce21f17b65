// The drivers as the core sees them: one row per device type with the driver's constant
// queries (connections, USB HID ids, names, capabilities, messaging style, connection defaults)
// and its create function, which fills a new device's operation table.
//
// A driver that is not built into the library has no create function: KD_create for its type
// fails with "Device driver is not available: <type>". Tests install a small driver of their own
// for a type with KD_driver_set_for_test.
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <span>
#include <string_view>

// One USB HID id record: a vendor and its product ids.
struct KD_hid_id_t {
  std::uint16_t vendor_id;
  std::span<const std::uint16_t> product_ids;
};

struct KD_driver_t {
  KD_dev_type_t type = KD_DEV_TYPE_NONE;
  std::uint32_t conns = 0;                 // KD_conn_t bits
  std::span<const KD_hid_id_t> hid_ids;    // tried in order by a HID open and the enumeration
  std::string_view manuf;
  std::string_view model;
  std::uint32_t generic_caps = 0;          // KD_caps_t bits: the union of every model's
  KD_messaging_type_t messaging_type = KD_MESSAGING_NONE;

  // Settings the core puts on a new device before the create function runs.
  std::uint64_t reconnect_interval_ms = 0;
  std::uint64_t max_reconnect_attempts = 0;
  bool retry_on_open_failure = false;
  std::uint32_t serial_baud = 0;  // 0: leave the device's (serial open then fails)
  std::uint32_t serial_flow = 0;
  std::uint32_t serial_mode = 0;
  std::uint64_t fan_resend_timeout_ms = 0;  // 0: leave the default
  bool fan_frame_start_eot = false;
  std::uint32_t fan_resend_mode = 0;        // 0: leave the default

  // Fills the operation slots and driver data; false refuses the device. nullptr: not built.
  bool (*create)(KD_dev_t* dev) = nullptr;
};

// The row of a device type (a test's driver when one is installed); nullptr for other types.
const KD_driver_t* KD_driver_find(KD_dev_type_t type);

// Tests only: `driver` (kept by reference, nullptr restores the built-in row) serves `type`.
void KD_driver_set_for_test(KD_dev_type_t type, const KD_driver_t* driver);

// ---- Create functions of the drivers built in ----

bool KD_dev_create_rba(KD_dev_t* dev);  // libnorvik/rba
bool KD_dev_create_xpi(KD_dev_t* dev);  // libnorvik/xpi

// ---- Constant queries of each driver ----

std::uint32_t KD_dev_conns_rba();
std::span<const KD_hid_id_t> KD_dev_hid_ids_rba();
std::string_view KD_dev_manuf_rba();
std::string_view KD_dev_model_rba();
std::uint32_t KD_dev_generic_capabilities_rba();
KD_messaging_type_t KD_dev_messaging_type_rba();

std::uint32_t KD_dev_conns_tcpx();
std::span<const KD_hid_id_t> KD_dev_hid_ids_tcpx();
std::string_view KD_dev_manuf_tcpx();
std::string_view KD_dev_model_tcpx();
std::uint32_t KD_dev_generic_capabilities_tcpx();
KD_messaging_type_t KD_dev_messaging_type_tcpx();
bool KD_dev_create_tcpx(KD_dev_t* dev);  // libnorvik/tcpx/

std::uint32_t KD_dev_conns_xpi();
std::string_view KD_dev_manuf_xpi();
std::string_view KD_dev_model_xpi();
std::uint32_t KD_dev_generic_capabilities_xpi();
KD_messaging_type_t KD_dev_messaging_type_xpi();

bool KD_dev_create_spectrum_pro(KD_dev_t* dev);  // libnorvik/spectrum_pro/
std::uint32_t KD_dev_conns_spectrum_pro();
std::span<const KD_hid_id_t> KD_dev_hid_ids_spectrum_pro();
std::string_view KD_dev_manuf_spectrum_pro();
std::string_view KD_dev_model_spectrum_pro();
std::uint32_t KD_dev_generic_capabilities_spectrum_pro();
KD_messaging_type_t KD_dev_messaging_type_spectrum_pro();

bool KD_dev_create_augusta(KD_dev_t* dev);  // libnorvik/augusta/
std::uint32_t KD_dev_conns_augusta();
std::span<const KD_hid_id_t> KD_dev_hid_ids_augusta();
std::string_view KD_dev_manuf_augusta();
std::string_view KD_dev_model_augusta();
std::uint32_t KD_dev_generic_capabilities_augusta();
KD_messaging_type_t KD_dev_messaging_type_augusta();
