#include "base/serial_enumerate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A fake sysfs: devices under devices/, drivers under bus/, and the tty class under class/tty
// with each tty's "device" link into devices/, as the kernel lays them out.
class FakeSysfs {
public:
  fs::path root() const { return fs::path(dir_.path()) / "class/tty"; }

  // A device folder with its driver link; returns its path.
  fs::path device(const std::string& path, const std::string& driver, const std::string& subsystem = {}) {
    const fs::path dev = fs::path(dir_.path()) / "devices" / path;
    fs::create_directories(dev);
    if (!driver.empty()) {
      const fs::path drv = fs::path(dir_.path()) / "bus/any/drivers" / driver;
      fs::create_directories(drv);
      fs::create_symlink(drv, dev / "driver");
    }
    if (!subsystem.empty()) {
      const fs::path sub = fs::path(dir_.path()) / "bus" / subsystem;
      fs::create_directories(sub);
      fs::create_symlink(sub, dev / "subsystem");
    }
    return dev;
  }
  void file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A tty entry; without a device it has no "device" link.
  void tty(const std::string& name, const fs::path* device, const char* type = nullptr) {
    const fs::path entry = root() / name;
    fs::create_directories(entry);
    if (device) fs::create_symlink(*device, entry / "device");
    if (type) file(entry / "type", type);
  }

private:
  base::testing::TempFolder dir_;
};

TEST(SerialEnumerate, ListsPortsWithProductOrDriverInPathOrder) {
  FakeSysfs sys;
  // usb-serial: tty -> port -> interface -> USB device with the product text.
  sys.file(sys.device("usb1/1-1", "usb") / "product", "Lane/3000, USB\n");
  sys.device("usb1/1-1/1-1:1.0", "ftdi_sio");
  const fs::path usb_port = sys.device("usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
  // CDC ACM: tty -> interface -> USB device.
  sys.file(sys.device("usb1/1-2", "usb") / "product", "iSC250");
  const fs::path acm = sys.device("usb1/1-2/1-2:1.0", "cdc_acm");
  // A UART on the platform bus, and one behind serial-core's own port devices.
  const fs::path uart = sys.device("platform/serial8250", "serial8250");
  sys.device("pnp0/00:04", "serial");
  sys.device("pnp0/00:04/00:04:0", "ctrl", "serial-base");
  const fs::path based = sys.device("pnp0/00:04/00:04:0/00:04:0.0", "port", "serial-base");

  sys.tty("ttyUSB0", &usb_port);
  sys.tty("ttyACM0", &acm);
  sys.tty("ttyS0", &based, "4");
  sys.tty("ttyS1", &uart, "4\n");
  sys.tty("ttyS2", &uart, "0\n");  // a slot without a UART
  sys.tty("tty0", nullptr);        // a virtual console
  sys.tty("ptmx", nullptr);

  const std::vector<base::SerialPortInfo> expected = {
      {"/dev/ttyACM0", "iSC250"},
      {"/dev/ttyS0", "serial"},
      {"/dev/ttyS1", "serial8250"},
      {"/dev/ttyUSB0", "Lane/3000, USB"},
  };
  EXPECT_EQ(base::serial_enumerate(sys.root()), expected);
}

TEST(SerialEnumerate, MissingOrEmptyClassGivesNone) {
  FakeSysfs sys;
  EXPECT_TRUE(base::serial_enumerate(sys.root()).empty());
  sys.tty("tty1", nullptr);
  EXPECT_TRUE(base::serial_enumerate(sys.root()).empty());
}

}  // namespace
