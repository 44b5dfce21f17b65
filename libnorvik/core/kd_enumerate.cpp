/*
 * Builds the two enumeration objects declared in the header. The type list is copied from a fixed
 * table, with TCPX appended on request. The HID snapshot comes from calling the base library's HID
 * enumeration once per id record of each driver in kHidTypes order. It keeps one entry per
 * non-empty result plus a running total. Every HID query maps its flat index onto those entries
 * through hid_at, and the manufacturer and model texts come from a driver-table lookup on each
 * call, falling back to kUnknown when no driver is found.
 */
#include "libnorvik/core/kd_enumerate.h"

#include "base/hid.h"
#include "libnorvik/core/kd_driver.h"

#include <string>
#include <vector>

namespace {

// Static, so the views returned for an unknown driver stay valid after any object is destroyed.
constexpr std::string_view kUnknown = "Unknown";

// Copied in this order by KD_enumerate_types_create, so index i of a list is kListedTypes[i] for
// the first four.
constexpr KD_dev_type_t kListedTypes[] = {KD_DEV_TYPE_INGENICO_RBA, KD_DEV_TYPE_VERIFONE_VX,
                                          KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_DEV_TYPE_IDTECH_AUGUSTA};
// The order the flat HID index follows.
constexpr KD_dev_type_t kHidTypes[] = {KD_DEV_TYPE_INGENICO_RBA, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                                       KD_DEV_TYPE_IDTECH_AUGUSTA};

}  // namespace

struct KD_enumerate_types_t {
  std::vector<KD_dev_type_t> types;
};

// One base-library result with at least one device in it.
struct KD_enumerate_hid_entry_t {
  KD_dev_type_t type;
  std::vector<base::HidDeviceInfo> devices;
};

struct KD_enumerate_hid_t {
  std::vector<KD_enumerate_hid_entry_t> entries;
  // Sum of every entry's device count. It is what KD_enumerate_hid_len reports, and create returns
  // nullptr while it is 0.
  std::size_t total = 0;
};

namespace {

// The driver row of a listed type; nullptr for the neutral answers.
const KD_driver_t* driver_at(const KD_enumerate_types_t* list, std::size_t index) {
  // Out of range or null gives nullptr, which the callers turn into 0.
  if (list == nullptr || index >= list->types.size()) return nullptr;
  return KD_driver_find(list->types[index]);
}

struct hid_at_t {
  KD_dev_type_t type = KD_DEV_TYPE_NONE;
  const base::HidDeviceInfo* device = nullptr;
};

// Walks the entries, taking each one's count off the index until it falls inside one.
hid_at_t hid_at(const KD_enumerate_hid_t* enumeration, std::size_t index) {
  // Example: entries holding 2 and 3 devices, index 3. At the first entry 3 is not below 2, so
  // index becomes 1. At the second entry 1 is below 3, giving that entry's device 1. Index 5
  // passes both and gets the empty answer (KD_DEV_TYPE_NONE, nullptr).
  if (enumeration == nullptr) return {};
  for (const auto& entry : enumeration->entries) {
    if (index < entry.devices.size()) return {entry.type, &entry.devices[index]};
    index -= entry.devices.size();
  }
  return {};
}

std::string_view manuf_of(KD_dev_type_t type) {
  const KD_driver_t* d = KD_driver_find(type);
  return d != nullptr ? d->manuf : kUnknown;
}

std::string_view model_of(KD_dev_type_t type) {
  const KD_driver_t* d = KD_driver_find(type);
  return d != nullptr ? d->model : kUnknown;
}

}  // namespace

// ---- Device types ----

KD_enumerate_types_ptr KD_enumerate_types_create(bool include_tcpx) {
  KD_enumerate_types_ptr list(new KD_enumerate_types_t);
  list->types.assign(std::begin(kListedTypes), std::end(kListedTypes));
  if (include_tcpx) list->types.push_back(KD_DEV_TYPE_INGENICO_TCPX);
  return list;
}

void KD_enumerate_types_destroy(KD_enumerate_types_t* list) { delete list; }

std::size_t KD_enumerate_types_len(const KD_enumerate_types_t* list) { return list ? list->types.size() : 0; }

KD_dev_type_t KD_enumerate_types_type(const KD_enumerate_types_t* list, std::size_t index) {
  return list && index < list->types.size() ? list->types[index] : KD_DEV_TYPE_NONE;
}

std::uint32_t KD_enumerate_types_conns(const KD_enumerate_types_t* list, std::size_t index) {
  const KD_driver_t* d = driver_at(list, index);
  return d ? d->conns : 0;
}

std::uint32_t KD_enumerate_types_generic_caps(const KD_enumerate_types_t* list, std::size_t index) {
  const KD_driver_t* d = driver_at(list, index);
  return d ? d->generic_caps : 0;
}

std::string_view KD_enumerate_types_manuf(const KD_enumerate_types_t* list, std::size_t index) {
  return manuf_of(KD_enumerate_types_type(list, index));
}

std::string_view KD_enumerate_types_model(const KD_enumerate_types_t* list, std::size_t index) {
  return model_of(KD_enumerate_types_type(list, index));
}

// ---- Attached USB HID terminals ----

KD_enumerate_hid_ptr KD_enumerate_hid_create() {
  KD_enumerate_hid_ptr enumeration(new KD_enumerate_hid_t);
  for (const KD_dev_type_t type : kHidTypes) {
    const KD_driver_t* d = KD_driver_find(type);
    if (d == nullptr) continue;
    for (const KD_hid_id_t& ids : d->hid_ids) {
      // A vendor id of 0 ends a driver's id records, so no later record is queried.
      if (ids.vendor_id == 0) break;
      std::vector<base::HidDeviceInfo> found = base::hid_enumerate(ids.vendor_id, ids.product_ids);
      // Skipping empty results keeps every entry non-empty, as hid_at's walk expects.
      if (found.empty()) continue;
      enumeration->total += found.size();
      enumeration->entries.push_back({type, std::move(found)});
    }
  }
  // The object is released through its deleter here, so nothing attached reads as nullptr, whose
  // length is 0.
  if (enumeration->total == 0) return nullptr;
  return enumeration;
}

void KD_enumerate_hid_destroy(KD_enumerate_hid_t* enumeration) { delete enumeration; }

std::size_t KD_enumerate_hid_len(const KD_enumerate_hid_t* enumeration) {
  return enumeration ? enumeration->total : 0;
}

KD_dev_type_t KD_enumerate_hid_type(const KD_enumerate_hid_t* enumeration, std::size_t index) {
  return hid_at(enumeration, index).type;
}

std::optional<std::string_view> KD_enumerate_hid_serialnum(const KD_enumerate_hid_t* enumeration, std::size_t index) {
  const hid_at_t at = hid_at(enumeration, index);
  if (at.device == nullptr) return std::nullopt;
  // Borrows the device's string, valid only while the enumeration object lives.
  return std::string_view(at.device->serial_number);
}

std::optional<std::string_view> KD_enumerate_hid_product(const KD_enumerate_hid_t* enumeration, std::size_t index) {
  const hid_at_t at = hid_at(enumeration, index);
  if (at.device == nullptr) return std::nullopt;
  return std::string_view(at.device->product);
}

std::string_view KD_enumerate_hid_manuf(const KD_enumerate_hid_t* enumeration, std::size_t index) {
  return manuf_of(KD_enumerate_hid_type(enumeration, index));
}

std::string_view KD_enumerate_hid_model(const KD_enumerate_hid_t* enumeration, std::size_t index) {
  return model_of(KD_enumerate_hid_type(enumeration, index));
}
