// "Clear screen".
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_flows.h"

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;

// Only queues S002 and starts the 5-second timeout, then returns kNext at once; the terminal's ACK
// is awaited by state 2, KD_xpi_st_wait_ack.
int st_clear(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "S002", kTimeoutMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_clear_screen() {
  static const auto def = Builder("Clear screen")
                              .add_state(1, "Clearing screen", st_clear)
                              .add_state(2, "Waiting for response", KD_xpi_st_wait_ack)
                              .build();
  return def;
}
