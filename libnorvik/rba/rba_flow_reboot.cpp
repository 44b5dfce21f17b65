// "Reboot": tells the cardholder, waits two seconds and asks the terminal to restart. The
// disconnect that follows, the reconnect and the reopen are the engine's (kd_engine.h), which
// reopens with "Device open - reboot".
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_steps.h"

namespace {

using namespace rba;

constexpr std::uint64_t kShowMs = 2000;  // the message stays this long before the restart

bool pre_message(KD_dev_t* dev, int*, NextId*) {
  set_display_text(dev, KD_MSG_REBOOTING);
  return true;
}

int st_delay(KD_dev_t* dev, NextId*) { return KD_op_delay(dev, kShowMs) != 0 ? kWait : kNext; }

int st_send_reboot(KD_dev_t* dev, NextId*) {
  send(dev, "97.", kStatusMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_reboot() {
  static const KD_flow_def_t def =
      Builder("Reboot", 0, kFlagDefault)
          .add_sub_machine(1, "Display message", KD_dev_rba_flow_display_string(), pre_message, post_go_on)
          .add_state(2, "Delay", st_delay)
          .add_state(3, "Sending reboot", st_send_reboot)
          .add_state(4, "Waiting for reset response", st_ack_wait)
          .build();
  return def;
}
