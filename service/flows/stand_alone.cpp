/*
 * Stand-alone POS requests that ask the cardholder something: a yes/no confirmation, an input and
 * a signature, each answering SUCCESS with its own text when it goes well. Input picks one of two
 * sub-machines: the device's input step when a device is attached and the request is not guionly,
 * otherwise a phone number entered in the service's own dialog. Device steps follow the enter,
 * wait, process pattern, with v_devices_wait_for_device as the wait; the dialog path waits for the
 * dialog's entry instead. Each process state writes its answer into the reply before the shared
 * result mapping sets the result.
 */
#include "service/flows/stand_alone.h"

#include <optional>
#include <string>

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"

namespace {

constexpr int confirm_cat = v_cat(v_status_t::CONFIRM);
constexpr int input_cat = v_cat(v_status_t::INPUT);
constexpr int signature_cat = v_cat(v_status_t::SIGNATURE);

// Ids that state_input_choose jumps to; they must match the sub-machine ids given to the builder.
constexpr base::StateId state_input_device = 2;
constexpr base::StateId state_input_gui = 3;

// ---- Confirmation -------------------------------------------------------------------------------

int state_confirm_start(v_txn_t* txn, base::NextId*) {
  // A device without the confirm capability ends done with DEVICE_ERROR rather than failing the
  // request.
  if (!v_txn_has_cap(*txn, KD_CAPS_CONFIRM)) return v_sm_device_not_capable(*txn, "confirm");
  const KD_result_t started =
      KD_dev_confirm(txn->device, txn->request.get_or("v_message"), v_devices_event_done, v_devices_thunk(*txn));
  return v_sm_device_started(*txn, started, "confirmation");
}

int state_confirm_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  // "v_confirmed" is written only on success, before the shared mapping sets SUCCESS "Response
  // received"; any "confirmed" value that is not true reads as "no".
  if (code == KD_RESULT_SUCCESS) txn->reply.set("v_confirmed", base::is_true(result.get_or("confirmed")) ? "yes" : "no");
  // The key list is empty, so the shared mapping copies nothing into the reply itself.
  return v_sm_device_result(*txn, code, result, {}, "Failed to get confirmation");
}

// ---- Input --------------------------------------------------------------------------------------

int state_input_choose(v_txn_t* txn, base::NextId* next) {
  const KD_input_type_t type = v_get_inputtype(*txn);
  // The type is checked before a path is chosen, so an unknown type answers INVALID_PARAM here
  // rather than DEVICE_ERROR in the device step.
  if (type == KD_INPUT_TYPE_NONE) {
    v_txn_set_result(*txn, v_errcode_t::INVALID_PARAM, "Unsupported or unknown input type");
    return V_SM_ERROR;
  }
  // A device is used unless guionly is set; without one, only a phone number can be taken, in the
  // dialog.
  if (txn->device && (txn->flags & V_FLAG_GUIONLY) == 0) {
    *next = state_input_device;
  } else if (type == KD_INPUT_TYPE_PHONENUM) {
    *next = state_input_gui;
  } else {
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Input type not supported by GUI");
    return V_SM_ERROR;
  }
  return V_SM_NEXT;
}

// Hands back the sub-machine's own status, so reqinput ends with whatever status its chosen
// sub-machine ended with.
int post_own_status(v_txn_t*, int status, base::NextId*) { return status; }

int state_input_device_start(v_txn_t* txn, base::NextId*) {
  // Missing input capability ends done with DEVICE_ERROR, as v_sm_device_not_capable does, but
  // with its own text.
  if (!v_txn_has_cap(*txn, KD_CAPS_INPUT)) {
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Device cannot request input");
    return V_SM_DONE;
  }
  const KD_input_type_t type = v_get_inputtype(*txn);
  if (type == KD_INPUT_TYPE_NONE) {
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Unsupported or unknown input type");
    return V_SM_ERROR;
  }
  const KD_result_t started = KD_dev_input(txn->device, type, v_devices_event_done, v_devices_thunk(*txn));
  return v_sm_device_started(*txn, started, "input");
}

int state_input_device_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  if (code == KD_RESULT_SUCCESS) {
    // An empty input leaves "v_input" unset, though the result is still SUCCESS.
    if (const std::string_view input = result.get_or("input"); !input.empty()) txn->reply.set("v_input", input);
  }
  return v_sm_device_result(*txn, code, result, {}, "Failed to get input");
}

int state_phone_show(v_txn_t* txn, base::NextId*) {
  // Only the dialog's holder is ever called back; without it the wait would never end.
  if (!txn->gui) {
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Input type not supported by GUI");
    return V_SM_ERROR;
  }
  // v_devices_wait_for_gui is the dialog's callback for this record; the entry itself is read in
  // state 2.
  v_gui_show_phone(v_devices_wait_for_gui, v_devices_thunk(*txn));
  return V_SM_NEXT;
}

int state_phone_wait(v_txn_t* txn, base::NextId*) {
  // Any other entry type keeps waiting; the runner calls this state again on the next event.
  if (v_gui_entry_type() != v_gui_entrytype_t::PHONE) return V_SM_WAIT;
  const std::optional<base::Dict> entry = v_gui_entry_data();
  // The dialog goes back to its status page before the entry is judged, whether or not a number
  // was entered.
  v_gui_show_status();
  const std::string_view digits = entry ? entry->get_or("input") : std::string_view();
  if (digits.empty()) {
    // An empty number ends with an error status while the result code is SUCCESS with "Phone
    // number missing".
    v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Phone number missing");
    return V_SM_ERROR;
  }
  txn->reply.set("v_input", digits);
  v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Response received");
  return V_SM_NEXT;
}

// ---- Signature ----------------------------------------------------------------------------------

int state_signature_start(v_txn_t* txn, base::NextId*) {
  if (!v_txn_has_cap(*txn, KD_CAPS_SIGNATURE)) return v_sm_device_not_capable(*txn, "signature");
  const KD_result_t started = KD_dev_signature(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  return v_sm_device_started(*txn, started, "signature");
}

int state_signature_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  // A failed or canceled capture goes through the shared mapping, with "Failed to get signature"
  // as the fallback text.
  if (code != KD_RESULT_SUCCESS) return v_sm_device_result(*txn, code, result, {}, "Failed to get signature");
  // Set even when the result holds no image.
  txn->reply.set("v_signature", result.get_or("image"));
  v_txn_set_result(*txn, v_errcode_t::SUCCESS, "Signature returned");
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_reqconfirm() {
  return v_sm_builder("Request confirmation", v_status_t::CONFIRM)
      .add_state(1, "Requesting confirmation", state_confirm_start, nullptr, confirm_cat)
      .add_state(2, "Waiting for confirmation", v_devices_wait_for_device, nullptr, confirm_cat)
      .add_state(3, "Processing confirmation", state_confirm_result)
      .build();
}

v_sm_def_t v_create_state_machine_reqinput() {
  // State 1 always names its next state, so the insertion order of 3 and 2 does not pick the path.
  return v_sm_builder("Request input", v_status_t::INPUT)
      .add_state(1, "Requesting input", state_input_choose)
      .add_sub_machine(state_input_gui, "Requesting phone number", v_create_state_machine_reqphonenum_gui(), nullptr,
                       post_own_status, nullptr, input_cat)
      .add_sub_machine(state_input_device, "Requesting input", v_create_state_machine_reqinput_device(), nullptr,
                       post_own_status)
      .build();
}

v_sm_def_t v_create_state_machine_reqinput_device() {
  return v_sm_builder("Request input - device", v_status_t::INPUT)
      .add_state(1, "Requesting input", state_input_device_start, nullptr, input_cat)
      .add_state(2, "Requesting input", v_devices_wait_for_device, nullptr, input_cat)
      .add_state(3, "Requesting input", state_input_device_result)
      .build();
}

v_sm_def_t v_create_state_machine_reqphonenum_gui() {
  // State 1 carries the dialog clean-up machine, so tearing it down brings the dialog back to its
  // status page.
  return v_sm_builder("Request phone number - GUI", v_status_t::INPUT)
      .add_state(1, "Requesting phone number", state_phone_show, v_create_state_machine_cleanup_gui(), input_cat)
      .add_state(2, "Requesting phone number", state_phone_wait, nullptr, input_cat)
      .build();
}

v_sm_def_t v_create_state_machine_reqsignature() {
  return v_sm_builder("Request signature", v_status_t::SIGNATURE)
      .add_state(1, "Requesting signature", state_signature_start)
      .add_state(2, "Requesting signature", v_devices_wait_for_device, nullptr, signature_cat)
      .add_state(3, "Requesting signature", state_signature_result)
      .build();
}
