// The RBA entry points. Each follows the same rules, one row of kRules each:
//   1. no device: 5 INVALIDUSE;
//   2. T (a transaction operation): 4 VERSIONNOTSUPPORTED when the version may not run
//      transactions;
//   3. card-transaction rule (key 17): "idle" refuses with 3 CANNOTRUN while a card transaction
//      is open, "open" when none is;
//   4. clear the per-operation state (full, partial, none; open also forgets the pole keys);
//   5. store the arguments and install the flow; 1 SUCCESS.
// Step 5 is the entry point's own (its store function), which may still refuse.

#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_message.h"

#include <memory>
#include <vector>

namespace {

using F = KD_rba_flow_t;

enum class Entry {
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

enum class Card { any, idle, open };
enum class Clear { none, partial, full, full_open };

struct Rule {
  Entry entry;
  bool trans;  // T
  Card card;
  Clear clear;
};

// The T column: a transaction operation, refused on versions that may not run transactions.
constexpr bool T = true;
constexpr bool _ = false;

constexpr Rule kRules[] = {
    {Entry::set_lang, _, Card::idle, Clear::full},
    {Entry::open, _, Card::any, Clear::full_open},
    {Entry::open_ipclient, _, Card::any, Clear::full_open},
    {Entry::open_reboot, _, Card::any, Clear::full},
    {Entry::heartbeat, _, Card::any, Clear::full},
    {Entry::close, _, Card::any, Clear::full},
    {Entry::reboot, _, Card::any, Clear::full},
    {Entry::remove_card, _, Card::any, Clear::full},
    {Entry::payment_begin, T, Card::any, Clear::full},
    {Entry::payment_start, T, Card::any, Clear::full},
    {Entry::payment_start_cancel, T, Card::open, Clear::none},
    {Entry::payment_continue, T, Card::open, Clear::partial},
    {Entry::payment_complete, T, Card::open, Clear::partial},
    {Entry::nonfinancial_swipe, T, Card::any, Clear::none},
    {Entry::keyed, T, Card::idle, Clear::full},
    {Entry::pin, T, Card::idle, Clear::full},
    {Entry::signature, T, Card::idle, Clear::full},
    {Entry::input, T, Card::idle, Clear::full},
    {Entry::cardclass, T, Card::idle, Clear::full},
    {Entry::select_amount, T, Card::idle, Clear::full},
    {Entry::confirm, T, Card::idle, Clear::full},
    {Entry::e2e_load, T, Card::idle, Clear::full},
    {Entry::display_string, _, Card::idle, Clear::full},
    {Entry::upload_file, _, Card::idle, Clear::full},
    {Entry::print, T, Card::idle, Clear::full},
    {Entry::set_datetime, _, Card::idle, Clear::full},
    {Entry::get_loadid, T, Card::idle, Clear::full},
    {Entry::load, T, Card::idle, Clear::full},
};

constexpr bool rules_in_entry_order() {
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    if (static_cast<std::size_t>(kRules[i].entry) != i) return false;
  }
  return static_cast<std::size_t>(Entry::load) + 1 == std::size(kRules);
}
static_assert(rules_in_entry_order(), "one rule per entry point, in the order of Entry");

// What an entry point's store step decided: the flow to install, or a refusal.
struct Stored {
  KD_result_t answer = KD_RESULT_SUCCESS;
  F flow = F::count;
};
Stored install(F flow) { return {KD_RESULT_SUCCESS, flow}; }
Stored refuse(KD_result_t answer) { return {answer, F::count}; }

// Steps 1-3.
KD_result_t check(KD_dev_t* dev, const Rule& rule) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  if (rba == nullptr) return KD_RESULT_INVALIDUSE;
  if (rule.trans && !rba->may_run_trans) return KD_RESULT_VERSIONNOTSUPPORTED;
  const bool card_open = dev->store.get_bool(rba_key::card_txn_open).value_or(false);
  if ((rule.card == Card::idle && card_open) || (rule.card == Card::open && !card_open)) {
    return KD_RESULT_CANNOTRUN;
  }
  return KD_RESULT_SUCCESS;
}

template <class Store>
KD_result_t enter(KD_dev_t* dev, Entry entry, Store store) {
  const Rule& rule = kRules[static_cast<std::size_t>(entry)];
  if (const KD_result_t checked = check(dev, rule); checked != KD_RESULT_SUCCESS) return checked;
  switch (rule.clear) {
    case Clear::none:
      break;
    case Clear::partial:
      KD_dev_rba_clear_state(dev, false);
      break;
    case Clear::full_open:
      dev->store.remove(rba_key::pole_shown);
      dev->store.remove(rba_key::zero_amount);
      [[fallthrough]];
    case Clear::full:
      KD_dev_rba_clear_state(dev, true);
      break;
  }
  const Stored stored = store(dev->store);
  if (stored.answer != KD_RESULT_SUCCESS) return stored.answer;
  return KD_dev_rba_install(dev, stored.flow) ? KD_RESULT_SUCCESS : KD_RESULT_FUNCNOTSUPPORTED;
}

// Entry points that store nothing.
KD_result_t enter_plain(KD_dev_t* dev, Entry entry, F flow) {
  return enter(dev, entry, [flow](base::Store&) { return install(flow); });
}

}  // namespace

KD_result_t KD_dev_rba_set_lang(KD_dev_t* dev) { return enter_plain(dev, Entry::set_lang, F::set_lang); }
KD_result_t KD_dev_rba_open(KD_dev_t* dev) { return enter_plain(dev, Entry::open, F::open); }
KD_result_t KD_dev_rba_open_ipclient(KD_dev_t* dev) {
  return enter_plain(dev, Entry::open_ipclient, F::open_ipclient);
}
KD_result_t KD_dev_rba_open_reboot(KD_dev_t* dev) { return enter_plain(dev, Entry::open_reboot, F::open_reboot); }
KD_result_t KD_dev_rba_heartbeat(KD_dev_t* dev) { return enter_plain(dev, Entry::heartbeat, F::heartbeat); }
KD_result_t KD_dev_rba_reboot(KD_dev_t* dev) { return enter_plain(dev, Entry::reboot, F::reboot); }
KD_result_t KD_dev_rba_remove_card(KD_dev_t* dev) { return enter_plain(dev, Entry::remove_card, F::remove_card); }
KD_result_t KD_dev_rba_signature(KD_dev_t* dev) { return enter_plain(dev, Entry::signature, F::signature); }
KD_result_t KD_dev_rba_get_loadid(KD_dev_t* dev) { return enter_plain(dev, Entry::get_loadid, F::get_loadid); }
KD_result_t KD_dev_rba_payment_start_cancel(KD_dev_t* dev) {
  return enter_plain(dev, Entry::payment_start_cancel, F::emv_start_cancel);
}

KD_result_t KD_dev_rba_close(KD_dev_t* dev) {
  // A pole text still queued would go out on a terminal being closed.
  if (KD_dev_rba_t* rba = KD_dev_rba(dev)) rba->pole_tasks.cancel_all();
  return enter_plain(dev, Entry::close, F::close);
}

KD_result_t KD_dev_rba_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces) {
  return enter(dev, Entry::payment_begin, [&](base::Store& s) {
    s.set_uint(rba_key::trantype, type);
    s.set_uint(rba_key::amount, amount);
    s.set_uint(rba_key::interfaces, interfaces);
    s.set_bool(rba_key::debit, false);
    return install(F::payment_begin);
  });
}

KD_result_t KD_dev_rba_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces, std::int64_t card_wait_ms) {
  return enter(dev, Entry::payment_start, [&](base::Store& s) {
    s.set_uint(rba_key::trantype, type);
    s.set_uint(rba_key::amount, amount);
    s.set_uint(rba_key::interfaces, interfaces);
    s.set_uint(rba_key::card_wait_ms, card_wait_ms < 0 ? 150000 : static_cast<std::uint64_t>(card_wait_ms));
    s.set_bool(rba_key::zero_amount, amount == 0);
    return install(F::payment_start);
  });
}

KD_result_t KD_dev_rba_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit) {
  return enter(dev, Entry::payment_continue, [&](base::Store& s) {
    s.set_uint(rba_key::amount, amount);
    s.set_bool(rba_key::debit, debit);
    if (!s.get_bool(rba_key::zero_amount).value_or(false)) return install(F::payment_continue);
    // A zero-amount transaction is not authorised: the terminal is told the host could not be
    // reached, and the card is let go.
    s.set_text(rba_key::icc_response, "8A025A33");
    return install(F::quick_removal);
  });
}

KD_result_t KD_dev_rba_payment_complete(KD_dev_t* dev, std::string_view icc, bool could_not_go_online) {
  return enter(dev, Entry::payment_complete, [&](base::Store& s) {
    s.set_text(rba_key::icc_response, icc);
    s.set_bool(rba_key::offline, could_not_go_online);
    return install(F::payment_complete);
  });
}

KD_result_t KD_dev_rba_nonfinancial_swipe(KD_dev_t* dev) {
  const KD_result_t checked = check(dev, kRules[static_cast<std::size_t>(Entry::nonfinancial_swipe)]);
  if (checked != KD_RESULT_SUCCESS) return checked;
  return KD_dev_rba_payment_start(dev, KD_TRANTYPE_NON_FINANCIAL, 0, KD_INTERFACE_MSR, -1);
}

KD_result_t KD_dev_rba_keyed(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify) {
  return enter(dev, Entry::keyed, [&](base::Store& s) {
    s.set_uint(rba_key::trantype, type);
    s.set_uint(rba_key::amount, amount);
    s.set_uint(rba_key::keyed_verify, verify);
    return install(F::keyed);
  });
}

KD_result_t KD_dev_rba_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type) {
  return enter(dev, Entry::pin, [&](base::Store& s) {
    if (type < KD_PIN_TYPE_DUKPT || type > KD_PIN_TYPE_SECCODE) return refuse(KD_RESULT_INVALIDUSE);
    s.set_text(rba_key::pin_account, account);
    s.set_uint(rba_key::pin_type, type);
    return install(F::pin);
  });
}

KD_result_t KD_dev_rba_input(KD_dev_t* dev, KD_input_type_t type) {
  return enter(dev, Entry::input, [&](base::Store& s) {
    if (type < KD_INPUT_TYPE_PHONENUM || type > KD_INPUT_TYPE_ZIP) return refuse(KD_RESULT_INVALIDUSE);
    s.set_uint(rba_key::input_type, type);
    return install(F::input);
  });
}

KD_result_t KD_dev_rba_cardclass(KD_dev_t* dev, std::uint32_t classes) {
  return enter(dev, Entry::cardclass, [&](base::Store& s) {
    s.set_uint(rba_key::card_classes, classes);
    return install(F::cardclass);
  });
}

KD_result_t KD_dev_rba_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                                     std::span<const std::uint64_t> presets, bool other_allowed) {
  return enter(dev, Entry::select_amount, [&](base::Store& s) {
    s.set_uint(rba_key::trantype, type);
    s.emplace_object<std::vector<std::uint64_t>>(rba_key::presets, presets.begin(), presets.end());
    s.set_uint(rba_key::select_kind, kind);
    s.set_bool(rba_key::other_amount, other_allowed);
    s.set_uint(rba_key::amount, amount);
    return install(F::select_amount);
  });
}

KD_result_t KD_dev_rba_confirm(KD_dev_t* dev, std::string_view prompt) {
  return enter(dev, Entry::confirm, [&](base::Store& s) {
    const std::string text = KD_rba_message_text(prompt);
    if (text.empty()) return refuse(KD_RESULT_INVALIDUSE);
    s.set_text(rba_key::text, text);
    return install(F::confirm);
  });
}

KD_result_t KD_dev_rba_e2e_load(KD_dev_t* dev, std::string_view package, bool reload) {
  return enter(dev, Entry::e2e_load, [&](base::Store& s) {
    std::optional<base::Dict> keys = KD_rba_split_e2e_package(package);
    if (!keys) return refuse(KD_RESULT_GENERICFAIL);
    s.set_object(rba_key::e2e_keys, std::make_unique<base::Dict>(std::move(*keys)));
    if (reload) s.set_bool(rba_key::force, true);
    return install(F::e2e_load);
  });
}

KD_result_t KD_dev_rba_display_string(KD_dev_t* dev, std::string_view text) {
  return enter(dev, Entry::display_string, [&](base::Store& s) {
    const std::string shown = KD_rba_message_text(text, kRbaDisplayChars);
    if (shown.empty()) return install(F::clear_screen);
    s.set_text(rba_key::text, shown);
    return install(F::display_string);
  });
}

KD_result_t KD_dev_rba_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name) {
  return enter(dev, Entry::upload_file, [&](base::Store&) {
    KD_dev_rba_prepare_file_upload_data(dev, data, device_name);
    return install(F::upload_file);
  });
}

KD_result_t KD_dev_rba_print(KD_dev_t* dev, std::span<const std::uint8_t> data) {
  return enter(dev, Entry::print, [&](base::Store&) {
    KD_dev_rba_prepare_print_data(dev, data);
    return install(F::print);
  });
}

KD_result_t KD_dev_rba_set_datetime(KD_dev_t* dev, std::int64_t seconds) {
  return enter(dev, Entry::set_datetime, [&](base::Store& s) {
    s.set_int(rba_key::timestamp, seconds);
    return install(F::set_datetime);
  });
}

KD_result_t KD_dev_rba_load(KD_dev_t* dev, bool full) {
  return enter(dev, Entry::load, [&](base::Store& s) {
    if (full) s.set_bool(rba_key::force, true);
    return install(F::load);
  });
}
