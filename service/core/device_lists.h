// The device lists a POS asks for before it names a terminal: the attached USB HID terminals
// (hidlist, usblist), the serial ports (seriallist), the paired Bluetooth devices
// (bluetoothlist) and the terminal types the device library drives (devicetypes). Each is a
// comma-separated table: a header row, then one row per item, every row ended by CR LF.
//
//   devicetype,manufacturer,model,product,serialnum      (HID)
//   port,desc                                            (serial)
//   name,mac,uuid                                        (Bluetooth)
//   devicetype,manufacturer,model,connectivity,functionality
//
// A list asks the machine when it is built; nothing is kept. Service event-loop thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/serial_enumerate.h"
#include "service/core/vocab.h"

// A cell of a report row: empty, text, or a signed integer (written in decimal).
using v_report_cell_t = std::variant<std::monostate, std::string_view, std::int64_t>;

// Appends one row: cells separated by ',', then CR LF. An empty cell writes nothing. A text
// cell holding ',', CR or LF is enclosed in `quote`; one holding `quote` is enclosed too, with
// every `quote` inside doubled. Other text is written as it is.
void v_report_write_row_quoted(std::string& out, char quote, std::span<const v_report_cell_t> cells);

// The lists. The serial one reads the tty class under `tty_root` (tests give a fake tree).
std::string v_hidlist();
std::string v_seriallist(const std::filesystem::path& tty_root = std::filesystem::path(base::kSysfsTtyRoot));
std::string v_btlist();
std::string v_devicetypes();

// The list of a list action (hidlist and usblist give the same); false, with INTERNAL_ERROR
// "Cannot process action", for any other action.
bool v_device_list_csv(std::uint32_t action, std::string& csv, v_errcode_t& code, std::string& error);
