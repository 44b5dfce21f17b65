// The RBA entry points: the steps of kd_entry.h, one row of Rules::rows each, with these checks:
//   - T (a transaction operation): 4 VERSIONNOTSUPPORTED when the version may not run
//     transactions;
//   - card-transaction rule (key 17): "idle" refuses with 3 CANNOTRUN while a card transaction
//     is open, "open" when none is;
// and clears (full, partial, none; open also forgets the pole keys). The store step is the
// entry point's own, which may still refuse. A slot is offered only when the flows it may
// install are built.

#include "libnorvik/core/kd_entry.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_message.h"

#include <memory>
#include <vector>

namespace {

using F = KD_rba_flow_t;

// Routes each RBA entry point through one row of Rules::rows. Every public KD_dev_rba_* function
// passes only its Slot to Entries::enter, sometimes with a store step. The table then uses the
// hooks Rules supplies: has_device, check, clear, install and built. A store step either returns
// nothing, or returns Stored::row_flow, Stored::refuse or Stored::install to choose a different
// flow. KD_rba_fill_entry_slots hands each function to Entries::offer, together with any extra
// flow its store step may install. The enumerators of Slot must stay in the same order as the
// rows, which the static_assert checks at compile time.
enum class Slot {
  set_lang,
  open,
  open_ipclient,
  open_reboot,
  heartbeat,
  close,
  reboot,
  remove_card,
  payment_begin,
  payment_start,
  payment_start_cancel,
  payment_continue,
  payment_complete,
  nonfinancial_swipe,
  keyed,
  pin,
  signature,
  input,
  cardclass,
  select_amount,
  confirm,
  e2e_load,
  display_string,
  upload_file,
  print,
  set_datetime,
  get_loadid,
  load,
};

// The card-transaction rule.
using Card = KD_entry_check_t;

// Rules::check tests the transaction flag before the card rule. A version without transaction
// support therefore gets VERSIONNOTSUPPORTED even when the card rule would also refuse.
struct Check {
  bool trans;  // T
  Card card;
};

// partial calls KD_dev_rba_clear_state with false and full calls it with true. full_open first
// removes the pole-shown and zero-amount keys, then does everything full does. none leaves the
// state untouched; payment_start_cancel and nonfinancial_swipe use it.
enum class Clear { none, partial, full, full_open };

// The T column: a transaction operation, refused on versions that may not run transactions.
constexpr bool T = true;
// Marks rows without the T check. set_lang, open, display_string and the other unmarked rows still
// run on versions whose may_run_trans is false.
constexpr bool _ = false;

// Each Row holds a slot, its Check, its Clear and the flow it installs. The static functions are
// the device-specific hooks the generic table is built on.
struct Rules : KD_entry_rules_t<Slot, Check, Clear, KD_rba_flow_t> {
  // nonfinancial_swipe names the payment_start flow, and payment_start_cancel installs
  // emv_start_cancel. Both have Clear::none, so the state of an open transaction is not cleared by
  // them.
  static constexpr Row rows[] = {
      {Slot::set_lang, {_, Card::idle}, Clear::full, F::set_lang},
      {Slot::open, {_, Card::none}, Clear::full_open, F::open},
      {Slot::open_ipclient, {_, Card::none}, Clear::full_open, F::open_ipclient},
      {Slot::open_reboot, {_, Card::none}, Clear::full, F::open_reboot},
      {Slot::heartbeat, {_, Card::none}, Clear::full, F::heartbeat},
      {Slot::close, {_, Card::none}, Clear::full, F::close},
      {Slot::reboot, {_, Card::none}, Clear::full, F::reboot},
      {Slot::remove_card, {_, Card::none}, Clear::full, F::remove_card},
      {Slot::payment_begin, {T, Card::none}, Clear::full, F::payment_begin},
      {Slot::payment_start, {T, Card::none}, Clear::full, F::payment_start},
      {Slot::payment_start_cancel, {T, Card::open}, Clear::none, F::emv_start_cancel},
      {Slot::payment_continue, {T, Card::open}, Clear::partial, F::payment_continue},
      {Slot::payment_complete, {T, Card::open}, Clear::partial, F::payment_complete},
      {Slot::nonfinancial_swipe, {T, Card::none}, Clear::none, F::payment_start},
      {Slot::keyed, {T, Card::idle}, Clear::full, F::keyed},
      {Slot::pin, {T, Card::idle}, Clear::full, F::pin},
      {Slot::signature, {T, Card::idle}, Clear::full, F::signature},
      {Slot::input, {T, Card::idle}, Clear::full, F::input},
      {Slot::cardclass, {T, Card::idle}, Clear::full, F::cardclass},
      {Slot::select_amount, {T, Card::idle}, Clear::full, F::select_amount},
      {Slot::confirm, {T, Card::idle}, Clear::full, F::confirm},
      {Slot::e2e_load, {T, Card::idle}, Clear::full, F::e2e_load},
      {Slot::display_string, {_, Card::idle}, Clear::full, F::display_string},
      {Slot::upload_file, {_, Card::idle}, Clear::full, F::upload_file},
      {Slot::print, {T, Card::idle}, Clear::full, F::print},
      {Slot::set_datetime, {_, Card::idle}, Clear::full, F::set_datetime},
      {Slot::get_loadid, {T, Card::idle}, Clear::full, F::get_loadid},
      {Slot::load, {T, Card::idle}, Clear::full, F::load},
  };

  // True only when KD_dev_rba finds RBA state attached to dev.
  static bool has_device(KD_dev_t* dev) { return KD_dev_rba(dev) != nullptr; }

  // Rules 2 and 3.
  static KD_result_t check(KD_dev_t* dev, Check check) {
    // Example: the pin row is {T, idle}. On a version with may_run_trans false it returns
    // VERSIONNOTSUPPORTED before the card-transaction key is even read.
    if (check.trans && !KD_dev_rba(dev)->may_run_trans) return KD_RESULT_VERSIONNOTSUPPORTED;
    // A missing key is read as false, meaning no card transaction is open. Rows marked Card::open,
    // such as payment_continue, are therefore refused until some flow sets the key.
    return KD_entry_check_card(check.card, dev->store.get_bool(KD_RBA_KEY_CARD_TXN_OPEN).value_or(false));
  }

  static void clear(KD_dev_t* dev, Clear clear) {
    switch (clear) {
      case Clear::none:
        break;
      case Clear::partial:
        KD_dev_rba_clear_state(dev, false);
        break;
      // The fall-through makes open and open_ipclient do the full clear as well, after forgetting
      // the two keys.
      case Clear::full_open:
        dev->store.remove(KD_RBA_KEY_POLE_SHOWN);
        dev->store.remove(KD_RBA_KEY_ZERO_AMOUNT);
        [[fallthrough]];
      case Clear::full:
        KD_dev_rba_clear_state(dev, true);
        break;
    }
  }

  // Returns whatever KD_dev_rba_install reports for installing the flow on this device.
  static bool install(KD_dev_t* dev, Flow flow) { return KD_dev_rba_install(dev, flow); }
  // A flow counts as built when KD_rba_flow_builder returns a builder for it.
  static bool built(Flow flow) { return KD_rba_flow_builder(flow) != nullptr; }
};

using Entries = KD_entry_table_t<Rules>;
static_assert(Entries::rows_in_slot_order(), "one row per entry point, in the order of Slot");

using Stored = Entries::Stored;

}  // namespace

// These entry points store nothing, so their row alone decides the checks, the clear and the flow.
KD_result_t KD_dev_rba_set_lang(KD_dev_t* dev) { return Entries::enter(dev, Slot::set_lang); }
KD_result_t KD_dev_rba_open(KD_dev_t* dev) { return Entries::enter(dev, Slot::open); }
KD_result_t KD_dev_rba_open_ipclient(KD_dev_t* dev) { return Entries::enter(dev, Slot::open_ipclient); }
KD_result_t KD_dev_rba_open_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::open_reboot); }
KD_result_t KD_dev_rba_heartbeat(KD_dev_t* dev) { return Entries::enter(dev, Slot::heartbeat); }
KD_result_t KD_dev_rba_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::reboot); }
KD_result_t KD_dev_rba_remove_card(KD_dev_t* dev) { return Entries::enter(dev, Slot::remove_card); }
KD_result_t KD_dev_rba_signature(KD_dev_t* dev) { return Entries::enter(dev, Slot::signature); }
KD_result_t KD_dev_rba_get_loadid(KD_dev_t* dev) { return Entries::enter(dev, Slot::get_loadid); }
KD_result_t KD_dev_rba_payment_start_cancel(KD_dev_t* dev) { return Entries::enter(dev, Slot::payment_start_cancel); }

KD_result_t KD_dev_rba_close(KD_dev_t* dev) {
  // A pole text still queued would go out on a terminal being closed.
  if (KD_dev_rba_t* rba = KD_dev_rba(dev)) rba->pole_tasks.cancel_all();
  // The pole tasks are cancelled before enter runs, so they are dropped even when the close itself
  // is then refused.
  return Entries::enter(dev, Slot::close);
}

KD_result_t KD_dev_rba_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces) {
  // DEBIT is written false here; payment_continue later overwrites it with the caller's choice.
  return Entries::enter(dev, Slot::payment_begin, [&](base::Store& s) {
    s.set_uint(KD_RBA_KEY_TRANTYPE, type);
    s.set_uint(KD_RBA_KEY_AMOUNT, amount);
    s.set_uint(KD_RBA_KEY_INTERFACES, interfaces);
    s.set_bool(KD_RBA_KEY_DEBIT, false);
  });
}

KD_result_t KD_dev_rba_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces, std::int64_t card_wait_ms) {
  return Entries::enter(dev, Slot::payment_start, [&](base::Store& s) {
    s.set_uint(KD_RBA_KEY_TRANTYPE, type);
    s.set_uint(KD_RBA_KEY_AMOUNT, amount);
    s.set_uint(KD_RBA_KEY_INTERFACES, interfaces);
    // A negative wait selects KD_CARD_WAIT_DEFAULT_MS. For example, -1 (which nonfinancial_swipe
    // passes) stores the default, while 0 is stored as 0.
    const std::int64_t wait = card_wait_ms < 0 ? KD_CARD_WAIT_DEFAULT_MS : card_wait_ms;
    s.set_uint(KD_RBA_KEY_CARD_WAIT_MS, static_cast<std::uint64_t>(wait));
    // payment_continue reads this flag. An amount of 0 sets it true; full_open removes it, and
    // payment_begin never writes it.
    s.set_bool(KD_RBA_KEY_ZERO_AMOUNT, amount == 0);
  });
}

KD_result_t KD_dev_rba_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit) {
  return Entries::enter(dev, Slot::payment_continue, [&](base::Store& s) {
    s.set_uint(KD_RBA_KEY_AMOUNT, amount);
    s.set_bool(KD_RBA_KEY_DEBIT, debit);
    // The decision rests on the flag payment_start stored, not on the amount passed to this call.
    // Without the flag, the row's payment_continue flow runs.
    if (!s.get_bool(KD_RBA_KEY_ZERO_AMOUNT).value_or(false)) return Stored::row_flow();
    // A zero-amount transaction is not authorised: the terminal is told the host could not be
    // reached, and the card is let go.
    s.set_text(KD_RBA_KEY_ICC_RESPONSE, "8A025A33");
    // This installs a different flow than the row names. It only works because quick_removal is
    // given to Entries::offer for this slot.
    return Stored::install(F::quick_removal);
  });
}

// The ICC text is stored exactly as given, and could_not_go_online becomes the OFFLINE flag.
KD_result_t KD_dev_rba_payment_complete(KD_dev_t* dev, std::string_view icc, bool could_not_go_online) {
  return Entries::enter(dev, Slot::payment_complete, [&](base::Store& s) {
    s.set_text(KD_RBA_KEY_ICC_RESPONSE, icc);
    s.set_bool(KD_RBA_KEY_OFFLINE, could_not_go_online);
  });
}

KD_result_t KD_dev_rba_nonfinancial_swipe(KD_dev_t* dev) {
  // Only the checks of this row are applied here. The clearing and the flow then come from the
  // payment_start row, through the nested call below.
  const KD_result_t checked = Entries::check(dev, Slot::nonfinancial_swipe);
  if (checked != KD_RESULT_SUCCESS) return checked;
  // Starts a non-financial transaction for the magnetic reader only, with amount 0 and the default
  // card wait. Amount 0 also sets ZERO_AMOUNT.
  return KD_dev_rba_payment_start(dev, KD_TRANTYPE_NON_FINANCIAL, 0, KD_INTERFACE_MSR, -1);
}

KD_result_t KD_dev_rba_keyed(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify) {
  return Entries::enter(dev, Slot::keyed, [&](base::Store& s) {
    s.set_uint(KD_RBA_KEY_TRANTYPE, type);
    s.set_uint(KD_RBA_KEY_AMOUNT, amount);
    s.set_uint(KD_RBA_KEY_KEYED_VERIFY, verify);
  });
}

KD_result_t KD_dev_rba_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type) {
  return Entries::enter(dev, Slot::pin, [&](base::Store& s) {
    // An out-of-range type is refused with INVALIDUSE before anything is written. Every path must
    // return a Stored value, which is why the success path returns row_flow.
    if (type < KD_PIN_TYPE_DUKPT || type > KD_PIN_TYPE_SECCODE) return Stored::refuse(KD_RESULT_INVALIDUSE);
    s.set_text(KD_RBA_KEY_PIN_ACCOUNT, account);
    s.set_uint(KD_RBA_KEY_PIN_TYPE, type);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_rba_input(KD_dev_t* dev, KD_input_type_t type) {
  return Entries::enter(dev, Slot::input, [&](base::Store& s) {
    // Same range rule as pin: a type outside PHONENUM through ZIP is refused before the store is
    // touched.
    if (type < KD_INPUT_TYPE_PHONENUM || type > KD_INPUT_TYPE_ZIP) return Stored::refuse(KD_RESULT_INVALIDUSE);
    s.set_uint(KD_RBA_KEY_INPUT_TYPE, type);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_rba_cardclass(KD_dev_t* dev, std::uint32_t classes) {
  return Entries::enter(dev, Slot::cardclass, [&](base::Store& s) { s.set_uint(KD_RBA_KEY_CARD_CLASSES, classes); });
}

KD_result_t KD_dev_rba_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                                     std::span<const std::uint64_t> presets, bool other_allowed) {
  return Entries::enter(dev, Slot::select_amount, [&](base::Store& s) {
    s.set_uint(KD_RBA_KEY_TRANTYPE, type);
    // The presets are copied into a vector owned by the store; an empty span stores an empty
    // vector.
    s.emplace_object<std::vector<std::uint64_t>>(KD_RBA_KEY_PRESETS, presets.begin(), presets.end());
    s.set_uint(KD_RBA_KEY_SELECT_KIND, kind);
    s.set_bool(KD_RBA_KEY_OTHER_AMOUNT, other_allowed);
    s.set_uint(KD_RBA_KEY_AMOUNT, amount);
  });
}

KD_result_t KD_dev_rba_confirm(KD_dev_t* dev, std::string_view prompt) {
  return Entries::enter(dev, Slot::confirm, [&](base::Store& s) {
    const std::string text = KD_rba_message_text(prompt);
    // An empty prompt is refused, and so is a prompt from which KD_rba_message_text keeps nothing.
    if (text.empty()) return Stored::refuse(KD_RESULT_INVALIDUSE);
    s.set_text(KD_RBA_KEY_TEXT, text);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_rba_e2e_load(KD_dev_t* dev, std::string_view package, bool reload) {
  return Entries::enter(dev, Slot::e2e_load, [&](base::Store& s) {
    std::optional<base::Dict> keys = KD_rba_split_e2e_package(package);
    // A package that KD_rba_split_e2e_package cannot split ends the call with GENERICFAIL and
    // stores nothing.
    if (!keys) return Stored::refuse(KD_RESULT_GENERICFAIL);
    s.set_object(KD_RBA_KEY_E2E_KEYS, std::make_unique<base::Dict>(std::move(*keys)));
    // FORCE is only ever set here, never cleared; without reload it keeps whatever the store
    // already held.
    if (reload) s.set_bool(KD_RBA_KEY_FORCE, true);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_rba_display_string(KD_dev_t* dev, std::string_view text) {
  return Entries::enter(dev, Slot::display_string, [&](base::Store& s) {
    const std::string shown = KD_rba_message_text(text, kRbaDisplayChars);
    // An empty text is not refused: it installs the clear-screen flow, so display_string with no
    // text blanks the display. This relies on clear_screen being offered for this slot.
    if (shown.empty()) return Stored::install(F::clear_screen);
    s.set_text(KD_RBA_KEY_TEXT, shown);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_rba_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name) {
  // The data is prepared on dev by KD_dev_rba_prepare_file_upload_data rather than written through
  // the store handle.
  return Entries::enter(dev, Slot::upload_file,
                        [&](base::Store&) { KD_dev_rba_prepare_file_upload_data(dev, data, device_name); });
}

KD_result_t KD_dev_rba_print(KD_dev_t* dev, std::span<const std::uint8_t> data) {
  return Entries::enter(dev, Slot::print, [&](base::Store&) { KD_dev_rba_prepare_print_data(dev, data); });
}

KD_result_t KD_dev_rba_set_datetime(KD_dev_t* dev, std::int64_t seconds) {
  return Entries::enter(dev, Slot::set_datetime, [&](base::Store& s) { s.set_int(KD_RBA_KEY_TIMESTAMP, seconds); });
}

KD_result_t KD_dev_rba_load(KD_dev_t* dev, bool full) {
  return Entries::enter(dev, Slot::load, [&](base::Store& s) {
    // With full false, FORCE is left as it was.
    if (full) s.set_bool(KD_RBA_KEY_FORCE, true);
  });
}

void KD_rba_fill_entry_slots(KD_dev_ops_t& ops) {
  Entries::offer(ops.set_lang, KD_dev_rba_set_lang, Slot::set_lang);
  Entries::offer(ops.open, KD_dev_rba_open, Slot::open);
  Entries::offer(ops.open_ipclient, KD_dev_rba_open_ipclient, Slot::open_ipclient);
  Entries::offer(ops.open_reboot, KD_dev_rba_open_reboot, Slot::open_reboot);
  Entries::offer(ops.heartbeat, KD_dev_rba_heartbeat, Slot::heartbeat);
  Entries::offer(ops.close, KD_dev_rba_close, Slot::close);
  Entries::offer(ops.reboot, KD_dev_rba_reboot, Slot::reboot);
  Entries::offer(ops.remove_card, KD_dev_rba_remove_card, Slot::remove_card);
  Entries::offer(ops.payment_begin, KD_dev_rba_payment_begin, Slot::payment_begin);
  Entries::offer(ops.payment_start, KD_dev_rba_payment_start, Slot::payment_start);
  Entries::offer(ops.payment_start_cancel, KD_dev_rba_payment_start_cancel, Slot::payment_start_cancel);
  // quick_removal is passed because the payment_continue store step may install it for zero-amount
  // transactions.
  Entries::offer(ops.payment_continue, KD_dev_rba_payment_continue, Slot::payment_continue, F::quick_removal);
  Entries::offer(ops.payment_complete, KD_dev_rba_payment_complete, Slot::payment_complete);
  Entries::offer(ops.nonfinancial_swipe, KD_dev_rba_nonfinancial_swipe, Slot::nonfinancial_swipe);
  Entries::offer(ops.keyed, KD_dev_rba_keyed, Slot::keyed);
  Entries::offer(ops.pin, KD_dev_rba_pin, Slot::pin);
  Entries::offer(ops.signature, KD_dev_rba_signature, Slot::signature);
  Entries::offer(ops.input, KD_dev_rba_input, Slot::input);
  Entries::offer(ops.cardclass, KD_dev_rba_cardclass, Slot::cardclass);
  Entries::offer(ops.select_amount, KD_dev_rba_select_amount, Slot::select_amount);
  Entries::offer(ops.confirm, KD_dev_rba_confirm, Slot::confirm);
  Entries::offer(ops.e2e_load, KD_dev_rba_e2e_load, Slot::e2e_load);
  // clear_screen is passed because display_string installs it when given an empty text.
  Entries::offer(ops.display_string, KD_dev_rba_display_string, Slot::display_string, F::clear_screen);
  Entries::offer(ops.upload_file, KD_dev_rba_upload_file, Slot::upload_file);
  Entries::offer(ops.print, KD_dev_rba_print, Slot::print);
  Entries::offer(ops.set_datetime, KD_dev_rba_set_datetime, Slot::set_datetime);
  Entries::offer(ops.get_loadid, KD_dev_rba_get_loadid, Slot::get_loadid);
  Entries::offer(ops.load, KD_dev_rba_load, Slot::load);
}
