// What every device step of the flows uses: the device library's completion and EMV-status
// callbacks, the wait state and the result functions, the dialog's two callbacks, and the
// translations from a record to device-library values.
//
// A device step starts its operation with v_devices_event_done and the record's thunk,
//
//   KD_dev_info(txn->device, v_devices_event_done, v_devices_thunk(*txn));
//
// waits in v_devices_wait_for_device, and takes the outcome with v_devices_get_res. Dialog
// entries pass v_devices_wait_for_gui with the same thunk.
//
// The thunk (v_devices_thunk) names the record, never its memory: each callback finds the
// record again through the current device registry, and one that ended meanwhile is not
// touched. The dialog's callbacks run on the dialog's thread and only post to the service
// loop; the record is looked up there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "base/state_machine.h"
#include "libnorvik/core/kd_dev.h"
#include "service/core/devices.h"
#include "service/core/gui.h"
#include "service/core/txn.h"

// ---- Device operations ---------------------------------------------------------------------------

// KD_done_cb_t: stores the result (a result of 0, which would leave the wait state waiting for
// ever, is stored as 12 GENERICFAIL) and a copy of the dictionary, and queues the record's
// runner. It never runs a state itself.
void v_devices_event_done(KD_result_t result, base::Dict& kvs, void* thunk);
// KD_emvstatus_cb_t of payment operations: the status that status requests report.
//   1 PIN "Requesting PIN", 2 REMOVECARD "Waiting for card removal", 3 "Requesting account
//   type", 4 "Requesting language", 5 "Requesting application" (WORKING), others WORKING.
void v_devices_update_status(KD_emvstatus_t status, void* thunk);

// The wait state: V_SM_WAIT until a completion has stored its result, then V_SM_NEXT. A
// completion that came while no state waited is found at the next wait.
int v_devices_wait_for_device(v_txn_t* txn, base::NextId* next);
// v_devices_get_res: takes the stored result (0 for none) and resets it; the result
// dictionary goes to `out` (emptied with result 0) or, with out nullptr, is dropped.
KD_result_t v_devices_get_res(v_txn_t& txn, base::Dict* out = nullptr);
// v_devices_error: the dictionary's non-empty "error", else `fallback`.
std::string v_devices_error(const base::Dict& dict, std::string_view fallback = "error");

// ---- Dialog callbacks (any thread) -----------------------------------------------------------------

// v_gui_cb of the dialog's entries: on the service loop, the record's runner, then a task that
// shows the dialog's status page when the record still holds the dialog.
void v_devices_wait_for_gui(void* thunk);
// v_gui_cancel_cb: on the service loop, the record is canceled (the clerk: CANCELED; an entry
// timeout: TIMED_OUT).
void v_devices_gui_canceled(v_gui_cancel_reason_t reason, void* thunk);

// ---- Translations --------------------------------------------------------------------------------

// v_get_entrymodes: the card interfaces to offer (V_INTERFACE_ bits). Insert alone after a chip
// card was swiped with fewer than 3 chip tries, else all three; insert goes after 3 chip
// tries, without the EMV capability, or when the merchant takes no contact EMV; tap after 3
// tap tries or without the contactless capability. Tap alone, or more than 2 swipe tries,
// leaves nothing; nothing becomes swipe and tap while fewer than 3 swipes were tried. Last, the
// interfaces the terminal reported disabled go.
std::uint32_t v_get_entrymodes(const v_txn_t& txn);
// v_get_inputtype: the request's "v_inputtype", in any case: "phonenum", "invoicenum", "zip";
// KD_INPUT_TYPE_NONE for anything else.
KD_input_type_t v_get_inputtype(const v_txn_t& txn);
// v_get_trantype: the device's transaction type for the request's payment action class; refund
// for anything not listed.
KD_trantype_t v_get_trantype(const v_txn_t& txn);
