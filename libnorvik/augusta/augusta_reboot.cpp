// Rebooting the reader: a warm reset, acknowledged before the reader restarts.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_flow.h"

namespace {

// The warm reset goes through KD_augusta_send_request with explicit arguments, not through the
// standard request used by the other commands.
int st_request_reboot(KD_dev_t* dev, NextId*) { return KD_augusta_send_request(dev, "784649", 3, 750, 3000); }
int st_receive_reboot(KD_dev_t* dev, NextId*) { return KD_augusta_receive_empty_response(dev, "warm reset"); }

}  // namespace

// The ack state is the last one, so the flow ends once the reset is acknowledged.
KD_flow_def_t KD_augusta_flow_reboot() {
  static const auto def = Builder("reboot")
                              .add_state(1, "Requesting device reboot", st_request_reboot)
                              .add_state(2, "Receiving reboot acknowledgement", st_receive_reboot)
                              .build();
  return def;
}
