/*
 * Runs the Interac MAC steps as three machines over the transaction record. Generation asks the
 * payment server for MAC parameters through the send sub machine, decodes the Base64 "macdata" of
 * the answer, has the terminal MAC it and keeps the terminal's "mac" in the card data.
 * Verification checks the MAC and MAC data of an approved answer on the terminal. Every failure on
 * that path sets the result and jumps to state 4, whose reversal runs through v_mac_reversal_pre
 * and always ends the machine in error. Key loading runs the mini loader and falls through to the
 * same reversal when the loader does not finish.
 */
#include "service/flows/mac.h"

#include <string>

#include "base/codec.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/txn_receipt.h"
#include "service/flows/device_load.h"
#include "service/flows/reversal.h"
#include "service/flows/trevala_send.h"

namespace {

// Both mac_process and mac_verify_failed write this id into next, and it is the id the reversal
// sub machine is registered under in "MAC verify".
constexpr base::StateId verify_reversal_state = 4;

bool mac_capable(const v_txn_t& txn) { return txn.device && (txn.caps & KD_CAPS_MAC) != 0; }

std::optional<base::Bytes> decode_mac_data(std::string_view text) {
  std::optional<base::Bytes> bytes = base::base64_decode(text);
  // Empty decoded bytes count as a failure, the same as text that is not Base64.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// A view over the bytes with no copy; it is valid only while the bytes live.
std::string_view as_text(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string with_reason(std::string_view lead, std::string_view reason) { return std::string(lead) + std::string(reason); }

// The finished device operation of either machine; `failure` leads the text of a failure.
int mac_process(v_txn_t& txn, std::string_view failure, bool verify, base::NextId* next) {
  base::Dict result(true);
  const KD_result_t code = v_devices_get_res(txn, &result);
  switch (code) {
    case KD_RESULT_TIMEOUT:
      v_txn_set_result(txn, v_errcode_t::TIMEOUT, v_devices_error(result, "Timeout"));
      return V_SM_ERROR;
    case KD_RESULT_CANCEL:
      v_txn_set_result(txn, v_errcode_t::CANCELED, "Canceled");
      return V_SM_ERROR;
    case KD_RESULT_SUCCESS:
      // A verified MAC ends the machine as done, so the reversal in state 4 never runs.
      if (verify) return V_SM_DONE;
      txn.sensitive->insert("mac", result.get_or("mac"));
      return V_SM_NEXT;
    default:
      v_txn_set_result(txn, v_errcode_t::MAC_FAILURE, with_reason(failure, v_devices_error(result, "Failure")));
      // A failed generation fails the machine outright; a failed verification goes on to the
      // reversal with MAC_FAILURE already set.
      if (!verify) return V_SM_ERROR;
      *next = verify_reversal_state;
      return V_SM_NEXT;
  }
}

// ---- Generation ----

int state_mac_enter(v_txn_t* txn, base::NextId*) {
  // Without the MAC-required flag the whole machine is done here, skipping the send and the
  // terminal.
  if (!txn->mac_required) return V_SM_DONE;
  if (!mac_capable(*txn)) {
    v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, "Device not capable of MAC generation");
    return V_SM_ERROR;
  }
  v_txn_load_card_data_into_trevala_req(*txn);
  v_txn_load_req_data_into_trevala_req(*txn);
  // The POS action is kept under "interacmac", and the send's own action becomes "interacmac".
  txn->srv_req.set("interacmac", txn->request.get_or("action"));
  txn->srv_req.set("action", "interacmac");
  return V_SM_NEXT;
}

int state_mac_device(v_txn_t* txn, base::NextId*) {
  const std::string_view text = txn->srv_resp.get_or("macdata");
  // Missing and undecodable MAC data fail with different texts, both as TREVALA_ERROR.
  if (text.empty()) {
    v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, "Failed to retrieve MAC data");
    return V_SM_ERROR;
  }
  const std::optional<base::Bytes> data = decode_mac_data(text);
  if (!data) {
    v_txn_set_result(*txn, v_errcode_t::TREVALA_ERROR, "Failed to decode MAC data");
    return V_SM_ERROR;
  }
  const KD_result_t started = KD_dev_macgen(txn->device, as_text(*data), v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  v_txn_set_result(*txn, v_errcode_t::DEVICE_ERROR, with_reason("Failed to generate MAC: ", KD_result_to_str(started)));
  return V_SM_ERROR;
}

int state_macgen_process(v_txn_t* txn, base::NextId* next) {
  return mac_process(*txn, "MAC generation failed: ", false, next);
}

// ---- Verification ----

int mac_verify_failed(v_txn_t& txn, v_errcode_t code, std::string_view text, base::NextId* next) {
  v_txn_set_result(txn, code, text);
  *next = verify_reversal_state;
  return V_SM_NEXT;
}

int state_mac_start(v_txn_t* txn, base::NextId* next) {
  // Anything but an approval with the MAC-required flag skips verification, so a decline is never
  // reversed here.
  if (!txn->mac_required || txn->outcome != v_outcome_t::APPROVED) return V_SM_DONE;
  if (!mac_capable(*txn)) {
    // Each failure below goes through mac_verify_failed, so the result is set before the reversal
    // in state 4 runs.
    return mac_verify_failed(*txn, v_errcode_t::TREVALA_ERROR, "Device not capable of MAC verification", next);
  }
  if (txn->mac_value.empty()) return mac_verify_failed(*txn, v_errcode_t::MAC_FAILURE, "MAC missing in response", next);
  if (txn->mac_data.empty()) {
    return mac_verify_failed(*txn, v_errcode_t::MAC_FAILURE, "MAC data missing in response", next);
  }
  const std::optional<base::Bytes> data = decode_mac_data(txn->mac_data);
  if (!data) {
    return mac_verify_failed(*txn, v_errcode_t::TREVALA_ERROR, "Failed to decode MAC data from response", next);
  }
  const KD_result_t started =
      KD_dev_macverify(txn->device, as_text(*data), txn->mac_value, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return mac_verify_failed(*txn, v_errcode_t::DEVICE_ERROR, with_reason("Failed to verify MAC: ", KD_result_to_str(started)),
                           next);
}

int state_macverify_process(v_txn_t* txn, base::NextId* next) {
  return mac_process(*txn, "MAC verification failed: ", true, next);
}

// The holder fails after the reversal, whatever status the reversal ended with.
int post_always_error(v_txn_t*, int, base::NextId*) { return V_SM_ERROR; }
// A finished loader (done) ends "Load MAC keys" as done; any other status moves on to state 2, the
// reversal.
int post_loadkeys(v_txn_t*, int status, base::NextId*) { return status == V_SM_DONE ? V_SM_DONE : V_SM_NEXT; }

}  // namespace

bool v_mac_reversal_pre(v_txn_t* txn, int* status, base::NextId*) {
  if (txn->outcome != v_outcome_t::APPROVED) {
    *status = V_SM_ERROR;
    return false;
  }
  // Set on the record before the reversal machine starts.
  txn->reversal_reason = "MACFAILURE";
  return true;
}

v_sm_def_t v_create_state_machine_macgen() {
  return v_sm_builder("MAC generate")
      .add_state(1, "Requesting MAC parameters", state_mac_enter)
      .add_sub_machine(2, "Requesting MAC parameters", v_create_state_machine_trevala())
      .add_state(3, "Processing MAC parameters in response", state_mac_device)
      .add_state(4, "MACing data", v_devices_wait_for_device)
      .add_state(5, "MACing data", state_macgen_process)
      .build();
}

v_sm_def_t v_create_state_machine_macverify() {
  return v_sm_builder("MAC verify")
      .add_state(1, "Verifying MAC", state_mac_start)
      .add_state(2, "Verifying MAC", v_devices_wait_for_device)
      .add_state(3, "Verifying MAC", state_macverify_process)
      .add_sub_machine(verify_reversal_state, "Attempting to reverse transaction", v_create_state_machine_reversal(),
                       v_mac_reversal_pre, post_always_error, nullptr, v_cat(v_status_t::REVERSAL))
      .build();
}

v_sm_def_t v_create_state_machine_loadkeys() {
  return v_sm_builder("Load MAC keys", v_status_t::DEVICELOAD)
      .add_sub_machine(1, "Loading MAC keys", v_create_state_machine_loadkeys_mini(), nullptr, post_loadkeys)
      .add_sub_machine(2, "Reversing transaction", v_create_state_machine_reversal(), v_mac_reversal_pre,
                       post_always_error, nullptr, v_cat(v_status_t::REVERSAL))
      .build();
}
