// USB HID through a backend: enumeration by vendor and product ids (with serial number and
// product texts) and an fd that carries one report per read or write, report id first.
//
// The system backend enumerates with hidapi (hidraw) and does I/O on the hidraw fd on the
// loop. The fake backend keeps devices in process: each opened device is one end of a
// packet socket pair, so reports keep their boundaries exactly as on hidraw, and a test or
// simulator plays the device on the other end.
#pragma once

#include "base/io.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct HidDeviceInfo {
  std::string path;  // how the backend opens it ("/dev/hidraw3")
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::string manufacturer;
  std::string product;
};

class HidBackend {
public:
  virtual ~HidBackend() = default;
  // Devices with `vendor_id` and one of `product_ids` (every product when the list is
  // empty), in the backend's order.
  virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id,
                                               std::span<const std::uint16_t> product_ids) = 0;
  struct Opened {
    int fd = -1;                // owned by the caller; non-blocking
    bool numbered_reports = false;  // reads already start with the report id
  };
  // fd -1 with `error` on failure.
  virtual Opened open(const HidDeviceInfo& device, std::string& error) = 0;
};

// hidapi enumeration, hidraw I/O.
std::shared_ptr<HidBackend> make_system_hid_backend();

// A test aid: devices played by a simulator in another process, each a Unix sequenced-packet
// socket in `dir` named as hid_socket_name() says; one packet per report, as the fake backend
// carries them.
std::shared_ptr<HidBackend> make_socket_dir_hid_backend(const std::string& dir);
// "<vid>-<pid>-<serial>.hid", the ids as four hex digits ("0ACD-3820-AUG0000001.hid").
std::string hid_socket_name(std::uint16_t vendor_id, std::uint16_t product_id, std::string_view serial);

// The backend that hid_enumerate() and hid_open_one() use; the system one unless a test or
// simulator put another in place. When the environment variable VT_HID_SOCKET_DIR names a
// folder at the first use, the socket-folder backend over that folder (a test aid).
std::shared_ptr<HidBackend> hid_backend();
void set_hid_backend(std::shared_ptr<HidBackend> backend);

std::vector<HidDeviceInfo> hid_enumerate(std::uint16_t vendor_id, std::span<const std::uint16_t> product_ids);

// Opens the first device of `vendor_id` with one of `product_ids` whose serial number is
// `serial` (any device when empty). nullptr with `error` when none is found or it cannot
// be opened. Reports reach the handler with the report id first.
std::unique_ptr<Io> hid_open_one(std::uint16_t vendor_id, std::span<const std::uint16_t> product_ids,
                                 const std::string& serial, std::string& error);

// An in-process HID device of the fake backend, played by a test or a simulator.
class FakeHidDevice {
public:
  explicit FakeHidDevice(HidDeviceInfo info, bool numbered_reports);
  ~FakeHidDevice();
  const HidDeviceInfo& info() const { return info_; }
  bool numbered_reports() const { return numbered_; }
  bool opened() const;
  // Sends one input report to the host; with unnumbered reports without the report id.
  bool send_report(std::span<const std::uint8_t> report);
  // The next output report the host wrote (as written, report id first), if any.
  std::optional<std::vector<std::uint8_t>> receive_report();
  // The device's end, for a simulator that waits on it in its own loop; -1 until opened.
  int device_fd() const;
  // Breaks the connection as an unplugged device would.
  void unplug();
  // Called (on the host's thread) each time the host opens the device, once device_fd() is
  // valid: how a simulator learns that it should start serving.
  void set_on_open(std::function<void()> fn);

private:
  friend class FakeHidBackend;
  int open_host_end(std::string& error);

  HidDeviceInfo info_;
  bool numbered_;
  mutable std::mutex mutex_;
  int device_fd_ = -1;
  std::function<void()> on_open_;
};

class FakeHidBackend : public HidBackend {
public:
  std::shared_ptr<FakeHidDevice> add_device(HidDeviceInfo info, bool numbered_reports = false);
  void remove_device(const std::string& path);

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::span<const std::uint16_t> product_ids) override;
  Opened open(const HidDeviceInfo& device, std::string& error) override;

private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeHidDevice>> devices_;
};

}  // namespace base
