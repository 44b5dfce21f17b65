/*
 * Prompts the terminal for a zip code on credit cards with avs and stores the answer in the
 * transaction's sensitive card data. State 1 decides whether to ask. State 2 starts the device
 * input. State 3 waits for the device to answer. State 4 reads the result and stores it, or fails
 * the request.
 */
#include "service/flows/zip_entry.h"

#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"

namespace {

// A zip keyed with the card is not asked again.
int state_check(v_txn_t* txn, base::NextId*) {
  const bool ask = txn->device && (txn->caps & KD_CAPS_INPUT) != 0 && (txn->flags & V_FLAG_AVS) != 0 &&
                   (txn->flags & V_FLAG_KEY) == 0 && txn->cardclass == V_CARDCLASS_CREDIT &&
                   !txn->sensitive->contains("zip");
  return ask ? V_SM_NEXT : V_SM_DONE;
}

int state_request(v_txn_t* txn, base::NextId*) {
  // The input completes asynchronously through v_devices_event_done, so this state only starts it
  // and leaves the reading to state 4.
  const KD_result_t started = KD_dev_input(txn->device, KD_INPUT_TYPE_ZIP, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return v_sm_fail(*txn, v_errcode_t::DEVICE_ERROR, std::string("Failed to request zip code, ").append(KD_result_to_str(started)));
}

}  // namespace

int v_state_reqzip_process(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    // The reader's "input" value becomes "zip", so state_check on a later pass finds it and does
    // not ask again.
    case KD_RESULT_SUCCESS: txn->sensitive->insert("zip", result.get_or("input")); return V_SM_NEXT;
    case KD_RESULT_CANCEL: return v_sm_fail(*txn, v_errcode_t::CANCELED, "Canceled");
    // Any result other than success or cancel fails with FAILURE_CLOSE.
    default: return v_sm_fail(*txn, v_errcode_t::FAILURE_CLOSE, v_devices_error(result, "Failed to get zip code"));
  }
}

v_sm_def_t v_create_state_machine_device_reqzip() {
  constexpr int input = v_cat(v_status_t::INPUT);
  return v_sm_builder("Zip code - device", v_status_t::INPUT)
      .add_state(1, "Checking for zip code entry", state_check, nullptr, input)
      .add_state(2, "Requesting zip code", state_request, nullptr, input)
      .add_state(3, "Requesting zip code", v_devices_wait_for_device, nullptr, input)
      .add_state(4, "Requesting zip code", v_state_reqzip_process)
      .build();
}
