/*
 * Builds the device lists as comma-separated text. Each list function writes a header row, then
 * one row per item from an enumeration: HID terminals and terminal types from the device library,
 * serial ports from the tty tree, and Bluetooth devices. Every row goes through
 * v_report_write_row_quoted with the double quote. v_device_list_csv picks the list for a list
 * action.
 */
#include "service/core/device_lists.h"

#include <array>
#include <optional>

#include "base/bluetooth.h"
#include "libnorvik/core/kd_enumerate.h"

namespace {

// The quote every list uses; one inside a cell is written twice.
constexpr char list_quote = '"';

// The names of a type's generic capability bits, in the order the list gives them; a name is
// given when any of its bits is set.
constexpr struct {
  std::string_view name;
  std::uint32_t bits;
} functionality[] = {
    {"EMV", KD_CAPS_EMV_CONTACT},
    {"MAC", KD_CAPS_MAC},
    {"E2E", KD_CAPS_E2E},
    {"KEY", KD_CAPS_KEYED},
    {"PIN", KD_CAPS_PIN},
    {"GIFTPIN", KD_CAPS_GIFT_PIN},
    {"SIGNATURE", KD_CAPS_SIGNATURE},
    {"AMOUNTPROMPT", KD_CAPS_AMOUNT_PROMPT},
    {"UPLOAD", KD_CAPS_UPLOAD},
    {"PRINT", KD_CAPS_PRINT},
    {"REBOOT", KD_CAPS_REBOOT},
    {"CONFIRM", KD_CAPS_CONFIRM},
    {"FREEFORM", KD_CAPS_INPUT},
    {"POLEDISPLAY", KD_CAPS_POLE_DISPLAY},
};

// Names follow the table's order, not the bit order, joined by '|'. With the EMV contact and PIN
// bits set, this gives "EMV|PIN". With no known bit set it gives an empty string, and the cell
// stays empty.
std::string functionality_names(std::uint32_t caps) {
  std::string names;
  for (const auto& row : functionality) {
    if ((caps & row.bits) == 0) continue;
    if (!names.empty()) names += '|';
    names += row.name;
  }
  return names;
}

// Enclosing happens only when needed. a,b becomes "a,b", a"b becomes "a""b", and plain text goes
// out unchanged. Quote doubling is done only when the text holds the quote.
void write_text(std::string& out, std::string_view text, char quote) {
  const bool escape = text.find(quote) != std::string_view::npos;
  if (!escape && text.find_first_of(",\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += quote;
  for (const char c : text) {
    if (escape && c == quote) out += quote;
    out += c;
  }
  out += quote;
}

// A missing text from an enumeration is an empty cell.
v_report_cell_t cell_of(const std::optional<std::string_view>& text) {
  // A missing product or serial number becomes an empty cell rather than text.
  if (!text) return std::monostate{};
  return *text;
}

// Fixes the quote for the lists; the array of N cells becomes the span.
template <std::size_t N>
void write_row(std::string& out, const std::array<v_report_cell_t, N>& cells) {
  v_report_write_row_quoted(out, list_quote, cells);
}

}  // namespace

// An empty cell adds nothing between its commas, so the cells "a", empty, -5 give a,,-5 and then
// CR LF. Numbers come from std::to_string.
void v_report_write_row_quoted(std::string& out, char quote, std::span<const v_report_cell_t> cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    if (const auto* text = std::get_if<std::string_view>(&cells[i])) {
      write_text(out, *text, quote);
    } else if (const auto* number = std::get_if<std::int64_t>(&cells[i])) {
      out += std::to_string(*number);
    }
  }
  out += "\r\n";
}

std::string v_hidlist() {
  std::string out;
  write_row<5>(out, {"devicetype", "manufacturer", "model", "product", "serialnum"});
  // The enumeration stays alive for the loop, and its length is read again on each pass.
  const KD_enumerate_hid_ptr found = KD_enumerate_hid_create();
  for (std::size_t i = 0; i < KD_enumerate_hid_len(found.get()); ++i) {
    // Product and serial number may be absent, so they go through cell_of; the other three are
    // used as given.
    write_row<5>(out, {KD_dev_type_to_str(KD_enumerate_hid_type(found.get(), i)),
                       KD_enumerate_hid_manuf(found.get(), i), KD_enumerate_hid_model(found.get(), i),
                       cell_of(KD_enumerate_hid_product(found.get(), i)),
                       cell_of(KD_enumerate_hid_serialnum(found.get(), i))});
  }
  return out;
}

std::string v_seriallist(const std::filesystem::path& tty_root) {
  std::string out;
  write_row<2>(out, {"port", "desc"});
  for (const base::SerialPortInfo& port : base::serial_enumerate(tty_root)) {
    // One row per port: its path, then its description.
    write_row<2>(out, {port.path, port.description});
  }
  return out;
}

std::string v_btlist() {
  std::string out;
  write_row<3>(out, {"name", "mac", "uuid"});
  for (const base::BluetoothDeviceInfo& device : base::bluetooth_enumerate()) {
    write_row<3>(out, {device.name, device.address, device.uuid});
  }
  return out;
}

std::string v_devicetypes() {
  std::string out;
  write_row<5>(out, {"devicetype", "manufacturer", "model", "connectivity", "functionality"});
  const KD_enumerate_types_ptr types = KD_enumerate_types_create(false);
  for (std::size_t i = 0; i < KD_enumerate_types_len(types.get()); ++i) {
    // The two texts are kept in locals so the string_view cells still point at live strings when
    // the row is written.
    const std::string conns = KD_conns_to_string(KD_enumerate_types_conns(types.get(), i));
    const std::string caps = functionality_names(KD_enumerate_types_generic_caps(types.get(), i));
    write_row<5>(out, {KD_dev_type_to_str(KD_enumerate_types_type(types.get(), i)),
                       KD_enumerate_types_manuf(types.get(), i), KD_enumerate_types_model(types.get(), i), conns,
                       caps});
  }
  return out;
}

// hidlist and usblist give the same list, and seriallist reads the default tty root. code and
// error are set only on the false path.
bool v_device_list_csv(std::uint32_t action, std::string& csv, v_errcode_t& code, std::string& error) {
  switch (action) {
    case V_ACTION_HIDLIST:
    case V_ACTION_USBLIST: csv = v_hidlist(); return true;
    case V_ACTION_SERIALLIST: csv = v_seriallist(); return true;
    case V_ACTION_BLUETOOTHLIST: csv = v_btlist(); return true;
    case V_ACTION_DEVICETYPES: csv = v_devicetypes(); return true;
    default:
      code = v_errcode_t::INTERNAL_ERROR;
      error = "Cannot process action";
      return false;
  }
}
