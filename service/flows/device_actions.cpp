/*
 * Drives the terminal actions that need the device library, each as a start state, the shared wait
 * state and a result state. A start state checks the capability, then begins the library call with
 * v_devices_event_done and the record's thunk; started_or_fail turns a refused start into
 * DEVICE_ERROR. finish reads the outcome through v_devices_get_res and sets SUCCESS or
 * DEVICE_ERROR with the library's text. Setting the clock also uses the per-serial device load
 * record, which lasts across transactions.
 */
#include "service/flows/device_actions.h"

#include <cstdint>
#include <span>
#include <string>

#include "base/codec.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/version.h"
#include "service/flows/device_common.h"

namespace {

// Seconds in a day, in the units of v_txn_now and v_build_ts.
constexpr std::int64_t day = 86400;

int fail(v_txn_t& txn, std::string_view text) {
  v_txn_set_result(txn, v_errcode_t::DEVICE_ERROR, text);
  return V_SM_ERROR;
}

// The start of an action: on when it started, else "<text>, <result name>".
int started_or_fail(v_txn_t& txn, KD_result_t started, std::string_view text) {
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  // For example a refused print start gives "Could not start printing, " followed by the library's
  // name for the result.
  return fail(txn, std::string(text) + ", " + std::string(KD_result_to_str(started)));
}

// The end of an action: SUCCESS with its text, else "<text>: <the library's error>".
int finish(v_txn_t& txn, std::string_view done_text, std::string_view failed_text) {
  base::Dict result(true);
  if (v_devices_get_res(txn, &result) != KD_RESULT_SUCCESS) {
    // "Failure" is the text when the library's result holds no error.
    return fail(txn, std::string(failed_text) + ": " + v_devices_error(result, "Failure"));
  }
  v_txn_set_result(txn, v_errcode_t::SUCCESS, done_text);
  // Returns NEXT rather than DONE; state_upload_result tests for it.
  return V_SM_NEXT;
}

// ---- Information --------------------------------------------------------------------------------

int state_info(v_txn_t* txn, base::NextId*) {
  // Starts from the terminal information read during verification, so only the keys set below are
  // added to it.
  base::Dict reply = txn->devinfo;
  reply.set("v_version", v_version());
  reply.set("code", "AUTH");
  reply.set("verbiage", "Device info");
  v_txn_set_result_dict(*txn, v_errcode_t::SUCCESS, reply);
  return V_SM_NEXT;
}

// ---- Print --------------------------------------------------------------------------------------

int state_print_start(v_txn_t* txn, base::NextId*) {
  if (!v_txn_has_cap(*txn, KD_CAPS_PRINT)) return fail(*txn, "Device does not support printing");
  const std::string_view text = txn->request.get_or("v_text");
  // The text's bytes go to the printer as they are, with no terminator; an empty text gives an
  // empty span.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return started_or_fail(*txn, KD_dev_print(txn->device, bytes, v_devices_event_done, v_devices_thunk(*txn)),
                         "Could not start printing");
}

int state_print_result(v_txn_t* txn, base::NextId*) { return finish(*txn, "Receipt printed", "Printing failed"); }

// ---- Reboot -------------------------------------------------------------------------------------

int state_reboot_start(v_txn_t* txn, base::NextId*) {
  if (!v_txn_has_cap(*txn, KD_CAPS_REBOOT)) return fail(*txn, "Device does not support rebooting");
  return started_or_fail(*txn, KD_dev_reboot(txn->device, v_devices_event_done, v_devices_thunk(*txn)),
                         "Could reboot device");
}

int state_reboot_result(v_txn_t* txn, base::NextId*) { return finish(*txn, "Reboot complete", "Reboot failed"); }

// ---- Upload -------------------------------------------------------------------------------------

int state_upload_start(v_txn_t* txn, base::NextId*) {
  if (!v_txn_has_cap(*txn, KD_CAPS_UPLOAD)) return fail(*txn, "Device does not support upload");
  const std::string_view encoded = txn->request.get_or("v_b64data");
  base::Bytes data;
  // An absent or empty "v_b64data" uploads zero bytes; bad Base64 is refused before the terminal
  // is touched.
  if (!encoded.empty()) {
    auto decoded = base::base64_decode(encoded);
    if (!decoded) return fail(*txn, "Could not decode base64 encoded data");
    data = std::move(*decoded);
  }
  return started_or_fail(*txn,
                         KD_dev_upload_file_data(txn->device, data, txn->request.get_or("v_filename"),
                                                 v_devices_event_done, v_devices_thunk(*txn)),
                         "Could not start upload");
}

int state_upload_result(v_txn_t* txn, base::NextId*) {
  const int status = finish(*txn, "Data uploaded", "Data upload failed");
  // Only a successful upload adds "v_needreboot"; it is set after finish has stored the result.
  if (status == V_SM_NEXT && KD_dev_needs_reboot(txn->device)) txn->reply.set("v_needreboot", "yes");
  return status;
}

// ---- Date and time ------------------------------------------------------------------------------

int state_datetime_start(v_txn_t* txn, base::NextId*) {
  v_device_loads_t* loads = v_txn_loads();
  // Without the load table the clock is not set, and verification goes on without error.
  if (!loads) return V_SM_DONE;
  v_device_load_t& load = loads->get_device_load(v_txn_serial(*txn));
  const std::int64_t now = v_txn_now(*txn);
  // Outside a deviceload, a clock set within the last day is skipped: clock_set 1000 with now
  // 50000 gives 87400 >= 50000.
  if (txn->action != V_ACTION_DEVICELOAD && load.clock_set + day >= now) return V_SM_DONE;
  // A computer whose clock lies before the program was built would put a wrong time on the
  // terminal.
  if (now < v_build_ts() - day) return V_SM_DONE;
  // The time is recorded before the call starts, so even a refused start counts for the day's
  // window.
  load.clock_set = now;
  const KD_result_t started = KD_dev_set_datetime(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  // A refused start ends the machine DONE without failing verification; only a failed result in
  // state 3 fails it.
  return started == KD_RESULT_SUCCESS ? V_SM_NEXT : V_SM_DONE;
}

int state_datetime_result(v_txn_t* txn, base::NextId*) {
  base::Dict result(true);
  if (v_devices_get_res(*txn, &result) == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return fail(*txn, v_devices_error(result, "Failure"));
}

}  // namespace

v_sm_def_t v_create_state_machine_device_info() {
  return v_sm_builder("Device information", v_status_t::DEVICEOPEN)
      .add_state(1, "Getting device information", state_info, nullptr, v_cat(v_status_t::DEVICEOPEN))
      .build();
}

v_sm_def_t v_create_state_machine_device_print() {
  return v_sm_builder("Device print", v_status_t::DEVICEPRINT)
      .add_state(1, "Printing", state_print_start, nullptr, v_cat(v_status_t::DEVICEPRINT))
      .add_state(2, "Printing", v_devices_wait_for_device, nullptr, v_cat(v_status_t::DEVICEPRINT))
      .add_state(3, "Printing", state_print_result, nullptr, v_cat(v_status_t::DEVICEPRINT))
      .build();
}

v_sm_def_t v_create_state_machine_device_reboot() {
  return v_sm_builder("Reboot device", v_status_t::DEVICEREBOOT)
      .add_state(1, "Rebooting device", state_reboot_start, nullptr, v_cat(v_status_t::DEVICEREBOOT))
      .add_state(2, "Rebooting device", v_devices_wait_for_device, nullptr, v_cat(v_status_t::DEVICEREBOOT))
      .add_state(3, "Rebooting device", state_reboot_result, nullptr, v_cat(v_status_t::DEVICEREBOOT))
      .build();
}

v_sm_def_t v_create_state_machine_device_upload() {
  return v_sm_builder("Device upload")
      .add_state(1, "Uploading data", state_upload_start)
      .add_state(2, "Uploading data", v_devices_wait_for_device)
      .add_state(3, "Uploading data", state_upload_result)
      .build();
}

v_sm_def_t v_create_state_machine_device_set_datetime() {
  return v_sm_builder("Verify - device", v_status_t::DEVICEOPEN)
      .add_state(1, "Setting device date and time", state_datetime_start, nullptr, v_cat(v_status_t::DEVICEOPEN))
      .add_state(2, "Setting device date and time", v_devices_wait_for_device, nullptr, v_cat(v_status_t::DEVICEOPEN))
      .add_state(3, "Setting device date and time", state_datetime_result, nullptr, v_cat(v_status_t::DEVICEOPEN))
      .build();
}
