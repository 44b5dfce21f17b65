// The opens: "Device open" (a first open reads and configures the terminal; a later open of
// the same device object only resets it and checks it is still the same terminal), "Device
// open - IP Client" (identifies a terminal that dialled in), and "Device open - reboot" (after
// the terminal restarted).
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_steps.h"

namespace {

using namespace rba;

// Below this version an open stops once it knows the terminal.
constexpr std::uint32_t kConfigureVersion = 140000;
// Below this version the open reset always runs, and a card may be left in the reader.
constexpr std::uint32_t kStatusVersion = 210000;

bool opened_before(const KD_dev_t* dev) { return KD_dev_rba(dev)->opened_once; }

bool pre_first_open(KD_dev_t* dev, int*, NextId*) { return !opened_before(dev); }
bool pre_reopen(KD_dev_t* dev, int*, NextId*) { return opened_before(dev); }

int post_deviceinfo(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) return kError;
  return KD_dev_rba(dev)->version < kConfigureVersion ? kDone : kNext;
}

bool pre_card_removal(KD_dev_t* dev, int*, NextId*) {
  return KD_dev_rba(dev)->version < kStatusVersion || dev->store.get_bool(KD_RBA_KEY_RESET_SENT).value_or(false);
}

int st_first_open_check(KD_dev_t* dev, NextId*) {
  if (opened_before(dev)) return kDone;
  KD_dev_rba(dev)->opened_once = true;
  return kNext;
}

// The IP server registers a dial-in terminal under the serial number it reports.
int post_ipclient_deviceinfo(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) return kError;
  KD_dev_results(dev).set("serialnum", KD_dev_rba(dev)->info.get_or("serialnum"));
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_open() {
  static const KD_flow_def_t def =
      Builder("Device open", 0, kFlagDefault)
          .add_sub_machine(1, "Issuing reset", KD_dev_rba_flow_reset_open())
          .add_sub_machine(2, "Getting device information", KD_dev_rba_flow_deviceinfo(), pre_first_open,
                           post_deviceinfo)
          .add_sub_machine(3, "Waiting for card removal", KD_dev_rba_flow_remove_card_check(), pre_card_removal)
          .add_sub_machine(4, "Checking if device was swapped", KD_dev_rba_flow_check_swapped(), pre_reopen)
          .add_sub_machine(5, "Setting language", KD_dev_rba_flow_set_lang())
          .add_sub_machine(6, "Clearing pole display", KD_dev_rba_flow_clear_pole())
          .add_state(7, "Checking if the device needs forms uploaded", st_first_open_check)
          .add_sub_machine(9, "Configuring device settings", KD_dev_rba_flow_configure_settings())
          .add_sub_machine(10, "Uploading forms", KD_dev_rba_flow_upload_forms())
          .add_sub_machine(11, "Uploading MSD contactless configuration", KD_dev_rba_flow_upload_msd_config())
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_open_ipclient() {
  static const KD_flow_def_t def =
      Builder("Device open - IP Client", 0, kFlagDefault)
          .add_sub_machine(1, "Issuing reset", KD_dev_rba_flow_reset_open())
          .add_sub_machine(2, "Getting device information", KD_dev_rba_flow_deviceinfo(), nullptr,
                           post_ipclient_deviceinfo)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_open_reboot() {
  static const KD_flow_def_t def =
      Builder("Device open - reboot", 0, kFlagDefault)
          .add_state(1, "Sending status request", st_send_status)
          .add_state(2, "Waiting for status response", st_status_reply)
          .add_sub_machine(3, "Getting device information", KD_dev_rba_flow_deviceinfo())
          .add_sub_machine(4, "Setting language", KD_dev_rba_flow_set_lang())
          .add_sub_machine(5, "reset", KD_dev_rba_flow_reset())
          .build();
  return def;
}
