// The serial ports of the machine, as the kernel lists them in the tty class of sysfs.
//
// The class folder is a parameter so that tests can point it at a fake tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Where Linux lists its terminals, one entry per tty.
inline constexpr std::string_view kSysfsTtyRoot = "/sys/class/tty";

struct SerialPortInfo {
  std::string path;         // "/dev/ttyUSB0"
  std::string description;  // the USB product text, else the name of the port's driver
  bool operator==(const SerialPortInfo&) const = default;
};

// The ports in path order. Terminals without a device behind them (virtual consoles, pseudo
// terminals) are left out, and so are serial-core ports whose "type" reads 0: the kernel keeps
// those slots without a UART.
std::vector<SerialPortInfo> serial_enumerate(const std::filesystem::path& root = std::filesystem::path(kSysfsTtyRoot));

}  // namespace base
