/*
 * Builds the three machines that end a record's use of its device. "Done with device" runs the
 * transaction-done machine, then either closes the device, which leaves it in the registry, or
 * destroys it, and finally clears the record's pointer. Close and destroy each start a library
 * call whose completion comes back through v_devices_event_done, wait for it in
 * v_devices_wait_for_device, and read it with v_devices_get_res. The post hooks steer between the
 * sub-machines by state id.
 */
#include "service/flows/device_done.h"

#include <memory>

#include "libnorvik/core/kd_dev.h"
#include "service/core/devices.h"
#include "service/core/devices_steps.h"
#include "service/flows/txndone.h"

namespace {

constexpr int cat = v_cat(v_status_t::DEVICECLOSE);

// Jump targets in "Done with device"; each must equal the id at which the destroy machine and the
// finishing state are added below.
constexpr base::StateId state_destroy = 4;
constexpr base::StateId state_finished = 5;

// ---- Close ----------------------------------------------------------------------------------------

int state_close_start(v_txn_t* txn, base::NextId*) {
  // A return of 1 means the close has started and its completion will arrive for state 2 to wait
  // on; any other value fails the machine at once.
  return KD_close(txn->device, v_devices_event_done, v_devices_thunk(*txn)) == 1 ? V_SM_NEXT : V_SM_ERROR;
}

int state_close_result(v_txn_t* txn, base::NextId*) {
  if (v_devices_get_res(*txn) != KD_RESULT_SUCCESS) return V_SM_ERROR;
  KD_dev_logging_cancel(txn->device);
  return V_SM_NEXT;
}

// ---- Destroy ------------------------------------------------------------------------------------

constexpr base::StateId state_destroyed = 3;

int state_destroy_start(v_txn_t* txn, base::NextId* next) {
  // The registry gives the device up; the record must not reach it any more, even while it
  // closes.
  std::unique_ptr<KD_dev_t> device;
  // Without a registry nothing is handed back, so nothing is destroyed, but the record's pointer
  // is still cleared.
  if (v_devices_t* devices = v_devices()) device = devices->set_device(*txn, nullptr);
  txn->device = nullptr;
  // Off the loop the device goes at once and no completion follows.
  const bool completes = device && txn->registry().loop().running();
  if (device) KD_destroy(std::move(device), completes ? v_devices_event_done : nullptr, v_devices_thunk(*txn));
  // With no completion coming, the wait state is skipped; waiting there would hang for an event
  // that never arrives.
  if (!completes) *next = state_destroyed;
  return V_SM_NEXT;
}

int state_destroy_end(v_txn_t* txn, base::NextId*) {
  // The result is read and dropped, so a failed destroy still ends the machine well.
  v_devices_get_res(*txn);
  txn->device = nullptr;
  return V_SM_NEXT;
}

// ---- Device done --------------------------------------------------------------------------------

int state_check(v_txn_t* txn, base::NextId*) { return txn->device ? V_SM_NEXT : V_SM_DONE; }

int post_finishing(v_txn_t* txn, int status, base::NextId* next) {
  // Returning NEXT keeps the done machine going after a failed finish; without a jump it goes on
  // to close at 3.
  if (status == V_SM_ERROR || txn->device_destroy) *next = state_destroy;
  return V_SM_NEXT;
}

int post_close(v_txn_t*, int status, base::NextId* next) {
  // Any other status falls through to state 4, so a device that did not close is destroyed.
  if (status == V_SM_DONE) *next = state_finished;
  return V_SM_NEXT;
}

// After a close the registry still owns the device; only the record lets go.
int state_finished_with(v_txn_t* txn, base::NextId*) {
  txn->device = nullptr;
  return V_SM_NEXT;
}

}  // namespace

v_sm_def_t v_create_state_machine_device_close() {
  return v_sm_builder("Close device - c", v_status_t::DEVICECLOSE)
      .add_state(1, "Closing device - c", state_close_start, nullptr, cat)
      .add_state(2, "Closing device - c", v_devices_wait_for_device, nullptr, cat)
      .add_state(3, "Closing device - c", state_close_result, nullptr, cat)
      .build();
}

v_sm_def_t v_create_state_machine_device_destroy() {
  return v_sm_builder("Closing device - d", v_status_t::DEVICECLOSE)
      .add_state(1, "Closing device - d", state_destroy_start, nullptr, cat)
      .add_state(2, "Closing device - d", v_devices_wait_for_device, nullptr, cat)
      .add_state(state_destroyed, "Closing device - d", state_destroy_end, nullptr, cat)
      .build();
}

v_sm_def_t v_create_state_machine_device_done() {
  return v_sm_builder("Done with device", v_status_t::DEVICECLOSE)
      .add_state(1, "Checking close vs destroy", state_check, nullptr, cat)
      .add_sub_machine(2, "Finishing", v_create_state_machine_txndone(), nullptr, post_finishing, nullptr, cat)
      .add_sub_machine(3, "Closing device - c", v_create_state_machine_device_close(), nullptr, post_close, nullptr,
                       cat)
      .add_sub_machine(state_destroy, "Closing device - d", v_create_state_machine_device_destroy(), nullptr, nullptr,
                       nullptr, cat)
      .add_state(state_finished, "Finished with device", state_finished_with, nullptr, cat)
      .build();
}
