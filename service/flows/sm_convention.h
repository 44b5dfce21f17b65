// The convention every flow machine follows, and the helpers its steps share.
//
// A machine is built by a short builder that inserts its states in the order they run, ids
// numbered from 1, each with its status category (what "status" requests report while it
// runs), its description (a text the user sees in the dialog's status line) and either a state
// function or a sub-machine:
//
//   v_sm_def_t v_create_state_machine_chkpwd() {
//     return v_sm_builder("Check password")
//         .add_state(1, "Checking password", state_chkpwd_request)
//         .add_sub_machine(2, "Checking password", v_create_state_machine_trevala())
//         .add_state(3, "Checking password", state_chkpwd_check)
//         .build();
//   }
//
// Every state function gets the record and answers V_SM_NEXT, V_SM_ERROR (having set the
// record's result and verbiage first), V_SM_WAIT (back to the loop; the runner calls the same
// state again once the awaited event is in) or V_SM_DONE. The engine's rules are in
// base/state_machine.h.
//
// A device step is three states: enter (capability check, then start the device operation),
// wait (until the completion has stored its result), process (map the result, below).
//
// Who may answer SUCCESS: only the device actions and the stand-alone requests, each with its
// own text (deviceinfo "Device info", deviceprint "Receipt printed", devicereboot "Reboot
// complete", deviceupload "Data uploaded", deviceload "Device loaded successfully", reqconfirm
// and reqinput "Response received", reqsignature "Signature returned"), and the machines that
// read the payment server's answer. A step that a sale runs (device verification, the load
// check and the device load, wait messages, card removal, the transaction-done message) never
// sets SUCCESS and leaves the result alone when it goes well: a sale's result is the payment
// server's alone. v_sm_device_result below answers SUCCESS, so only those requests use it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "base/state_machine.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/txn.h"
#include "service/core/vocab.h"

// ---- Machines --------------------------------------------------------------------------------

using v_sm_def_t = base::StateMachineDefPtr<v_txn_t>;
using v_sm_builder_t = base::StateMachineBuilder<v_txn_t>;
using v_state_fn_t = base::StateFn<v_txn_t>;

inline constexpr int V_SM_NEXT = base::sm::kNext;
inline constexpr int V_SM_ERROR = base::sm::kError;
inline constexpr int V_SM_WAIT = base::sm::kWait;
inline constexpr int V_SM_DONE = base::sm::kDone;

// The category a state or machine carries, as the engine takes it.
constexpr int v_cat(v_status_t status) { return static_cast<int>(status); }

// A builder for a machine with this description and category, with the engine flags every flow
// machine carries (128).
v_sm_builder_t v_sm_builder(std::string_view description, v_status_t category = v_status_t::WORKING);

// A definition built once, on first use, and shared by every run after it: definitions are
// immutable, and building one per request (with its sub-machines) costs more than the request.
//   v_sm_def_t v_create_state_machine_x() { return v_sm_shared([] { return v_sm_builder(...)...build(); }); }
template <class Build>
v_sm_def_t v_sm_shared(Build build) {
  static const v_sm_def_t def = build();
  return def;
}

// ---- Pending target ------------------------------------------------------------------------------

// For a post callback that must show a wait message before going on to `target`: the next id
// becomes the wait-message state and the target is kept in the record. Answers V_SM_NEXT.
int v_sm_goto_via(v_txn_t& txn, base::NextId* next, base::StateId wait_state, base::StateId target);
// For the wait-message state's post: goes on to the kept target (cleared), or to the next
// state when none is kept. Answers V_SM_NEXT.
int v_sm_goto_pending(v_txn_t& txn, base::NextId* next);

// ---- Ends ------------------------------------------------------------------------------------------

// A state's refusal: the result and its text, then V_SM_ERROR.
int v_sm_fail(v_txn_t& txn, v_errcode_t code, std::string_view text);
// The post of a sub-machine whose end is its holder's: the holder ends with the sub-machine's
// own status (V_SM_DONE or V_SM_ERROR).
int v_sm_post_own_status(v_txn_t* txn, int status, base::NextId* next);

// ---- Device steps -----------------------------------------------------------------------------------

// Enter, when the device lacks the step's capability: DEVICE_ERROR "Device is not <kind>
// capable" ("confirm"), and V_SM_DONE so the flow goes on without the step.
int v_sm_device_not_capable(v_txn_t& txn, std::string_view kind);
// Enter, after starting the device operation: V_SM_NEXT when it started (KD_RESULT_SUCCESS);
// otherwise DEVICE_ERROR "Failed to request <thing>, <result text>" and V_SM_ERROR.
int v_sm_device_started(v_txn_t& txn, KD_result_t started, std::string_view thing);
// Process: the finished operation's result and dictionary.
//   CANCEL   CANCELED "Canceled", V_SM_ERROR;
//   SUCCESS  the step's keys that the result holds go into the reply, then SUCCESS "Response
//            received", V_SM_NEXT;
//   other    FAILURE with the result's "error" text, or `failure_text` when it has none,
//            V_SM_ERROR.
int v_sm_device_result(v_txn_t& txn, KD_result_t result, const base::Dict& result_dict,
                       std::span<const std::string_view> keys, std::string_view failure_text);

// ---- Texts on the terminal -----------------------------------------------------------------------

// v_get_display_language: the device library's language for the record: its reply's "language",
// else its card data's, else its request's "v_language".
KD_lang_t v_txn_display_language(const v_txn_t& txn);
// v_get_display_message: the message in the record's display language; empty for an id
// without text.
std::string v_get_display_message(const v_txn_t& txn, KD_msg_t id);

// ---- Dialog clean-up ------------------------------------------------------------------------------

// v_create_state_machine_cleanup_gui, "Clean up GUI": attached to the dialog's entry states, so
// that tearing one down brings the dialog back to its status page. One state, 1 "Showing GUI
// status screen" (v_gui_show_status, for a record that holds the dialog).
v_sm_def_t v_create_state_machine_cleanup_gui();
