// "Reset": puts the terminal back to its idle screen (close, payment start cancel, an empty
// display string).
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"

namespace {

// One timeout serves both commands: each send starts it, and the ACK wait after it stops it.
constexpr std::uint64_t kTimeoutMs = 5000;

// Pending messages are dropped only here, before the first command; the query in state 3 goes out
// without clearing.
int st_reset(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "S00211", kTimeoutMs);
  return kNext;
}

int st_query(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "S01", kTimeoutMs);
  return kNext;
}

}  // namespace

// The query goes out only after the reset is acknowledged, because each send state is followed by
// KD_xpi_st_wait_ack, which returns kWait until the ACK arrives.
KD_flow_def_t KD_dev_xpi_flow_reset() {
  static const auto def = Builder("Reset")
                              .add_state(1, "Sending reset", st_reset)
                              .add_state(2, "Processing reset response", KD_xpi_st_wait_ack)
                              .add_state(3, "Sending query", st_query)
                              .add_state(4, "Processing query response", KD_xpi_st_wait_ack)
                              .build();
  return def;
}
