// "Confirm": a yes/no question (S11). The reply is "S11", "000" and a two-digit code; a cancel
// on the terminal ends it with a lone EOT.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"

#include "base/cursor.h"

namespace {

// The customer may think it over.
constexpr std::uint64_t kTimeoutMs = 600000;
constexpr std::size_t kLines = 4;
constexpr std::size_t kLineChars = 16;

// On success the text is the "confirmed" value, else the error.
constexpr KD_xpi_code_row_t kCodes[] = {
    {0, KD_RESULT_SUCCESS, "yes"},
    {2, KD_RESULT_SUCCESS, "no"},
    {1, KD_RESULT_CORRECTION, "Correction"},
    {4, KD_RESULT_TIMEOUT, "Timeout"},
};

// Pending messages are cleared before S11 is queued. The question is the first stored prompt, or
// an empty text when there is none, laid out in 4 lines of 16 characters; the 10-minute timeout
// starts only once the request is queued.
int st_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  const KD_xpi_prompts_t* prompts = KD_xpi_prompts(dev->store);
  base::Buffer p;
  KD_dev_xpi_append_display_message(p, prompts != nullptr && !prompts->empty() ? prompts->front() : "", kLines,
                                    kLineChars, false);
  KD_dev_xpi_add_buf_message(dev, "S11", std::move(p), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

int st_response(KD_dev_t* dev, NextId*) {
  const auto msg = KD_dev_xpi_take_reply(dev);
  // kWait keeps this state polled until a reply arrives.
  if (!msg) return kWait;
  const std::string_view m = msg->bytes.view();
  if (KD_xpi_is_eot(m)) return KD_dev_xpi_apply(dev, KD_xpi_outcome_t::fail(KD_RESULT_CANCEL, "Canceled"));
  // Skips the three-character command echo; std::min keeps substr in range, so a reply shorter
  // than three bytes parses as an empty body and fails as an unknown return code.
  return KD_dev_xpi_apply(dev, KD_xpi_read_confirm(m.substr(std::min<std::size_t>(3, m.size())), KD_dev_results(dev)));
}

}  // namespace

// The body must start with 000, then two ASCII digits are looked up in kCodes: 00002 stores
// confirmed = no and returns an empty, successful outcome, 00001 fails with Correction, and 00007
// fails as Unsupported selection 7.
KD_xpi_outcome_t KD_xpi_read_confirm(std::string_view body, base::Dict& out) {
  if (!body.starts_with("000")) return KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR, "Unknown return code");
  base::Cursor c(body.substr(3));
  const auto code = c.read_uint(2, base::UintKind::ascii);
  for (const KD_xpi_code_row_t& row : kCodes) {
    // An unreadable code matches no row and is reported as selection -1.
    if (!code || static_cast<std::int64_t>(*code) != row.code) continue;
    if (row.result != KD_RESULT_SUCCESS) return KD_xpi_outcome_t::fail(row.result, std::string(row.text));
    out.set("confirmed", row.text);
    return {};
  }
  return KD_xpi_outcome_t::fail(KD_RESULT_DEVICE_ERROR,
                                "Unsupported selection " + std::to_string(code ? static_cast<long long>(*code) : -1));
}

KD_flow_def_t KD_dev_xpi_flow_confirm() {
  static const auto def = Builder("Confirm")
                              .add_state(2, "Sending request", st_request)
                              .add_state(3, "Processing response", st_response)
                              .build();
  return def;
}
