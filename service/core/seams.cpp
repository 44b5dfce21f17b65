#include "service/core/seams.h"

#include <atomic>

namespace {

// Live transaction records; the registry counts them up and down on the service loop.
std::atomic<int> live_records{0};

}  // namespace


void v_txn_init() {}
void v_txn_deinit() {}
void v_txn_reap(bool) {}
bool v_txn_running_have() { return live_records.load() > 0; }

void v_devices_init() {}
void v_devices_deinit() {}

void v_device_library_init() {}
void v_device_library_deinit() {}

bool v_device_server_start(std::string_view, std::uint16_t, const v_device_server_tls_t*) { return false; }
