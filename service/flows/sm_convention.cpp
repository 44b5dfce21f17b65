/*
 * Shared helpers for flow machines: the builder with the common engine flags, a kept jump target
 * for states that pass through a wait message, result setters for refusals and device steps, the
 * record's display language and messages, and the one-state dialog clean-up machine. v_sm_goto_via
 * and v_sm_goto_pending work as a pair over the record's pending_next: the first stores the target
 * and routes to the wait state, the second reads it back and clears it.
 */
#include "service/flows/sm_convention.h"

#include <optional>
#include <string>

#include "service/core/gui.h"

v_sm_builder_t v_sm_builder(std::string_view description, v_status_t category) {
  return v_sm_builder_t(description, v_cat(category), base::sm::kFlagDefault);
}

// ---- Pending target ------------------------------------------------------------------------------

int v_sm_goto_via(v_txn_t& txn, base::NextId* next, base::StateId wait_state, base::StateId target) {
  // The target stays in the record until the wait-message state's post reads it back through
  // v_sm_goto_pending.
  txn.pending_next = target;
  *next = wait_state;
  return V_SM_NEXT;
}

int v_sm_goto_pending(v_txn_t& txn, base::NextId* next) {
  // Ids start at 1 in every flow machine, so 0 means none is kept.
  if (txn.pending_next != 0) *next = txn.pending_next;
  // Cleared after use, so a later pass through the same wait state goes on to the next state
  // rather than to the old target.
  txn.pending_next = 0;
  return V_SM_NEXT;
}

// ---- Ends ------------------------------------------------------------------------------------------

int v_sm_fail(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  v_txn_set_result(txn, code, text);
  return V_SM_ERROR;
}

int v_sm_post_own_status(v_txn_t*, int status, base::NextId*) { return status; }

// ---- Device steps -----------------------------------------------------------------------------------

int v_sm_device_not_capable(v_txn_t& txn, std::string_view kind) {
  // The result carries DEVICE_ERROR although the step ends done, so the flow goes on with that
  // result set until a later step changes it.
  v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR, "Device is not " + std::string(kind) + " capable");
  return V_SM_DONE;
}

int v_sm_device_started(v_txn_t& txn, KD_result_t started, std::string_view thing) {
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR,
                   "Failed to request " + std::string(thing) + ", " + std::string(KD_result_to_str(started)));
  return V_SM_ERROR;
}

int v_sm_device_result(v_txn_t& txn, KD_result_t result, const base::Dict& result_dict,
                       std::span<const std::string_view> keys, std::string_view failure_text) {
  switch (result) {
    case KD_RESULT_CANCEL:
      v_txn_set_result(txn, v_errcode_t::CANCELED, "Canceled");
      return V_SM_ERROR;
    case KD_RESULT_SUCCESS:
      for (std::string_view key : keys) {
        // Only keys present in the result are copied; an empty key list copies nothing.
        if (const std::string* value = result_dict.get(key)) txn.reply.set(key, *value);
      }
      v_txn_set_result(txn, v_errcode_t::SUCCESS, "Response received");
      return V_SM_NEXT;
    default: {
      const std::string* error = result_dict.get("error");
      // FAILURE_CLOSE: the device is closed after a failed step.
      v_txn_set_result(txn, v_errcode_t::FAILURE_CLOSE, error && !error->empty() ? *error : std::string(failure_text));
      return V_SM_ERROR;
    }
  }
}

// ---- Texts on the terminal -----------------------------------------------------------------------

KD_lang_t v_txn_display_language(const v_txn_t& txn) {
  // The card's language is copied into a string the optional owns, so the pointer passed below
  // stays valid for the call; nullptr is passed when there is no sensitive data or it has no
  // language.
  std::optional<std::string> card;
  if (txn.sensitive) {
    if (const auto language = txn.sensitive->get("language")) card = std::string(language->view());
  }
  return static_cast<KD_lang_t>(v_get_display_language(txn.reply.get("language"), card ? &*card : nullptr,
                                                      txn.request.get("v_language")));
}

std::string v_get_display_message(const v_txn_t& txn, KD_msg_t id) {
  // An id without text in that language gives an empty string.
  return std::string(KD_msg_to_string(v_txn_display_language(txn), id).value_or(""));
}

// ---- Dialog clean-up ------------------------------------------------------------------------------

namespace {

// Only the dialog's holder may change what it shows.
int state_show_gui_status(v_txn_t* txn, base::NextId*) {
  // A record that does not hold the dialog passes through without touching it.
  if (txn->gui) v_gui_show_status();
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_cleanup_gui() {
  return v_sm_builder("Clean up GUI")
      .add_state(1, "Showing GUI status screen", state_show_gui_status)
      .build();
}
