// Stopping the function-key listening, when key 25 says the PIN pad listens. The stop is
// accepted as an acknowledgement or as NAK 1800 (cancelled). NAK 0100 says the PIN pad's log is
// full and it keeps listening: the flow asks for the log, writes its contents to the device log
// in hex and asks to stop again; a second 0100 fails the flow. Once the PIN pad stopped, key 25
// is removed and the flow pauses 20 ms before the PIN pad's next command.

#include "base/codec.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string>
#include <string_view>

using namespace sp_pinpad;

namespace {

constexpr std::string_view kStopListening = "754609";
constexpr std::string_view kDumpLog = "78520151";

constexpr std::uint16_t kStopListeningId = 0x09;
constexpr std::uint16_t kNakCancelled = 0x1800;
constexpr std::uint16_t kNakLogFull = 0x0100;
constexpr std::uint16_t kStopAccepted[] = {kNakCancelled, kNakLogFull};

// Once the PIN pad stopped listening, the flow pauses here.
constexpr base::StateId kWaitDelay = 1;

int st_request_stop_listening(KD_dev_t* dev, NextId*) {
  if (!listening(dev)) return kDone;
  return KD_spectrum_pro_send_command(dev, kStopListening);
}

int st_receive_stop_listening(KD_dev_t* dev, NextId* next) {
  std::uint16_t nak = 0;
  const int status = KD_spectrum_pro_receive_response_ignore_body(dev, KD_SP_REPLY_75, kStopListeningId,
                                                                  "receive stop listening ack", kStopAccepted, &nak);
  if (status != kNext) return status;
  if (nak == kNakLogFull) {
    KD_dev_log(dev, KD_LOG_WARN, "Pinpad logs full, dumping logs to allow normal pinpad operation.");
    return kNext;
  }
  dev->store.remove(KD_SP_KEY_LISTENING);
  force_delay(dev, kListenDelayMs);
  *next = kWaitDelay;
  return kNext;
}

int st_request_dump(KD_dev_t* dev, NextId*) { return KD_spectrum_pro_send_command(dev, kDumpLog); }

int st_receive_dump(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_receive_ack(dev, "receive dump logs", reply);
  if (status != kNext) return status;
  const std::string hex = base::hex_encode(reply.cursor().rest());
  KD_dev_log(dev, KD_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s", hex.c_str());
  return kNext;
}

int st_check_dump(KD_dev_t* dev, NextId*) {
  if (!listening(dev)) return kNext;
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "Dump logs call succeeded, but pinpad still reports logs full");
  return kError;
}

// Two states each under the ids 3 and 4: the second stop after a log dump. The one jump target
// (kWaitDelay) is unique.
KD_flow_def_t stop_listening_def(bool own) {
  return block("stop listening", own, 12, 13)
      .add_state(3, "Requesting to stop listening", st_request_stop_listening)
      .add_state(4, "Receiving stop listening ack", st_receive_stop_listening)
      .add_state(5, "Requesting to dump pinpad logs", st_request_dump)
      .add_state(6, "Receiving pinpad log dump", st_receive_dump)
      .add_state(3, "Second request to stop listening", st_request_stop_listening)
      .add_state(4, "Second receive to stop listening", st_receive_stop_listening)
      .add_state(9, "Checking for dump failure", st_check_dump)
      .add_state(kWaitDelay, "Wait for processing", st_wait_delay)
      .build();
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_stop_listening() { return built_once<stop_listening_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_stop_listening_in_passthrough() { return built_once<stop_listening_def, false>(); }
