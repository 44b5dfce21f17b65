#include "service/core/seams.h"

#include "libnorvik/core/kd_dev.h"

// The device library without its IP server: dial-in terminals have nowhere to connect yet.
void v_device_library_init() { KD_init(); }
void v_device_library_deinit() { KD_deinit(); }

bool v_device_server_start(std::string_view, std::uint16_t, const v_device_server_tls_t*) { return false; }
