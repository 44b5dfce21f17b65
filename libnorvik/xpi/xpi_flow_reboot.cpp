// "Reboot": tells the customer, gives the message time to be read, then restarts the terminal.
// The engine then reconnects and runs the open-after-reboot flow.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"

namespace {

constexpr std::uint64_t kShowMessageMs = 2000;
constexpr std::uint64_t kTimeoutMs = 5000;

bool pre_message(KD_dev_t* dev, int*, NextId*) {
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, KD_MSG_REBOOTING).value_or(""));
  return true;
}

int st_delay(KD_dev_t* dev, NextId*) { return KD_op_delay(dev, kShowMessageMs) != 0 ? kWait : kNext; }

int st_reboot(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "M421", kTimeoutMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_reboot() {
  static const auto def = Builder("Reboot")
                              .add_sub_machine(1, "Display message", KD_dev_xpi_flow_display_string(), pre_message)
                              .add_state(2, "Delay", st_delay)
                              .add_state(3, "Sending reboot", st_reboot)
                              .add_state(4, "Waiting for reset response", KD_xpi_st_wait_ack)
                              .build();
  return def;
}
