#include "service/core/seams.h"

void v_device_library_init() {}
void v_device_library_deinit() {}

bool v_device_server_start(std::string_view, std::uint16_t, const v_device_server_tls_t*) { return false; }
