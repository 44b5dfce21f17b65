/*
 * Runs keyed card entry either on the payment terminal or in the desktop dialog. The "Key"
 * machine's first state picks a reader and jumps to one of two sub machines. The device one starts
 * KD_dev_keyed, waits on the device and merges the result into txn->sensitive. The dialog one
 * shows the keyed page, waits until the dialog reports a keyed entry and merges that entry the
 * same way. v_keyed_verify_bits and v_keyed_gui_fields turn the request's card class and flags
 * into the masks each reader is started with.
 */
#include "service/flows/keyed_entry.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"
#include "service/core/txn_amounts.h"

namespace {

// "Key": the readers its first state chooses between.
constexpr base::StateId reader_terminal = 2;
// Ids 2 and 3 are the sub machine ids registered in v_create_state_machine_key, and state_choose
// writes one of them into next, so the two must stay in step.
constexpr base::StateId reader_dialog = 3;

// The dialog takes the entry only when the record holds it and it offers keyed entry;
// otherwise the terminal path runs (and fails at once without a terminal).
int state_choose(v_txn_t* txn, base::NextId* next) {
  // A terminal wins whenever one is attached and guionly is unset: with a terminal and a
  // keyed-capable dialog, next is 2; with no terminal and such a dialog, next is 3.
  const bool terminal_first = txn->device && !v_txn_has_flag(*txn, V_FLAG_GUIONLY);
  const bool dialog = txn->gui && (v_gui_features() & V_GUI_FEATURE_KEYED) != 0;
  *next = !terminal_first && dialog ? reader_dialog : reader_terminal;
  return V_SM_NEXT;
}

int state_device_start(v_txn_t* txn, base::NextId*) {
  // An amount that cannot be computed is sent as 0 rather than stopping the entry.
  const KD_result_t started = KD_dev_keyed(txn->device, v_get_trantype(*txn), v_txn_calc_amount_num(*txn).value_or(0),
                                           v_keyed_verify_bits(*txn), v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, std::string("Keyed failed, ").append(KD_result_to_str(started)));
}

int state_device_process(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS:
      // With encryptedonly, a success is refused unless the terminal returned e_account or
      // e_datafield.
      if (v_txn_has_flag(*txn, V_FLAG_ENCRYPTEDONLY) && !result.contains("e_account") &&
          !result.contains("e_datafield")) {
        return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, "Encrypted keyed requested, but unencrypted output received");
      }
      v_enc_dict_merge_dict(txn->sensitive, std::move(result));
      return V_SM_NEXT;
    case KD_RESULT_CANCEL: return v_sm_fail(*txn, v_errcode_t::CANCELED, "Canceled");
    // A correction is not a failure: txn->back is set and the machine finishes as done.
    case KD_RESULT_CORRECTION: txn->back = true; return V_SM_DONE;
    case KD_RESULT_TIMEOUT: return v_sm_fail(*txn, v_errcode_t::TIMEOUT, "Timeout");
    // Every result code not handled above fails with FAILURE_CLOSE.
    default: return v_sm_fail(*txn, v_errcode_t::FAILURE_CLOSE, "Failure");
  }
}

int state_gui_show(v_txn_t* txn, base::NextId*) {
  if (v_txn_has_flag(*txn, V_FLAG_ENCRYPTEDONLY)) {
    return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, "Encrypted keyed data not supported with the GUI");
  }
  v_gui_show_keyed(v_keyed_gui_fields(*txn), v_devices_wait_for_gui, v_devices_thunk(*txn),
                   txn->request.get_or("account"), txn->request.get_or("expdate"), txn->request.get_or("zip"));
  return V_SM_NEXT;
}

int state_gui_wait(v_txn_t* txn, base::NextId*) {
  // Any entry type other than keyed keeps this state waiting.
  if (v_gui_entry_type() != v_gui_entrytype_t::KEYED) return V_SM_WAIT;
  // No entry data leaves an empty dict, so the request's account and expdate are both dropped
  // below.
  base::Dict entry = v_gui_entry_data().value_or(base::Dict(true));
  v_gui_show_status();
  // The POS request's card keys give way to what was keyed; the dialog's CVV comes as "cv".
  if (!entry.contains("account")) txn->request.remove("account");
  if (!entry.contains("expdate")) txn->request.remove("expdate");
  // Zip and CVV are dropped only when their flag asked for them; otherwise the request's values
  // stay.
  if (v_txn_has_flag(*txn, V_FLAG_AVS) && !entry.contains("zip")) txn->request.remove("zip");
  if (v_txn_has_flag(*txn, V_FLAG_CVV) && !entry.contains("cvv") && !entry.contains("cv")) txn->request.remove("cvv");
  v_enc_dict_merge_dict(txn->sensitive, std::move(entry));
  return V_SM_DONE;
}

}  // namespace

std::uint32_t v_keyed_verify_bits(const v_txn_t& txn) {
  std::uint32_t bits = KD_KEYEDVERIFY_NONE;
  // Any GIFT bit in the requested classes drops expiry, so a request for GIFT|CREDIT verifies no
  // expiry.
  if ((txn.req_cardclass & V_CARDCLASS_GIFT) == 0) bits |= KD_KEYEDVERIFY_EXP;
  if (v_txn_has_flag(txn, V_FLAG_CVV)) bits |= KD_KEYEDVERIFY_CVV;
  if (v_txn_has_flag(txn, V_FLAG_AVS)) bits |= KD_KEYEDVERIFY_ZIP;
  return bits;
}

int v_keyed_gui_fields(const v_txn_t& txn) {
  int fields = 0;
  // Unlike the verify bits, this tests the settled card class for equality, not the request's
  // class bits.
  if (txn.cardclass != V_CARDCLASS_GIFT) fields |= V_GUI_KEYED_CARD;
  if (v_txn_has_flag(txn, V_FLAG_AVS)) fields |= V_GUI_KEYED_ZIP;
  if (v_txn_has_flag(txn, V_FLAG_CVV)) fields |= V_GUI_KEYED_CVV;
  if (v_txn_has_flag(txn, V_FLAG_GIFTPIN)) fields |= V_GUI_KEYED_GIFTPIN;
  return fields;
}

v_sm_def_t v_create_state_machine_key() {
  constexpr int keyed = v_cat(v_status_t::KEYED);
  return v_sm_builder("Key", v_status_t::KEYED)
      .add_state(1, "Starting keyed entry", state_choose, nullptr, keyed)
      .add_sub_machine(reader_dialog, "Requesting keyed entry", v_create_state_machine_key_gui(), nullptr,
                       v_sm_post_own_status, nullptr, keyed)
      .add_sub_machine(reader_terminal, "Requesting keyed entry", v_create_state_machine_key_device(), nullptr,
                       v_sm_post_own_status, nullptr, keyed)
      .build();
}

v_sm_def_t v_create_state_machine_key_device() {
  constexpr int keyed = v_cat(v_status_t::KEYED);
  return v_sm_builder("Key - device", v_status_t::KEYED)
      .add_state(1, "Requesting keyed entry", state_device_start, nullptr, keyed)
      .add_state(2, "Requesting keyed entry", v_devices_wait_for_device, nullptr, keyed)
      .add_state(3, "Requesting keyed entry", state_device_process, nullptr, keyed)
      .build();
}

v_sm_def_t v_create_state_machine_key_gui() {
  constexpr int keyed = v_cat(v_status_t::KEYED);
  return v_sm_builder("Key - GUI", v_status_t::KEYED)
      .add_state(1, "Requesting keyed entry", state_gui_show, v_create_state_machine_cleanup_gui(), keyed)
      .add_state(2, "Waiting for keyed entry", state_gui_wait, nullptr, keyed)
      .build();
}
