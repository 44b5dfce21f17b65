// The device library's start and stop for the service, and its device servers: listeners of the
// IP server for terminals that dial in.

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ipserver.h"
#include "service/core/logging.h"
#include "service/core/seams.h"

namespace {

// The IP server's lines about connections: a terminal replaced while it was alive, connections
// cut off or refused. Someone must look into those (another device may be taking a terminal's
// place, or the dial-in ports are being flooded), so warnings and errors are operator lines.
void device_server_log(std::uint32_t level, const char* line) {
  if (level == KD_LOG_ERROR) {
    v_logging_operator(V_LOG_ERROR, "Device server: %s", line);
  } else if (level == KD_LOG_WARN) {
    v_logging_operator(V_LOG_WARNING, "Device server: %s", line);
  } else {
    v_logging_log(V_LOG_INFO, nullptr, 0, V_LOGID_SYS, "Device server: %s", line);
  }
}

}  // namespace

void v_device_library_init() {
  KD_ipserver_set_log(device_server_log);
  KD_init();
}
void v_device_library_deinit() { KD_deinit(); }

bool v_device_server_start(std::string_view device_type, std::uint16_t port, const v_device_server_tls_t* tls,
                           std::string& error) {
  // Every address, IPv6 and IPv4: terminals dial in from the shop's network.
  constexpr int kNetAny = 1;
  const KD_dev_type_t type = KD_dev_type_from_string(device_type);
  if (tls == nullptr) return KD_ipserver_start(type, port, kNetAny, &error) == 1;
  return KD_ipserver_tls_start(type, port, kNetAny, tls->key, tls->cert, tls->cadir, &error) == 1;
}
