// Loading a terminal: "Device load" and "Load MAC keys - mini" (device_load.h).

#include "service/flows/device_load.h"

#include <string>

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"
#include "service/flows/device_common.h"
#include "service/flows/removecard.h"
#include "service/flows/trevala_send.h"

namespace {

// The three reboot states report under the reboot category, all others under the load category.
constexpr int load_cat = v_cat(v_status_t::DEVICELOAD);
constexpr int reboot_cat = v_cat(v_status_t::DEVICEREBOOT);

// Skip targets for unneeded steps; each must equal the first state of the next step in the builder
// below (6, 11, 16, 19).
constexpr base::StateId state_mac = 6;
constexpr base::StateId state_e2e = 11;
constexpr base::StateId state_reboot = 16;
constexpr base::StateId state_finish = 19;

// True when any of the given bits is needed, so needs(txn, FULL | MAC) holds for either one.
bool needs(const v_txn_t& txn, v_load_bits_t bits) { return (txn.load_needed & bits) != 0; }

void enable_cancel(const v_txn_t& txn) {
  if (txn.gui) v_gui_set_can_cancel(true);
}

// A failed load step: the terminal must be loaded again next time.
int fail(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  v_txn_forget_load(txn);
  enable_cancel(txn);
  v_txn_set_result(txn, code, text);
  return V_SM_ERROR;
}

int not_started(v_txn_t& txn, std::string_view text, KD_result_t started) {
  // The text gets the library's name for the start code appended after a comma.
  return fail(txn, v_errcode_t::DEVICE_NOT_LOADED, std::string(text) + ", " + std::string(KD_result_to_str(started)));
}

// The end of a load step (states 5, 10, 15 and 18).
int state_step_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  // The result dict carries the library's details for the error text. Only SUCCESS moves on; every
  // other code goes through fail, so the load state is forgotten.
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS: return V_SM_NEXT;
    case KD_RESULT_TIMEOUT: return fail(*txn, v_errcode_t::TIMEOUT, v_devices_error(result, "Timeout"));
    case KD_RESULT_CANCEL: return fail(*txn, v_errcode_t::CANCELED, "Canceled");
    default: return fail(*txn, v_errcode_t::DEVICE_NOT_LOADED, v_devices_error(result, "Failure"));
  }
}

// What the payment server answered for a key request; nothing unless it approved.
std::string_view answered(const v_txn_t& txn, std::string_view key) {
  // A declined or failed request gives empty views, which the key-loading states treat as missing
  // keys.
  return txn.srv_state == v_srv_state_t::APPROVED ? txn.srv_resp.get_or(key) : std::string_view();
}

// ---- "Device load" ------------------------------------------------------------------------------

int state_loading(v_txn_t* txn, base::NextId*) {
  // A guionly record or one without a device ends here with its result untouched.
  if ((txn->flags & V_FLAG_GUIONLY) != 0 || !txn->device) return V_SM_DONE;
  // Cancel stays off during the load; fail and state_finished turn it back on.
  if (txn->gui) v_gui_set_can_cancel(false);
  if (txn->load_needed != 0) return V_SM_NEXT;
  enable_cancel(*txn);
  // Even with nothing to load, a deviceload answers SUCCESS.
  v_device_load_set_result_success(*txn);
  return V_SM_DONE;
}

int state_emv_start(v_txn_t* txn, base::NextId* next) {
  const bool full = needs(*txn, V_DEVICE_LOAD_FULL);
  // A FULL load goes ahead whatever the merchant or capabilities; only a bare EMV need is gated.
  // For example, load_needed = EMV on a terminal without contact EMV skips straight to the MAC
  // step.
  const bool emv =
      v_merch_takes_emv(*txn) && v_txn_has_cap(*txn, KD_CAPS_EMV_CONTACT) && needs(*txn, V_DEVICE_LOAD_EMV);
  if (!full && !emv) {
    *next = state_mac;
    return V_SM_NEXT;
  }
  const KD_result_t started = KD_dev_load(txn->device, full, v_devices_event_done, v_devices_thunk(*txn));
  if (started != KD_RESULT_SUCCESS) return not_started(*txn, "device load: failed to load", started);
  // The bit is set once the load starts; if the step then fails, state_finished never runs, so the
  // bit is never recorded.
  txn->load_done |= V_DEVICE_LOAD_EMV;
  return V_SM_NEXT;
}

int state_mac_request(v_txn_t* txn, base::NextId* next) {
  // Skipping leaves srv_req alone, so the key request at state 7 is also skipped by the jump to
  // 11.
  if (!v_merch_takes_interac(*txn) || !v_txn_has_cap(*txn, KD_CAPS_MAC) ||
      !needs(*txn, V_DEVICE_LOAD_FULL | V_DEVICE_LOAD_MAC)) {
    *next = state_e2e;
    return V_SM_NEXT;
  }
  txn->srv_req.set("action", "termload");
  txn->srv_req.set("termload", "interackeys");
  return V_SM_NEXT;
}

int state_mac_load(v_txn_t* txn, base::NextId*) {
  const std::string_view tpk = answered(*txn, "tpk");
  const std::string_view tak = answered(*txn, "tak");
  // Whatever was answered, even two empty keys, is stored in the load state before the check
  // below.
  if (v_device_loads_t* loads = v_txn_loads()) loads->ms_key_storage_set(v_txn_serial(*txn), tpk, tak);
  // One key is enough: for example, a tpk with an empty tak still goes to the terminal with the
  // empty tak.
  if (tpk.empty() && tak.empty()) {
    return fail(*txn, v_errcode_t::DEVICE_NOT_LOADED, "device load: failed to retrieve master session keys");
  }
  // A load that does not start is reported as DEVICE_ERROR with a fixed text, without the
  // library's code.
  if (KD_dev_load_ms_keys(txn->device, tpk, tak, {}, v_devices_event_done, v_devices_thunk(*txn)) != KD_RESULT_SUCCESS) {
    return fail(*txn, v_errcode_t::DEVICE_ERROR, "Loading MAC keys failed");
  }
  txn->load_done |= V_DEVICE_LOAD_MAC;
  return V_SM_NEXT;
}

int state_e2e_request(v_txn_t* txn, base::NextId* next) {
  if (!v_merch_uses_e2e(*txn) || !v_txn_has_cap(*txn, KD_CAPS_E2E) ||
      !needs(*txn, V_DEVICE_LOAD_FULL | V_DEVICE_LOAD_E2E)) {
    *next = state_reboot;
    return V_SM_NEXT;
  }
  txn->srv_req.set("action", "termload");
  txn->srv_req.set("termload", "e2ekeys");
  return V_SM_NEXT;
}

int state_e2e_load(v_txn_t* txn, base::NextId*) {
  const std::string_view keyblock = answered(*txn, "keyblock");
  if (keyblock.empty()) return fail(*txn, v_errcode_t::DEVICE_NOT_LOADED, "device load: failed to retrieve e2e keys");
  // The last flag is true only for a FULL load.
  const KD_result_t started = KD_dev_load_e2e_keys(txn->device, keyblock, needs(*txn, V_DEVICE_LOAD_FULL),
                                                   v_devices_event_done, v_devices_thunk(*txn));
  if (started != KD_RESULT_SUCCESS) return not_started(*txn, "device load: failed to load e2e keys", started);
  txn->load_done |= V_DEVICE_LOAD_E2E;
  return V_SM_NEXT;
}

int state_reboot_start(v_txn_t* txn, base::NextId* next) {
  // Whether to reboot depends only on the terminal asking for it, not on load_needed.
  if (!KD_dev_needs_reboot(txn->device)) {
    *next = state_finish;
    return V_SM_NEXT;
  }
  const KD_result_t started = KD_dev_reboot(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  if (started != KD_RESULT_SUCCESS) return not_started(*txn, "device load: failed to reboot device", started);
  return V_SM_NEXT;
}

int state_finished(v_txn_t* txn, base::NextId*) {
  enable_cancel(*txn);
  // The SUCCESS reply is set first, only for a deviceload; then only the bits actually started are
  // recorded, for example MAC alone when only the MAC step ran.
  v_device_load_set_result_success(*txn);
  // With load_done at zero nothing is marked, so the load state stays as it was.
  if (txn->load_done != 0) {
    if (v_device_loads_t* loads = v_txn_loads()) loads->loaded_mark(*txn, txn->load_done);
  }
  return V_SM_NEXT;
}

// ---- "Load MAC keys - mini" ---------------------------------------------------------------------

int state_mini_start(v_txn_t* txn, base::NextId*) {
  // Without Interac, MAC capability or either key, the machine ends without touching the terminal
  // or the result.
  if (!v_merch_takes_interac(*txn) || !v_txn_has_cap(*txn, KD_CAPS_MAC) ||
      (txn->srv_tak.empty() && txn->srv_tpk.empty())) {
    return V_SM_DONE;
  }
  const KD_result_t started =
      KD_dev_load_ms_keys(txn->device, txn->srv_tpk, txn->srv_tak, {}, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  // A start failure leaves the load state alone and sets a reversal reason; a failed completion in
  // state 3 forgets the load state instead.
  txn->reversal_reason = "DEVICEFAILURE";
  v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Loading MAC keys failed");
  return V_SM_ERROR;
}

int state_mini_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(*txn, &result);
  if (code == KD_RESULT_SUCCESS) return V_SM_DONE;
  v_txn_forget_load(*txn);
  v_txn_set_result(*txn, v_errcode_t::DEVICE_NOT_LOADED,
                   v_devices_error(result, code == KD_RESULT_TIMEOUT ? "Timeout" : "Failure"));
  return V_SM_ERROR;
}

}  // namespace

void v_device_load_set_result_success(v_txn_t& txn) {
  // Any other action leaves the record's result untouched.
  if (txn.action != V_ACTION_DEVICELOAD) return;
  base::Dict reply(true);
  reply.set("code", "AUTH");
  reply.set("verbiage", "Device loaded successfully");
  if (v_device_loads_t* loads = v_txn_loads()) {
    // "id" is added only when the load state holds a non-empty load id for the serial number.
    if (const std::string& id = loads->get_device_load(v_txn_serial(txn)).load_id; !id.empty()) reply.set("id", id);
  }
  v_txn_set_result_dict(txn, v_errcode_t::SUCCESS, reply);
}

v_sm_def_t v_create_state_machine_device_load() {
  // Card removal comes first; each load step is then a start, wait and result triplet, and skips
  // jump over whole triplets using the constants above.
  return v_sm_builder("Device load", v_status_t::DEVICELOAD)
      .add_sub_machine(1, "Waiting for card removal", v_create_state_machine_removecard(), nullptr, nullptr, nullptr,
                       load_cat)
      .add_state(2, "Loading Device", state_loading, nullptr, load_cat)
      .add_state(3, "Loading EMV configuration", state_emv_start, nullptr, load_cat)
      .add_state(4, "Loading EMV configuration", v_devices_wait_for_device, nullptr, load_cat)
      .add_state(5, "Loading EMV configuration", state_step_result, nullptr, load_cat)
      .add_state(state_mac, "Determining MACing capability", state_mac_request, nullptr, load_cat)
      .add_sub_machine(7, "Requesting MAC keys", v_create_state_machine_trevala(), nullptr, nullptr, nullptr, load_cat)
      .add_state(8, "Loading MAC keys", state_mac_load, nullptr, load_cat)
      .add_state(9, "Loading MAC keys", v_devices_wait_for_device, nullptr, load_cat)
      .add_state(10, "Loading MAC keys", state_step_result, nullptr, load_cat)
      .add_state(state_e2e, "Determining E2E settings", state_e2e_request, nullptr, load_cat)
      .add_sub_machine(12, "Requesting E2E keys", v_create_state_machine_trevala(), nullptr, nullptr, nullptr, load_cat)
      .add_state(13, "Loading E2E keys", state_e2e_load, nullptr, load_cat)
      .add_state(14, "Loading E2E keys", v_devices_wait_for_device, nullptr, load_cat)
      .add_state(15, "Loading E2E keys", state_step_result, nullptr, load_cat)
      .add_state(state_reboot, "Rebooting device", state_reboot_start, nullptr, reboot_cat)
      .add_state(17, "Rebooting device", v_devices_wait_for_device, nullptr, reboot_cat)
      .add_state(18, "Rebooting device", state_step_result, nullptr, reboot_cat)
      .add_state(state_finish, "Finishing device load", state_finished, nullptr, load_cat)
      .build();
}

v_sm_def_t v_create_state_machine_loadkeys_mini() {
  return v_sm_builder("Load MAC keys - mini", v_status_t::DEVICELOAD)
      .add_state(1, "Loading MAC keys", state_mini_start, nullptr, load_cat)
      .add_state(2, "Loading MAC keys", v_devices_wait_for_device, nullptr, load_cat)
      .add_state(3, "Loading MAC keys", state_mini_result, nullptr, load_cat)
      .build();
}
