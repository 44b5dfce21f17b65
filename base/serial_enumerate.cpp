#include "base/serial_enumerate.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

namespace {

// USB serial adapters sit one (CDC ACM: the interface) or two (usb-serial: the port, then the
// interface) levels below the USB device that carries the product text.
constexpr int kProductSearchDepth = 3;

std::optional<std::string> read_first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// The last component of where the link points; empty when it is no link.
std::string link_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

std::string describe(const fs::path& tty) {
  std::error_code ec;
  fs::path device = fs::canonical(tty / "device", ec);
  if (ec) return {};
  // Newer kernels put serial-core's own port and controller devices between the tty and the
  // hardware; the hardware's driver is the one that names the port.
  for (int i = 0; i < 2 && link_name(device / "subsystem") == "serial-base"; ++i) device = device.parent_path();

  fs::path at = device;
  for (int i = 0; i < kProductSearchDepth && at.has_relative_path(); ++i, at = at.parent_path()) {
    if (auto product = read_first_line(at / "product"); product && !product->empty()) return *product;
  }
  return link_name(device / "driver");
}

}  // namespace

std::vector<SerialPortInfo> serial_enumerate(const fs::path& root) {
  std::vector<SerialPortInfo> ports;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path tty = it->path();
    std::error_code link_ec;
    if (!fs::exists(tty / "device", link_ec)) continue;
    if (const auto type = read_first_line(tty / "type"); type && *type == "0") continue;
    ports.push_back({"/dev/" + tty.filename().string(), describe(tty)});
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.path < b.path; });
  return ports;
}

}  // namespace base
