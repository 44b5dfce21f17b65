/*
 * Builds the three swipe state machines declared in the header, along with the state functions
 * they run. "Swipe" starts at state_choose, which sends the record either to the dialog
 * sub-machine or to the terminal sub-machine. The terminal path starts KD_dev_nonfinancial_swipe
 * with v_devices_event_done as its completion callback, waits for the result, then hands the
 * stored result to v_state_swipe_process. The dialog path shows the swipe page and waits in
 * state_gui_wait until a swipe entry arrives, then merges it into the record's sensitive card
 * data. When V_FLAG_ENCRYPTEDONLY is set, both paths refuse a read that lacks "e_trackdata".
 */
#include "service/flows/swipe.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"
#include "service/flows/card_entry.h"

namespace {

// The dialog path and the terminal path both use this text, so an encrypted-only refusal reads the
// same whichever reader was used.
constexpr std::string_view encrypted_swipe_missing = "Encrypted swipe requested, but unencrypted output received";

bool encrypted_only(const v_txn_t& txn) { return (txn.flags & V_FLAG_ENCRYPTEDONLY) != 0; }

// "Swipe": the readers its first state chooses between.
constexpr base::StateId reader_terminal = 2;
// These ids must match the ids given to add_sub_machine in v_create_state_machine_swipe, because
// state_choose returns them as the next state.
constexpr base::StateId reader_dialog = 3;

// The dialog is chosen only if all three conditions hold. A record that has a terminal always
// takes the terminal, even when the dialog could read swipes.
int state_choose(v_txn_t* txn, base::NextId* next) {
  const bool dialog = txn->gui && (v_gui_features() & V_GUI_FEATURE_SWIPE) != 0 && !txn->device;
  *next = dialog ? reader_dialog : reader_terminal;
  return V_SM_NEXT;
}

// A refused start ends the machine at once, with the refusal's name appended to the text. A record
// without a terminal gets "Swipe failed, INVALIDUSE", as the NoReaderFailsAtOnce test expects. On
// success, state 2 waits for the terminal's callback.
int state_device_start(v_txn_t* txn, base::NextId*) {
  const KD_result_t started = KD_dev_nonfinancial_swipe(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, std::string("Swipe failed, ").append(KD_result_to_str(started)));
}

// v_devices_wait_for_gui is the callback and the record's thunk is its context. The page is only
// shown here; the entry itself is read in state 2.
int state_gui_show(v_txn_t* txn, base::NextId*) {
  v_gui_show_swipe(v_devices_wait_for_gui, v_devices_thunk(*txn));
  return V_SM_NEXT;
}

// Marks card data that a txnrequest or txnstart read in the dialog at an EMV merchant, so that
// the sale does not ask for the chip of a card swiped on the keyboard.
void mark_dialog_read(v_txn_t& txn) {
  // Only a txnrequest or a txnstart is marked. For a card request, card_from_gui stays false, as
  // the dialog test's "card request" row checks.
  const bool sale = (txn.action & (V_ACTION_TXNREQUEST | V_ACTION_TXNSTART)) != 0;
  const bool emv_merchant = txn.merchinfo && (txn.merchinfo->merchant_flags & V_MERCH_FLAG_EMV) != 0;
  if (sale && emv_merchant) txn.card_from_gui = true;
}

int state_gui_wait(v_txn_t* txn, base::NextId*) {
  // Any entry other than a swipe keeps this state waiting for the dialog's next callback.
  if (v_gui_entry_type() != v_gui_entrytype_t::SWIPE) return V_SM_WAIT;
  // When the swipe carries no data, nothing is merged, and the encrypted-only check below then
  // fails.
  if (std::optional<base::Dict> entry = v_gui_entry_data()) v_enc_dict_merge_dict(txn->sensitive, std::move(*entry));
  // The status page is shown before the encrypted check, so even a refused swipe leaves the dialog
  // on its status page.
  v_gui_show_status();
  if (encrypted_only(*txn) && !txn->sensitive->contains("e_trackdata")) {
    return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, encrypted_swipe_missing);
  }
  mark_dialog_read(*txn);
  return V_SM_DONE;
}

}  // namespace

// The encrypted check runs before the merge, so clear track data never reaches txn->sensitive on
// an encrypted-only record. A correction sets back and ends the machine as DONE rather than as an
// error. A timeout or bad read takes the terminal's error text from the result when it has one,
// and otherwise uses the default text given here.
int v_state_swipe_process(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS:
      if (encrypted_only(*txn) && !result.contains("e_trackdata")) {
        return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, encrypted_swipe_missing);
      }
      v_enc_dict_merge_dict(txn->sensitive, std::move(result));
      return V_SM_NEXT;
    case KD_RESULT_CANCEL: return v_sm_fail(*txn, v_errcode_t::CANCELED, "Canceled");
    case KD_RESULT_CORRECTION: txn->back = true; return V_SM_DONE;
    case KD_RESULT_TIMEOUT: return v_sm_fail(*txn, v_errcode_t::TIMEOUT, v_devices_error(result, "Timeout"));
    case KD_RESULT_BADREAD: return v_sm_fail(*txn, v_errcode_t::BAD_READ, v_devices_error(result, "Bad read"));
    default: return v_sm_fail(*txn, v_errcode_t::FAILURE_CLOSE, v_devices_error(result, "Failure"));
  }
}

// State 1 only chooses a reader. The sub-machine then runs with v_sm_post_own_status, and every
// state carries the CARD status category.
v_sm_def_t v_create_state_machine_swipe() {
  constexpr int card = v_cat(v_status_t::CARD);
  return v_sm_builder("Swipe", v_status_t::CARD)
      .add_state(1, "Request swipe", state_choose, nullptr, card)
      .add_sub_machine(reader_dialog, "Requesting swipe", v_create_state_machine_swipe_gui(), nullptr,
                       v_sm_post_own_status, nullptr, card)
      .add_sub_machine(reader_terminal, "Requesting swipe", v_create_state_machine_swipe_device(), nullptr,
                       v_sm_post_own_status, nullptr, card)
      .build();
}

v_sm_def_t v_create_state_machine_swipe_device() {
  constexpr int card = v_cat(v_status_t::CARD);
  return v_sm_builder("Swipe - device", v_status_t::CARD)
      .add_state(1, "Requesting swipe", state_device_start, nullptr, card)
      .add_state(2, "Requesting swipe", v_devices_wait_for_device, nullptr, card)
      .add_state(3, "Requesting swipe", v_state_swipe_process, nullptr, card)
      .build();
}

// The dialog clean-up machine is attached to state 1, which is the state that opens the page.
v_sm_def_t v_create_state_machine_swipe_gui() {
  constexpr int card = v_cat(v_status_t::CARD);
  return v_sm_builder("Swipe - GUI", v_status_t::CARD)
      .add_state(1, "Requesting swipe", state_gui_show, v_create_state_machine_cleanup_gui(), card)
      .add_state(2, "Waiting for swipe", state_gui_wait, nullptr, card)
      .build();
}
