/*
 * Finds and opens USB HID devices through a process-wide backend: the system backend lists devices
 * with hidapi but opens the hidraw node itself, while FakeHidBackend serves tests with socket
 * pairs. hid_backend() picks the backend lazily on first use, and set_hid_backend() replaces it
 * for later calls. hid_open_one() enumerates, opens the first match, and wraps the fd in an Io
 * whose HidTransport knows whether the device numbers its reports. The system backend learns that
 * by reading the report descriptor and scanning it for a Report ID item.
 */
#include "base/hid.h"

#include "base/io_core.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwchar>

namespace base {

namespace {

// An empty product list matches every product of the vendor.
bool product_matches(std::uint16_t product, std::span<const std::uint16_t> products) {
  return products.empty() || std::find(products.begin(), products.end(), product) != products.end();
}

// Converts with the current locale through wcrtomb; a character it cannot encode becomes '?' and
// the shift state is reset so later characters still convert. A null string gives "".
std::string narrow(const wchar_t* w) {
  std::string out;
  if (w == nullptr) return out;
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (; *w != L'\0'; ++w) {
    const std::size_t n = std::wcrtomb(buf, *w, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out += '?';
      state = std::mbstate_t{};
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

// A report descriptor that declares a Report ID item (tag 0x85) means every report starts
// with its id on the wire.
bool descriptor_has_report_ids(std::span<const std::uint8_t> desc) {
  std::size_t i = 0;
  while (i < desc.size()) {
    const std::uint8_t prefix = desc[i];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
      // A long item cut off before its size byte ends the scan with no Report ID found.
      if (i + 1 >= desc.size()) break;
      i += 3 + desc[i + 1];
      continue;
    }
    // The low two bits of a short item's prefix code its data size as 0, 1, 2 or 4 bytes. For
    // example, prefix 0x85 has low bits 01, so one data byte follows, and 0x85 & 0xFC is 0x84, a
    // Report ID.
    const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    if ((prefix & 0xFC) == 0x84) return true;
    i += 1 + size;
  }
  return false;
}

class SystemHidBackend : public HidBackend {
public:
  SystemHidBackend() { hid_init(); }
  ~SystemHidBackend() override { hid_exit(); }

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::span<const std::uint16_t> products) override {
    std::vector<HidDeviceInfo> found;
    // Product 0 asks hidapi for every product of the vendor; the product list is applied
    // afterwards.
    hid_device_info* list = ::hid_enumerate(vendor_id, 0);
    for (hid_device_info* d = list; d != nullptr; d = d->next) {
      if (!product_matches(d->product_id, products)) continue;
      HidDeviceInfo info;
      info.path = d->path != nullptr ? d->path : "";
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.serial_number = narrow(d->serial_number);
      info.manufacturer = narrow(d->manufacturer_string);
      info.product = narrow(d->product_string);
      found.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return found;
  }

  Opened open(const HidDeviceInfo& device, std::string& error) override {
    Opened r;
    // Opened non-blocking and close-on-exec; only the descriptor lookup below uses the fd before
    // it is handed on.
    r.fd = ::open(device.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (r.fd < 0) {
      error = errno_text("Cannot open HID device '" + device.path + "'", errno);
      return r;
    }
    int size = 0;
    hidraw_report_descriptor desc{};
    // The size must fit the fixed buffer in hidraw_report_descriptor. If either ioctl fails,
    // numbered_reports keeps its default from Opened.
    if (ioctl(r.fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
      desc.size = static_cast<std::uint32_t>(size);
      if (ioctl(r.fd, HIDIOCGRDESC, &desc) == 0) {
        r.numbered_reports = descriptor_has_report_ids({desc.value, desc.size});
      }
    }
    return r;
  }
};

class HidTransport : public IoTransport {
public:
  explicit HidTransport(bool numbered) : numbered_(numbered) {}
  IoKind kind() const override { return IoKind::hid; }
  bool message_mode() const override { return true; }
  // A report-id prefix is asked for only when the descriptor declared no report ids.
  bool prefix_report_id() const override { return !numbered_; }

private:
  bool numbered_;
};

std::mutex g_backend_mutex;
std::shared_ptr<HidBackend> g_backend;

}  // namespace

std::shared_ptr<HidBackend> make_system_hid_backend() { return std::make_shared<SystemHidBackend>(); }

// Reads the environment only on the first call, under the mutex. Callers holding an earlier
// backend keep it alive after set_hid_backend() swaps it.
std::shared_ptr<HidBackend> hid_backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) {
    const char* dir = std::getenv("VT_HID_SOCKET_DIR");
    g_backend = dir != nullptr && *dir != '\0' ? make_socket_dir_hid_backend(dir) : make_system_hid_backend();
  }
  return g_backend;
}

void set_hid_backend(std::shared_ptr<HidBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

std::vector<HidDeviceInfo> hid_enumerate(std::uint16_t vendor_id, std::span<const std::uint16_t> product_ids) {
  return hid_backend()->enumerate(vendor_id, product_ids);
}

std::unique_ptr<Io> hid_open_one(std::uint16_t vendor_id, std::span<const std::uint16_t> product_ids,
                                 const std::string& serial, std::string& error) {
  auto backend = hid_backend();
  // An empty serial matches any device. The first match is opened, and an open failure returns at
  // once with its error rather than trying later devices.
  for (const auto& dev : backend->enumerate(vendor_id, product_ids)) {
    if (!serial.empty() && dev.serial_number != serial) continue;
    const auto opened = backend->open(dev, error);
    if (opened.fd < 0) return nullptr;
    return make_io(std::make_unique<HidTransport>(opened.numbered_reports), opened.fd);
  }
  char ids[16];
  // Four hex digits, upper case, e.g. vendor 2748 prints as 0ABC.
  std::snprintf(ids, sizeof ids, "%04X", vendor_id);
  error = "No USB HID device found for vendor 0x" + std::string(ids) +
          (serial.empty() ? std::string() : " with serial number '" + serial + "'");
  return nullptr;
}

FakeHidDevice::FakeHidDevice(HidDeviceInfo info, bool numbered) : info_(std::move(info)), numbered_(numbered) {}

FakeHidDevice::~FakeHidDevice() { unplug(); }

bool FakeHidDevice::opened() const {
  std::lock_guard lock(mutex_);
  return device_fd_ >= 0;
}

int FakeHidDevice::device_fd() const {
  std::lock_guard lock(mutex_);
  return device_fd_;
}

// Only one host end may be open at a time. The device keeps pair[1] and the caller gets pair[0];
// SOCK_SEQPACKET keeps each report a separate message.
int FakeHidDevice::open_host_end(std::string& error) {
  std::lock_guard lock(mutex_);
  if (device_fd_ >= 0) {
    error = "HID device '" + info_.path + "' is busy";
    return -1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    error = errno_text("Cannot make fake HID device", errno);
    return -1;
  }
  device_fd_ = pair[1];
  return pair[0];
}

bool FakeHidDevice::send_report(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (device_fd_ < 0) return false;
  // MSG_NOSIGNAL keeps a closed host end from raising SIGPIPE. The call succeeds only when the
  // whole report went out in one send.
  return ::send(device_fd_, report.data(), report.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(report.size());
}

std::optional<std::vector<std::uint8_t>> FakeHidDevice::receive_report() {
  std::lock_guard lock(mutex_);
  if (device_fd_ < 0) return std::nullopt;
  std::vector<std::uint8_t> buf(4096);
  // Non-blocking: nullopt when no report is waiting or the socket failed.
  const ssize_t n = ::recv(device_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void FakeHidDevice::set_on_open(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  on_open_ = std::move(fn);
}

void FakeHidDevice::unplug() {
  std::lock_guard lock(mutex_);
  // Closing the device end lets the host end see the device go away, and it frees the slot for a
  // new open_host_end().
  if (device_fd_ >= 0) ::close(device_fd_);
  device_fd_ = -1;
}

std::shared_ptr<FakeHidDevice> FakeHidBackend::add_device(HidDeviceInfo info, bool numbered_reports) {
  auto dev = std::make_shared<FakeHidDevice>(std::move(info), numbered_reports);
  std::lock_guard lock(mutex_);
  devices_.push_back(dev);
  return dev;
}

void FakeHidBackend::remove_device(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Only the backend's reference is dropped; a test still holding the device keeps it alive.
  std::erase_if(devices_, [&](const auto& d) { return d->info().path == path; });
}

std::vector<HidDeviceInfo> FakeHidBackend::enumerate(std::uint16_t vendor_id, std::span<const std::uint16_t> products) {
  std::lock_guard lock(mutex_);
  std::vector<HidDeviceInfo> found;
  for (const auto& d : devices_) {
    if (d->info().vendor_id == vendor_id && product_matches(d->info().product_id, products)) found.push_back(d->info());
  }
  return found;
}

HidBackend::Opened FakeHidBackend::open(const HidDeviceInfo& device, std::string& error) {
  std::shared_ptr<FakeHidDevice> dev;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
      // The backend lock is held only for the lookup; if paths repeat, the last match wins.
      if (d->info().path == device.path) dev = d;
    }
  }
  Opened r;
  if (!dev) {
    error = "HID device '" + device.path + "' is gone";
    return r;
  }
  r.fd = dev->open_host_end(error);
  r.numbered_reports = dev->numbered_reports();
  if (r.fd >= 0) {
    std::function<void()> on_open;
    {
      std::lock_guard lock(dev->mutex_);
      on_open = dev->on_open_;
    }
    if (on_open) on_open();
  }
  return r;
}

}  // namespace base
