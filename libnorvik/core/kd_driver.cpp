/*
 * Holds the constant table of built-in drivers, one row per device type, and answers lookups into
 * it. KD_driver_find checks the type's range, indexes the table by type minus one, and lets a
 * test's installed driver stand in for the row. KD_supported_conns builds on that lookup. The
 * per-driver query functions read the built-in rows directly, so a test override never changes
 * what they answer. A compile-time check ties row order to type numbers.
 */
#include "libnorvik/core/kd_driver.h"

#include "libnorvik/core/kd_test_override.h"

namespace {

// Each vendor record pairs a vendor id with a span over a product array; static storage keeps
// these arrays alive as long as the rows that point at them.
constexpr std::uint16_t kRbaProducts[] = {0x71, 0x72, 0x73, 0x74, 0x76};
constexpr KD_hid_id_t kRbaHidIds[] = {{0x0B00, kRbaProducts}};
constexpr std::uint16_t kSpectrumProProducts[] = {0x4010};
constexpr KD_hid_id_t kSpectrumProHidIds[] = {{0x0ACD, kSpectrumProProducts}};
// Spectrum Pro and Augusta share vendor 0x0ACD but have separate records, so each driver's HID ids
// list only its own products.
constexpr std::uint16_t kAugustaProducts[] = {0x3820, 0x3920};
constexpr KD_hid_id_t kAugustaHidIds[] = {{0x0ACD, kAugustaProducts}};

// Every connection bit; only the RBA row uses it.
constexpr std::uint32_t kConnsAll = KD_CONN_HID | KD_CONN_SERIAL | KD_CONN_BLUETOOTH | KD_CONN_IP | KD_CONN_IPCLIENT;

// One row per device type, in type order. Settings left out are 0: the device keeps what
// KD_create gave it.
constexpr KD_driver_t kDrivers[] = {
    {.type = KD_DEV_TYPE_INGENICO_RBA,
     .conns = kConnsAll,
     .hid_ids = kRbaHidIds,
     .manuf = "Ingenico",
     .model = "Ingenico RBA 14+",
     .generic_caps = 0xFFFFB,
     .messaging_type = KD_MESSAGING_FAN,
     .reconnect_interval_ms = 1000,
     .max_reconnect_attempts = 120,
     .retry_on_open_failure = true,
     .serial_baud = 115200,
     .fan_resend_timeout_ms = 3000,
     .create = KD_dev_create_rba},
    {.type = KD_DEV_TYPE_INGENICO_TCPX,
     .conns = KD_CONN_SERIAL,
     .manuf = "Ingenico",
     .model = "Ingenico TCPX",
     .generic_caps = 0x65241,
     .messaging_type = KD_MESSAGING_FAN,
     .reconnect_interval_ms = 1000,
     .max_reconnect_attempts = 120,
     .retry_on_open_failure = true,
     .serial_baud = 115200,
     .serial_mode = 17,
     .fan_resend_timeout_ms = 3000,
     .create = KD_dev_create_tcpx},
    {.type = KD_DEV_TYPE_VERIFONE_VX,
     .conns = KD_CONN_SERIAL,
     .manuf = "Verifone",
     .model = "Verifone XPI",
     .generic_caps = 0x27FFB,
     .messaging_type = KD_MESSAGING_FAN,
     .reconnect_interval_ms = 1000,
     .max_reconnect_attempts = 60,
     .retry_on_open_failure = true,
     .serial_baud = 115200,
     .fan_frame_start_eot = true,
     .fan_resend_mode = 2,
     .create = KD_dev_create_xpi},
    {.type = KD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
     .conns = KD_CONN_HID | KD_CONN_SERIAL,
     .hid_ids = kSpectrumProHidIds,
     .manuf = "ID TECH",
     .model = "ID TECH Spectrum Pro",
     .generic_caps = 0x2F640,
     .messaging_type = KD_MESSAGING_NONE,
     .reconnect_interval_ms = 1000,
     .max_reconnect_attempts = 60,
     .retry_on_open_failure = true,
     .serial_baud = 115200,
     .create = KD_dev_create_spectrum_pro},
    // HID only: the serial settings stay as KD_create leaves them.
    {.type = KD_DEV_TYPE_IDTECH_AUGUSTA,
     .conns = KD_CONN_HID,
     .hid_ids = kAugustaHidIds,
     .manuf = "ID TECH",
     .model = "ID TECH Augusta",
     .generic_caps = 0x28000,
     .messaging_type = KD_MESSAGING_NONE,
     .reconnect_interval_ms = 1000,
     .max_reconnect_attempts = 60,
     .retry_on_open_failure = true,
     .create = KD_dev_create_augusta},
};

// Row i must carry type i + 1 (index 0 holds type 1), because row() and KD_driver_find index with
// type - 1. A row out of order or a skipped type fails the build through the static_assert.
constexpr bool rows_in_type_order() {
  for (std::size_t i = 0; i < std::size(kDrivers); ++i) {
    if (kDrivers[i].type != i + 1) return false;
  }
  return true;
}
static_assert(rows_in_type_order(), "row i serves device type i + 1");

// Tests' drivers, by device type.
KD_test_override_t<const KD_driver_t*, std::size(kDrivers) + 1> g_test_drivers;

// No range check here: callers pass one of the listed type constants or a type KD_driver_find has
// already checked.
const KD_driver_t& row(KD_dev_type_t type) { return kDrivers[type - 1]; }

}  // namespace

// The check runs before row(), so type 0 or a type past the last row answers nullptr instead of
// reading outside the array. pick answers the test's driver for the type when one is installed,
// and otherwise the built-in row.
const KD_driver_t* KD_driver_find(KD_dev_type_t type) {
  if (type < 1 || type > std::size(kDrivers)) return nullptr;
  return g_test_drivers.pick(type, &row(type));
}

// Out-of-range types are ignored. A nullptr driver becomes nullopt, which removes the override so
// the built-in row serves again. Only the pointer is kept, so the test's driver must outlive its
// use.
void KD_driver_set_for_test(KD_dev_type_t type, const KD_driver_t* driver) {
  if (type < 1 || type > std::size(kDrivers)) return;
  g_test_drivers.set(type, driver != nullptr ? std::optional(driver) : std::nullopt);
}

// Answers 0 for a type without a row, such as KD_DEV_TYPE_NONE. When a test driver is installed,
// its conns are answered instead of the row's.
std::uint32_t KD_supported_conns(KD_dev_type_t dev_type) {
  const KD_driver_t* d = KD_driver_find(dev_type);
  return d != nullptr ? d->conns : 0;
}

// Defines five queries per driver, each reading the built-in row directly; a test override does
// not affect them.
#define KD_DRIVER_QUERIES(suffix, type)                                                              \
  std::uint32_t KD_dev_conns_##suffix() { return row(type).conns; }                                 \
  std::string_view KD_dev_manuf_##suffix() { return row(type).manuf; }                              \
  std::string_view KD_dev_model_##suffix() { return row(type).model; }                              \
  std::uint32_t KD_dev_generic_capabilities_##suffix() { return row(type).generic_caps; }           \
  KD_messaging_type_t KD_dev_messaging_type_##suffix() { return row(type).messaging_type; }

KD_DRIVER_QUERIES(rba, KD_DEV_TYPE_INGENICO_RBA)
KD_DRIVER_QUERIES(tcpx, KD_DEV_TYPE_INGENICO_TCPX)
KD_DRIVER_QUERIES(xpi, KD_DEV_TYPE_VERIFONE_VX)
KD_DRIVER_QUERIES(spectrum_pro, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO)
KD_DRIVER_QUERIES(augusta, KD_DEV_TYPE_IDTECH_AUGUSTA)

#undef KD_DRIVER_QUERIES

std::span<const KD_hid_id_t> KD_dev_hid_ids_rba() { return row(KD_DEV_TYPE_INGENICO_RBA).hid_ids; }
// The TCPX row sets no hid_ids, so this answers an empty span.
std::span<const KD_hid_id_t> KD_dev_hid_ids_tcpx() { return row(KD_DEV_TYPE_INGENICO_TCPX).hid_ids; }
std::span<const KD_hid_id_t> KD_dev_hid_ids_spectrum_pro() { return row(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO).hid_ids; }
std::span<const KD_hid_id_t> KD_dev_hid_ids_augusta() { return row(KD_DEV_TYPE_IDTECH_AUGUSTA).hid_ids; }
