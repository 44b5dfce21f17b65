// What the device library drives and what is attached: the list of device types with each
// driver's connections, capabilities and names, and the USB HID payment terminals found through
// the drivers' vendor/product id tables.
//
//   auto hid = KD_enumerate_hid_create();  // nullptr: nothing attached
//   for (std::size_t i = 0; i < KD_enumerate_hid_len(hid.get()); ++i) {
//     KD_enumerate_hid_type(hid.get(), i); KD_enumerate_hid_serialnum(hid.get(), i); ...
//   }
//
// Both objects are owned through their pointer types, whose deleters are the _destroy
// functions. Every query accepts nullptr and any index; out of range it answers the neutral
// value its comment gives. Texts are borrowed from the object (or static).
#pragma once

#include "libnorvik/core/kd_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

struct KD_enumerate_types_t;
struct KD_enumerate_hid_t;

void KD_enumerate_types_destroy(KD_enumerate_types_t* list);
void KD_enumerate_hid_destroy(KD_enumerate_hid_t* enumeration);

struct KD_enumerate_types_deleter_t {
  void operator()(KD_enumerate_types_t* list) const { KD_enumerate_types_destroy(list); }
};
struct KD_enumerate_hid_deleter_t {
  void operator()(KD_enumerate_hid_t* enumeration) const { KD_enumerate_hid_destroy(enumeration); }
};
using KD_enumerate_types_ptr = std::unique_ptr<KD_enumerate_types_t, KD_enumerate_types_deleter_t>;
using KD_enumerate_hid_ptr = std::unique_ptr<KD_enumerate_hid_t, KD_enumerate_hid_deleter_t>;

// ---- Device types ----

// Types 1, 3, 4, 5 in this order, then 2 (TCPX) only when `include_tcpx`.
KD_enumerate_types_ptr KD_enumerate_types_create(bool include_tcpx);
std::size_t KD_enumerate_types_len(const KD_enumerate_types_t* list);
// KD_DEV_TYPE_NONE out of range.
KD_dev_type_t KD_enumerate_types_type(const KD_enumerate_types_t* list, std::size_t index);
// The driver's KD_conn_t bits; 0 out of range.
std::uint32_t KD_enumerate_types_conns(const KD_enumerate_types_t* list, std::size_t index);
// The driver's generic KD_caps_t mask (the union over its models); 0 out of range.
std::uint32_t KD_enumerate_types_generic_caps(const KD_enumerate_types_t* list, std::size_t index);
// The driver's texts; "Unknown" out of range.
std::string_view KD_enumerate_types_manuf(const KD_enumerate_types_t* list, std::size_t index);
std::string_view KD_enumerate_types_model(const KD_enumerate_types_t* list, std::size_t index);

// ---- Attached USB HID terminals ----

// Asks the base library's HID enumeration for each id record of RBA, then Spectrum Pro, then
// Augusta. One flat index runs over the devices in that order. nullptr when nothing is found.
KD_enumerate_hid_ptr KD_enumerate_hid_create();
// The number of devices; 0 for nullptr.
std::size_t KD_enumerate_hid_len(const KD_enumerate_hid_t* enumeration);
// The device's type (1, 4 or 5); KD_DEV_TYPE_NONE out of range.
KD_dev_type_t KD_enumerate_hid_type(const KD_enumerate_hid_t* enumeration, std::size_t index);
// The device's USB serial number and product texts; none out of range.
std::optional<std::string_view> KD_enumerate_hid_serialnum(const KD_enumerate_hid_t* enumeration, std::size_t index);
std::optional<std::string_view> KD_enumerate_hid_product(const KD_enumerate_hid_t* enumeration, std::size_t index);
// The texts of the device type's driver; "Unknown" out of range.
std::string_view KD_enumerate_hid_manuf(const KD_enumerate_hid_t* enumeration, std::size_t index);
std::string_view KD_enumerate_hid_model(const KD_enumerate_hid_t* enumeration, std::size_t index);
