// Passthrough: while it is on, the reader hands the commands it gets to the PIN pad behind it.
// Turning it on does nothing without a PIN pad connected, so that a flow's PIN pad steps fall
// through on a reader alone. A flow that talks to the PIN pad inserts the enable as a
// sub-machine whose clean-up turns passthrough off again however the flow ends
// (KD_spectrum_pro_add_passthrough_subm). An acknowledgement without the reply header is logged
// as an error but does not fail the flow.

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string_view>

using namespace sp_pinpad;

namespace {

constexpr std::string_view kPassthroughOn = "724620010001";
constexpr std::string_view kPassthroughOff = "724620010000";
constexpr std::uint16_t kPassthroughId = 0x20;

// The acknowledgement of a passthrough command; a reply without its header is only recorded.
int receive_passthrough_ack(KD_dev_t* dev, const char* name) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, name, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  if (reply.nak == 0 && !KD_spectrum_pro_consume_header(in, KD_SP_REPLY_72, kPassthroughId)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
  }
  return kNext;
}

int st_request_enable_passthrough(KD_dev_t* dev, NextId*) {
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

}  // namespace

bool KD_spectrum_pro_allow_if_pinpad(KD_dev_t* dev, int* status, NextId*) {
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
  auto cleanup = Builder("cleanup")
                     .add_sub_machine(cleanup_id, "Cleanup passthrough", KD_spectrum_pro_flow_disable_passthrough())
                     .build();
  builder.add_sub_machine(enable_id, "Enable command passthrough", KD_spectrum_pro_flow_enable_passthrough(), nullptr,
                          nullptr, std::move(cleanup));
}
