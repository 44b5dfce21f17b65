// The reader's session: open (and open after a reboot), session start and end with what they
// tell of the reader and its PIN pad, the reader status, close and reboot.

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <string>

namespace {

// Session start and session end use the same command and differ only in the last two bytes of
// their bodies.
constexpr std::string_view kSession = "764621";
constexpr std::string_view kSessionStartBody = "080000010203040506070200FFFF";
constexpr std::string_view kSessionEndBody = "0800000102030405060702000000";
constexpr std::string_view kExtendedVersion = "764623";
constexpr std::string_view kKernel = "72460802";
constexpr std::string_view kLoadId = "72460201";
constexpr std::string_view kReaderStatus = "764625";
constexpr std::string_view kReaderReboot = "76462E";
// The 78 commands go to the PIN pad through KD_spectrum_pro_send_command and are sent only while
// passthrough is on; the 76 and 72 commands go to the reader as standard requests.
constexpr std::string_view kPinpadFirmware = "784601";
constexpr std::string_view kPinpadModel = "784620";
constexpr std::string_view kPinpadSerial = "784602";
constexpr std::string_view kPinpadReboot = "784649";

// Each id must match the reply header; kKernelId and kLoadIdId repeat the last four hex digits of
// kKernel and kLoadId.
constexpr std::uint16_t kSessionId = 0x21;
constexpr std::uint16_t kExtendedId = 0x23;
constexpr std::uint16_t kStatusId = 0x25;
constexpr std::uint16_t kRebootId = 0x2E;
constexpr std::uint16_t kKernelId = 0x0802;
constexpr std::uint16_t kLoadIdId = 0x0201;
// Handed to take_reply with the load-id reply; st_receive_loadid then reads any NAK it gets back
// as "no terminal data loaded".
constexpr std::uint16_t kNoTerminalData[] = {0xF201};

// How long the reboot message stays up before the PIN pad reboot is sent; st_request_pinpad_reboot
// returns kWait until the timer runs out.
constexpr std::uint64_t kRebootMessageMs = 2000;

std::string text_of(std::span<const std::uint8_t> bytes) {
  // The bytes are copied into the string as they are, without decoding.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The text between `after` and `before` (each where the text holds it).
std::string between(std::string_view text, std::string_view after, std::string_view before) {
  // If `after` is not found the whole text is kept, and if `before` is not found everything after
  // `after` is kept; between("ID TECH X Application V1", "ID TECH ", " Application") gives "X".
  std::string value = KD_spectrum_pro_text_after(text, after);
  const auto end = value.find(before);
  if (end != std::string::npos) value.resize(end);
  return value;
}

const char* yes_no(bool flag) { return flag ? "yes" : "no"; }

// Reads the next field as text into `out`; false when it is missing.
bool read_text_field(base::Cursor& in, std::string& out) {
  const auto field = KD_spectrum_pro_parse_field(in);
  // A field that is present but empty returns true with an empty `out`, so callers check for
  // emptiness themselves.
  if (!field) return false;
  out = text_of(*field);
  return true;
}

// The serial number of the session reply: a different reader behind the same connection keeps
// the first one's number and reports both.
KD_result_t take_serial(KD_dev_t* dev, const std::string& serial, std::string& error) {
  base::Dict& info = sp_of(dev).info;
  const std::string old(info.get_or("serialnum", ""));
  // An empty stored serial only happens before the first session reply, which then simply stores
  // its number.
  if (!old.empty() && old != serial) {
    // On a swap the results get both numbers, while info keeps the first one; stored "A1" and
    // reply "B2" give serialnum_previous "A1" and serialnum "B2".
    base::Dict& results = KD_dev_results(dev);
    results.set("serialnum_previous", old);
    results.set("serialnum", serial);
    error = "Device swapped!";
    return KD_RESULT_DEVICE_SWAPPED;
  }
  info.set("serialnum", serial);
  return KD_RESULT_SUCCESS;
}

// ---- Reply states that parse what the ACK carries ----

using Parser = KD_result_t (*)(KD_dev_t* dev, base::Cursor& in, std::string& error);

// An acknowledged reply that cannot be parsed is only recorded: the flow goes on.
int receive_and_parse(KD_dev_t* dev, const char* name, Parser parse) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, name, reply);
  // Any status other than kNext, such as kWait or a failure, is passed up unchanged, so only an
  // acknowledged reply is parsed.
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  std::string error;
  const KD_result_t result = parse(dev, in, error);
  // A parse failure is logged with the parser's own result code, which can be
  // KD_RESULT_DEVICE_SWAPPED, and the flow still goes on with kNext.
  if (result != KD_RESULT_SUCCESS) KD_idtech_log_error(dev, result, "%s failed: %s", name, error.c_str());
  return kNext;
}

KD_result_t parse_short_session(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  return KD_spectrum_pro_parse_session(dev, in, false, error);
}

KD_result_t parse_extended_session(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  return KD_spectrum_pro_parse_session(dev, in, true, error);
}

// A PIN pad text: the rest of the reply after the ACK, after `marker` where given.
int receive_pinpad_text(KD_dev_t* dev, const char* name, const char* key, std::string_view marker) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, name, reply);
  if (status != kNext) return status;
  // With an empty marker, or a marker not found, the whole rest of the reply is kept; an empty
  // text leaves the info key unchanged.
  const std::string text = KD_spectrum_pro_text_after(reply.cursor().rest_text(), marker);
  if (text.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: couldn't parse response", name);
  } else {
    sp_of(dev).info.set(key, text);
  }
  return kNext;
}

// ---- Session start and end ----

int st_request_session_start(KD_dev_t* dev, NextId*) {
  // These fixed values are stored before the request goes out, so they are set even when the reply
  // fails.
  sp_of(dev).info.set("device_manuf", "ID TECH");
  sp_of(dev).info.set("device_encryption", "Vexora");
  return KD_spectrum_pro_send_standard_request(dev, kSession, kSessionStartBody);
}

int st_request_session_end(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_standard_request(dev, kSession, kSessionEndBody);
}

// Start and end share the short parser, so a session end also checks the serial number against the
// stored one.
int st_receive_session(KD_dev_t* dev, NextId*) { return receive_and_parse(dev, "session_response", parse_short_session); }

int st_request_kernel(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_standard_request(dev, kKernel); }

int st_receive_kernel(KD_dev_t* dev, NextId*) {
  return receive_and_parse(dev, "receive_kernel_info", KD_spectrum_pro_parse_kernel);
}

int st_request_extended(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_standard_request(dev, kExtendedVersion); }

int st_receive_extended(KD_dev_t* dev, NextId*) {
  return receive_and_parse(dev, "extended version response", parse_extended_session);
}

int st_request_loadid(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_standard_request(dev, kLoadId); }

int st_receive_loadid(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_take_reply(dev, "response to loadid request", kNoTerminalData, {}, reply);
  if (status == kWait) return kWait;
  KD_spectrum_pro_stop_waiting(dev);
  if (status != kNext) return status;
  base::Dict& info = sp_of(dev).info;
  // A NAK means no terminal data is loaded: the load id is stored as empty and the flow goes on.
  if (reply.nak != 0) {
    KD_dev_log(dev, KD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
    info.set("loadid", "");
    return kNext;
  }
  base::Cursor in = reply.cursor();
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_72, kLoadIdId)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "loadid request failed: unexpected/malformed response message header");
    return kError;
  }
  // Two 2-byte fields are skipped without checking their values; the second skip is tried only if
  // the first one succeeded.
  if (!in.skip(2) || !in.skip(2)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid request failed: response too short");
    return kError;
  }
  std::optional<std::string> loadid;
  if (!KD_idtech_get_loadid_from_terminal_tags(dev, in, &loadid)) return kError;
  // When the terminal tags hold no load id, an empty string is stored.
  const std::string value = loadid.value_or("");
  KD_dev_log(dev, KD_LOG_INFO, "Saving loadid from device: %s", value.c_str());
  info.set("loadid", value);
  return kNext;
}

int st_check_pinpad(KD_dev_t* dev, NextId*) {
  const KD_spectrum_pro_t& sp = sp_of(dev);
  // The text comes from the two flags, which the reader status sub-machine (state 8) has just set.
  const char* status = !sp.pinpad_connected ? "not connected"
                       : sp.pinpad_paired   ? "connected and paired"
                                            : "connected, but not paired";
  sp_of(dev).info.set("pinpad_status", status);
  // kDone rather than kNext when no PIN pad is connected; every state after this one talks to the
  // PIN pad.
  return sp.pinpad_connected ? kNext : kDone;
}

// Whatever the PIN pad was left listening for by an earlier session is stopped.
bool pre_stop_listening(KD_dev_t* dev, int*, NextId*) {
  // Sets the listening flag before sub-machine 14 runs; returning true lets the sub-machine run.
  dev->store.set_bool(KD_SP_KEY_LISTENING, true);
  return true;
}

int st_request_pinpad_firmware(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kPinpadFirmware); }
int st_request_pinpad_model(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kPinpadModel); }
int st_request_pinpad_serial(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kPinpadSerial); }

int st_receive_pinpad_firmware(KD_dev_t* dev, NextId*) {
  // The firmware version is the text after " Firmware V"; the model and serial number below keep
  // the whole rest of the reply.
  return receive_pinpad_text(dev, "receive_pinpad_fwver", "pinpad_fwver", " Firmware V");
}

int st_receive_pinpad_model(KD_dev_t* dev, NextId*) {
  return receive_pinpad_text(dev, "receive_pinpad_modelnum", "pinpad_modelnum", {});
}

int st_receive_pinpad_serial(KD_dev_t* dev, NextId*) {
  return receive_pinpad_text(dev, "receive_pinpad_serialnum", "pinpad_serialnum", {});
}

// ---- Reader status ----

int st_request_status(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_standard_request(dev, kReaderStatus); }

int st_receive_status(KD_dev_t* dev, NextId*) {
  return receive_and_parse(dev, "reader_status", KD_spectrum_pro_parse_reader_status);
}

// ---- Reboot ----

// Without a PIN pad only the reader is rebooted.
constexpr base::StateId kRequestReaderReboot = 8;

int st_check_pinpad_for_reboot(KD_dev_t* dev, NextId* next) {
  // Leaving `next` unset goes on to the passthrough and PIN pad states; without a PIN pad the flow
  // jumps straight to state 8, the reader reboot.
  if (!sp_of(dev).pinpad_connected) *next = kRequestReaderReboot;
  return kNext;
}

// The message stays up for a while before the PIN pad goes dark.
bool pre_reboot_message(KD_dev_t* dev, int* status, NextId*) {
  // If the message cannot be set the sub-machine is skipped with kError; otherwise the 2000 ms
  // timer starts.
  if (!KD_spectrum_pro_set_message_lines(dev, KD_MSG_REBOOTING, "MSG_REBOOTING")) {
    *status = kError;
    return false;
  }
  sp_of(dev).overall_timer.start(kRebootMessageMs);
  return true;
}

int st_request_pinpad_reboot(KD_dev_t* dev, NextId*) {
  // kWait until the message timer runs out, so the reboot goes out at least 2000 ms after the
  // message.
  if (sp_of(dev).overall_timer.running()) return kWait;
  return KD_spectrum_pro_send_command(dev, kPinpadReboot, 3, 750, 3000);
}

int st_receive_pinpad_reboot(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  // Only the acknowledgement is awaited; any body it carries is not checked.
  return KD_spectrum_pro_receive_ack(dev, "receive pinpad reboot ack", reply);
}

int st_request_reader_reboot(KD_dev_t* dev, NextId*) {
  // Sent like the pairing request: 3 resends 750 ms apart and a 3000 ms timeout.
  return KD_spectrum_pro_send_standard_request_ex(dev, kReaderReboot, {}, 3, 750, 3000);
}

int st_receive_reader_reboot(KD_dev_t* dev, NextId*) {
  // The acknowledgement must carry the 76 header with the reboot id and an empty body.
  return KD_spectrum_pro_receive_empty_response(dev, KD_SP_REPLY_76, kRebootId, "warm reset");
}

}  // namespace

// ---- Parsers ----

std::string KD_spectrum_pro_text_after(std::string_view text, std::string_view marker) {
  // An empty marker, or one that is not found, returns the whole text; text_after("ID TECH X", "ID
  // TECH ") gives "X".
  const auto at = marker.empty() ? std::string_view::npos : text.find(marker);
  return std::string(at == std::string_view::npos ? text : text.substr(at + marker.size()));
}

// Fields come in a fixed order, and each missing or unusable one fails with its own message; info
// values stored before a failure stay stored.
KD_result_t KD_spectrum_pro_parse_session(KD_dev_t* dev, base::Cursor& in, bool extended, std::string& error) {
  auto fail = [&](const char* text) {
    error = text;
    return KD_RESULT_DEVICE_ERROR;
  };
  base::Dict& info = sp_of(dev).info;
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_76, extended ? kExtendedId : kSessionId)) {
    return fail("unexpected/malformed message header");
  }
  const auto length = in.read_uint(2, base::UintKind::little_endian);
  // The 2-byte little-endian length must equal the bytes that follow it; bytes 40 00 need exactly
  // 64 bytes left.
  if (!length || *length != in.remaining()) return fail("missing or inconsistent length");
  if (!KD_spectrum_pro_consume_field(in)) return fail("device UUID field missing");

  std::string field;
  if (!read_text_field(in, field)) return fail("firmware version field missing");
  const std::string firmware = KD_spectrum_pro_text_after(field, " Firmware V");
  // A field without " Firmware V" is kept whole, so this check fails only when the field is empty
  // or ends with the marker.
  if (firmware.empty()) return fail("firmware version field present, but couldn't find firmware version");
  info.set("device_fwver", firmware);

  if (!read_text_field(in, field)) return fail("app version field missing");
  const std::string app = between(field, "ID TECH ", " Application");
  if (app.empty()) return fail("app version field present, but couldn't find app name");
  // The version is taken from the first " V"; "ID TECH X Application V1.2" gives app "X" and
  // version "1.2".
  const std::string app_version = KD_spectrum_pro_text_after(field, " V");
  if (app_version.empty()) return fail("app version field present, but couldn't find app version");
  info.set("device_app", app);
  info.set("device_appver", app_version);

  if (!read_text_field(in, field)) return fail("device model field missing");
  const std::string model = KD_spectrum_pro_text_after(field, "ID TECH ");
  if (model.empty()) return fail("device model field present, but empty");
  info.set("device_model", model);

  if (!KD_spectrum_pro_consume_field(in)) return fail("msr header version field missing");
  // An extended reply carries two bootloader fields instead of the serial number and the symmetry
  // flag; all of them except the serial are skipped.
  if (extended) {
    if (!KD_spectrum_pro_consume_field(in)) return fail("application bootloader version missing");
    if (!KD_spectrum_pro_consume_field(in)) return fail("firmware bootloader version missing");
  } else {
    if (!read_text_field(in, field)) return fail("serial number field missing");
    if (field.empty()) return fail("serial number field present, but empty");
    const KD_result_t serial = take_serial(dev, field, error);
    // A swap is returned as it is, so the caller logs KD_RESULT_DEVICE_SWAPPED instead of a device
    // error.
    if (serial != KD_RESULT_SUCCESS) return serial;
    if (!KD_spectrum_pro_consume_field(in)) return fail("symmetry flag field missing");
  }
  if (!in.at_end()) return fail("unexpected extra fields at end of response");
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_spectrum_pro_parse_kernel(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  auto fail = [&](const char* text) {
    error = text;
    return KD_RESULT_DEVICE_ERROR;
  };
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_72, kKernelId)) return fail("unexpected/malformed message header");
  const auto length = in.read_uint(2, base::UintKind::little_endian);
  if (!length || *length != in.remaining()) return fail("missing or inconsistent length");
  std::string field;
  if (!read_text_field(in, field)) return fail("device kernel field missing");
  // The kernel version is the text after " L2 V"; a field without it is kept whole.
  const std::string kernel = KD_spectrum_pro_text_after(field, " L2 V");
  if (kernel.empty()) return fail("device kernel field present, but empty");
  sp_of(dev).info.set("device_kernver", kernel);
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_spectrum_pro_parse_reader_status(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  auto fail = [&](const char* text) {
    error = text;
    return KD_RESULT_DEVICE_ERROR;
  };
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_76, kStatusId)) return fail("unexpected/malformed message header");
  const auto field = KD_spectrum_pro_parse_field(in);
  if (!field) return fail("reader status field missing");
  // At least 6 bytes are needed because bytes 1, 4 and 5 are read.
  if (field->size() < 6) return fail("reader status field is present, but its format is unrecognized");
  const std::span<const std::uint8_t> b = *field;
  KD_spectrum_pro_t& sp = sp_of(dev);
  const bool seated = (b[4] & 0x10) != 0;
  const bool inserted = (b[4] & 0x04) != 0;
  // The log-full bit is only logged; seated and inserted go to the store, and the PIN pad and
  // mag-data bits go to the device state.
  const bool log_full = (b[4] & 0x01) != 0;
  // Paired only when all four bits of 0x3C are set: b[1] of 0x3F counts as paired, 0x38 does not.
  sp.pinpad_paired = (b[1] & 0x3C) == 0x3C;
  sp.mag_data = (b[4] & 0x02) != 0;
  sp.pinpad_connected = (b[5] & 0x10) != 0;
  dev->store.set_bool(KD_SP_KEY_CARD_SEATED, seated);
  dev->store.set_bool(KD_SP_KEY_CARD_INSERTED, inserted);
  KD_dev_log(dev, KD_LOG_DEBUG,
             "reader_status update:\n  card seated:      %s\n  card inserted:    %s\n  pinpad connected: %s\n"
             "  pinpad paired:    %s\n  magdata present:  %s\n  log full:         %s\n",
             yes_no(seated), yes_no(inserted), yes_no(sp.pinpad_connected), yes_no(sp.pinpad_paired),
             yes_no(sp.mag_data), yes_no(log_full));
  return KD_RESULT_SUCCESS;
}

// ---- Flows ----

KD_flow_def_t KD_spectrum_pro_flow_start_session() {
  // Built in a lambda because KD_spectrum_pro_add_passthrough_subm takes the builder by reference
  // in the middle of the chain; the state ids do not follow the order the states are added in.
  static const auto def = [] {
    Builder b("session_start");
    b.add_state(1, "Requesting session start", st_request_session_start)
        .add_state(3, "Receiving session start response", st_receive_session)
        .add_state(6, "Requesting EMV kernel information", st_request_kernel)
        .add_state(7, "Receiving EMV kernel information", st_receive_kernel)
        .add_state(4, "Requesting extended version info", st_request_extended)
        .add_state(5, "Receiving extended version info", st_receive_extended)
        .add_state(9, "Requesting loadid from device", st_request_loadid)
        .add_state(10, "Receiving loadid from device", st_receive_loadid)
        .add_sub_machine(8, "Getting card reader/peripheral status", KD_spectrum_pro_flow_reader_status())
        .add_state(11, "Checking whether or not pinpad is connected", st_check_pinpad);
    // Enables passthrough as state 12, with a cleanup (21) that turns it off again however the
    // flow ends; state 13 turns it off on the normal path.
    KD_spectrum_pro_add_passthrough_subm(b, 12, 21);
    // pre_stop_listening runs before sub-machine 14.
    return b.add_sub_machine(14, "Stopping any open request for user input",
                             KD_spectrum_pro_flow_stop_listening_in_passthrough(), pre_stop_listening)
        .add_state(15, "Requesting pinpad firmware version", st_request_pinpad_firmware)
        .add_state(16, "Receiving pinpad firmware version", st_receive_pinpad_firmware)
        .add_state(17, "Requesting pinpad model number", st_request_pinpad_model)
        .add_state(18, "Receiving pinpad model number", st_receive_pinpad_model)
        .add_state(19, "Requesting pinpad serial number", st_request_pinpad_serial)
        .add_state(20, "Receiving pinpad serial number", st_receive_pinpad_serial)
        .add_sub_machine(13, "Disabling L100 passthrough", KD_spectrum_pro_flow_disable_passthrough())
        .build();
  }();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_end_session() {
  static const auto def = Builder("session_end")
                              .add_state(2, "Requesting session end", st_request_session_end)
                              .add_state(3, "Receiving session end response", st_receive_session)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_reader_status() {
  static const auto def = Builder("reader_status")
                              .add_state(1, "Requesting card reader/peripheral status", st_request_status)
                              .add_state(2, "Receiving card reader/peripheral status", st_receive_status)
                              .build();
  return def;
}

// Passthrough is turned off before the session starts, so the session commands reach the reader
// even if passthrough was left on.
KD_flow_def_t KD_spectrum_pro_flow_open() {
  static const auto def =
      Builder("Device open")
          .add_sub_machine(2, "Disable command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .add_sub_machine(1, "Starting session", KD_spectrum_pro_flow_start_session())
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_open_reboot() {
  // After a reboot only passthrough is turned off and the status is read again; no session is
  // started.
  static const auto def =
      Builder("Device open - reboot")
          .add_sub_machine(2, "Disable command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .add_sub_machine(3, "Getting card reader/peripheral status", KD_spectrum_pro_flow_reader_status())
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_close() {
  // An EMV cancel runs first, then the session end, whose reply is checked by the short session
  // parser.
  static const auto def = Builder("Device close")
                              .add_sub_machine(1, "Cleaning up session", KD_spectrum_pro_flow_emv_cancel())
                              .add_sub_machine(2, "Ending session", KD_spectrum_pro_flow_end_session())
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_reboot() {
  // States are added in the order 1, 3, 2, 4, 5, 6, 8, 9; state 1 jumps to 8 when no PIN pad is
  // connected, skipping passthrough, the message and the PIN pad reboot.
  static const auto def = [] {
    Builder b("reboot");
    b.add_state(1, "Checking pinpad connected status", st_check_pinpad_for_reboot);
    KD_spectrum_pro_add_passthrough_subm(b, 3, 7);
    return b
        .add_sub_machine(2, "Displaying reboot message", KD_spectrum_pro_flow_message_display_in_passthrough(),
                         pre_reboot_message)
        .add_state(4, "Requesting pinpad reboot", st_request_pinpad_reboot)
        .add_state(5, "Receiving pinpad reboot ack", st_receive_pinpad_reboot)
        .add_sub_machine(6, "Disabling pinpad command passthrough", KD_spectrum_pro_flow_disable_passthrough())
        .add_state(kRequestReaderReboot, "Requesting reader reboot", st_request_reader_reboot)
        .add_state(9, "Receiving reader reboot ack", st_receive_reader_reboot)
        .build();
  }();
  return def;
}
