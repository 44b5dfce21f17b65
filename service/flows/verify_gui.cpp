/*
 * Decides whether a request uses the local dialog, and claims the dialog when it does. A
 * device-only request needs a terminal and ends in the first state. Any other request, when a
 * dialog exists, claims it and has its entry mode and card class checked against v_gui_features.
 * The last state resets and shows the dialog with its status when the record's gui flag is set;
 * the second state sets that flag.
 */
#include "service/flows/verify_gui.h"

#include "service/core/devices.h"
#include "service/core/gui.h"

namespace {

// The device actions and prompts, which a dialog never serves.
constexpr std::uint32_t device_only_actions = V_ACTION_PASSTHROUGHMAC | V_ACTION_DEVICELOAD | V_ACTION_DEVICEINFO |
                                              V_ACTION_DEVICEUPLOAD | V_ACTION_DEVICEPRINT | V_ACTION_DEVICEREBOOT |
                                              V_ACTION_REQSIGNATURE | V_ACTION_REQCONFIRM;
// The build stops if the mask's value changes.
static_assert(device_only_actions == 0x37e0);

// The card classes whose entry needs a PIN.
constexpr v_cardclass_t pin_classes = V_CARDCLASS_DEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB | V_CARDCLASS_INTERAC;

constexpr base::StateId state_show = 4;

int refuse(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  v_txn_set_result(txn, code, text);
  return V_SM_ERROR;
}

// A zero feature set is taken to mean that no dialog is available.
bool offers(int feature) { return (v_gui_features() & feature) != 0; }

int state_start(v_txn_t* txn, base::NextId*) {
  // Example: a deviceprint with a terminal ends here without the dialog; without a terminal it is
  // refused.
  if ((txn->flags & V_FLAG_DEVICEONLY) != 0 || (txn->action & device_only_actions) != 0) {
    if (txn->device) return V_SM_DONE;
    return refuse(*txn, v_errcode_t::INVALID_USE, "Device must be specified for requested action");
  }
  // With no dialog, an ordinary request still passes, but a guionly one is refused.
  if (v_gui_features() != 0) return V_SM_NEXT;
  if ((txn->flags & V_FLAG_GUIONLY) != 0) {
    return refuse(*txn, v_errcode_t::INVALID_USE, "GUI only requested but GUI not supported");
  }
  return V_SM_DONE;
}

int state_verifying(v_txn_t* txn, base::NextId* next) {
  v_devices_t* devices = v_devices();
  // A null registry is reported the same way as a dialog held by another caller.
  if (!devices || !devices->inuse_mark_gui(*txn)) {
    return refuse(*txn, v_errcode_t::DEVICE_INUSE, "GUI is currently in use by another caller");
  }
  txn->gui = true;
  // Only status beside a terminal, and a phone number takes no card entry.
  if ((txn->device && (txn->flags & V_FLAG_GUIONLY) == 0) || txn->action == V_ACTION_REQINPUT) {
    *next = state_show;
    return V_SM_NEXT;
  }
  // Keyed entry needs the keyed feature and must not be encrypted-only; without the key flag, the
  // dialog must offer swipe.
  if ((txn->flags & V_FLAG_KEY) != 0) {
    if (!offers(V_GUI_FEATURE_KEYED)) return refuse(*txn, v_errcode_t::INVALID_PARAM, "GUI does not support KEY entry");
    if ((txn->flags & V_FLAG_ENCRYPTEDONLY) != 0) {
      return refuse(*txn, v_errcode_t::INVALID_PARAM, "GUI does not support encrypted KEY entry");
    }
  } else if (!offers(V_GUI_FEATURE_SWIPE)) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "GUI does not support SWIPE entry");
  }
  // A PIN card class is refused, and so is any requested class when the gift-PIN flag is set.
  if ((txn->req_cardclass & pin_classes) != 0 || (txn->req_cardclass != 0 && (txn->flags & V_FLAG_GIFTPIN) != 0)) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "GUI does not support PIN entry");
  }
  *next = state_show;
  return V_SM_NEXT;
}

int state_show_gui(v_txn_t* txn, base::NextId*) {
  // txn->gui is the flag set when state 2 claimed the dialog.
  if (txn->gui) {
    v_gui_reset();
    v_gui_show();
    v_gui_show_status();
  }
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_verify_gui() {
  return v_sm_builder("Verify - GUI")
      .add_state(1, "Starting", state_start)
      .add_state(2, "Verifying", state_verifying)
      .add_state(state_show, "Showing GUI", state_show_gui)
      .build();
}
