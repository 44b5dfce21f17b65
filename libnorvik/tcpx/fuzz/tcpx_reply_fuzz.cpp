// Arbitrary replies to the open, load-identifier, PIN and menu requests: the first byte is the
// status, the rest the data, and every parser reads them. Each must answer within its own rules
// (a serial number without spaces, an identifier of at most 64 characters, a PIN block of 16).
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t status = data[0];
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  const KD_tcpx_serial_t serial = KD_tcpx_parse_serial(reply);
  if (serial.error.empty()) check(serial.value.find(' ') == std::string::npos && serial.value.size() <= 16);

  const KD_tcpx_versions_t versions = KD_tcpx_parse_versions(reply);
  check(versions.app.has_value() == versions.app_version.has_value());
  if (versions.kernel) check(versions.kernel->size() >= 5 && (*versions.kernel)[versions.kernel->size() - 3] == '.');

  check(KD_tcpx_parse_model(reply).size() <= reply.size());
  (void)KD_tcpx_parse_contactless(status, reply);

  if (const auto loadid = KD_tcpx_parse_loadid(status, reply)) {
    check(loadid->size() <= 64 && loadid->find('\0') == std::string::npos);
  }

  const KD_tcpx_pin_reply_t pin = KD_tcpx_parse_pin(status, reply);
  check(pin.result == KD_RESULT_SUCCESS ? pin.pin.size() == 16 && pin.error.empty() : pin.pin.empty() && !pin.error.empty());

  const KD_tcpx_menu_reply_t menu = KD_tcpx_parse_menu(status, reply);
  check(menu.result != KD_RESULT_SUCCESS || menu.choice <= 0xFFFF);
  return 0;
}
