// Arbitrary v_device and v_devicetype texts through the connection prefixes and the device uid.
//
// Input: v_device, a 0x00 byte, v_devicetype.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/devices.h"
#include "service/flows/verify_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto zero = input.find('\0');
  const std::string_view v_device = input.substr(0, zero);
  const std::string_view v_devicetype = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  const auto where = v_parse_device_address(v_device);
  KD_dev_type_from_string(base::trim_space(v_devicetype));
  if (!where) return 0;
  // One connection bit, and an address that is a trimmed part of the text.
  if (where->conn == 0 || (where->conn & (where->conn - 1)) != 0) __builtin_trap();
  if (where->address.size() > v_device.size() || base::trim_space(where->address) != where->address) __builtin_trap();
  if (v_device.find(where->address) == std::string_view::npos) __builtin_trap();

  const std::string uid = v_get_device_uid(where->conn, where->address, v_devicetype);
  const std::string_view type = base::trim_space(v_devicetype);
  if (!uid.ends_with(":" + std::string(type))) __builtin_trap();
  if (!where->address.empty() && uid.find(":" + where->address + ":") == std::string::npos) __builtin_trap();
  return 0;
}
