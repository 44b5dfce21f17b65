// "Device open - reboot": after a reboot the terminal needs only a status request to be back.
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"

namespace {

// Short: a terminal still booting is asked again at the next reconnect attempt.
constexpr std::uint64_t kTimeoutMs = 1000;

int st_status(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "S01", kTimeoutMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_open_reboot() {
  static const auto def = Builder("Device open - reboot")
                              .add_state(1, "Sending status request", st_status)
                              .add_state(2, "Waiting for status response", KD_xpi_st_wait_ack)
                              .build();
  return def;
}
