/*
 * Library callbacks reach the record only through v_devices_find_txn(thunk), so a record that
 * ended is not touched. The device operations need a fixed order. The operation is started with
 * v_devices_event_done as its completion. v_devices_event_done stores the result in dev_result and
 * queues the runner. The wait state polls dev_result, and v_devices_get_res takes the result and
 * resets it so the next wait waits again. The translations scan small constant tables, and the
 * first matching row wins.
 */
#include "service/core/devices_steps.h"

#include "base/text.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_match.h"
#include "service/core/vocab.h"

namespace {

// Any EMV status not listed here reports WORKING with empty text.
constexpr struct {
  KD_emvstatus_t emv;
  v_status_t status;
  std::string_view text;
} emv_statuses[] = {
    {KD_EMVSTATUS_REQUESTING_PIN, v_status_t::PIN, "Requesting PIN"},
    {KD_EMVSTATUS_WAITING_CARD_REMOVAL, v_status_t::REMOVECARD, "Waiting for card removal"},
    {KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE, v_status_t::WORKING, "Requesting account type"},
    {KD_EMVSTATUS_REQUESTING_LANGUAGE, v_status_t::WORKING, "Requesting language"},
    {KD_EMVSTATUS_REQUESTING_APPLICATION, v_status_t::WORKING, "Requesting application"},
};

// Words are compared case-insensitively; an unlisted word gives KD_INPUT_TYPE_NONE.
constexpr struct {
  std::string_view word;
  KD_input_type_t type;
} input_types[] = {
    {"phonenum", KD_INPUT_TYPE_PHONENUM},
    {"invoicenum", KD_INPUT_TYPE_INVOICENUM},
    {"zip", KD_INPUT_TYPE_ZIP},
};

// Any action class missing from this table becomes KD_TRANTYPE_REFUND.
constexpr struct {
  v_trevala_action_class_t action_class;
  KD_trantype_t type;
} trantypes[] = {
    {V_TREVALA_ACTION_SALE, KD_TRANTYPE_PURCHASE},
    {V_TREVALA_ACTION_BALANCE, KD_TRANTYPE_BALANCE_INQUIRY},
    {V_TREVALA_ACTION_AVSONLY, KD_TRANTYPE_VERIFICATION},
    {V_TREVALA_ACTION_ACTIVATE, KD_TRANTYPE_ACTIVATION},
    {V_TREVALA_ACTION_GIFT_RETURN, KD_TRANTYPE_RELOAD},
    {V_TREVALA_ACTION_ADMIN, KD_TRANTYPE_ADMINISTRATIVE},
    {V_TREVALA_ACTION_CASHOUT, KD_TRANTYPE_CASHOUT},
};

// Counted separately for chip, tap and swipe tries.
constexpr std::uint32_t max_tries = 3;

}  // namespace

// ---- Device operations --------------------------------------------------------------------------

void v_devices_event_done(KD_result_t result, base::Dict& kvs, void* thunk) {
  v_txn_t* txn = v_devices_find_txn(thunk);
  if (!txn) return;
  // 0 means "no result yet" to the wait state.
  txn->dev_result = result == KD_RESULT_NONE ? KD_RESULT_GENERICFAIL : result;
  txn->dev_result_dict = kvs;
  // The runner is only queued, so the next state runs later on the loop and not inside the
  // library's callback.
  v_txn_queue_runner(*txn);
}

void v_devices_update_status(KD_emvstatus_t status, void* thunk) {
  v_txn_t* txn = v_devices_find_txn(thunk);
  if (!txn) return;
  for (const auto& row : emv_statuses) {
    if (row.emv == status) return v_status_update(*txn, row.status, row.text);
  }
  v_status_update(*txn, v_status_t::WORKING, {});
}

int v_devices_wait_for_device(v_txn_t* txn, base::NextId*) {
  // A result stored before this state was entered is seen at once, with no wait.
  return txn->dev_result == KD_RESULT_NONE ? base::sm::kWait : base::sm::kNext;
}

KD_result_t v_devices_get_res(v_txn_t& txn, base::Dict* out) {
  const auto result = static_cast<KD_result_t>(txn.dev_result);
  // Reset first, so the next wait state waits for a new completion.
  txn.dev_result = KD_RESULT_NONE;
  base::Dict taken = std::move(txn.dev_result_dict);
  txn.dev_result_dict = base::Dict(true);
  // With result NONE, `out` gets an empty dictionary even if one had been stored.
  if (out) *out = result == KD_RESULT_NONE ? base::Dict(true) : std::move(taken);
  return result;
}

std::string v_devices_error(const base::Dict& dict, std::string_view fallback) {
  const std::string_view error = dict.get_or("error");
  // A present but empty "error" counts as missing.
  return std::string(error.empty() ? fallback : error);
}

// ---- Dialog callbacks ---------------------------------------------------------------------------

void v_devices_wait_for_gui(void* thunk) {
  // Posted, since the dialog calls this from its own thread.
  v_devices_post_to_txn(thunk, [thunk](v_txn_t& txn) {
    v_txn_queue_runner(txn);
    // Queued behind the runner, so the status page comes once the entry was taken.
    txn.registry().loop().queue_task([thunk] {
      // Looked up again because the record may have ended, or dropped its dialog, before this task
      // ran.
      if (v_txn_t* live = v_devices_find_txn(thunk); live && live->gui) v_gui_show_status();
    });
  });
}

void v_devices_gui_canceled(v_gui_cancel_reason_t reason, void* thunk) {
  // Every reason other than TIMEOUT counts as CANCELED.
  const v_txn_cancel_t how =
      reason == v_gui_cancel_reason_t::TIMEOUT ? v_txn_cancel_t::TIMED_OUT : v_txn_cancel_t::CANCELED;
  v_devices_post_to_txn(thunk, [how](v_txn_t& txn) { v_txn_set_txn_canceled(txn, how); });
}

// ---- Translations -------------------------------------------------------------------------------

std::uint32_t v_get_entrymodes(const v_txn_t& txn) {
  constexpr std::uint32_t all = V_INTERFACE_SWIPE | V_INTERFACE_INSERT | V_INTERFACE_TAP;
  // For example, a chip swiped with 1 chip try gives INSERT. If the terminal lacks contact EMV,
  // insert is removed on the later lines, leaving 0, and with fewer than 3 swipes the result
  // becomes SWIPE|TAP.
  std::uint32_t modes = txn.chip_swiped && txn.chip_tries < max_tries ? V_INTERFACE_INSERT : all;
  if (txn.chip_tries >= max_tries) modes &= ~V_INTERFACE_INSERT;
  if (txn.tap_tries >= max_tries) modes &= ~V_INTERFACE_TAP;
  if ((txn.caps & KD_CAPS_EMV_CONTACT) == 0) modes &= ~V_INTERFACE_INSERT;
  if ((txn.caps & KD_CAPS_EMV_CONTACTLESS) == 0) modes &= ~V_INTERFACE_TAP;
  if (!txn.merchinfo || !txn.merchinfo->emv_contact) modes &= ~V_INTERFACE_INSERT;
  // Tap alone is dropped here, and the next line then restores swipe and tap while swipes remain.
  if (modes == V_INTERFACE_TAP || txn.swipe_tries >= max_tries) modes = 0;
  if (modes == 0 && txn.swipe_tries < max_tries) modes = V_INTERFACE_SWIPE | V_INTERFACE_TAP;
  // Applied last, so the result can still be 0 or tap alone.
  return modes & ~txn.entry_disabled;
}

KD_input_type_t v_get_inputtype(const v_txn_t& txn) {
  const std::string_view word = txn.request.get_or("v_inputtype");
  for (const auto& row : input_types) {
    if (base::iequals(word, row.word)) return row.type;
  }
  return KD_INPUT_TYPE_NONE;
}

KD_trantype_t v_get_trantype(const v_txn_t& txn) {
  const v_trevala_action_class_t action_class = v_trevala_action_get_type(txn);
  for (const auto& row : trantypes) {
    if (row.action_class == action_class) return row.type;
  }
  // The default for any class not in the table.
  return KD_TRANTYPE_REFUND;
}
