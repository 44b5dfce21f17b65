// The VEGA EMV session: opened once the terminal is identified, closed when the device closes.
//
// VEGA answers an open with 7 when a session is open already (left by an earlier host, say): that
// session is closed and the open tried once more; when VEGA still says 7, the open session is used.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

enum State : base::StateId {
  kOpen = 1,
  kOpenAck = 2,
  kCloseExisting = 3,
  kClose = 4,
  kCloseAck = 5,
};

constexpr std::uint8_t kSessionAlreadyOpen = 7;
constexpr std::uint8_t kNoSession = 3;

int st_open(KD_dev_t* dev, NextId*) { return KD_vega_send_sync_message(dev, KD_VEGA_OPEN_SESSION); }

int st_open_ack(KD_dev_t* dev, NextId*) {
  std::uint8_t status = 0;
  const int r = KD_vega_receive_sync_response(dev, KD_VEGA_OPEN_SESSION, "open session", &status);
  if (r != kNext) return r;
  if (status == 0) {
    // Our sequence ids and VEGA's both start again with the new session.
    KD_vega_session_reset(dev);
    dev->store.remove(KD_TCPX_KEY_SESSION_REOPEN);
    return kDone;
  }
  if (status != kSessionAlreadyOpen) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "open session failed");
    return kError;
  }
  if (dev->store.get_bool(KD_TCPX_KEY_SESSION_REOPEN).value_or(false)) {
    KD_dev_log(dev, KD_LOG_WARN, "EMV session already open, and reopen failed. Using existing session");
    dev->store.remove(KD_TCPX_KEY_SESSION_REOPEN);  // the next open starts afresh
    return kDone;
  }
  dev->store.set_bool(KD_TCPX_KEY_SESSION_REOPEN, true);
  return kNext;
}

int post_reopen(KD_dev_t*, int status, NextId* next) {
  if (status != kDone) return kError;
  *next = kOpen;
  return kNext;
}

int st_close(KD_dev_t* dev, NextId*) { return KD_vega_send_sync_message(dev, KD_VEGA_CLOSE_SESSION); }

int st_close_ack(KD_dev_t* dev, NextId*) {
  std::uint8_t status = 0;
  const int r = KD_vega_receive_sync_response(dev, KD_VEGA_CLOSE_SESSION, "close session", &status);
  if (r != kNext) return r;
  if (status == kNoSession) {
    KD_dev_log(dev, KD_LOG_WARN, "EMV session isn't open, skipping session close");
  } else if (status != 0) {
    KD_dev_log(dev, KD_LOG_WARN, "close session failed, session will remain open");
  }
  return kNext;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_session_close() {
  static const auto def = Builder("session close")
                              .add_state(kClose, "Close VEGA EMV session", st_close)
                              .add_state(kCloseAck, "Receiving VEGA EMV close session ack", st_close_ack)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_session_open() {
  static const auto def = Builder("session open")
                              .add_state(kOpen, "Open VEGA EMV session", st_open)
                              .add_state(kOpenAck, "Receiving VEGA EMV open session ack", st_open_ack)
                              .add_sub_machine(kCloseExisting, "Closing existing session before calling open again",
                                               KD_tcpx_flow_session_close(), nullptr, post_reopen)
                              .build();
  return def;
}
