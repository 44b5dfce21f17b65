// "Checking for device swapped": on a reopen, the serial number the terminal stores must be the
// one the device object saw. Any other answer, a terminal that stores none included (a factory
// reset), is a swap: the open ends with 14 DEVICE_SWAPPED and both serial numbers, after the
// device information of the terminal now attached was read.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

int st_request_serial(KD_dev_t* dev, NextId*) {
  send(dev, stored_serial_request(), kRequestMs);
  return kNext;
}

int st_compare_serial(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigRead);
  if (!reply) return kWait;
  const std::string_view seen = KD_dev_rba(dev)->info.get_or("serialnum");
  if (KD_rba_config_value(reply->body(), "4", "10") == KD_rba_stored_serial(seen)) return kDone;
  KD_dev_results(dev).set("serialnum_previous", seen);
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped");
  return kNext;
}

int st_report_serial(KD_dev_t* dev, NextId*) {
  KD_dev_results(dev).set("serialnum", KD_dev_rba(dev)->info.get_or("serialnum"));
  return kError;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_check_swapped() {
  static const KD_flow_def_t def = Builder("Checking for device swapped", 0, kFlagDefault)
                                       .add_state(1, "Checking serial number", st_request_serial)
                                       .add_state(2, "Processing response", st_compare_serial)
                                       .add_sub_machine(3, "Getting device information", KD_dev_rba_flow_deviceinfo())
                                       .add_state(4, "Processing response", st_report_serial)
                                       .build();
  return def;
}
