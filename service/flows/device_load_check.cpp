// What a terminal needs loaded: "Check device loaded state" and "Check device LOAs and load id"
// (device_load.h).

#include <string>

#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/flows/device_common.h"
#include "service/flows/device_load.h"
#include "service/flows/prompts.h"
#include "service/flows/trevala_send.h"

namespace {

constexpr std::int64_t day = 86400;

constexpr base::StateId state_loas_before_load = 3;
constexpr base::StateId state_needs_reboot = 4;
constexpr base::StateId state_ask_device = 14;

v_device_load_t& load_of(const v_txn_t& txn) { return v_txn_loads()->get_device_load(v_txn_serial(txn)); }

// The load id the terminal holds against the one the payment server gave for its LOAs. An
// empty one is never current: it names no configuration.
void compare_load_id(v_txn_t& txn, std::string_view held) {
  const std::string& current = load_of(txn).load_id;
  if (!held.empty() && base::iequals(held, current)) {
    v_txn_loads()->loaded_mark(txn, V_DEVICE_LOAD_EMV);
  } else {
    txn.load_needed |= V_DEVICE_LOAD_EMV;
  }
}

// A key is due when it was never loaded or was loaded more than a day ago; a deviceload always
// loads it.
bool key_due(const v_txn_t& txn, std::int64_t loaded) {
  return txn.action == V_ACTION_DEVICELOAD || loaded + day < v_txn_now(txn);
}

// ---- "Check device loaded state" ----------------------------------------------------------------

int state_start(v_txn_t* txn, base::NextId*) {
  txn->load_needed = 0;
  // Every terminal of a record comes from the device registry, which keeps the load states.
  return txn->device && v_txn_loads() ? V_SM_NEXT : V_SM_DONE;
}

int state_force(v_txn_t* txn, base::NextId* next) {
  const std::string_view force = txn->request.get_or("v_forceload");
  const bool full = base::iequals(force, "full");
  if (txn->action != V_ACTION_DEVICELOAD || !(full || base::is_true(force))) {
    *next = state_needs_reboot;
    return V_SM_NEXT;
  }
  if (full) txn->load_needed |= V_DEVICE_LOAD_FULL;
  v_txn_loads()->loaded_unmark(v_txn_serial(*txn));
  v_txn_loads()->load_clear(v_txn_serial(*txn));
  txn->load_needed |= V_DEVICE_LOAD_EMV_AND_KEYS;
  if (!v_txn_has_cap(*txn, KD_CAPS_EMV_CONTACT)) return V_SM_DONE;
  *next = state_loas_before_load;
  return V_SM_NEXT;
}

int post_loas_before_load(v_txn_t* txn, int status, base::NextId*) {
  if (status == V_SM_ERROR) return V_SM_ERROR;
  return (txn->load_needed & V_DEVICE_LOAD_EMV_AND_KEYS) != 0 ? V_SM_DONE : V_SM_NEXT;
}

// The LOAs and the load id for them are known for the request's payment-server user.
bool loas_known(const v_txn_t& txn) {
  const v_device_load_t& load = load_of(txn);
  return !load.loa.empty() && !load.load_id.empty() && base::iequals(load.user, txn.request.get_or("username"));
}

// Whether the load that follows puts EMV configuration on the terminal (device_load.cpp loads
// it for an EMV terminal at an EMV merchant): only that load needs the LOAs, whose parameters it
// carries, and their load id, which it stores.
bool emv_load_ahead(const v_txn_t& txn) {
  return v_txn_has_cap(txn, KD_CAPS_EMV_CONTACT) && v_merch_takes_emv(txn);
}

// A terminal that asks for a reboot (something was written to it, such as the forms a first open
// puts on a new one) is loaded again. Unless its LOAs and load id are known for the user, they
// are fetched first, as after a forced load: loaded without them it would hold no load id and be
// loaded and rebooted again by the next transaction.
int state_needs_reboot_check(v_txn_t* txn, base::NextId* next) {
  if (!KD_dev_needs_reboot(txn->device)) return V_SM_NEXT;
  v_txn_forget_load(*txn);
  txn->load_needed = V_DEVICE_LOAD_EMV_AND_KEYS;
  if (!emv_load_ahead(*txn) || loas_known(*txn)) return V_SM_DONE;
  *next = state_loas_before_load;
  return V_SM_NEXT;
}

int state_capabilities(v_txn_t* txn, base::NextId*) {
  if ((txn->load_needed & V_DEVICE_LOAD_FULL) != 0) return V_SM_NEXT;
  const bool terminal_loads = v_txn_has_cap(*txn, KD_CAPS_EMV_CONTACT | KD_CAPS_MAC | KD_CAPS_E2E);
  const bool merchant_loads = v_merch_takes_emv(*txn) || v_merch_takes_interac(*txn) || v_merch_uses_e2e(*txn);
  return terminal_loads && merchant_loads ? V_SM_NEXT : V_SM_DONE;
}

int state_user_changed(v_txn_t* txn, base::NextId*) {
  const std::string& user = load_of(*txn).user;
  if (!user.empty() && !base::iequals(user, txn->request.get_or("username"))) v_txn_forget_load(*txn);
  return V_SM_NEXT;
}

int state_mac_keys(v_txn_t* txn, base::NextId*) {
  if (v_txn_has_cap(*txn, KD_CAPS_MAC) && v_merch_takes_interac(*txn) && key_due(*txn, load_of(*txn).mac_loaded)) {
    txn->load_needed |= V_DEVICE_LOAD_MAC;
  }
  return V_SM_NEXT;
}

int state_e2e_keys(v_txn_t* txn, base::NextId*) {
  if (v_txn_has_cap(*txn, KD_CAPS_E2E) && v_merch_uses_e2e(*txn) && key_due(*txn, load_of(*txn).e2e_loaded)) {
    txn->load_needed |= V_DEVICE_LOAD_E2E;
  }
  return V_SM_NEXT;
}

int state_emv_needed(v_txn_t* txn, base::NextId*) {
  return v_txn_has_cap(*txn, KD_CAPS_EMV_CONTACT) && v_merch_takes_emv(*txn) ? V_SM_NEXT : V_SM_DONE;
}

int state_emv_config(v_txn_t* txn, base::NextId* next) {
  if (v_txn_has_cap(*txn, KD_CAPS_OWN_LOAD_ID)) *next = state_ask_device;
  return V_SM_NEXT;
}

int state_emv_config_ini(v_txn_t* txn, base::NextId*) {
  const auto key = v_settings_runtime_key(v_settings_section_termload, v_txn_serial(*txn));
  const std::string* held = key ? v_settings_get_value(*key) : nullptr;
  if (!held || held->empty()) {
    txn->load_needed |= V_DEVICE_LOAD_EMV;
  } else {
    compare_load_id(*txn, *held);
  }
  return V_SM_DONE;
}

int state_emv_config_device(v_txn_t* txn, base::NextId*) {
  if (KD_dev_get_loadidentifier(txn->device, v_devices_event_done, v_devices_thunk(*txn)) == KD_RESULT_SUCCESS) {
    return V_SM_NEXT;
  }
  txn->load_needed |= V_DEVICE_LOAD_EMV;
  return V_SM_DONE;
}

int state_emv_config_device_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  if (v_devices_get_res(*txn, &result) == KD_RESULT_SUCCESS) {
    compare_load_id(*txn, result.get_or("loadid"));
  } else {
    txn->load_needed |= V_DEVICE_LOAD_EMV;
  }
  return V_SM_DONE;
}

// ---- "Check device LOAs and load id" ----------------------------------------------------------------

constexpr base::StateId state_request_load_id = 5;

int state_loas_due(v_txn_t* txn, base::NextId*) {
  if (!v_txn_has_cap(*txn, KD_CAPS_EMV_CONTACT) || !v_txn_loads()) return V_SM_DONE;
  if (txn->action == V_ACTION_DEVICELOAD) return V_SM_NEXT;
  const v_device_load_t& load = load_of(*txn);
  if (!base::iequals(load.user, txn->request.get_or("username")) || load.loa.empty() || load.load_id.empty()) {
    return V_SM_NEXT;
  }
  return v_txn_now(*txn) < load.loa_fetched + day ? V_SM_DONE : V_SM_NEXT;
}

int state_loas_start(v_txn_t* txn, base::NextId* next) {
  if (!load_of(*txn).loa.empty()) {
    *next = state_request_load_id;
    return V_SM_NEXT;
  }
  const KD_result_t started = KD_dev_loas(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, "Loa request failed, " + std::string(KD_result_to_str(started)));
  return V_SM_ERROR;
}

int state_loas_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  if (v_devices_get_res(*txn, &result) != KD_RESULT_SUCCESS) {
    v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, v_devices_error(result, "LOAs were not returned from the device"));
    return V_SM_ERROR;
  }
  load_of(*txn).loa = result.get_or("loa");
  return V_SM_NEXT;
}

int state_request_loadid(v_txn_t* txn, base::NextId*) {
  txn->srv_req.set("action", "termload");
  txn->srv_req.set("termload", "loadid");
  txn->srv_req.set("loa", load_of(*txn).loa);
  return V_SM_NEXT;
}

int state_take_loadid(v_txn_t* txn, base::NextId*) {
  if (txn->srv_state != v_srv_state_t::APPROVED) {
    const std::string_view verbiage = txn->srv_resp.get_or("verbiage");
    v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, verbiage.empty() ? "failed to get loadid" : verbiage);
    return V_SM_ERROR;
  }
  load_of(*txn).load_id = txn->srv_resp.get_or("id");
  if (txn->action == V_ACTION_DEVICELOAD) txn->reply.merge(txn->srv_resp);
  return V_SM_NEXT;
}

int state_store_fetched(v_txn_t* txn, base::NextId*) {
  load_of(*txn).loa_fetched = v_txn_now(*txn);
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_device_loadtype_needed() {
  return v_sm_builder("Check device loaded state")
      .add_state(1, "Checking device load", state_start)
      .add_state(2, "Checking if device should be force loaded", state_force)
      .add_sub_machine(state_loas_before_load, "Getting LOAs and load id", v_create_state_machine_device_loas_loadid(),
                       nullptr, post_loas_before_load)
      .add_state(state_needs_reboot, "Checking if device needs reboot", state_needs_reboot_check)
      .add_state(5, "Checking device loading capabilities", state_capabilities)
      .add_state(6, "Checking if user changed since last use", state_user_changed)
      .add_state(7, "Checking MAC keys", state_mac_keys)
      .add_state(8, "Checking E2E keys", state_e2e_keys)
      .add_state(9, "Checking EMV needs load", state_emv_needed)
      .add_sub_machine(10, "Please wait", v_create_state_machine_waitmessage())
      .add_sub_machine(11, "Getting LOAs and load id", v_create_state_machine_device_loas_loadid())
      .add_state(12, "Checking EMV configuration", state_emv_config)
      .add_state(13, "Checking EMV configuration ini", state_emv_config_ini)
      .add_state(state_ask_device, "Checking EMV configuration device", state_emv_config_device)
      .add_state(15, "Checking EMV configuration device wait", v_devices_wait_for_device)
      .add_state(16, "Checking EMV configuration device", state_emv_config_device_result)
      .build();
}

v_sm_def_t v_create_state_machine_device_loas_loadid() {
  return v_sm_builder("Check device LOAs and load id")
      .add_state(1, "Check device LOAs and load id", state_loas_due)
      .add_state(2, "Getting device LOAs", state_loas_start)
      .add_state(3, "Getting device LOAs", v_devices_wait_for_device)
      .add_state(4, "Getting device LOAs", state_loas_result)
      .add_state(state_request_load_id, "Getting load id", state_request_loadid)
      .add_sub_machine(6, "Getting load id", v_create_state_machine_trevala())
      .add_state(7, "Getting load id", state_take_loadid)
      .add_state(8, "Storing LOAs and load id", state_store_fetched)
      .build();
}
