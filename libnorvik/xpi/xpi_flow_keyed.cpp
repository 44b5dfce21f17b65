// "Keyed payment": the customer types the account, the expiry and (when asked for) the
// security code; the encrypted card data follow with TRA, and the ZIP code when asked for.
//
// The reply is "S16", the two-digit code, then the account, FS, the expiry as MMYY, FS, and,
// when a security code was typed, one indicator byte and the code.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"

#include "base/cursor.h"
#include "base/wiping_allocator.h"

namespace {

// The customer's time to type the card.
constexpr std::uint64_t kTimeoutMs = 150000;
// The longest account and security code kept.
constexpr std::size_t kMaxField = 31;

std::uint64_t verify_bits(KD_dev_t* dev) { return dev->store.get_uint(KD_XPI_KEY_KEYED_VERIFY).value_or(0); }

int st_request(KD_dev_t* dev, NextId*) {
  KD_messaging_clear_pending_messages(dev);
  const bool cvv = (verify_bits(dev) & KD_KEYEDVERIFY_CVV) != 0;
  base::Buffer payload("0");
  payload.push_back(kXpiFs);
  payload.append("0101");
  payload.push_back(kXpiFs);
  payload.append(cvv ? "10" : "00");
  payload.push_back(kXpiFs);
  payload.append("999");
  KD_dev_xpi_add_buf_message(dev, "S16", std::move(payload), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

int st_response(KD_dev_t* dev, NextId*) { return KD_dev_xpi_msr_keyed_reply(dev, KD_xpi_read_keyed); }

bool pre_zip(KD_dev_t* dev, int*, NextId*) {
  if ((verify_bits(dev) & KD_KEYEDVERIFY_ZIP) == 0) return false;
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, KD_MSG_ENTER_ZIP_CODE).value_or(""));
  dev->store.set_text(KD_XPI_KEY_OP_KIND, "zip");
  return true;
}

}  // namespace

KD_xpi_outcome_t KD_xpi_read_keyed(std::string_view body, base::Dict& out) {
  const auto bad = [] { return KD_xpi_outcome_t::fail(KD_RESULT_BADREAD, "Failed to parse keyed entry"); };
  base::Cursor c(body);
  const auto account = c.read_text_until(static_cast<char>(kXpiFs));
  const auto expiry = c.read_text(4);
  if (!account || account->empty() || !expiry) return bad();
  out.set("account", account->substr(0, kMaxField));
  base::SecureString swapped(expiry->substr(2, 2));
  swapped += expiry->substr(0, 2);
  out.set("expdate", swapped);
  base::wipe(swapped);
  c.skip(1);
  if (c.skip(1) && !c.at_end()) out.set("cv", c.rest_text().substr(0, kMaxField));
  return {};
}

KD_flow_def_t KD_dev_xpi_flow_keyed() {
  static const auto def =
      Builder("Keyed payment")
          .add_state(1, "Requesting keyed entry", st_request, KD_dev_xpi_cleanup_cancel())
          .add_state(2, "Processing keyed response", st_response)
          .add_sub_machine(3, "Requesting encrypted card data", KD_dev_xpi_flow_enc_card_data(), KD_xpi_pre_tra)
          .add_sub_machine(4, "Requesting ZIP code", KD_dev_xpi_flow_request_input(), pre_zip)
          .build();
  return def;
}
