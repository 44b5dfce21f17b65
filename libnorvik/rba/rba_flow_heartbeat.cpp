// "Heartbeat": the terminal answers a status request within a second.
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_steps.h"

using namespace rba;

KD_flow_def_t KD_dev_rba_flow_heartbeat() {
  static const KD_flow_def_t def = Builder("Heartbeat", 0, kFlagDefault)
                                       .add_state(1, "Sending status", st_send_status)
                                       .add_state(2, "Waiting for status response", st_status_reply)
                                       .build();
  return def;
}
