// Closing a TCPX terminal: the VEGA session closes, the card (if any) is taken out, and the
// terminal is left idle with a blank screen and its logo.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

constexpr std::uint64_t kLogo = 0;

bool pre_discard_pending(KD_dev_t* dev, int*, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  return true;
}

bool pre_logo(KD_dev_t* dev, int*, NextId*) {
  dev->store.set_uint(KD_TCPX_KEY_BITMAP, kLogo);
  return true;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_close() {
  static const auto def =
      Builder("close")
          .add_sub_machine(1, "closing session", KD_tcpx_flow_session_close(), pre_discard_pending)
          .add_sub_machine(2, "remove card", KD_tcpx_flow_remove_card())
          .add_sub_machine(3, "clear screen", KD_tcpx_flow_clear_screen())
          .add_sub_machine(4, "displaying logo image from file (if loaded)", KD_tcpx_flow_display_image(), pre_logo)
          .build();
  return def;
}
