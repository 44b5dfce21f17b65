/*
 * Builds the device-verification sub-machine. A set-up step parses v_device, claims the terminal's
 * uid for this request, and finds or creates the device object. The machine then opens the device,
 * reads its information and checks its capabilities before handing on to the date-time, load-check
 * and load-data sub-machines. Each asynchronous step is three states: a start that calls the KD
 * library with v_devices_event_done and the request's thunk, the shared wait state, and a result
 * state that reads the outcome through v_devices_get_res. Failures before the device object exists
 * end the machine at once; later ones record the result and jump to state 19 or 20.
 */
#include "service/flows/verify_device.h"

#include <memory>
#include <string>

#include "base/text.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/flows/device_actions.h"
#include "service/flows/device_common.h"
#include "service/flows/device_done.h"
#include "service/flows/device_load.h"
#include "service/flows/device_load_data.h"
#include "service/flows/merchinfo.h"

namespace {

// Rows are tried in order and the first match wins, so "HID:" must stay ahead of "HID". Otherwise
// "HID:1234" would match "HID" and its serial number would be dropped as an address.
constexpr struct {
  std::string_view prefix;
  std::uint32_t conn;
  bool has_address;  // the rest of the text is the address
} device_prefixes[] = {
    {"HID:", KD_CONN_HID, true},
    {"HID", KD_CONN_HID, false},
    {"USB", KD_CONN_HID, false},
    {"SER:", KD_CONN_SERIAL, true},
    {"BT:", KD_CONN_BLUETOOTH, true},
    {"IP:", KD_CONN_IP, true},
    {"IPCLIENT:", KD_CONN_IPCLIENT, true},
};

// The actions that go through device verification, and those that cannot run without a
// terminal.
constexpr std::uint32_t device_actions = V_ACTION_TXNREQUEST | V_ACTION_TXNSTART | V_ACTION_CARDREQUEST |
                                         V_ACTION_PASSTHROUGHMAC | V_ACTION_DEVICELOAD | V_ACTION_DEVICEINFO |
                                         V_ACTION_DEVICEUPLOAD | V_ACTION_DEVICEPRINT | V_ACTION_DEVICEREBOOT |
                                         V_ACTION_REQSIGNATURE | V_ACTION_REQCONFIRM | V_ACTION_REQINPUT;
// Every bit here is also in device_actions. A txnrequest, cardrequest or reqinput may run with no
// terminal, so state_setup refuses a missing v_device only for the actions in this mask.
constexpr std::uint32_t device_required_actions = V_ACTION_TXNSTART | V_ACTION_PASSTHROUGHMAC |
                                                  V_ACTION_DEVICELOAD | V_ACTION_DEVICEINFO |
                                                  V_ACTION_DEVICEUPLOAD | V_ACTION_DEVICEPRINT |
                                                  V_ACTION_DEVICEREBOOT | V_ACTION_REQSIGNATURE | V_ACTION_REQCONFIRM;
// The build stops if either mask's value changes.
static_assert(device_actions == 0x77eb && device_required_actions == 0x37e2);

// The card classes that need PIN entry: debit, EBT food, EBT cash, Interac.
constexpr v_cardclass_t pin_classes = V_CARDCLASS_DEBIT | V_CARDCLASS_EBTFS | V_CARDCLASS_EBTCB | V_CARDCLASS_INTERAC;

// These ids must match the ids given to add_state and add_sub_machine in
// v_create_state_machine_verify_device, since the states jump to them through *next.
constexpr base::StateId state_destroy = 5;
constexpr base::StateId state_info = 10;
constexpr base::StateId state_datetime = 15;
constexpr base::StateId state_error = 19;
constexpr base::StateId state_close = 20;

// Every state of this machine reports this category.
constexpr int cat = v_cat(v_status_t::DEVICEOPEN);

// For failures before a device object exists: the machine ends at once with the recorded result
// and no close step.
int refuse(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  v_txn_set_result(txn, code, text);
  return V_SM_ERROR;
}

// A failure once the device object exists: the result, then on to `state`.
int fail_to(v_txn_t& txn, base::NextId* next, base::StateId state, v_errcode_t code, std::string_view text) {
  v_txn_set_result(txn, code, text);
  *next = state;
  // Returning V_SM_NEXT with *next set makes the machine jump, so the error state or the close
  // sub-machine still runs after the failure is recorded.
  return V_SM_NEXT;
}

// ---- Set-up ---------------------------------------------------------------------------------------

// The load data a new device starts from: the merchant's EMV presets at terminal level.
std::unique_ptr<KD_load_t> preset_load_data(const v_txn_t& txn) {
  auto ld = KD_load_create();
  // With no merchant information neither preset is set, and the load data goes out empty.
  if (txn.merchinfo && txn.merchinfo->emv_contactless) {
    KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99", true);
  }
  if (txn.merchinfo && txn.merchinfo->emv_contact) {
    KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00", true);
  }
  return ld;
}

// A configuration field from an INI key, when the key holds a value.
void set_from_ini(KD_load_t* ld, KD_configfield_t field, int key) {
  // A missing key or an empty value leaves the field as set_config_fields cleared it.
  const std::string* value = v_settings_get_value_key(key);
  if (value && !value->empty()) KD_load_set_configfield(ld, field, *value);
}

// The configuration fields are set afresh for every request on the device.
void set_config_fields(v_txn_t& txn, v_devices_t& devices) {
  // A device with no load data first gets an empty one, so the KD_dev_get_ld call below has an
  // object to write the fields into.
  if (!KD_dev_get_ld(txn.device)) {
    const auto empty = KD_load_create();
    KD_dev_set_ld(txn.device, empty.get(), false);
  }
  KD_load_t* ld = KD_dev_get_ld(txn.device);
  // All five fields are cleared before any is set, so a value set by an earlier request on the
  // same device is not carried into this one. For example, cashback amounts stay empty once
  // V_FLAG_NOCASHBACK is given.
  for (const KD_configfield_t field : {KD_CONFIGFIELD_IDLE_MESSAGE, KD_CONFIGFIELD_TIP_PERCENTS,
                                       KD_CONFIGFIELD_CASHBACK_AMOUNTS, KD_CONFIGFIELD_CASHBACK_MAX,
                                       KD_CONFIGFIELD_NOCVM_FLOOR}) {
    KD_load_set_configfield(ld, field, std::nullopt);
  }

  // A given message, even an empty one, replaces the device's kept one; an empty one leaves the
  // INI's common message.
  std::optional<std::string> idle;
  if (const std::string* given = txn.request.get("v_deviceidlemessage")) {
    devices.set_idle_message(txn.device_uid, *given);
    if (!given->empty()) idle = *given;
  } else {
    // With no v_deviceidlemessage, the message kept for this device uid by an earlier request is
    // used, if any.
    idle = devices.get_idle_message(txn.device_uid);
  }
  // Example: a request giving v_deviceidlemessage="" stores the empty text for the device and
  // leaves idle unset, so the INI's common message is used. If that is empty too, the field stays
  // cleared.
  if (!idle) {
    const std::string* common = v_settings_get_value_key(V_KEY_VANTREL_IDLE_MESSAGE);
    if (common && !common->empty()) idle = *common;
  }
  if (idle) KD_load_set_configfield(ld, KD_CONFIGFIELD_IDLE_MESSAGE, *idle);

  set_from_ini(ld, KD_CONFIGFIELD_TIP_PERCENTS, V_KEY_VANTREL_TIPPERCENT);
  // With V_FLAG_NOCASHBACK the cashback amounts, the cashback maximum and the no-CVM floor all
  // stay cleared.
  if ((txn.flags & V_FLAG_NOCASHBACK) == 0) {
    set_from_ini(ld, KD_CONFIGFIELD_CASHBACK_AMOUNTS, V_KEY_VANTREL_CASHBACKAMOUNT);
    set_from_ini(ld, KD_CONFIGFIELD_CASHBACK_MAX, V_KEY_VANTREL_CASHBACKMAX);
    set_from_ini(ld, KD_CONFIGFIELD_NOCVM_FLOOR, V_KEY_VANTREL_NOCVMFLOOR);
  }
}

// Runs as state 1, and again as state 6 after the destroy sub-machine, so it must handle both a
// kept device object and none.
int state_setup(v_txn_t* txn, base::NextId* next) {
  const std::string_view v_device = txn->request.get_or("v_device");
  const std::string_view v_devicetype = txn->request.get_or("v_devicetype");
  // A v_device without v_devicetype, or the reverse, is refused.
  if (v_device.empty() != v_devicetype.empty()) {
    return refuse(*txn, v_errcode_t::MISSING_PARAM,
                  "Missing parameter: v_device and v_devicetype must be specified together");
  }
  const bool none = v_device.empty();
  // A missing device or the guionly flag is refused only for actions in device_required_actions. A
  // txnrequest with no v_device passes this check and ends the sub-machine as done just below.
  if ((none || (txn->flags & V_FLAG_GUIONLY) != 0) && (txn->action & device_required_actions) != 0) {
    if (none) {
      return refuse(*txn, v_errcode_t::MISSING_PARAM,
                    "Missing parameter: v_device and v_devicetype must be specified for this v_action");
    }
    return refuse(*txn, v_errcode_t::INVALID_USE, "GUIONLY flag cannot be used with v_actions that require a device");
  }
  // No device named means nothing to open, so the sub-machine ends successfully.
  if (none) return V_SM_DONE;

  const std::optional<v_device_address_t> where = v_parse_device_address(v_device);
  if (!where) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM,
                  "Invalid device type: Only 'USB:[serialnum]', 'SER:port', 'BT:mac,[uuid]', 'IP:ipaddr:port', "
                  "'IPCLIENT:serialnum' is supported");
  }
  v_devices_t* devices = v_devices();
  // A null registry is reported with the same text as a failed create.
  if (!devices) return refuse(*txn, v_errcode_t::DEVICE_ERROR, "Could not open device: create failed");

  const std::string uid = v_get_device_uid(where->conn, where->address, v_devicetype);
  // inuse_mark fails when another v_id holds this uid. The reply then carries the holder's v_id
  // when the registry returns one.
  if (!devices->inuse_mark(uid, txn->v_id)) {
    base::Dict reply(true);
    reply.set("verbiage", "Device is currently in use by another caller");
    if (auto holder = devices->get_tran_uid(uid)) reply.set("v_id", *holder);
    v_txn_set_result_dict(*txn, v_errcode_t::DEVICE_INUSE, reply);
    return V_SM_ERROR;
  }
  txn->device_uid = uid;
  // A null result means no object is kept for this request, and one is created below.
  txn->device = devices->get_device(*txn);
  // A device load always starts from a fresh device object.
  if (txn->device && txn->action == V_ACTION_DEVICELOAD) {
    *next = state_destroy;
    // A deviceload with a kept object jumps to the destroy sub-machine, and set-up then runs again
    // at state 6.
    return V_SM_NEXT;
  }

  if (!txn->device) {
    const auto presets = preset_load_data(*txn);
    const std::string* quirks = v_settings_get_value_key(V_KEY_VANTREL_SERIALQUIRKS);
    // The device type is trimmed before conversion, and missing serial quirks are parsed as empty
    // text.
    std::unique_ptr<KD_dev_t> created =
        KD_create(txn->registry().loop(), where->conn, KD_dev_type_from_string(base::trim_space(v_devicetype)),
                  where->address, presets.get(), v_parse_serial_flags(quirks ? *quirks : ""));
    // Nothing has been stored in the registry yet, so the machine simply ends.
    if (!created) return refuse(*txn, v_errcode_t::DEVICE_ERROR, "Could not open device: create failed");
    // txn->device keeps a raw pointer; ownership of the object passes to the registry in
    // set_device on the next line.
    txn->device = created.get();
    // The entry held none, so nothing comes back; anything that did would go the same way.
    if (auto before = devices->set_device(*txn, std::move(created))) KD_destroy(std::move(before), nullptr, nullptr);
  }
  // Runs for kept devices and new ones alike, so the configuration fields are reapplied on every
  // request.
  set_config_fields(*txn, *devices);
  return V_SM_NEXT;
}

// ---- Open ---------------------------------------------------------------------------------------

int state_open_start(v_txn_t* txn, base::NextId* next) {
  std::string error;
  // The display language is set right after KD_open is started, whatever KD_open returned.
  const KD_result_t started = KD_open(txn->device, v_devices_event_done, v_devices_thunk(*txn), &error);
  KD_dev_set_current_language(txn->device, v_txn_display_language(*txn));
  // SUCCESS only means the open has begun; its outcome comes through the wait state and is read in
  // the next state.
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  if (started == KD_RESULT_DEVICECONNUNSUPPORTED) {
    return fail_to(*txn, next, state_error, v_errcode_t::INVALID_USE,
                   "Could not open device: does not support requested connectivity type");
  }
  return fail_to(*txn, next, state_error, v_errcode_t::DEVICE_ERROR, "Could not open device: " + error);
}

int state_open_result(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS:
      *next = state_info;
      return V_SM_NEXT;
    case KD_RESULT_DEVICE_SWAPPED:
      // Another terminal answers on the connection: neither serial number's load can be trusted.
      if (v_device_loads_t* loads = v_txn_loads()) {
        for (const char* key : {"serialnum", "serialnum_previous"}) {
          if (const std::string_view serial = result.get_or(key); !serial.empty()) loads->loaded_unmark(serial);
        }
      }
      // The in-use mark is dropped here, and set-up at state 6 takes it again.
      if (v_devices_t* devices = v_devices()) devices->inuse_unmark(txn->device_uid);
      *next = state_destroy;
      return V_SM_NEXT;
    // Any other result records the error and goes to the close sub-machine, whose post callback
    // turns the run into an error.
    default:
      return fail_to(*txn, next, state_close, v_errcode_t::DEVICE_ERROR,
                     "Could not open device: " + v_devices_error(result, "Failure"));
  }
}

// The second open gets no swap retry: any result but SUCCESS fails to close, so a terminal swapped
// twice in a row fails the request.
int state_reopen_result(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  if (v_devices_get_res(*txn, &result) == KD_RESULT_SUCCESS) return V_SM_NEXT;
  return fail_to(*txn, next, state_close, v_errcode_t::DEVICE_ERROR,
                 "Could not open device: " + v_devices_error(result, "Failure"));
}

// ---- Terminal information -------------------------------------------------------------------------

int state_info_start(v_txn_t* txn, base::NextId* next) {
  const KD_result_t started = KD_dev_info(txn->device, v_devices_event_done, v_devices_thunk(*txn));
  if (started == KD_RESULT_SUCCESS) return V_SM_NEXT;
  // A failed start jumps to 19, which ends the machine with the error without entering the close
  // sub-machine at 20.
  return fail_to(*txn, next, state_error, v_errcode_t::DEVICE_ERROR,
                 "Could not get device information, " + std::string(KD_result_to_str(started)));
}

int state_info_process(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  if (v_devices_get_res(*txn, &result) != KD_RESULT_SUCCESS) {
    return fail_to(*txn, next, state_error, v_errcode_t::DEVICE_ERROR, "Could not get terimal data");
  }
  // The serial number is trimmed first, so one made only of spaces counts as missing.
  const std::string serial(base::trim_space(result.get_or("serialnum")));
  if (serial.empty()) return fail_to(*txn, next, state_error, v_errcode_t::DEVICE_ERROR, "No serial number found");
  // The whole result becomes devinfo, and its serialnum is then overwritten with the trimmed text.
  txn->devinfo = std::move(result);
  txn->devinfo.set("serialnum", serial);
  return V_SM_NEXT;
}

int state_check_caps(v_txn_t* txn, base::NextId* next) {
  // The capabilities are kept on the record for later states to read.
  txn->caps = KD_dev_capabilities(txn->device);
  // Example: a debit card class on a device without KD_CAPS_PIN is refused with INVALID_PARAM.
  if ((txn->req_cardclass & pin_classes) != 0 && (txn->caps & KD_CAPS_PIN) == 0) {
    return fail_to(*txn, next, state_close, v_errcode_t::INVALID_PARAM, "v_devicetype provided does not support PIN entry");
  }
  if ((txn->flags & V_FLAG_KEY) != 0 && (txn->caps & KD_CAPS_KEYED) == 0) {
    return fail_to(*txn, next, state_close, v_errcode_t::INVALID_PARAM, "v_devicetype provided does not support KEY entry");
  }
  // v_merchinfo_verifyperms writes its own refusal text into error, which becomes the verbiage.
  if (std::string error; !v_merchinfo_verifyperms(*txn, error)) {
    return fail_to(*txn, next, state_close, v_errcode_t::INVALID_PARAM, error);
  }
  if (txn->action == V_ACTION_PASSTHROUGHMAC && (txn->caps & KD_CAPS_MAC) == 0) {
    return fail_to(*txn, next, state_close, v_errcode_t::INVALID_USE,
                   "MACing is required but device cannot perform MACing");
  }
  *next = state_datetime;
  // All checks passed: the machine jumps straight to the date-and-time sub-machine at 15, as no
  // state 14 exists.
  return V_SM_NEXT;
}

// ---- Ends ---------------------------------------------------------------------------------------

int state_verifying(v_txn_t* txn, base::NextId*) { return (txn->action & device_actions) != 0 ? V_SM_NEXT : V_SM_DONE; }
// Reached after the load-data sub-machine; ends device verification successfully.
int state_done(v_txn_t*, base::NextId*) { return V_SM_DONE; }
// Ends the machine with the result that fail_to already recorded.
int state_error_end(v_txn_t*, base::NextId*) { return V_SM_ERROR; }

// With device_destroy set, the close sub-machine is skipped and the state ends as an error;
// otherwise close runs.
bool pre_close_unless_destroyed(v_txn_t* txn, int* status, base::NextId*) {
  if (!txn->device_destroy) return true;
  *status = V_SM_ERROR;
  return false;
}
// Whatever close returns, the state reports an error, because only fail_to jumps lead here.
int post_close_fails(v_txn_t*, int, base::NextId*) { return V_SM_ERROR; }

}  // namespace

std::optional<v_device_address_t> v_parse_device_address(std::string_view v_device) {
  for (const auto& row : device_prefixes) {
    if (v_device.size() < row.prefix.size() || !base::iequals(v_device.substr(0, row.prefix.size()), row.prefix)) {
      continue;
    }
    v_device_address_t where{row.conn, {}};
    // Rows with no address leave it empty, so "USB123" matches "USB" and its "123" is dropped.
    if (row.has_address) where.address = base::trim_space(v_device.substr(row.prefix.size()));
    return where;
  }
  return std::nullopt;
}

v_sm_def_t v_create_state_machine_verify_device() {
  // State 13 and the result states pick their successor through *next; the other states fall
  // through in the order shown here, so 16, 17 and 18 run in turn after 15.
  return v_sm_builder("Verify - device", v_status_t::DEVICEOPEN)
      .add_state(0, "Verifying device", state_verifying, nullptr, cat)
      .add_state(1, "Setting up device", state_setup, nullptr, cat)
      .add_state(2, "Opening device", state_open_start, nullptr, cat)
      .add_state(3, "Opening device", v_devices_wait_for_device, nullptr, cat)
      .add_state(4, "Opening device", state_open_result, nullptr, cat)
      .add_sub_machine(state_destroy, "Retrying to open device", v_create_state_machine_device_destroy(), nullptr,
                       nullptr, nullptr, cat)
      .add_state(6, "Setting up device", state_setup, nullptr, cat)
      .add_state(7, "Opening device", state_open_start, nullptr, cat)
      .add_state(8, "Opening device", v_devices_wait_for_device, nullptr, cat)
      .add_state(9, "Opening device", state_reopen_result, nullptr, cat)
      .add_state(state_info, "Getting terminal information", state_info_start, nullptr, cat)
      .add_state(11, "Getting terminal information", v_devices_wait_for_device, nullptr, cat)
      .add_state(12, "Processing terminal information", state_info_process, nullptr, cat)
      .add_state(13, "Verify terminal data", state_check_caps, nullptr, cat)
      .add_sub_machine(state_datetime, "Setting device date and time", v_create_state_machine_device_set_datetime(),
                       nullptr, nullptr, nullptr, cat)
      .add_sub_machine(16, "Checking if device needs loading", v_create_state_machine_device_loadtype_needed(),
                       nullptr, nullptr, nullptr, cat)
      .add_sub_machine(17, "Setting device loading data", v_create_state_machine_device_set_ld(), nullptr, nullptr,
                       nullptr, cat)
      .add_state(18, "Finishing device verification", state_done, nullptr, cat)
      .add_state(state_error, "Finishing device verification", state_error_end, nullptr, cat)
      .add_sub_machine(state_close, "Closing device", v_create_state_machine_device_close(),
                       pre_close_unless_destroyed, post_close_fails, nullptr, cat)
      .build();
}
