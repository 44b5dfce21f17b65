#include "libnorvik/core/kd_driver.h"

#include "libnorvik/core/kd_test_override.h"

namespace {

constexpr std::uint16_t kRbaProducts[] = {0x71, 0x72, 0x73, 0x74, 0x76};
constexpr KD_hid_id_t kRbaHidIds[] = {{0x0B00, kRbaProducts}};
constexpr std::uint16_t kSpectrumProProducts[] = {0x4010};
constexpr KD_hid_id_t kSpectrumProHidIds[] = {{0x0ACD, kSpectrumProProducts}};
constexpr std::uint16_t kAugustaProducts[] = {0x3820, 0x3920};
constexpr KD_hid_id_t kAugustaHidIds[] = {{0x0ACD, kAugustaProducts}};

constexpr std::uint32_t kConnsAll = KD_CONN_HID | KD_CONN_SERIAL | KD_CONN_BLUETOOTH | KD_CONN_IP | KD_CONN_IPCLIENT;

// Each driver's issue puts its create function into its row.
constexpr KD_driver_t kDrivers[] = {
    // type, conns, HID ids, manufacturer, model, generic caps, messaging,
    // reconnect interval, attempts, retry, baud, flow, mode, fan resend timeout, EOT, resend mode, create
    {KD_DEV_TYPE_INGENICO_RBA, kConnsAll, kRbaHidIds, "Ingenico", "Ingenico RBA 14+", 0xFFFFB, KD_MESSAGING_FAN,
     1000, 120, true, 115200, 0, 0, 3000, false, 0, KD_dev_create_rba},
    {KD_DEV_TYPE_INGENICO_TCPX, KD_CONN_SERIAL, {}, "Ingenico", "Ingenico TCPX", 0x65241, KD_MESSAGING_FAN,
     1000, 120, true, 115200, 0, 17, 3000, false, 0, KD_dev_create_tcpx},
    {KD_DEV_TYPE_VERIFONE_VX, KD_CONN_SERIAL, {}, "Verifone", "Verifone XPI", 0x27FFB, KD_MESSAGING_FAN,
     1000, 60, true, 115200, 0, 0, 0, true, 2, KD_dev_create_xpi},
    {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_CONN_HID | KD_CONN_SERIAL, kSpectrumProHidIds, "ID TECH",
     "ID TECH Spectrum Pro", 0x2F640, KD_MESSAGING_NONE,
     1000, 60, true, 115200, 0, 0, 0, false, 0, KD_dev_create_spectrum_pro},
    // HID only: the serial settings stay as KD_create leaves them.
    {KD_DEV_TYPE_IDTECH_AUGUSTA, KD_CONN_HID, kAugustaHidIds, "ID TECH", "ID TECH Augusta", 0x28000,
     KD_MESSAGING_NONE,
     1000, 60, true, 0, 0, 0, 0, false, 0, KD_dev_create_augusta},
};

constexpr bool rows_in_type_order() {
  for (std::size_t i = 0; i < std::size(kDrivers); ++i) {
    if (kDrivers[i].type != i + 1) return false;
  }
  return true;
}
static_assert(rows_in_type_order(), "row i serves device type i + 1");

// Tests' drivers, by device type.
KD_test_override_t<const KD_driver_t*, std::size(kDrivers) + 1> g_test_drivers;

const KD_driver_t& row(KD_dev_type_t type) { return kDrivers[type - 1]; }

}  // namespace

const KD_driver_t* KD_driver_find(KD_dev_type_t type) {
  if (type < 1 || type > std::size(kDrivers)) return nullptr;
  return g_test_drivers.pick(type, &row(type));
}

void KD_driver_set_for_test(KD_dev_type_t type, const KD_driver_t* driver) {
  if (type < 1 || type > std::size(kDrivers)) return;
  g_test_drivers.set(type, driver != nullptr ? std::optional(driver) : std::nullopt);
}

std::uint32_t KD_supported_conns(KD_dev_type_t dev_type) {
  const KD_driver_t* d = KD_driver_find(dev_type);
  return d != nullptr ? d->conns : 0;
}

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
std::span<const KD_hid_id_t> KD_dev_hid_ids_tcpx() { return row(KD_DEV_TYPE_INGENICO_TCPX).hid_ids; }
std::span<const KD_hid_id_t> KD_dev_hid_ids_spectrum_pro() { return row(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO).hid_ids; }
std::span<const KD_hid_id_t> KD_dev_hid_ids_augusta() { return row(KD_DEV_TYPE_IDTECH_AUGUSTA).hid_ids; }
