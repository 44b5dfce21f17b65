// The device lists, byte for byte, from the fake HID and Bluetooth backends and a fake tty tree.
#include "service/core/device_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/bluetooth.h"
#include "base/hid.h"
#include "base/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Each call appends one row ending in CRLF. A cell is quoted only when it holds a comma, CR, LF or
// the quote character, and that character is doubled inside. With ' as the quote, "x" stays bare
// while it's becomes 'it''s'. A missing cell and an empty string both write nothing, so one empty
// cell is a bare line end. Integers are written in decimal, up to the int64 maximum.
TEST(ReportRow, CellsQuotedOnlyWhenTheyMustBe) {
  using C = v_report_cell_t;
  const struct {
    const char* name;
    std::vector<C> cells;
    char quote;
    std::string_view row;
  } cases[] = {
      {"plain", {C("a"), C("b c"), C("x|y")}, '"', "a,b c,x|y\r\n"},
      {"empty cells write nothing", {C(), C(""), C()}, '"', ",,\r\n"},
      {"one empty cell", {C()}, '"', "\r\n"},
      {"integers", {C(std::int64_t{0}), C(std::int64_t{-42}), C(std::int64_t{9223372036854775807})}, '"',
       "0,-42,9223372036854775807\r\n"},
      {"comma", {C("Lane 3, USB")}, '"', "\"Lane 3, USB\"\r\n"},
      {"line ends", {C("a\rb"), C("c\nd")}, '"', "\"a\rb\",\"c\nd\"\r\n"},
      {"quote doubled", {C("say \"hi\"")}, '"', "\"say \"\"hi\"\"\"\r\n"},
      {"quote and comma", {C("\",\"")}, '"', "\"\"\",\"\"\"\r\n"},
      {"another quote character", {C("it's"), C("a,b"), C("\"x\"")}, '\'', "'it''s','a,b',\"x\"\r\n"},
      {"no cells", {}, '"', "\r\n"},
  };
  for (const auto& c : cases) {
    // out already holds a line, which shows the row is appended rather than replacing the
    // contents.
    std::string out = "before\r\n";
    v_report_write_row_quoted(out, c.quote, c.cells);
    EXPECT_EQ(out, "before\r\n" + std::string(c.row)) << c.name;
  }
}

// Connectivity and functionality are joined with |. They contain no comma, so no cell is quoted.
TEST(DeviceLists, DeviceTypes) {
  EXPECT_EQ(v_devicetypes(),
            "devicetype,manufacturer,model,connectivity,functionality\r\n"
            "ingenico_rba,Ingenico,Ingenico RBA 14+,HID|SERIAL|BLUETOOTH|IP|IPCLIENT,"
            "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|UPLOAD|PRINT|REBOOT|CONFIRM|FREEFORM|POLEDISPLAY\r\n"
            "verifone_vx,Verifone,Verifone XPI,SERIAL,"
            "EMV|E2E|KEY|PIN|GIFTPIN|SIGNATURE|AMOUNTPROMPT|REBOOT|CONFIRM|FREEFORM\r\n"
            "idtech_spectrum_pro,ID TECH,ID TECH Spectrum Pro,HID|SERIAL,"
            "PIN|AMOUNTPROMPT|UPLOAD|REBOOT|CONFIRM|FREEFORM\r\n"
            "idtech_augusta,ID TECH,ID TECH Augusta,HID,UPLOAD|REBOOT\r\n");
}

// The fake HID backend in place of hidapi for the length of a test.
struct FakeHid {
  // The fake is installed when the helper is built, and nullptr is put back when it goes out of
  // scope at the end of the test.
  FakeHid() : backend(std::make_shared<base::FakeHidBackend>()) { base::set_hid_backend(backend); }
  ~FakeHid() { base::set_hid_backend(nullptr); }
  std::shared_ptr<base::FakeHidBackend> backend;
};

TEST(DeviceLists, HidTerminals) {
  FakeHid hid;
  constexpr std::string_view header = "devicetype,manufacturer,model,product,serialnum\r\n";
  // With no devices, only the header is listed.
  EXPECT_EQ(v_hidlist(), header);

  // The rows come out in the order of the types in v_devicetypes (Ingenico before ID TECH), not in
  // the order the devices were added. An empty serial number gives an empty last cell, and the
  // product with a comma and quotes is quoted.
  hid.backend->add_device({"/fake/0", 0x0ACD, 0x3820, "AUG01", "ID TECH", "Augusta"});
  hid.backend->add_device({"/fake/1", 0x0B00, 0x74, "10942035", "Ingenico", "iSC250"});
  hid.backend->add_device({"/fake/2", 0x0B00, 0x76, "", "Ingenico", "Lane/3000, \"USB\""});
  EXPECT_EQ(v_hidlist(), std::string(header) +
                             "ingenico_rba,Ingenico,Ingenico RBA 14+,iSC250,10942035\r\n"
                             "ingenico_rba,Ingenico,Ingenico RBA 14+,\"Lane/3000, \"\"USB\"\"\",\r\n"
                             "idtech_augusta,ID TECH,ID TECH Augusta,Augusta,AUG01\r\n");

  std::string csv;
  v_errcode_t code = v_errcode_t::FAILURE;
  std::string error;
  // Both actions answer the same CSV.
  for (std::uint32_t action : {V_ACTION_HIDLIST, V_ACTION_USBLIST}) {
    ASSERT_TRUE(v_device_list_csv(action, csv, code, error));
    EXPECT_EQ(csv, v_hidlist());
  }
  // Any other action is refused, with INTERNAL_ERROR and the refusal text.
  EXPECT_FALSE(v_device_list_csv(V_ACTION_PING, csv, code, error));
  EXPECT_EQ(code, v_errcode_t::INTERNAL_ERROR);
  EXPECT_EQ(error, "Cannot process action");
}

TEST(DeviceLists, SerialPorts) {
  base::testing::TempFolder dir;
  const fs::path root = fs::path(dir.path()) / "class/tty";
  // The tty tree does not exist yet, and the list is then only the header.
  EXPECT_EQ(v_seriallist(root), "port,desc\r\n");

  // Builds a tty entry whose device link points at an interface folder. The product file sits one
  // folder above the link's target, and that is where the description is found. Its trailing
  // newline does not appear in the list.
  const auto port = [&](const std::string& tty, const std::string& product) {
    const fs::path usb = fs::path(dir.path()) / "devices" / tty;
    fs::create_directories(usb / "1-1:1.0");
    std::ofstream(usb / "product") << product << "\n";
    fs::create_directories(root / tty);
    fs::create_symlink(usb / "1-1:1.0", root / tty / "device");
  };
  port("ttyACM0", "Lane/3000, USB");
  port("ttyACM1", "\"Desk\" 5000");
  // Each port is listed as /dev/<name>, with its description quoted by the row rules.
  EXPECT_EQ(v_seriallist(root),
            "port,desc\r\n"
            "/dev/ttyACM0,\"Lane/3000, USB\"\r\n"
            "/dev/ttyACM1,\"\"\"Desk\"\" 5000\"\r\n");
}

TEST(DeviceLists, BluetoothDevices) {
  auto backend = std::make_shared<base::FakeBluetoothBackend>();
  // Installed directly rather than through a scoped helper, so it is reset by hand at the end of
  // the test.
  base::set_bluetooth_backend(backend);
  EXPECT_EQ(v_btlist(), "name,mac,uuid\r\n");
  backend->add_device("00:11:22:33:44:55", base::kSerialPortServiceUuid, "iCMP, lane 2");
  backend->add_device("00:11:22:33:44:66", "", "");
  // An empty name and an empty UUID give empty cells. The serial-port service UUID is written in
  // upper-case hex with dashes.
  EXPECT_EQ(v_btlist(),
            "name,mac,uuid\r\n"
            "\"iCMP, lane 2\",00:11:22:33:44:55,00001101-0000-1000-8000-00805F9B34FB\r\n"
            ",00:11:22:33:44:66,\r\n");
  std::string csv;
  v_errcode_t code = v_errcode_t::FAILURE;
  std::string error;
  ASSERT_TRUE(v_device_list_csv(V_ACTION_BLUETOOTHLIST, csv, code, error));
  EXPECT_EQ(csv, v_btlist());
  base::set_bluetooth_backend(nullptr);
}

}  // namespace
