// "Device open": cancel whatever the terminal does, set and show the idle prompt, then read the
// device information.
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_info.h"

#include <string>

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;
// The terminal shows at most this many characters of its idle prompt.
constexpr std::size_t kIdlePromptChars = 16;

int st_cancel(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "S00200", kTimeoutMs);
  return kNext;
}

int st_idle_prompt(KD_dev_t* dev, NextId*) {
  const auto prompt = KD_load_get_configfield(dev->load.get(), KD_CONFIGFIELD_IDLE_MESSAGE).value_or("");
  KD_xpi_send_command(dev, "Z8" + std::string(prompt.substr(0, kIdlePromptChars)), kTimeoutMs);
  return kNext;
}

int st_show_idle(KD_dev_t* dev, NextId*) {
  KD_xpi_send_command(dev, "S01", kTimeoutMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_open() {
  static const auto def = Builder("Device open")
                              .add_state(1, "Canceling outstanding actions", st_cancel)
                              .add_state(2, "Canceling outstanding actions", KD_xpi_st_wait_ack)
                              .add_state(3, "Setting idle prompt", st_idle_prompt)
                              .add_state(4, "Setting idle prompt", KD_xpi_st_wait_ack)
                              .add_state(5, "Showing idle", st_show_idle)
                              .add_state(6, "Showing idle", KD_xpi_st_wait_ack)
                              .add_sub_machine(7, "Getting device information", KD_dev_xpi_flow_deviceinfo())
                              .build();
  return def;
}
