// Bluetooth RFCOMM through a backend. The system backend (BlueZ) finds the RFCOMM channel
// of the service UUID over SDP and connects; both run on the resolver's worker thread, so
// the loop never blocks. Without an adapter, creating the io fails with a clear error.
// The fake backend connects to an in-process peer over a socket pair.
//
// The list of paired devices comes from BlueZ's object manager on the D-Bus system bus
// (bluez_paired_devices). A machine without a bus or without BlueZ simply has none.
#pragma once

#include "base/io.h"
#include "base/resolver.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace base {

// Serial Port Profile, the service terminals offer when no UUID is given.
inline constexpr const char* kSerialPortServiceUuid = "00001101-0000-1000-8000-00805F9B34FB";

// A paired device: its name, address ("00:11:22:33:44:55") and the service to connect to (the
// Serial Port Profile when the device offers it, else its first service, else empty).
struct BluetoothDeviceInfo {
  std::string name;
  std::string address;
  std::string uuid;
  bool operator==(const BluetoothDeviceInfo&) const = default;
};

class BluetoothBackend {
public:
  virtual ~BluetoothBackend() = default;
  // False with `error` when no adapter can be used.
  virtual bool available(std::string& error) = 0;
  // Blocking (runs on a worker thread): a connected, non-blocking stream fd, or -1 with
  // `error`.
  virtual int connect(const std::string& address, const std::string& uuid, std::string& error) = 0;
  // Blocking, at most the backend's own short timeout: the paired devices. Never an error:
  // whatever cannot be asked has no devices. A backend without a device list answers none.
  virtual std::vector<BluetoothDeviceInfo> enumerate() { return {}; }
};

// How long the system backend waits for the bus and for BlueZ's answer.
inline constexpr std::chrono::milliseconds kBluetoothListTimeout{1000};

// `bus_address` is the D-Bus address to ask (empty: the system bus).
std::shared_ptr<BluetoothBackend> make_system_bluetooth_backend(std::string bus_address = {},
                                                               std::chrono::milliseconds list_timeout =
                                                                   kBluetoothListTimeout);
std::shared_ptr<BluetoothBackend> bluetooth_backend();
void set_bluetooth_backend(std::shared_ptr<BluetoothBackend> backend);

// The current backend's paired devices.
std::vector<BluetoothDeviceInfo> bluetooth_enumerate();

// Asks BlueZ (bus name "org.bluez") on the bus at `bus_address` (empty: the system bus) for its
// managed objects and answers the paired devices among them, in BlueZ's order. Empty when the
// bus cannot be reached, BlueZ is not on it, or no answer comes within `timeout`.
std::vector<BluetoothDeviceInfo> bluez_paired_devices(const std::string& bus_address,
                                                      std::chrono::milliseconds timeout);

// An io to the device at `address` ("00:11:22:33:44:55"), service `uuid` (empty: Serial
// Port Profile). The service search and connect start on attach.
std::unique_ptr<Io> bluetooth_connect(Resolver& resolver, const std::string& address, const std::string& uuid,
                                      std::string& error);

// Parses a UUID in its 128-bit text form or as 4 or 8 hex digits (a 16- or 32-bit short
// form on the Bluetooth base UUID). False for anything else.
bool parse_bluetooth_uuid(const std::string& text, std::uint8_t out[16]);

// In-process peers: connect() to a known address gives one end of a socket pair; the test
// plays the device on the other end.
class FakeBluetoothBackend : public BluetoothBackend {
public:
  struct Peer {
    std::string address;
    std::string uuid;
    std::string name;
    int device_fd = -1;  // set once connected; owned by the backend
  };
  explicit FakeBluetoothBackend(bool adapter_present = true) : adapter_(adapter_present) {}
  ~FakeBluetoothBackend() override;

  void add_device(const std::string& address, const std::string& uuid, const std::string& name = {});
  // The device end of the last connection to `address`; -1 when none.
  int device_fd(const std::string& address);

  bool available(std::string& error) override;
  int connect(const std::string& address, const std::string& uuid, std::string& error) override;
  // The added devices in the order they were added; none without an adapter.
  std::vector<BluetoothDeviceInfo> enumerate() override;

private:
  bool adapter_;
  std::mutex mutex_;
  std::vector<Peer> peers_;
};

}  // namespace base
