// A test aid: HID devices played by a simulator in another process. Each device is a Unix
// sequenced-packet socket named "<vid>-<pid>-<serial>.hid" (ids in hex) in one folder; a packet
// is one report, as the in-process fake backend carries them (the host writes the report id
// first, the device sends its reports without it).

#include "base/hid.h"
#include "base/io_core.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace base {

namespace {

// Turns a folder of socket files into HID devices. enumerate() parses each file name back into
// vendor id, product id and serial, keeps the requested ones and sorts them by path. open()
// connects a non-blocking sequenced-packet socket to the chosen path and hands the fd to the
// caller. hid_socket_name() builds the names that parse_name() reads. The backend keeps no state
// but the folder name.
constexpr std::string_view kSuffix = ".hid";

// Takes one to four hex digits with nothing after them: "0ACD" gives 0x0ACD, while "", "0ACDX" or
// "10000" give nothing.
std::optional<std::uint16_t> hex_id(std::string_view text) {
  std::uint16_t value = 0;
  if (text.empty() || text.size() > 4) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<vid>-<pid>-<serial>.hid"; nothing for any other name.
std::optional<HidDeviceInfo> parse_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem(name.data(), name.size() - kSuffix.size());
  const auto first = stem.find('-');
  // The serial is everything after the second '-', so it may hold '-' or be empty:
  // "0ACD-3820-A-1.hid" gives serial "A-1".
  const auto second = first == std::string_view::npos ? first : stem.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto vendor = hex_id(stem.substr(0, first));
  const auto product = hex_id(stem.substr(first + 1, second - first - 1));
  if (!vendor || !product) return std::nullopt;
  HidDeviceInfo info;
  info.path = path.string();
  info.vendor_id = *vendor;
  info.product_id = *product;
  info.serial_number = std::string(stem.substr(second + 1));
  return info;
}

class SocketDirHidBackend : public HidBackend {
public:
  explicit SocketDirHidBackend(std::string dir) : dir_(std::move(dir)) {}

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::span<const std::uint16_t> products) override {
    std::vector<HidDeviceInfo> found;
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      auto info = parse_name(entry.path());
      if (!info || info->vendor_id != vendor_id) continue;
      if (!products.empty() && std::find(products.begin(), products.end(), info->product_id) == products.end()) {
        continue;
      }
      found.push_back(std::move(*info));
    }
    // Directory order is unspecified, so the sort by path makes the "first device" that
    // hid_open_one() picks the same on every run.
    std::sort(found.begin(), found.end(), [](const HidDeviceInfo& a, const HidDeviceInfo& b) { return a.path < b.path; });
    return found;
  }

  Opened open(const HidDeviceInfo& device, std::string& error) override {
    Opened r;
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL that the zeroed addr supplies, hence >= rather
    // than >.
    if (device.path.size() >= sizeof addr.sun_path) {
      error = "Cannot open HID device '" + device.path + "': path too long";
      return r;
    }
    addr.sun_family = AF_UNIX;
    std::copy(device.path.begin(), device.path.end(), addr.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      error = errno_text("Cannot open HID device '" + device.path + "'", errno);
      if (fd >= 0) ::close(fd);
      return r;
    }
    // numbered_reports stays false, because the device's packets come without the report id.
    r.fd = fd;
    return r;
  }

private:
  std::string dir_;
};

}  // namespace

std::shared_ptr<HidBackend> make_socket_dir_hid_backend(const std::string& dir) {
  return std::make_shared<SocketDirHidBackend>(dir);
}

std::string hid_socket_name(std::uint16_t vendor_id, std::uint16_t product_id, std::string_view serial) {
  char ids[16];
  // "%04X" pads each id to four uppercase digits, matching hex_id(). The longest text,
  // "FFFF-FFFF-" plus NUL, fits in 16 bytes.
  std::snprintf(ids, sizeof ids, "%04X-%04X-", vendor_id, product_id);
  return ids + std::string(serial) + std::string(kSuffix);
}

}  // namespace base
