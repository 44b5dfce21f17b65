// "Device load": the EMV parameters of the device's load data go to the terminal (contact and
// contactless files, PIN-bypass entries, load identifier). A full load (key 38) first writes the
// settings table without reading it, and afterwards sends every form and, on terminals without
// contactless EMV, the MSD parameter file, without asking what the terminal holds.
//
// The steps are the sub-flows' own; the first that fails ends the load with its result and text.
// The state ids are the flow's historical numbering, so the settings step (6) runs first.
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_steps.h"

namespace {

using namespace rba;

bool full_load(const KD_dev_t* dev) { return dev->store.get_bool(KD_RBA_KEY_FORCE).value_or(false); }

bool need_configure_pre(KD_dev_t* dev, int*, NextId*) { return full_load(dev); }

bool pre_loading(KD_dev_t* dev, int*, NextId*) {
  set_display_text(dev, KD_MSG_LOADING);
  return true;
}

int need_full(KD_dev_t* dev, NextId*) { return full_load(dev) ? kNext : kDone; }

}  // namespace

KD_flow_def_t KD_dev_rba_flow_load() {
  static const KD_flow_def_t def =
      Builder("Device load", 0, kFlagDefault)
          .add_sub_machine(6, "Configuring device settings", KD_dev_rba_flow_configure_settings(),
                           need_configure_pre)
          .add_sub_machine(1, "Display wait message", KD_dev_rba_flow_display_string(), pre_loading)
          .add_sub_machine(2, "Uploading EMV contact configuration", KD_dev_rba_flow_upload_emv_contact())
          .add_sub_machine(3, "Uploading EMV contactless configuration", KD_dev_rba_flow_upload_emv_cless())
          .add_sub_machine(4, "Storing Loadid", KD_dev_rba_flow_set_loadid())
          .add_state(5, "Checking if the device needs full load", need_full)
          .add_sub_machine(7, "Uploading forms", KD_dev_rba_flow_upload_forms())
          .add_sub_machine(8, "Uploading MSD contactless configuration", KD_dev_rba_flow_upload_msd_config())
          .build();
  return def;
}
