#include "service/flows/flow_seams.h"

#include <string_view>

namespace {

constexpr std::string_view cannot_process = "Cannot process action";

int state_cannot_process(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, cannot_process);
  return V_SM_ERROR;
}

int state_done(v_txn_t*, base::NextId*) { return V_SM_DONE; }

// A flow that is not written yet: one state that refuses the request.
v_sm_def_t unavailable_flow(std::string_view name, std::string_view description) {
  return v_sm_builder(name).add_state(1, description, state_cannot_process).build();
}

// The actions that go through device verification (the real machine's 0x77eb) and those that
// cannot run without a terminal (0x37e2).
constexpr std::uint32_t device_actions = 0x77eb;
constexpr std::uint32_t device_required_actions = 0x37e2;

int state_verify_device(v_txn_t* txn, base::NextId*) {
  if ((txn->action & device_actions) == 0) return V_SM_DONE;
  const bool named = !txn->request.get_or("v_device").empty() || !txn->request.get_or("v_devicetype").empty();
  if (!named && (txn->action & device_required_actions) == 0) return V_SM_DONE;
  v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Could not open device: terminal support is not available");
  return V_SM_ERROR;
}

int state_verify_gui(v_txn_t* txn, base::NextId*) {
  if ((txn->flags & V_FLAG_GUIONLY) != 0 && v_gui_features() == 0) {
    v_txn_set_result(*txn, v_errcode_t::INVALID_USE, "GUI only requested but GUI not supported");
    return V_SM_ERROR;
  }
  return V_SM_DONE;
}

}  // namespace

v_sm_def_t v_create_state_machine_verify_device() {
  return v_sm_builder("Verify - device", v_status_t::DEVICEOPEN)
      .add_state(0, "Verifying device", state_verify_device, nullptr, v_cat(v_status_t::DEVICEOPEN))
      .build();
}

v_sm_def_t v_create_state_machine_verify_gui() {
  return v_sm_builder("Verify - GUI").add_state(1, "Starting", state_verify_gui).build();
}

v_sm_def_t v_create_state_machine_txn() { return unavailable_flow("Transaction", "Starting"); }
v_sm_def_t v_create_state_machine_txn_gui() { return unavailable_flow("Transaction - GUI", "Starting"); }
v_sm_def_t v_create_state_machine_cardrequest() { return unavailable_flow("Card request", "Starting"); }
v_sm_def_t v_create_state_machine_passthroughmac() { return unavailable_flow("Passthrough MAC", "Starting"); }
v_sm_def_t v_create_state_machine_device_load() { return unavailable_flow("Device load", "Loading device"); }
v_sm_def_t v_create_state_machine_device_info() {
  return unavailable_flow("Device information", "Getting device information");
}
v_sm_def_t v_create_state_machine_device_upload() { return unavailable_flow("Device upload", "Uploading data"); }
v_sm_def_t v_create_state_machine_device_print() { return unavailable_flow("Device print", "Printing"); }
v_sm_def_t v_create_state_machine_device_reboot() { return unavailable_flow("Reboot device", "Rebooting device"); }
v_sm_def_t v_create_state_machine_reqsignature() {
  return unavailable_flow("Request signature", "Requesting signature");
}
v_sm_def_t v_create_state_machine_reqconfirm() { return unavailable_flow("Request confirm", "Requesting confirm"); }
v_sm_def_t v_create_state_machine_reqinput() { return unavailable_flow("Request input", "Requesting input"); }

v_sm_def_t v_create_state_machine_canceled() {
  return v_sm_builder("Canceled transaction").add_state(1, "Canceling", state_done).build();
}

v_sm_def_t v_create_state_machine_device_done() {
  return v_sm_builder("Done with device", v_status_t::DEVICECLOSE)
      .add_state(1, "Checking close vs destroy", state_done, nullptr, v_cat(v_status_t::DEVICECLOSE))
      .build();
}
