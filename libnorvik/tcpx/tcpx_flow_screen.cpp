// What the screen shows without asking anything: a message (key 23), a blank screen, and a bitmap
// stored on the terminal (key 29).
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>

namespace {

// "58" with "00" (show, no key wanted), four lines, "0", then the lines.
constexpr std::string_view kPlainDisplay = "0040";
constexpr int kDisplayLines = 4;
// Ids above 255 are refused, because the id goes into the "6U" payload as exactly two hex digits.
constexpr std::uint64_t kMaxBitmap = 255;

int st_display_request(KD_dev_t* dev, NextId*) {
  base::Buffer payload(kPlainDisplay);
  // A missing key 23 gives empty text, so the four lines go out blank; the clear-screen flow
  // relies on this.
  KD_tcpx_add_display_message(payload, dev->store.get_text(KD_TCPX_KEY_TEXT).value_or(""), kDisplayLines);
  return KD_tcpx_request(dev, "58", payload.view());
}

int st_display_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "display message", reply);
  if (r != kNext) return r;
  if (reply.is("58")) return kNext;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "display message failed");
  return kError;
}

// Removing the text is what turns the shared display flow into a blank screen; returning true lets
// the sub-machine run.
bool pre_blank(KD_dev_t* dev, int*, NextId*) {
  dev->store.remove(KD_TCPX_KEY_TEXT);
  return true;
}

int st_image_request(KD_dev_t* dev, NextId*) {
  const auto bitmap = dev->store.get_uint(KD_TCPX_KEY_BITMAP);
  if (!bitmap) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "no bitmap id was given");
    return kError;
  }
  // Without this check, an id of 256 would print three hex digits and overflow the seven-character
  // payload.
  if (*bitmap > kMaxBitmap) {
    // Clamped for the text: the id is reported, not its wrap-around.
    const int shown = *bitmap > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(*bitmap);
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "invalid bitmap id (%d), exceeds max value (%d)", shown,
                      static_cast<int>(kMaxBitmap));
    return kError;
  }
  char payload[8];
  // Id 10 gives "00A0000": seven characters plus the terminator, which just fits the buffer of 8.
  std::snprintf(payload, sizeof payload, "0%02X0000", static_cast<unsigned>(*bitmap));
  return KD_tcpx_request(dev, "6U", payload);
}

int st_image_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "display image", reply);
  if (r != kNext) return r;
  // The id is read again only to name the file in the messages; it reads 0 if the key is gone.
  const unsigned bitmap = static_cast<unsigned>(dev->store.get_uint(KD_TCPX_KEY_BITMAP).value_or(0));
  if (reply.is("6U")) return kNext;
  // A reply with status '3' is logged as a missing file and still lets the flow finish normally,
  // so a missing bitmap does not fail the caller.
  if (reply.is("6U", '3')) {
    KD_dev_log(dev, KD_LOG_WARN, "skipped image display: file 'bitmap%02X.bmp' not found on device", bitmap);
    return kNext;
  }
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap%02X.bmp'", bitmap);
  return kError;
}

}  // namespace

// Each definition is a function-local static, built on first call and then shared by every caller.
KD_flow_def_t KD_tcpx_flow_display_message() {
  static const auto def = Builder("display message")
                              .add_state(1, "Requesting display message", st_display_request)
                              .add_state(2, "Receiving display message ack", st_display_receive)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_clear_screen() {
  static const auto def = Builder("clear screen")
                              .add_sub_machine(1, "sending blank display message", KD_tcpx_flow_display_message(),
                                               pre_blank)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_display_image() {
  static const auto def = Builder("display image")
                              .add_state(1, "Requesting display image", st_image_request)
                              .add_state(2, "Receiving display image ack", st_image_receive)
                              .build();
  return def;
}
