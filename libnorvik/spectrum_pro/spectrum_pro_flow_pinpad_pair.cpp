// Pairing the PIN pad with the reader ("764638"), sent with 3 resends 1600 ms apart and a
// 6400 ms timeout. A NAK is resent while resends remain, but 9061 and 9062 fail at once; a
// failure ends the flow with the advice to enable removal detection on both devices and have
// ID TECH inject a pairing key into both. An acknowledgement must carry the 76 reply header and
// an empty body (or a zero length); the device then counts the PIN pad as paired. The EMV load
// runs it with a PIN pad connected, not paired yet, and a configuration that takes PINs
// (spectrum_pro_flow_load.cpp).

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <string_view>

using namespace sp_pinpad;

namespace {

constexpr std::string_view kPair = "764638";
constexpr std::uint16_t kPairId = 0x38;
constexpr std::uint16_t kPairFinal[] = {0x9061, 0x9062};

int st_request_pair(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_standard_request_ex(dev, kPair, {}, 3, 1600, 6400);
}

int st_receive_pair(KD_dev_t* dev, NextId*) {
  constexpr const char* kName = "receiving pinpad pair ack";
  KD_spectrum_pro_reply_t reply;
  const int status = KD_spectrum_pro_take_reply(dev, kName, {}, kPairFinal, reply);
  if (status == kWait) return kWait;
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
  if (!(in.at_end() || (in.read_uint(2, base::UintKind::little_endian) == 0 && in.at_end()))) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: expected empty message body, but it wasn't empty",
                        kName);
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "pinpad pairing successful");
  sp_of(dev).pinpad_paired = true;
  sp_of(dev).info.set("pinpad_status", "connected and paired");
  return kNext;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_pinpad_pair() {
  static const auto def = Builder("Pinpad pair")
                              .add_state(1, "Pairing the connected pinpad to the Spectrum Pro", st_request_pair)
                              .add_state(2, "Receiving pinpad pairing response", st_receive_pair)
                              .build();
  return def;
}
