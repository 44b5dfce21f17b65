// Arbitrary payment-server answers, decoded by the client library's codec, into the card send's
// answer handling, the EMV completion's decision and the signature's. Checks: nothing crashes,
// SUCCESS comes only with an approving "code", a decline's retry class stays within 1-7, and
// the completion never turns a failure into SUCCESS; an answer that is no key=value answer is an
// unknown outcome, never retried.
//
// Input: byte 0 the card (class, read by chip/contactless, keyed, the previous retry class), byte
// 1 the terminal's completion result, the rest the answer body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/event_loop.h"
#include "libtrevala/kv_codec.h"
#include "service/core/txn.h"
#include "service/core/txn_registry.h"
#include "service/flows/cardsend.h"
#include "service/flows/emv_complete.h"
#include "service/flows/signature.h"
#include "service/flows/trevala_send.h"

namespace {

v_txn_registry_t& registry() {
  static base::EventLoop loop(base::ClockMode::manual);
  static v_txn_registry_t reg(loop, "8.4.1 BUILD 51439 (linux)");
  return reg;
}

constexpr v_cardclass_t classes[] = {V_CARDCLASS_CREDIT, V_CARDCLASS_DEBIT, V_CARDCLASS_EBTFS, V_CARDCLASS_INTERAC};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t card = data[0];
  const std::uint8_t completion = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  v_txn_t& txn = v_txn_create(registry(),
                              base::Dict({{"action", "sale"}, {"amount", "10.00"}, {"v_foodamount", "4.00"}}, true), {});
  txn.action = V_ACTION_TXNREQUEST;
  txn.cardclass = classes[card & 3];
  txn.card_read = (card & 4) ? V_CARDREAD_CHIP : ((card & 8) ? V_CARDREAD_CONTACTLESS : 0);
  if (card & 16) txn.flags |= V_FLAG_KEY;
  const int previous = (card >> 5) & 7;
  txn.retry_class = previous;

  // As the send reads a payment's answer (trevala_send.cpp): the client library's response type,
  // then the rule itself.
  trevala::Response response = trevala::decode_response(body);
  const std::string_view code = response.values.get_or("code");
  const LK_response_type type =
      response.kind == trevala::BodyKind::raw ? LK_response_type::raw : LK_response_type::kv;
  txn.srv_state =
      v_trevala_answer_may_approve(type, code) ? v_srv_state_t::APPROVED : v_srv_state_t::NOT_APPROVED;
  if (type == LK_response_type::raw) {
    txn.srv_raw = response.raw;
  } else {
    txn.srv_resp.merge(response.values);
  }

  base::NextId next;
  v_state_cardsend_end(&txn, &next);
  const bool approving = response.kind == trevala::BodyKind::kv && v_trevala_code_approves(code);
  check(txn.result != v_errcode_t::SUCCESS || approving);
  // An approval reads as AUTH to the POS, whatever word the server approved with.
  check(txn.result != v_errcode_t::SUCCESS || txn.reply.get_or("code") == "AUTH");
  if (response.kind == trevala::BodyKind::raw) {
    // No key=value answer: the outcome is unknown, and such a payment is never sent again.
    check(txn.result == v_errcode_t::TREVALA_ERROR && txn.retry_class == V_RETRY_NO);
  } else {
    check(txn.retry_class >= V_RETRY_NO && txn.retry_class <= V_RETRY_FORCE_INSERT);
  }
  for (std::string_view hidden : {"tpk", "tak", "mac", "macdata", "icc"}) check(!txn.reply.contains(hidden));

  const bool success_before = txn.result == v_errcode_t::SUCCESS;
  txn.dev_result = 1 + completion % 34;
  txn.dev_result_dict = response.values;
  next.reset();
  const int status = v_state_emv_complete_process(&txn, &next);
  check(status == base::sm::kNext || status == base::sm::kDone);
  check(txn.result != v_errcode_t::SUCCESS || success_before);

  const bool needed = v_sig_needed(txn);
  check(!needed || txn.outcome == v_outcome_t::APPROVED);

  v_txn_destroy(&txn);
  return 0;
}
