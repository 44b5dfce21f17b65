// "Remove card": the terminal answers once the card has left the reader.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"

namespace {

// The customer's time to take the card.
constexpr std::uint64_t kTimeoutMs = 150000;

int st_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  KD_xpi_send_command(dev, "I02", kTimeoutMs);
  return kNext;
}

int st_removed(KD_dev_t* dev, NextId*) {
  if (!KD_messaging_get_message(dev)) return kWait;
  KD_op_timeout_stop(dev);
  return kDone;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_remove_card() {
  static const auto def = Builder("Remove card")
                              .add_state(1, "Sending remove card request", st_request)
                              .add_state(2, "Processing remove card response", st_removed)
                              .build();
  return def;
}
