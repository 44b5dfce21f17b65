// "Starting payment" on the magnetic stripe: the swipe request, its reply, and the encrypted
// card data when the terminal encrypts (TRA).
//
// The reply is "S20", the two-digit code, then the terminal's fields: track 2, FS, track 1, FS,
// a field this driver does not use, FS, and the entry digit (1: read contactless). "trackdata"
// is track 1 followed by track 2, which is what the encrypted card data split at ';' expects.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"

#include "base/cursor.h"
#include "base/wiping_allocator.h"

namespace {

// The customer's time to swipe.
constexpr std::uint64_t kTimeoutMs = 150000;

int st_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  base::Buffer payload("000");
  if (const std::uint64_t amount = dev->store.get_uint(KD_XPI_KEY_AMOUNT).value_or(0); amount != 0) {
    payload.push_back(kXpiFs);
    payload.append(std::to_string(amount));
  }
  KD_dev_xpi_add_buf_message(dev, "S20", std::move(payload), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

int st_response(KD_dev_t* dev, NextId*) { return KD_dev_xpi_msr_keyed_reply(dev, KD_xpi_read_swipe); }

}  // namespace

KD_xpi_outcome_t KD_xpi_read_swipe(std::string_view body, base::Dict& out) {
  base::Cursor c(body);
  const std::string_view track2 = KD_xpi_read_field(c);
  const std::string_view track1 = KD_xpi_read_field(c);
  // A success without any track would be a sale without a card.
  if (track1.empty() && track2.empty()) return KD_xpi_outcome_t::fail(KD_RESULT_BADREAD, "Failed to parse trackdata");
  base::SecureString trackdata(track1);
  trackdata += track2;
  out.set("trackdata", trackdata);
  base::wipe(trackdata);
  if (c.skip_past(kXpiFs) && c.peek() == '1') out.set("rfid", "yes");
  return {};
}

KD_flow_def_t KD_dev_xpi_flow_swipe() {
  static const auto def =
      Builder("Starting payment")
          .add_state(1, "Requesting swipe", st_request, KD_dev_xpi_cleanup_cancel())
          .add_state(2, "Processing swipe response", st_response)
          .add_sub_machine(3, "Requesting encrypted card data", KD_dev_xpi_flow_enc_card_data(), KD_xpi_pre_tra)
          .build();
  return def;
}
