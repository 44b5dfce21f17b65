// The PIN: a reader command ("7646AE") with the PIN pad's prompt in the device's language,
// answered with the KSN and the enciphered PIN block ("ksn" and "pin"). Unlike the other
// questions to the card holder it does not go through passthrough; a failure after the request
// cancels it on the reader.

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <string>
#include <string_view>

namespace {

// Handed to the request as its timeout, so the reader waits up to 150000 ms, that is 150 seconds,
// for the PIN; the two zeros before it ask for no resends.
constexpr std::uint64_t kPinMs = 150000;

constexpr std::string_view kPinCommand = "7646AE";
constexpr std::uint16_t kPinId = 0xAE;
constexpr std::string_view kPinCancelBody = "00";
constexpr std::uint16_t kPinFieldLength = 2;
constexpr std::uint16_t kPinTimeoutField = 150;
constexpr std::uint16_t kPinDigitsField = 20;
constexpr const char* kPinReplyName = "receive pin response";

// Maps a device language to the two-letter code put in the prompt; a language not listed here
// falls back to English.
struct LangRow {
  KD_lang_t lang;
  std::string_view code;
};
constexpr LangRow kPinLangs[] = {{KD_LANG_EN, "EN"}, {KD_LANG_ES, "ES"}, {KD_LANG_FR, "FR"}};

void add_u16(std::string& body, std::uint16_t value) { KD_nga_write_len(body, value); }

int st_request_pin(KD_dev_t* dev, NextId*) {
  // The loop keeps the code of the matching row, so "EN" stays only when current_lang matches none
  // of the three rows.
  std::string_view lang = "EN";
  for (const LangRow& row : kPinLangs) {
    if (row.lang == dev->current_lang) lang = row.code;
  }
  // The body is hex text: "0101", then two length-and-value pairs, then the language's length and
  // its letters in hex; for KD_LANG_ES the tail is the length 2 followed by "4553".
  std::string body = "0101";
  add_u16(body, kPinFieldLength);
  add_u16(body, kPinTimeoutField);
  add_u16(body, kPinFieldLength);
  add_u16(body, kPinDigitsField);
  add_u16(body, static_cast<std::uint16_t>(lang.size()));
  body += base::hex_encode(base::as_bytes(lang));
  return KD_spectrum_pro_send_standard_request_ex(dev, kPinCommand, body, 0, 0, kPinMs);
}

int st_receive_pin(KD_dev_t* dev, NextId*) {
  KD_spectrum_pro_reply_t reply;
  // Waiting is stopped only once a final answer is in, whether it is a reply or a failure; kWait
  // leaves the wait running.
  const int status = KD_spectrum_pro_take_reply(dev, kPinReplyName, {}, {}, reply);
  if (status == kWait) return kWait;
  KD_spectrum_pro_stop_waiting(dev);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  return KD_spectrum_pro_parse_pin_reply(dev, in) ? kNext : kError;
}

int st_cancel_pin(KD_dev_t* dev, int reason, NextId*) {
  // The cleanup sends the cancel only when the flow ends in an error; any other reason ends it at
  // once with kDone.
  if (reason != kReasonError) return kDone;
  return KD_spectrum_pro_send_standard_request(dev, kPinCommand, kPinCancelBody);
}

int st_receive_pin_cancel(KD_dev_t* dev, int, NextId*) {
  // Only the 76 header with the PIN id is checked; the body of the cancel acknowledgement is
  // ignored.
  return KD_spectrum_pro_receive_response_ignore_body(dev, KD_SP_REPLY_76, kPinId, "receive pin cancel ack");
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_pin() {
  // The cleanup is attached to state 1, so it covers any failure after the PIN request has gone
  // out.
  static const auto cleanup = Builder("cleanup")
                                  .add_state(3, "Cancelling PIN request (cleanup)", st_cancel_pin)
                                  .add_state(4, "Receiving cancel PIN ack (cleanup)", st_receive_pin_cancel)
                                  .build();
  static const auto def = Builder("request user pin entry")
                              .add_state(1, "Requesting pin from user", st_request_pin, cleanup)
                              .add_state(2, "Receiving pin from user", st_receive_pin)
                              .build();
  return def;
}

bool KD_spectrum_pro_parse_pin_reply(KD_dev_t* dev, base::Cursor& in) {
  const char* name = kPinReplyName;
  if (!KD_spectrum_pro_consume_header(in, KD_SP_REPLY_76, kPinId)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed response message header", name);
    return false;
  }
  in.skip(2);
  // After the 76 header and two skipped bytes comes a mode byte: 1 carries the PIN, 0 is logged as
  // a cancel, and 2 or more as invalid.
  const auto mode = in.read_byte();
  if (!mode) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: no mode byte", name);
    return false;
  }
  if (*mode >= 2) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: invalid mode byte", name);
    return false;
  }
  if (*mode == 0) {
    KD_idtech_log_error(dev, KD_RESULT_CANCEL, "Cancelled");
    return false;
  }
  // The KSN and the PIN block follow as two fields, and both must be present and non-empty before
  // anything is stored.
  const auto ksn = KD_spectrum_pro_parse_field(in);
  if (!ksn || ksn->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: KSN missing", name);
    return false;
  }
  const auto pin = KD_spectrum_pro_parse_field(in);
  if (!pin || pin->empty()) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: PIN block missing", name);
    return false;
  }
  base::Dict& results = KD_dev_results(dev);
  results.set("ksn", base::hex_encode(*ksn));
  // The PIN block is stored as hex, and this local hex copy is wiped once it has been handed to
  // the results.
  std::string block = base::hex_encode(*pin);
  results.set("pin", block);
  base::secure_wipe(block);
  return true;
}
