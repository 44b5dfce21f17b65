// The paired Bluetooth devices, from BlueZ's object manager over sd-bus.
//
// sd-bus waits for a connection's authentication and Hello reply without a bound of its own
// that we could shorten, so the connection is driven by hand up to the deadline before the
// one method call, which gets what is left of it.
#include "base/bluetooth.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/text.h"

namespace base {

namespace {

constexpr const char* kBluezService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr std::string_view kDeviceInterface = "org.bluez.Device1";

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

std::uint64_t monotonic_usec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Microseconds left until `deadline`; 0 once it has passed.
std::uint64_t left_usec(std::uint64_t deadline) {
  const std::uint64_t now = monotonic_usec();
  return now < deadline ? deadline - now : 0;
}

BusPtr open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return BusPtr(bus);
  }
  if (sd_bus_new(&bus) < 0) return nullptr;
  BusPtr owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

// Drives the connection until it is ready to carry calls; false when it closed or the deadline
// passed first.
bool wait_ready(sd_bus* bus, std::uint64_t deadline) {
  for (;;) {
    if (sd_bus_is_ready(bus) > 0) return true;
    if (sd_bus_is_open(bus) <= 0) return false;
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    const std::uint64_t left = left_usec(deadline);
    if (left == 0 || sd_bus_wait(bus, left) < 0) return false;
  }
}

// True when the next value is a variant holding `signature`; any other value is skipped.
bool variant_holds(sd_bus_message* m, std::string_view signature) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) > 0 && type == 'v' && contents != nullptr &&
      std::string_view(contents) == signature) {
    return true;
  }
  sd_bus_message_skip(m, nullptr);
  return false;
}

void read_variant_text(sd_bus_message* m, std::string& out) {
  const char* text = nullptr;
  if (variant_holds(m, "s") && sd_bus_message_read(m, "v", "s", &text) >= 0 && text != nullptr) out = text;
}

void read_variant_bool(sd_bus_message* m, bool& out) {
  int value = 0;
  if (variant_holds(m, "b") && sd_bus_message_read(m, "v", "b", &value) >= 0) out = value != 0;
}

void read_variant_texts(sd_bus_message* m, std::vector<std::string>& out) {
  if (!variant_holds(m, "as")) return;
  if (sd_bus_message_enter_container(m, 'v', "as") < 0 || sd_bus_message_enter_container(m, 'a', "s") < 0) return;
  const char* text = nullptr;
  while (sd_bus_message_read(m, "s", &text) > 0) out.emplace_back(text ? text : "");
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
}

struct DeviceProps {
  std::string name;
  std::string alias;
  std::string address;
  bool paired = false;
  std::vector<std::string> uuids;
};

// Reads an a{sv} of org.bluez.Device1. False on a malformed message.
bool read_device_props(sd_bus_message* m, DeviceProps& props) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  int r = 0;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || key == nullptr) return false;
    const std::string_view name(key);
    // A property of an unexpected type is skipped and keeps its default.
    if (name == "Address") {
      read_variant_text(m, props.address);
    } else if (name == "Name") {
      read_variant_text(m, props.name);
    } else if (name == "Alias") {
      read_variant_text(m, props.alias);
    } else if (name == "Paired") {
      read_variant_bool(m, props.paired);
    } else if (name == "UUIDs") {
      read_variant_texts(m, props.uuids);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// The Serial Port Profile when the device offers it, else its first service.
std::string service_uuid(const std::vector<std::string>& uuids) {
  for (const auto& uuid : uuids) {
    if (iequals(uuid, kSerialPortServiceUuid)) return uuid;
  }
  return uuids.empty() ? std::string() : uuids.front();
}

// Reads the a{oa{sa{sv}}} answer. Devices read before a malformed part are kept.
void read_managed_objects(sd_bus_message* m, std::vector<BluetoothDeviceInfo>& devices) {
  if (sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}") < 0) return;
  while (sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0) return;
    if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
      const char* interface = nullptr;
      if (sd_bus_message_read(m, "s", &interface) < 0 || interface == nullptr) return;
      if (kDeviceInterface == interface) {
        DeviceProps props;
        if (!read_device_props(m, props)) return;
        if (props.paired && !props.address.empty()) {
          devices.push_back({props.name.empty() ? props.alias : props.name, props.address, service_uuid(props.uuids)});
        }
      } else if (sd_bus_message_skip(m, "a{sv}") < 0) {
        return;
      }
      if (sd_bus_message_exit_container(m) < 0) return;
    }
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return;
  }
}

}  // namespace

std::vector<BluetoothDeviceInfo> bluez_paired_devices(const std::string& bus_address,
                                                      std::chrono::milliseconds timeout) {
  std::vector<BluetoothDeviceInfo> devices;
  const std::uint64_t deadline =
      monotonic_usec() + static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count());
  BusPtr bus = open_bus(bus_address);
  if (!bus || !wait_ready(bus.get(), deadline)) return devices;

  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &call, kBluezService, "/", kObjectManager, "GetManagedObjects") < 0) {
    return devices;
  }
  MessagePtr owned_call(call);
  const std::uint64_t left = left_usec(deadline);
  if (left == 0) return devices;
  BusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus.get(), call, left, &error.error, &reply) < 0) return devices;
  MessagePtr owned_reply(reply);
  read_managed_objects(reply, devices);
  return devices;
}

}  // namespace base
