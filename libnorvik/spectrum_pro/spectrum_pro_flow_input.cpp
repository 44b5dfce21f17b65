// Numeric input on the PIN pad: one beep, the enciphered prompt of the input type under key 24
// (phone number, invoice number, ZIP code), then the digits as "input". The PIN pad is in
// passthrough for it and leaves it however the flow ends.

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string>

using namespace sp_pinpad;

namespace {

// 150 s for the whole entry, started once the request is sent and checked by st_receive_input.
constexpr std::uint64_t kInputMs = 150000;

constexpr std::string_view kInputCommand = "75462200";

// One row per input type that is offered: the prompt row passed to the prompt functions, and two
// bytes appended after kInputCommand.
struct InputRow {
  KD_input_type_t type;
  std::size_t prompt;       // row of the enciphered prompt table
  std::string_view bytes;   // the entry's two bytes, hex
};
constexpr InputRow kInputs[] = {
    {KD_INPUT_TYPE_PHONENUM, 1, "0A01"},
    {KD_INPUT_TYPE_INVOICENUM, 0, "1001"},
    {KD_INPUT_TYPE_ZIP, 6, "0905"},
};

int st_request_input(KD_dev_t* dev, NextId*) {
  // The errors below tell a missing type apart from the NONE type; any other type not in kInputs
  // is refused as unsupported.
  const auto type = dev->store.get_uint(KD_SP_KEY_INPUT_TYPE);
  if (!type) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type missing.");
    return kError;
  }
  if (*type == KD_INPUT_TYPE_NONE) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
    return kError;
  }
  const InputRow* row = nullptr;
  for (const InputRow& r : kInputs) {
    if (r.type == *type) row = &r;
  }
  if (row == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Input type not supported.");
    return kError;
  }
  // The prompt's plain name is used only for the log; what is sent is the enciphered form in the
  // current language.
  const std::string name(KD_spectrum_pro_prompt_to_string(row->prompt).value_or(""));
  KD_dev_log(dev, KD_LOG_INFO, "Requesting user input on pinpad: %s", name.c_str());
  const auto prompt = KD_spectrum_pro_prompt_to_enchex(row->prompt, dev->current_lang);
  if (!prompt) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "Couldn't get encrypted version of prompt message");
    return kError;
  }
  // The request is kInputCommand, then the row's two bytes, then the enciphered prompt, all as hex
  // text.
  std::string hex(kInputCommand);
  hex += row->bytes;
  hex += *prompt;
  KD_spectrum_pro_send_command(dev, hex, 3, 500, 2000);
  // The timer starts here, so the wait for the ack and the entry itself share the 150 s.
  sp_of(dev).overall_timer.start(kInputMs);
  return kNext;
}

int st_receive_input_ack(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, "receiving user input request ack", reply);
  if (status == kNext) {
    // Resends are turned off on the messenger and the listening key is set only after the PIN pad
    // acknowledges; a failed ack leaves both as they were.
    KD_messaging_idtech_set_max_resends(sp_of(dev).messenger.get(), 0);
    dev->store.set_bool(KD_SP_KEY_LISTENING, true);
  }
  return status;
}

int st_receive_input(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_t& sp = sp_of(dev);
  // An expired timer ends the flow as timed out, even if a reply is waiting.
  if (!sp.overall_timer.running()) return timed_out(dev);
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_take_reply(dev, "receiving user input", {}, {}, reply);
  // kWait means no reply has come yet and the timer keeps running; any other outcome stops the
  // timer.
  if (status == kWait) return kWait;
  sp.overall_timer.stop();
  if (status != kNext) return status;
  // A reply ends the listening, so the key is removed before the body is read.
  dev->store.remove(KD_SP_KEY_LISTENING);
  base::Cursor in = reply.cursor();
  auto digits = KD_nga_parser_read_numeric(in);
  if (!digits) {
    // The entry is lost, but the PIN pad still has to leave passthrough.
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "error parsing user input response");
    return kNext;
  }
  KD_dev_results(dev).set("input", *digits);
  // The digits are wiped from this local copy once they are in the results.
  base::secure_wipe(*digits);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_input() {
  // The cleanup states have their own ids, 7 and 8, after the main flow's 1 to 6, and stopping the
  // listening comes before passthrough is turned off.
  static const auto cleanup =
      Builder("cleanup")
          .add_sub_machine(7, "Cleanup stop listening", KD_spectrum_pro_flow_stop_listening_in_passthrough())
          .add_sub_machine(8, "Cleanup disable pinpad command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .build();
  // Built once; the cleanup is given with the enable step, and on the normal path state 6 turns
  // passthrough off.
  static const auto def =
      Builder("request user input")
          .add_sub_machine(1, "Enable pinpad command passthrough", KD_spectrum_pro_flow_enable_passthrough(), nullptr,
                           nullptr, cleanup)
          .add_sub_machine(2, "Playing one beep", KD_spectrum_pro_flow_single_beep_in_passthrough())
          .add_state(3, "requesting user input on pinpad", st_request_input)
          .add_state(4, "receiving user input request ack", st_receive_input_ack)
          .add_state(5, "receiving user input from pinpad", st_receive_input)
          .add_sub_machine(6, "Disable pinpad command passthrough", KD_spectrum_pro_flow_disable_passthrough())
          .build();
  return def;
}
