// Opening the reader: an EMV transaction left open is cancelled, then the reader is identified
// (firmware, serial number, model, EMV kernel, load id) and its quick chip mode turned off. The
// open after a reboot identifies it again, without the serial number and model.

#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_emv.h"

#include <optional>
#include <string>

namespace {

constexpr std::string_view kEmvModeCheck = "784602";  // the serial number request; NAK 6A01 in EMV mode
// Listed as accepted so KD_augusta_receive_reply hands this NAK back in reply.nak instead of
// failing the check.
constexpr std::uint16_t kInEmvMode = 0x6A01;
constexpr std::uint16_t kInEmvModeAccepted[] = {kInEmvMode};
// NAK to the loadid request. It is accepted and passed to the parser as nak = true, which then
// saves an empty loadid.
constexpr std::uint16_t kNoTerminalData = 0xF201;
constexpr std::uint16_t kNoTerminalDataAccepted[] = {kNoTerminalData};

// The state a reader not in EMV mode skips to, past the cancel of the EMV transaction.
constexpr base::StateId kRequestFirmware = 4;

// The text after `marker` when the text holds it, else the whole text.
std::string_view after(std::string_view text, std::string_view marker) {
  // For example, after("xx L2 V4", " L2 V") gives "4"; when the marker is absent, the whole text
  // is returned.
  const auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(at + marker.size());
}

// Shared by every reply parser when the cursor is already at the end: it sets the message and
// returns KD_RESULT_DEVICE_ERROR.
KD_result_t empty_reply(const char* name, std::string& error) {
  error = std::string(name) + " failed: empty response";
  return KD_RESULT_DEVICE_ERROR;
}

// A reply state whose data go through `parse`; a failure ends the flow with its result.
int receive_parsed(KD_dev_t* dev, const char* name, KD_result_t (*parse)(KD_dev_t*, base::Cursor&, std::string&)) {
  KD_augusta_reply_t reply;
  // No NAK is accepted here. Any status other than kNext, such as kWait or kError, is returned
  // unchanged so the engine retries or fails.
  const int status = KD_augusta_receive_reply(dev, name, {}, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  std::string error;
  const KD_result_t parsed = parse(dev, in, error);
  if (parsed == KD_RESULT_SUCCESS) return kNext;
  KD_idtech_log_error(dev, parsed, "%s", error.c_str());
  // A swapped reader is identified completely: the open ends with 14.
  return parsed == KD_RESULT_DEVICE_SWAPPED ? kNext : kError;
}

// ---- States ----

int st_request_emv_mode(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, kEmvModeCheck); }

// A reader in EMV mode NAKs the serial number request with 6A01. It is then marked EMV_STARTED and
// the flow goes on to the cancel sub-machine at state 3. Any other reply jumps to state 4, and
// that reply is not parsed as a serial number.
int st_receive_emv_mode(KD_dev_t* dev, NextId* next) {
  KD_augusta_reply_t reply;
  const int status = KD_augusta_receive_reply(dev, "EMV txn mode check", kInEmvModeAccepted, reply);
  if (status != kNext) return status;
  if (reply.nak != kInEmvMode) {
    *next = kRequestFirmware;
    return kNext;
  }
  dev->store.set_bool(KD_AUGUSTA_KEY_EMV_STARTED, true);
  KD_dev_log(dev, KD_LOG_WARN, "Orphaned EMV transaction detected, resetting device to proper state");
  return kNext;
}

int st_request_firmware(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "7831"); }
int st_receive_firmware(KD_dev_t* dev, NextId*) {
  return receive_parsed(dev, "get firmware version", KD_augusta_parse_firmware);
}
// Same command as kEmvModeCheck; here the reply is parsed as the serial number.
int st_request_serial(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "784602"); }
int st_receive_serial(KD_dev_t* dev, NextId*) {
  return receive_parsed(dev, "get serial number", KD_augusta_parse_serial);
}
int st_request_model(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "784620"); }
int st_receive_model(KD_dev_t* dev, NextId*) { return receive_parsed(dev, "get model number", KD_augusta_parse_model); }
int st_request_kernel(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "72460802"); }
int st_receive_kernel(KD_dev_t* dev, NextId*) {
  return receive_parsed(dev, "get kernel version", KD_augusta_parse_kernel);
}
int st_request_loadid(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "72460201"); }

int st_receive_loadid(KD_dev_t* dev, NextId*) {
  KD_augusta_reply_t reply;
  const int status = KD_augusta_receive_reply(dev, "response to loadid request", kNoTerminalDataAccepted, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  std::string error;
  // reply.nak is the accepted F201 NAK when no terminal data is loaded.
  const KD_result_t parsed = KD_augusta_parse_loadid(dev, in, reply.nak == kNoTerminalData, error);
  if (parsed == KD_RESULT_SUCCESS) return kNext;
  // The message is logged only when one was set. When the TLV reader fails, the error text stays
  // empty because that reader records its own failure.
  if (!error.empty()) KD_idtech_log_error(dev, parsed, "%s", error.c_str());
  return kError;
}

int st_request_quick_chip_off(KD_dev_t* dev, NextId*) {
  return KD_augusta_send_standard_request(dev, "725301290130");
}
int st_receive_quick_chip_off(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "disable quick chip response");
}

}  // namespace

// ---- Reply parsers ----

KD_result_t KD_augusta_parse_firmware(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  // Example: rest text "Augusta S USB-HID V1.5" gives text "S USB-HID V1.5", so no_datetime is
  // true and device_fwver is "1.5". Without "Augusta ", the whole text is used and no_datetime is
  // false.
  if (in.at_end()) return empty_reply("get firmware version", error);
  constexpr std::string_view kName = "Augusta ";
  const std::string_view all = in.rest_text();
  const auto at = all.find(kName);
  std::string_view text = at == std::string_view::npos ? all : all.substr(at + kName.size());
  // "Augusta S...": a model without a settable clock.
  aug_of(dev).no_datetime = at != std::string_view::npos && text.starts_with('S');
  text = after(text, " USB-HID V");
  aug_of(dev).info.set("device_fwver", text);
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_augusta_parse_kernel(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  if (in.at_end()) return empty_reply("get kernel version", error);
  aug_of(dev).info.set("device_kernver", after(in.rest_text(), " L2 V"));
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_augusta_parse_model(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  if (in.at_end()) return empty_reply("get model number", error);
  aug_of(dev).info.set("device_model", in.rest_text());
  return KD_RESULT_SUCCESS;
}

// A first serial number, or the same one as before, is stored in info. A different one is not
// stored: both numbers go into the device results and KD_RESULT_DEVICE_SWAPPED is returned.
KD_result_t KD_augusta_parse_serial(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  if (in.at_end()) return empty_reply("get serial number", error);
  const std::string_view serial = in.rest_text();
  base::Dict& info = aug_of(dev).info;
  const std::string* known = info.get("serialnum");
  if (known == nullptr || *known == serial) {
    info.set("serialnum", serial);
    return KD_RESULT_SUCCESS;
  }
  KD_dev_results(dev).set("serialnum_previous", *known);
  KD_dev_results(dev).set("serialnum", serial);
  error = "Device swapped!";
  return KD_RESULT_DEVICE_SWAPPED;
}

KD_result_t KD_augusta_parse_loadid(KD_dev_t* dev, base::Cursor& in, bool nak, std::string& error) {
  base::Dict& info = aug_of(dev).info;
  // With the NAK, the cursor is not read at all and the loadid is saved as an empty string.
  if (nak) {
    KD_dev_log(dev, KD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
    info.set("loadid", "");
    return KD_RESULT_SUCCESS;
  }
  // The first two bytes come before the terminal tags; a reply shorter than that is a device
  // error.
  if (!in.skip(2)) {
    error = "response to request for terminal data incorrectly formatted";
    return KD_RESULT_DEVICE_ERROR;
  }
  std::optional<std::string> loadid;
  // The TLV reader records its own failure.
  if (!KD_idtech_get_loadid_from_terminal_tags(dev, in, &loadid)) return dev->result;
  // A loadid the tags do not hold is saved as an empty string, the same as with the NAK.
  KD_dev_log(dev, KD_LOG_INFO, "Saving loadid from device: %s", loadid.value_or("").c_str());
  info.set("loadid", loadid.value_or(""));
  return KD_RESULT_SUCCESS;
}

// ---- Flows ----

KD_flow_def_t KD_augusta_flow_open() {
  // State 2 jumps to kRequestFirmware when the reader is not in EMV mode, which skips the cancel
  // sub-machine at state 3.
  static const auto def =
      Builder("open")
          .add_state(1, "Checking to see if we're still in EMV txn mode", st_request_emv_mode)
          .add_state(2, "Receiving results of EMV txn mode check", st_receive_emv_mode)
          .add_sub_machine(3, "Cancelling EMV txn mode", KD_augusta_flow_emv_cancel())
          .add_state(kRequestFirmware, "Request firmware version", st_request_firmware)
          .add_state(5, "Receive firmware version", st_receive_firmware)
          .add_state(6, "Request serial number", st_request_serial)
          .add_state(7, "Receive serial number", st_receive_serial)
          .add_state(8, "Request model number", st_request_model)
          .add_state(9, "Receive model number", st_receive_model)
          .add_state(10, "Request kernel version", st_request_kernel)
          .add_state(11, "Receive kernel version", st_receive_kernel)
          .add_state(12, "Request loadid from device", st_request_loadid)
          .add_state(13, "Receive loadid from device", st_receive_loadid)
          .add_state(14, "Request disable quick chip mode", st_request_quick_chip_off)
          .add_state(15, "Receive disable quick chip mode", st_receive_quick_chip_off)
          .build();
  return def;
}

// Keeps the open flow's state ids but leaves out the EMV mode check, the serial number, the model
// and the quick chip step.
KD_flow_def_t KD_augusta_flow_open_reboot() {
  static const auto def = Builder("open after reboot")
                              .add_state(4, "Request firmware version", st_request_firmware)
                              .add_state(5, "Receive firmware version", st_receive_firmware)
                              .add_state(10, "Request kernel version", st_request_kernel)
                              .add_state(11, "Receive kernel version", st_receive_kernel)
                              .add_state(12, "Request loadid from device", st_request_loadid)
                              .add_state(13, "Receive loadid from device", st_receive_loadid)
                              .build();
  return def;
}
