/*
 * Decides whether an approved sale needs a signature, captures one on the terminal and uploads it
 * to the payment server, falling back to the reply's "v_need_signature" whenever capture or upload
 * does not happen. The enter state ends the machine, starts KD_dev_signature, or jumps straight to
 * the upload when the record already holds an image. The process state stores the image, or sends
 * a timeout, cancel or failure to the reversal sub-machine, whose end always ends this machine
 * done. After the upload request and the no-fail send, the last state sets SIGCAPTURED only for an
 * approved upload answer.
 */
#include "service/flows/signature.h"

#include <algorithm>
#include <cstdint>

#include "base/money.h"
#include "base/text.h"
#include "libnorvik/core/kd_ops.h"
#include "service/core/devices_steps.h"
#include "service/core/settings.h"
#include "service/core/txn_amounts.h"
#include "service/flows/reversal.h"
#include "service/flows/trevala_send.h"

namespace {

// Ids that state functions jump to by setting `next`; they must match the ids given to the builder
// below.
constexpr base::StateId state_reverse = 4;
constexpr base::StateId state_sig_check = 5;
constexpr base::StateId state_upload = 6;

// Used only as the PIN bypass floor when nocvmfloor is unset; an unset floor puts no sale under
// it.
constexpr std::uint64_t default_floor = 5000;  // 50.00
// Bit 2 counts as card-not-present too, though no industry code sets it today.
constexpr std::uint32_t cnp_industries = 0x2 | V_MERCH_INDUSTRY_MOTO;
constexpr std::string_view signature_cvms[] = {"sig", "pinsig", "onlinepinsig"};

bool approved(const v_txn_t& txn) { return txn.outcome == v_outcome_t::APPROVED; }
std::uint32_t industry(const v_txn_t& txn) { return txn.merchinfo ? txn.merchinfo->industry : 0; }

void need_paper(v_txn_t& txn) { txn.reply.set("v_need_signature", "yes"); }

int state_sig_enter(v_txn_t* txn, base::NextId* next) {
  // A record without a ttid ends the machine with nothing set, neither a capture nor a request for
  // paper.
  if (txn->ttid.empty()) return V_SM_DONE;
  // An image kept from an earlier run skips the need rules and the capture and goes straight to
  // the upload.
  if (!txn->sigimage.empty()) {
    *next = state_upload;
    return V_SM_NEXT;
  }
  if (!v_sig_needed(*txn)) return V_SM_DONE;

  const bool capable = (txn->caps & KD_CAPS_SIGNATURE) != 0 && txn->device;
  // No capability, no device or the nosignature flag: paper is asked for, except at a merchant
  // whose industry has the restservice bit.
  if (!capable || (txn->flags & V_FLAG_NOSIGNATURE) != 0) {
    if ((industry(*txn) & V_MERCH_INDUSTRY_RESTSERVICE) == 0) need_paper(*txn);
    return V_SM_DONE;
  }
  // Without the "imageadd" admin type the image could not be uploaded, so paper is asked for
  // instead of a capture.
  if (!txn->merchinfo || !txn->merchinfo->admintypes.contains("imageadd")) {
    need_paper(*txn);
    return V_SM_DONE;
  }
  // A capture that started waits in state 2; one that did not start asks for paper and ends.
  if (KD_dev_signature(txn->device, v_devices_event_done, v_devices_thunk(*txn)) == KD_RESULT_SUCCESS) return V_SM_NEXT;
  need_paper(*txn);
  return V_SM_DONE;
}

// Sets the result and the reversal's reason, then goes to state 4 so that the approval is taken
// back.
int take_back(v_txn_t& txn, v_errcode_t code, std::string_view text, std::string_view reason, base::NextId* next) {
  v_txn_set_result(txn, code, text);
  v_reversal_set_reason(txn, reason);
  *next = state_reverse;
  return V_SM_NEXT;
}

int state_sig_process(v_txn_t* txn, base::NextId* next) {
  base::Dict result(true);
  switch (v_devices_get_res(*txn, &result)) {
    case KD_RESULT_SUCCESS:
      // A successful capture may still carry no "image"; state 5 then asks for paper.
      txn->sigimage = result.get_or("image");
      *next = state_sig_check;
      return V_SM_NEXT;
    case KD_RESULT_TIMEOUT: {
      const std::string* timeout = v_settings_get_value_key(V_KEY_VANTREL_SIGNATURETIMEOUT);
      // Compared case-insensitively: with "ignore", a timeout keeps the approval, asks for paper
      // and marks the reply "v_signature_timeout".
      if (timeout && base::iequals(*timeout, "ignore")) {
        need_paper(*txn);
        txn->reply.set("v_signature_timeout", "yes");
        return V_SM_DONE;
      }
      return take_back(*txn, v_errcode_t::TIMEOUT, "Signature not captured", "CUSTOMERCANCEL", next);
    }
    case KD_RESULT_CANCEL:
      return take_back(*txn, v_errcode_t::CANCELED, "Canceled", "CUSTOMERCANCEL", next);
    default:
      return take_back(*txn, v_errcode_t::DEVICE_ERROR, "Signature request failed", "DEVICEFAILURE", next);
  }
}

// Whatever the reversal answers, the machine ends done, keeping the result that take_back set.
int post_reverse(v_txn_t*, int, base::NextId*) { return V_SM_DONE; }

int state_sig_done(v_txn_t* txn, base::NextId*) {
  // V_SM_NEXT runs state 6, the upload request.
  if (!txn->sigimage.empty()) return V_SM_NEXT;
  need_paper(*txn);
  return V_SM_DONE;
}

int state_upload_request(v_txn_t* txn, base::NextId*) {
  txn->srv_req.set("action", "admin");
  txn->srv_req.set("admin", "imageadd");
  txn->srv_req.set("image_type", "signature");
  txn->srv_req.set("ttid", txn->ttid);
  txn->srv_req.set("image", txn->sigimage);
  return V_SM_NEXT;
}

int state_trevala_sig_done(v_txn_t* txn, base::NextId*) {
  // Only an approved upload answer sets SIGCAPTURED; any other answer asks for paper.
  if (txn->srv_state == v_srv_state_t::APPROVED) {
    txn->flowflags |= V_FLOWFLAG_SIGCAPTURED;
  } else {
    need_paper(*txn);
  }
  return V_SM_DONE;
}

}  // namespace

bool v_sig_needed(const v_txn_t& txn) {
  if (const v_trevala_action_class_t type = v_trevala_action_get_type(txn);
      type == V_TREVALA_ACTION_BALANCE || type == V_TREVALA_ACTION_AVSONLY || type == V_TREVALA_ACTION_ADMIN) {
    return false;
  }
  // An absent "cardpresent" counts as present; only a value that is not true rules the signature
  // out.
  if (const std::string* present = txn.request.get("cardpresent"); present && !base::is_true(*present)) return false;
  if ((industry(txn) & cnp_industries) != 0) return false;
  if (!approved(txn)) return false;

  // Example: a floor that parses to 2500 cents puts a 1999 total under it; a negative floor is
  // raised to 0, so no total is under it; when unset, under_floor is false and 5000 is used only
  // by the PIN bypass rule.
  const std::string* floor_text = v_settings_get_value_key(V_KEY_VANTREL_NOCVMFLOOR);
  const std::optional<std::int32_t> floor_cents = floor_text ? base::money_to_cents(*floor_text) : std::nullopt;
  const bool floor_set = floor_cents.has_value();
  const std::uint64_t floor = floor_set ? static_cast<std::uint64_t>(std::max<std::int32_t>(*floor_cents, 0)) : default_floor;
  // A total that cannot be computed counts as 0, which is under any positive floor that is set.
  const std::uint64_t total = v_txn_calc_amount_num(txn).value_or(0);
  const bool under_floor = floor_set && total < floor;

  if (v_txn_read_by_chip(txn)) {
    const std::string_view cvm = txn.reply.get_or("rcpt_emv_cvm");
    // A chip read with no CVM needs a signature only for a debit card whose PIN was bypassed, with
    // the total at or above the floor (5000 when unset).
    if (base::iequals(cvm, "none")) {
      return (txn.cardclass & (V_CARDCLASS_DEBIT | V_CARDCLASS_OTHERDEBIT)) != 0 &&
             base::is_true(txn.reply.get_or("rcpt_emv_pinbypass")) && total >= floor;
    }
    // Any of "sig", "pinsig" or "onlinepinsig", matched case-insensitively, needs a signature
    // unless the total is under a set floor.
    const bool signature_cvm = std::any_of(std::begin(signature_cvms), std::end(signature_cvms),
                                           [&](std::string_view s) { return base::iequals(s, cvm); });
    return signature_cvm && !under_floor;
  }
  // Not read by chip: only a credit card class needs a signature.
  return (txn.cardclass & V_CARDCLASS_CREDIT) != 0 && !under_floor;
}

v_sm_def_t v_create_state_machine_signature() {
  const int sig = v_cat(v_status_t::SIGNATURE);
  const int trevala = v_cat(v_status_t::TREVALA);
  // States run in insertion order, so 8 (the send) runs before 7; state 4 is reached only through
  // take_back, since state 3 jumps over it to 5 on success.
  return v_sm_builder("Signature", v_status_t::SIGNATURE)
      .add_state(1, "Requesting signature", state_sig_enter)
      .add_state(2, "Requesting signature", v_devices_wait_for_device, nullptr, sig)
      .add_state(3, "Requesting signature", state_sig_process, nullptr, sig)
      .add_sub_machine(state_reverse, "Attempting to reverse transaction", v_create_state_machine_reversal(), nullptr,
                       post_reverse, nullptr, v_cat(v_status_t::REVERSAL))
      .add_state(state_sig_check, "Processing signature", state_sig_done, nullptr, sig)
      .add_state(state_upload, "Sending signature to Trevala", state_upload_request, nullptr, trevala)
      .add_sub_machine(8, "Sending signature to Trevala", v_create_state_machine_trevala_nofail(), nullptr, nullptr,
                       nullptr, trevala)
      .add_state(7, "Processing signature response", state_trevala_sig_done)
      .build();
}
