// The PIN pad behind the reader: command passthrough, the display, the beeper, function-key
// listening (with the log dump a full PIN pad log asks for) and pairing. Other flows insert
// these blocks as sub-machines.

#include "base/codec.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using base::NextId;
using base::StateMachineBuilder;
using base::sm::kDone;
using base::sm::kError;
using base::sm::kFlagDefault;
using base::sm::kFlagDefaultWithCleanup;
using base::sm::kNext;
using base::sm::kWait;
using Builder = StateMachineBuilder<KD_dev_t>;

constexpr std::string_view kPassthroughOn = "724620010001";
constexpr std::string_view kPassthroughOff = "724620010000";
constexpr std::string_view kDisplayLine = "8A4626";
constexpr std::string_view kClearScreen = "8A4601FF";
constexpr std::string_view kBeeperOn = "7546010101";
constexpr std::string_view kBeeperOff = "7546010100";
constexpr std::string_view kBeep = "75460102";       // then "A00F" and the duration, as ASCII
constexpr std::string_view kBeepTone = "A00F";
constexpr std::string_view kStartListening = "75460B";
constexpr std::string_view kStopListening = "754609";
constexpr std::string_view kDumpLog = "78520151";
constexpr std::string_view kPair = "764638";

// These are the header ids that replies are checked against: kPassthroughId with KD_SP_REPLY_72,
// kStopListeningId with KD_SP_REPLY_75, and kPairId with KD_SP_REPLY_76.
constexpr std::uint16_t kPassthroughId = 0x20;
constexpr std::uint16_t kStopListeningId = 0x09;
constexpr std::uint16_t kPairId = 0x38;
constexpr std::uint16_t kNakCancelled = 0x1800;
constexpr std::uint16_t kNakLogFull = 0x0100;
// The stop request treats both of these NAKs as success. st_receive_stop_listening then turns the
// log-full NAK into the log dump path.
constexpr std::uint16_t kStopAccepted[] = {kNakCancelled, kNakLogFull};
constexpr std::uint16_t kPairFinal[] = {0x9061, 0x9062};

constexpr std::uint64_t kBeeperDelayMs = 20;
constexpr std::uint64_t kBeepMs = 200;
constexpr std::uint64_t kBeepDelayMs = 200;
constexpr std::uint64_t kTripleBeepMs = 100;
constexpr std::uint64_t kTripleBeepDelayMs = 120;
constexpr std::uint64_t kTripleBeeps = 3;
constexpr std::uint64_t kListenDelayMs = 20;
constexpr std::uint64_t kKeyPressDelayMs = 150;

KD_spectrum_pro_t& sp_of(KD_dev_t* dev) { return *KD_spectrum_pro(dev); }

bool has_pinpad(KD_dev_t* dev) { return sp_of(dev).pinpad_connected; }

// There is one delay timer per device, shared by every PIN pad block. Starting it restarts any
// delay still running, and st_wait_delay and st_wait_beeper_ack wait on it.
void force_delay(KD_dev_t* dev, std::uint64_t ms) { sp_of(dev).force_delay_timer.start(ms); }

bool delaying(KD_dev_t* dev) { return sp_of(dev).force_delay_timer.running(); }

// An absent key reads as not listening. The flag is set by st_request_start_listening and removed
// only by an accepted stop.
bool listening(KD_dev_t* dev) { return dev->store.get_bool(sp_key::listening).value_or(false); }

// ---- Passthrough ----

// The acknowledgement of a passthrough command; a reply without its header is only recorded.
int receive_passthrough_ack(KD_dev_t* dev, const char* name) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, name, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  // The header is checked only on a reply without a NAK, so a NAK reply passes with no header
  // check.
  if (reply.nak == 0 && !KD_spectrum_pro_consume_header(in, KD_SP_REPLY_72, kPassthroughId)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
  }
  return kNext;
}

int st_request_enable_passthrough(KD_dev_t* dev, NextId*) {
  // With no PIN pad, kDone ends the enable flow before anything is sent, so passthrough is never
  // turned on.
  if (!has_pinpad(dev)) return kDone;
  return KD_spectrum_pro_send_command(dev, kPassthroughOn);
}

int st_receive_enable_passthrough(KD_dev_t* dev, NextId*) {
  return receive_passthrough_ack(dev, "enable_passthrough");
}

int st_request_disable_passthrough(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_command(dev, kPassthroughOff);
}

int st_receive_disable_passthrough(KD_dev_t* dev, NextId*) {
  return receive_passthrough_ack(dev, "disable_passthrough");
}

// ---- Display ----

int st_start_display(KD_dev_t* dev, NextId*) {
  // Removing the counter makes state 6 read index 0, so each display run starts at the first line.
  dev->store.remove(sp_key::next_line);
  return kNext;
}

int st_request_line(KD_dev_t* dev, NextId* next) {
  const std::uint64_t index = dev->store.get_uint(sp_key::next_line).value_or(0);
  if (index >= KD_SP_LINES) {
    *next = 8;
    return kNext;
  }
  // A line with no stored text is sent as a single space rather than skipped, so every index gets
  // a command.
  const std::string text(dev->store.get_text(sp_key::line1 + index).value_or(" "));
  KD_dev_log(dev, KD_LOG_DEBUG, "displaying line %llu: '%s'", static_cast<unsigned long long>(index), text.c_str());
  std::string hex(kDisplayLine);
  const std::uint8_t line = static_cast<std::uint8_t>(index);
  hex += base::hex_encode({&line, 1});
  hex += base::hex_encode(base::as_bytes(text));
  // The counter is advanced before the send, so the next visit to state 6 asks for the following
  // line.
  dev->store.set_uint(sp_key::next_line, index + 1);
  return KD_spectrum_pro_send_command(dev, hex);
}

int st_receive_line(KD_dev_t* dev, NextId* next) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, "receive_display", reply);
  // Only an acknowledged line loops back to state 6. A wait or an error status is returned
  // unchanged.
  if (status == kNext) *next = 6;
  return status;
}

// The counter is removed at the end so that no later flow sees a leftover position.
int st_end_display(KD_dev_t* dev, NextId*) {
  dev->store.remove(sp_key::next_line);
  return kNext;
}

int st_request_clear(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kClearScreen); }

int st_receive_clear(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  return KD_spectrum_pro_receive_ack(dev, "clear_display", reply);
}

// ---- Beeper ----

// The beep command: the duration is the hex of its u16 little-endian milliseconds, sent as
// ASCII text (200 ms: "C800").
std::string beep_hex(std::uint64_t ms) {
  // Longer than the field holds: the longest beep it can ask for.
  const auto value = static_cast<std::uint16_t>(std::min<std::uint64_t>(ms, 0xFFFF));
  // The buffer holds four hex digits plus the terminator that snprintf writes. Only the four
  // digits are used.
  char digits[5];
  std::snprintf(digits, sizeof digits, "%02X%02X", value & 0xFF, value >> 8);
  std::string hex(kBeep);
  hex += base::hex_encode(base::as_bytes(kBeepTone));
  // Both the tone and the duration go out as the hex of their ASCII text. For 1000 ms, the value
  // 0x03E8 gives the digits "E803", which become "45383033", after "75460102" and "41303046".
  hex += base::hex_encode(base::as_bytes(std::string_view(digits, 4)));
  return hex;
}

// The result of the send is not used. Instead the delay timer is started, and the acknowledgement
// is read later in the wait state once the delay is over. With no PIN pad, kDone ends the flow
// without sending.
int send_delayed(KD_dev_t* dev, std::string_view hex, std::uint64_t delay_ms) {
  if (!has_pinpad(dev)) return kDone;
  KD_spectrum_pro_send_command(dev, hex);
  force_delay(dev, delay_ms);
  return kNext;
}

int st_request_enable_beeper(KD_dev_t* dev, NextId*) { return send_delayed(dev, kBeeperOn, kBeeperDelayMs); }
int st_request_disable_beeper(KD_dev_t* dev, NextId*) { return send_delayed(dev, kBeeperOff, kBeeperDelayMs); }

int st_request_single_beep(KD_dev_t* dev, NextId*) {
  // The duration comes from the stored beep_ms when it is set, and is 200 ms otherwise.
  const std::uint64_t ms = dev->store.get_uint(sp_key::beep_ms).value_or(kBeepMs);
  return send_delayed(dev, beep_hex(ms), kBeepDelayMs);
}

int st_request_triple_beep(KD_dev_t* dev, NextId*) {
  return send_delayed(dev, beep_hex(kTripleBeepMs), kTripleBeepDelayMs);
}

// The acknowledgement, once the command had its time.
int st_wait_beeper_ack(KD_dev_t* dev, NextId*) {
  // Returns kWait until the delay started by send_delayed has run out; only then is the
  // acknowledgement read.
  if (delaying(dev)) return kWait;
  KD_spectrum_pro_reply_t reply;
  return KD_spectrum_pro_receive_ack(dev, "receiving ack", reply);
}

// Counts finished beeps in triple_count. The first two acknowledgements store counts 1 and 2 and
// jump back to state 6 for another beep. The third reaches 3, removes the counter and lets the
// flow go on, so three beeps are sent in all.
int st_wait_triple_beep(KD_dev_t* dev, NextId* next) {
  const int status = st_wait_beeper_ack(dev, next);
  if (status != kNext) return status;
  const std::uint64_t count = dev->store.get_uint(sp_key::triple_count).value_or(0) + 1;
  if (count < kTripleBeeps) {
    dev->store.set_uint(sp_key::triple_count, count);
    *next = 6;
    return kNext;
  }
  dev->store.remove(sp_key::triple_count);
  return kNext;
}

// ---- Function keys ----

// No resends: a lost request only shows as a key press that never comes. No response timeout
// either: what answers is the key press, and the operation's own timeout keeps running.
int st_request_start_listening(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_send_command(dev, kStartListening, 0, 0, 0);
  force_delay(dev, kListenDelayMs);
  // The flag is set whatever the send returned. A later stop-listening flow therefore still sends
  // its stop request.
  dev->store.set_bool(sp_key::listening, true);
  return kNext;
}

int st_wait_delay(KD_dev_t* dev, NextId*) { return delaying(dev) ? kWait : kNext; }

int st_start_key_delay(KD_dev_t* dev, NextId*) {
  // While the PIN pad still listens, the flow ends at once. Otherwise the flow waits 150 ms in the
  // next state.
  if (listening(dev)) return kDone;
  force_delay(dev, kKeyPressDelayMs);
  return kNext;
}

int st_request_stop_listening(KD_dev_t* dev, NextId*) {
  if (!listening(dev)) return kDone;
  return KD_spectrum_pro_send_command(dev, kStopListening);
}

int st_receive_stop_listening(KD_dev_t* dev, NextId* next) {
  std::uint16_t nak = 0;
  const int status = KD_spectrum_pro_receive_response_ignore_body(dev, KD_SP_REPLY_75, kStopListeningId,
                                                                  "receive stop listening ack", kStopAccepted, &nak);
  if (status != kNext) return status;
  // Returning kNext with no jump sends the flow on to the dump states 5 and 6, and then to the
  // second stop at 3 and 4.
  if (nak == kNakLogFull) {
    KD_dev_log(dev, KD_LOG_WARN, "Pinpad logs full, dumping logs to allow normal pinpad operation.");
    return kNext;
  }
  // Both an acknowledgement and the cancelled NAK count as stopped. The flag is removed and the 20
  // ms delay starts, and the jump to state 1 skips st_check_dump.
  dev->store.remove(sp_key::listening);
  force_delay(dev, kListenDelayMs);
  *next = 1;
  return kNext;
}

int st_request_dump(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kDumpLog); }

int st_receive_dump(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, "receive dump logs", reply);
  if (status != kNext) return status;
  // Nothing is consumed from the cursor first, so the logged hex covers the reply from the
  // cursor's start.
  const std::string hex = base::hex_encode(reply.cursor().rest());
  KD_dev_log(dev, KD_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s", hex.c_str());
  return kNext;
}

int st_check_dump(KD_dev_t* dev, NextId*) {
  // This state is reached only when the second stop answered log full, because an accepted stop
  // jumps to state 1 past it. The flag is then still set, so the flow fails here.
  if (!listening(dev)) return kNext;
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "Dump logs call succeeded, but pinpad still reports logs full");
  return kError;
}

// ---- Pairing ----

int st_request_pair(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_standard_request_ex(dev, kPair, {}, 3, 1600, 6400);
}

int st_receive_pair(KD_dev_t* dev, NextId*) {
  constexpr const char* kName = "receiving pinpad pair ack";
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_take_reply(dev, kName, {}, kPairFinal, reply);
  if (status == kWait) return kWait;
  // Waiting stops as soon as a reply is taken, whether it succeeds or fails, before the reply is
  // checked.
  KD_spectrum_pro_stop_waiting(dev);
  if (status != kNext) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that a "
                        "pairing key was injected into both devices by ID TECH");
    return kError;
  }
  base::Cursor in = reply.cursor();
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_76, kPairId)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", kName);
    return kError;
  }
  // The body must be empty or exactly a two-byte zero. The read only happens when bytes remain.
  // For example, 00 00 passes, while 01 00 or three bytes fail.
  if (!(in.at_end() || (in.read_uint(2, base::UintKind::little_endian) == 0 && in.at_end()))) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: expected empty message body, but it wasn't empty",
                        kName);
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "pinpad pairing successful");
  // Setting pinpad_paired makes the EMV load's pre_pair skip pairing on a later load.
  sp_of(dev).pinpad_paired = true;
  sp_of(dev).info.set("pinpad_status", "connected and paired");
  return kNext;
}

// ---- Builders ----

// A block in its two forms: with passthrough of its own (turned off again however it ends), or
// inside a flow that turned it on already.
Builder block(std::string_view description, bool own_passthrough, base::StateId enable_id,
              base::StateId cleanup_id) {
  Builder b(description, 0, own_passthrough ? kFlagDefaultWithCleanup : kFlagDefault);
  // The enable and cleanup ids of each block (1/2, 8/9, 12/13) stay clear of the ids of the
  // block's own states.
  if (own_passthrough) KD_spectrum_pro_add_passthrough_subm(b, enable_id, cleanup_id);
  return b;
}

KD_flow_def_t display_def(bool own) {
  return block("display_message", own, 1, 2)
      .add_state(5, "Start display loop", st_start_display)
      .add_state(6, "Request display line", st_request_line)
      .add_state(7, "Receive display line ack", st_receive_line)
      .add_state(8, "End line display", st_end_display)
      .build();
}

KD_flow_def_t clear_def(bool own) {
  return block("clear_display", own, 1, 2)
      .add_state(3, "Clearing pinpad screen", st_request_clear)
      .add_state(4, "Receiving screen clear ack", st_receive_clear)
      .build();
}

KD_flow_def_t enable_beeper_def(bool own) {
  return block("enable beeper", own, 8, 9)
      .add_state(4, "Requesting enable beeper", st_request_enable_beeper)
      .add_state(1, "Waiting for enable beeper command to be processed", st_wait_beeper_ack)
      .build();
}

KD_flow_def_t disable_beeper_def(bool own) {
  return block("disable beeper", own, 8, 9)
      .add_state(3, "Requesting disable beeper", st_request_disable_beeper)
      .add_state(1, "Waiting for disable beeper command to be processed", st_wait_beeper_ack)
      .build();
}

KD_flow_def_t single_beep_def(bool own) {
  return block("request single beep", own, 8, 9)
      .add_state(5, "Requesting single beep", st_request_single_beep)
      .add_state(1, "Waiting for single beep to finish", st_wait_beeper_ack)
      .build();
}

KD_flow_def_t triple_beep_def(bool own) {
  return block("request triple beep", own, 8, 9)
      .add_state(6, "Requesting one of the triple beeps", st_request_triple_beep)
      .add_state(7, "Waiting for one of the triple beeps to finish", st_wait_triple_beep)
      .build();
}

// Two states each under the ids 3 and 4: the second stop after a log dump. The one jump target
// (1) is unique.
KD_flow_def_t stop_listening_def(bool own) {
  // The first accepted stop jumps to state 1. A log-full NAK runs states 5 and 6 and then the
  // second 3 and 4. If the second stop is accepted, it also jumps to state 1. If it answers log
  // full again, the flow falls to state 9 and fails.
  return block("stop listening", own, 12, 13)
      .add_state(3, "Requesting to stop listening", st_request_stop_listening)
      .add_state(4, "Receiving stop listening ack", st_receive_stop_listening)
      .add_state(5, "Requesting to dump pinpad logs", st_request_dump)
      .add_state(6, "Receiving pinpad log dump", st_receive_dump)
      .add_state(3, "Second request to stop listening", st_request_stop_listening)
      .add_state(4, "Second receive to stop listening", st_receive_stop_listening)
      .add_state(9, "Checking for dump failure", st_check_dump)
      .add_state(1, "Wait for processing", st_wait_delay)
      .build();
}

// Definitions are immutable: each form is built once and shared.
template <KD_flow_def_t (*Build)(bool), bool Own>
KD_flow_def_t built_once() {
  // Each instantiation of the template has its own static. So the own-passthrough and
  // in-passthrough forms of every block are built separately, once each.
  static const auto def = Build(Own);
  return def;
}

}  // namespace

// Returns true when a PIN pad is connected. Otherwise it sets the status to kNext and returns
// false, the same pattern pre_pair uses.
bool KD_spectrum_pro_allow_if_pinpad(KD_dev_t* dev, int* status, base::NextId*) {
  if (has_pinpad(dev)) return true;
  *status = kNext;
  return false;
}

KD_flow_def_t KD_spectrum_pro_flow_enable_passthrough() {
  static const auto def = Builder("enable_passthrough")
                              .add_state(1, "Requesting enable passthrough", st_request_enable_passthrough)
                              .add_state(2, "Receiving enable passthrough ack", st_receive_enable_passthrough)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_disable_passthrough() {
  static const auto def = Builder("disable_passthrough")
                              .add_state(3, "Requesting disable passthrough", st_request_disable_passthrough)
                              .add_state(4, "Receiving disable passthrough ack", st_receive_disable_passthrough)
                              .build();
  return def;
}

void KD_spectrum_pro_add_passthrough_subm(Builder& builder, base::StateId enable_id, base::StateId cleanup_id) {
  // Wraps the disable flow in a one-state cleanup machine under cleanup_id. That machine is handed
  // over together with the enable sub-machine at enable_id.
  auto cleanup = Builder("cleanup")
                     .add_sub_machine(cleanup_id, "Cleanup passthrough", KD_spectrum_pro_flow_disable_passthrough())
                     .build();
  builder.add_sub_machine(enable_id, "Enable command passthrough", KD_spectrum_pro_flow_enable_passthrough(), nullptr,
                          nullptr, std::move(cleanup));
}

KD_flow_def_t KD_spectrum_pro_flow_message_display() { return built_once<display_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_message_display_in_passthrough() { return built_once<display_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_message_clear() { return built_once<clear_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_message_clear_in_passthrough() { return built_once<clear_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_single_beep() { return built_once<single_beep_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_single_beep_in_passthrough() { return built_once<single_beep_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_triple_beep() { return built_once<triple_beep_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_triple_beep_in_passthrough() { return built_once<triple_beep_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_enable_beeper() { return built_once<enable_beeper_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_enable_beeper_in_passthrough() { return built_once<enable_beeper_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_disable_beeper() { return built_once<disable_beeper_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_disable_beeper_in_passthrough() { return built_once<disable_beeper_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_start_listening_fkey() {
  // The request state (2) is added before the wait state (1), so the 20 ms delay is waited out
  // after the listening command.
  static const auto def =
      Builder("start listening for fkey")
          .add_state(2, "Requesting start listening for function key", st_request_start_listening)
          .add_state(1, "Waiting for last command to be processed", st_wait_delay)
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_fkey_press_delay() {
  static const auto def = Builder("Waiting for function key press to finish processing")
                              .add_state(10, "Starting fkey press delay", st_start_key_delay)
                              .add_state(11, "Waiting in fkey press delay", st_wait_delay)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_stop_listening() { return built_once<stop_listening_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_stop_listening_in_passthrough() { return built_once<stop_listening_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_pinpad_pair() {
  // The EMV load runs this flow as its sub-machine 7 when pre_pair allows it.
  static const auto def = Builder("Pinpad pair")
                              .add_state(1, "Pairing the connected pinpad to the Spectrum Pro", st_request_pair)
                              .add_state(2, "Receiving pinpad pairing response", st_receive_pair)
                              .build();
  return def;
}
