// Reboot: "REBOOTING" on the screen, then "ER". Once the terminal has acknowledged it the flow
// ends; the device library takes the line down, reconnects and runs the open after a reboot.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

bool pre_show_rebooting(KD_dev_t* dev, int*, NextId*) {
  dev->store.set_text(KD_TCPX_KEY_TEXT, KD_tcpx_message(dev, KD_MSG_REBOOTING));
  return true;
}

int st_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "ER", ""); }

int st_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "reboot", reply);
  if (r != kNext) return r;
  if (reply.is("ER")) return kNext;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "reboot failed");
  return kError;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_reboot() {
  static const auto def = Builder("reboot")
                              .add_sub_machine(1, "Displaying reboot message", KD_tcpx_flow_display_message(),
                                               pre_show_rebooting)
                              .add_state(2, "Requesting device reboot", st_request)
                              .add_state(3, "Receiving reboot ack, about to go down", st_receive)
                              .build();
  return def;
}
