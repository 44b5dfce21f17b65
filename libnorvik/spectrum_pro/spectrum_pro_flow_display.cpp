// The PIN pad's screen: the display lines of keys 30 to 33 sent one command each (the line's
// index, then its text; a line without text shows a blank), and the clear-screen command. Key 34
// holds the index of the next line; it is removed when the display starts and when it ends.

#include "base/codec.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string>
#include <string_view>

using namespace sp_pinpad;

namespace {

constexpr std::string_view kDisplayLine = "8A4626";
constexpr std::string_view kClearScreen = "8A4601FF";

// The display loop: a line is asked for until none is left, then the loop ends.
constexpr base::StateId kRequestLine = 6;
constexpr base::StateId kEndDisplay = 8;

int st_start_display(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_SP_KEY_NEXT_LINE);
  return kNext;
}

int st_request_line(KD_dev_t* dev, NextId* next) {
  const std::uint64_t index = dev->store.get_uint(KD_SP_KEY_NEXT_LINE).value_or(0);
  if (index >= KD_SP_LINES) {
    *next = kEndDisplay;
    return kNext;
  }
  const std::string text(dev->store.get_text(KD_SP_KEY_LINE1 + index).value_or(" "));
  KD_dev_log(dev, KD_LOG_DEBUG, "displaying line %llu: '%s'", static_cast<unsigned long long>(index), text.c_str());
  std::string hex(kDisplayLine);
  const std::uint8_t line = static_cast<std::uint8_t>(index);
  hex += base::hex_encode({&line, 1});
  hex += base::hex_encode(base::as_bytes(text));
  dev->store.set_uint(KD_SP_KEY_NEXT_LINE, index + 1);
  return KD_spectrum_pro_send_command(dev, hex);
}

int st_receive_line(KD_dev_t* dev, NextId* next) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, "receive_display", reply);
  if (status == kNext) *next = kRequestLine;
  return status;
}

int st_end_display(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_SP_KEY_NEXT_LINE);
  return kNext;
}

int st_request_clear(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kClearScreen); }

int st_receive_clear(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  return KD_spectrum_pro_receive_ack(dev, "clear_display", reply);
}

KD_flow_def_t display_def(bool own) {
  return block("display_message", own, 1, 2)
      .add_state(5, "Start display loop", st_start_display)
      .add_state(kRequestLine, "Request display line", st_request_line)
      .add_state(7, "Receive display line ack", st_receive_line)
      .add_state(kEndDisplay, "End line display", st_end_display)
      .build();
}

KD_flow_def_t clear_def(bool own) {
  return block("clear_display", own, 1, 2)
      .add_state(3, "Clearing pinpad screen", st_request_clear)
      .add_state(4, "Receiving screen clear ack", st_receive_clear)
      .build();
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_message_display() { return built_once<display_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_message_display_in_passthrough() { return built_once<display_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_message_clear() { return built_once<clear_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_message_clear_in_passthrough() { return built_once<clear_def, false>(); }
