// The device library's start and stop for the service, and its device servers: listeners of the
// IP server for terminals that dial in.

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ipserver.h"
#include "service/core/seams.h"

void v_device_library_init() { KD_init(); }
void v_device_library_deinit() { KD_deinit(); }

bool v_device_server_start(std::string_view device_type, std::uint16_t port, const v_device_server_tls_t* tls) {
  // Every address, IPv6 and IPv4: terminals dial in from the shop's network.
  constexpr int kNetAny = 1;
  const KD_dev_type_t type = KD_dev_type_from_string(device_type);
  if (tls == nullptr) return KD_ipserver_start(type, port, kNetAny, nullptr) == 1;
  return KD_ipserver_tls_start(type, port, kNetAny, tls->key, tls->cert, tls->cadir, nullptr) == 1;
}
