// Arbitrary terminal results through the states that read them: the payment, the EMV continue,
// the non-financial swipe, the card-class selection and the zip entry. Checks: nothing crashes,
// no state answers SUCCESS, and every bit field of the record stays within its mask.
//
// Input: byte 0 the state (low 3 bits) and the record (bit 3 contactless read so far, bit 4
// encryptedonly, bit 5 a reply kept by the retry question, bit 6 the reload already tried),
// byte 1 the result code, the rest the result dictionary as "key=value" lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/event_loop.h"
#include "base/text.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"
#include "service/flows/card_class.h"
#include "service/flows/card_entry.h"
#include "service/flows/swipe.h"
#include "service/flows/zip_entry.h"

namespace {

v_txn_registry_t& registry() {
  static base::EventLoop loop(base::ClockMode::manual);
  static v_txn_registry_t reg(loop, "8.4.1 BUILD 51439 (linux)");
  return reg;
}

using state_fn = int (*)(v_txn_t*, base::NextId*);
constexpr state_fn states[] = {v_state_payment_process, v_state_payment_continue_process, v_state_swipe_process,
                               v_state_cardclass_process, v_state_reqzip_process};

void check(bool ok) {
  if (!ok) std::abort();
}

base::Dict result_dict(std::string_view text) {
  base::Dict dict(true);
  for (std::string_view line : base::split(text, '\n')) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    dict.set(line.substr(0, eq), line.substr(eq + 1));
  }
  return dict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t shape = data[0];
  const state_fn state = states[(shape & 7) % std::size(states)];
  v_txn_t& txn = v_txn_create(registry(), base::Dict({{"action", "sale"}, {"amount", "10.00"}}, true), {});
  txn.action = V_ACTION_TXNREQUEST;
  if (shape & 8) txn.card_read = V_CARDREAD_CONTACTLESS;
  if (shape & 16) txn.flags |= V_FLAG_ENCRYPTEDONLY;
  if (shape & 32) {
    txn.held_reply = base::Dict({{"v_errorcode", "TREVALA_ERROR"}, {"verbiage", "Declined"}}, true);
    txn.held_outcome = v_outcome_t::DECLINED;
  }
  txn.notloaded_retried = (shape & 64) != 0;
  txn.dev_result = data[1];
  txn.dev_result_dict = result_dict(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

  base::NextId next;
  const int status = state(&txn, &next);
  check(status == V_SM_NEXT || status == V_SM_ERROR || status == V_SM_DONE);
  check(txn.result != v_errcode_t::SUCCESS);
  check((txn.card_read & ~(V_CARDREAD_CHIP | V_CARDREAD_INTERAC | V_CARDREAD_CONTACTLESS)) == 0);
  check((txn.emv_state & ~(V_EMV_DECLINED_OFFLINE | V_EMV_CHIP_MALFUNCTION | V_EMV_GOONLINE | V_EMV_NEEDCONTINUE |
                           V_EMV_NEEDCOMPLETE)) == 0);
  check((txn.entry_disabled & ~(V_INTERFACE_SWIPE | V_INTERFACE_INSERT | V_INTERFACE_TAP)) == 0);
  check(txn.emv_fallback_kind >= v_fallback_t::NONE && txn.emv_fallback_kind <= v_fallback_t::NO_AID);
  check(static_cast<int>(txn.reject_reason) >= 0 && static_cast<int>(txn.reject_reason) <= 7);
  check((txn.cardclass & ~0xffu) == 0);
  check(txn.load_needed == 0 || txn.load_needed == V_DEVICE_LOAD_EMV_AND_KEYS);
  // The disabled interfaces are the record's, never card data.
  if (state == v_state_payment_process || state == v_state_payment_continue_process) {
    check(!txn.sensitive->contains("interface_disabled"));
  }
  v_txn_destroy(&txn);
  return 0;
}
