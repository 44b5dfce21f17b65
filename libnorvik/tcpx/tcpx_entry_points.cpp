// The TCPX entry points: the steps of kd_entry.h, one row of Rules::rows per operation slot with
// what it checks, how it clears the argument store and the flow it installs; the slot functions
// below store the keys.
//
// The checks run before the store is cleared: a clear first would remove key 1, so "an EMV
// transaction is in progress" could never be seen (set_datetime would run in the middle of a
// transaction and the transaction's state would be lost).
#include "libnorvik/core/kd_entry.h"
#include "libnorvik/core/kd_test_override.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"


namespace {

// The order here is the row order of Rules::rows and of kSlotNames. The static_asserts check both.
// A row's index is also its index in g_test_flows.
enum class Slot : std::uint8_t {
  open,
  open_reboot,
  close,
  reboot,
  payment_begin,
  payment_start,
  payment_start_cancel,
  payment_continue,
  payment_complete,
  pin,
  cardclass,
  confirm,
  display_string,
  set_datetime,
  load,
  remove_card,
};

// The slots' names, for the tests' replacements of their flows.
struct SlotName {
  Slot slot;
  std::string_view name;
};
// KD_tcpx_set_flow_for_test matches on these names. A name's position is the row whose flow it
// replaces.
constexpr SlotName kSlotNames[] = {
    {Slot::open, "open"},
    {Slot::open_reboot, "open_reboot"},
    {Slot::close, "close"},
    {Slot::reboot, "reboot"},
    {Slot::payment_begin, "payment_begin"},
    {Slot::payment_start, "payment_start"},
    {Slot::payment_start_cancel, "payment_start_cancel"},
    {Slot::payment_continue, "payment_continue"},
    {Slot::payment_complete, "payment_complete"},
    {Slot::pin, "pin"},
    {Slot::cardclass, "cardclass"},
    {Slot::confirm, "confirm"},
    {Slot::display_string, "display_string"},
    {Slot::set_datetime, "set_datetime"},
    {Slot::load, "load"},
    {Slot::remove_card, "remove_card"},
};

// The card-transaction check is whether an EMV transaction is in progress (key 1).
struct Rules : KD_entry_rules_t<Slot> {
  // The columns are slot, check, clear and flow. A partial clear keeps keys 1 to 7. This lets the
  // cancel, continue and complete rows see the transaction that payment_start stored. The two
  // payment starts clear fully, which drops any earlier transaction. open_reboot and
  // display_string clear nothing, so every key and both driver timers stay as they were.
  static constexpr Row rows[] = {
      {Slot::open, Check::none, Clear::full, KD_tcpx_flow_open},
      {Slot::open_reboot, Check::none, Clear::none, KD_tcpx_flow_open_reboot},
      {Slot::close, Check::none, Clear::partial, KD_tcpx_flow_close},
      {Slot::reboot, Check::none, Clear::full, KD_tcpx_flow_reboot},
      {Slot::payment_begin, Check::none, Clear::full, KD_tcpx_flow_payment_begin},
      {Slot::payment_start, Check::none, Clear::full, KD_tcpx_flow_payment_start},
      {Slot::payment_start_cancel, Check::open, Clear::partial, KD_tcpx_flow_emv_cancel},
      {Slot::payment_continue, Check::open, Clear::partial, KD_tcpx_flow_emv_continue},
      {Slot::payment_complete, Check::open, Clear::partial, KD_tcpx_flow_emv_complete},
      {Slot::pin, Check::none, Clear::partial, KD_tcpx_flow_pin},
      {Slot::cardclass, Check::none, Clear::full, KD_tcpx_flow_cardclass},
      {Slot::confirm, Check::none, Clear::full, KD_tcpx_flow_confirm},
      {Slot::display_string, Check::none, Clear::none, KD_tcpx_flow_display_message},
      {Slot::set_datetime, Check::idle, Clear::full, KD_tcpx_flow_set_datetime},
      {Slot::load, Check::none, Clear::full, KD_tcpx_flow_emv_load},
      {Slot::remove_card, Check::none, Clear::partial, KD_tcpx_flow_remove_card},
  };

  // True only for a non-null device that carries TCPX driver data.
  static bool has_device(KD_dev_t* dev) { return dev != nullptr && KD_tcpx_data(dev) != nullptr; }

  static KD_result_t check(KD_dev_t* dev, Check check) {
    // Only key 1 feeds the check. An absent key counts as no transaction in progress.
    return KD_entry_check_card(check, dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE).value_or(false));
  }

  static void clear(KD_dev_t* dev, Clear clear) {
    // Full and partial both go through KD_tcpx_clear_state, which also stops the operation timeout
    // and both driver timers. Clear::none leaves all of these alone.
    if (clear != Clear::none) KD_tcpx_clear_state(dev, clear == Clear::full);
  }

  static bool install(KD_dev_t* dev, Flow flow);
};

using Entries = KD_entry_table_t<Rules>;
static_assert(Entries::rows_in_slot_order(), "one row per entry point, in the order of Slot");
static_assert(std::size(kSlotNames) == std::size(Rules::rows) && KD_entry_in_slot_order(kSlotNames),
              "one name per slot, in the order of Slot");

// Tests' flows, by row.
KD_test_override_t<KD_flow_builder_t, std::size(Rules::rows)> g_test_flows;

// The rows' flows are all distinct, so at most one row matches. That row's index lets g_test_flows
// pick a test builder in place of the driver's flow before it is installed.
bool Rules::install(KD_dev_t* dev, Flow flow) {
  for (std::size_t row = 0; row < std::size(rows); ++row) {
    if (rows[row].flow == flow) flow = g_test_flows.pick(row, flow);
  }
  return KD_entry_rules_t::install(dev, flow);
}

// ---- Slot functions ----

KD_result_t slot_open(KD_dev_t* dev) { return Entries::enter(dev, Slot::open); }
KD_result_t slot_open_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::open_reboot); }
KD_result_t slot_close(KD_dev_t* dev) { return Entries::enter(dev, Slot::close); }
KD_result_t slot_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::reboot); }

// The store has just been cleared fully, so these three keys plus whatever the flow sets are all
// it holds.
KD_result_t slot_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces) {
  return Entries::enter(dev, Slot::payment_begin, [&](base::Store& s) {
    s.set_uint(KD_TCPX_KEY_TRANTYPE, type);
    s.set_uint(KD_TCPX_KEY_AMOUNT, amount);
    s.set_uint(KD_TCPX_KEY_INTERFACES, interfaces);
  });
}

KD_result_t slot_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                          std::int64_t card_wait_ms) {
  return Entries::enter(dev, Slot::payment_start, [&](base::Store& s) {
    s.set_uint(KD_TCPX_KEY_TRANTYPE, type);
    s.set_uint(KD_TCPX_KEY_AMOUNT, amount);
    s.set_uint(KD_TCPX_KEY_INTERFACES, interfaces);
    // A negative wait leaves key 10 absent, which means no card entry timeout. The full clear has
    // already removed any earlier value.
    if (card_wait_ms >= 0) s.set_int(KD_TCPX_KEY_CARD_WAIT_MS, card_wait_ms);
  });
}

KD_result_t slot_payment_start_cancel(KD_dev_t* dev) { return Entries::enter(dev, Slot::payment_start_cancel); }

// The clear is partial, so these writes replace the amount stored by payment_start. Keys 1 to 7
// other than these two are kept.
KD_result_t slot_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit) {
  return Entries::enter(dev, Slot::payment_continue, [&](base::Store& s) {
    s.set_uint(KD_TCPX_KEY_AMOUNT, amount);
    s.set_bool(KD_TCPX_KEY_DEBIT, debit);
  });
}

// The host's hex TLV is stored as given, to be read by the complete flow.
KD_result_t slot_payment_complete(KD_dev_t* dev, std::string_view icc, bool host_unreachable) {
  return Entries::enter(dev, Slot::payment_complete, [&](base::Store& s) {
    s.set_text(KD_TCPX_KEY_HOST_ICC, icc);
    s.set_bool(KD_TCPX_KEY_HOST_UNREACHABLE, host_unreachable);
  });
}

// The PIN type is not used, and only the account is stored. The partial clear keeps the EMV keys.
KD_result_t slot_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t) {
  return Entries::enter(dev, Slot::pin, [&](base::Store& s) { s.set_text(KD_TCPX_KEY_PIN_ACCOUNT, account); });
}

KD_result_t slot_cardclass(KD_dev_t* dev, std::uint32_t classes) {
  return Entries::enter(dev, Slot::cardclass, [&](base::Store& s) { s.set_uint(KD_TCPX_KEY_CARD_CLASSES, classes); });
}

KD_result_t slot_confirm(KD_dev_t* dev, std::string_view prompt) {
  // 5 INVALIDUSE for an empty prompt.
  return Entries::enter_checked(
      dev, Slot::confirm, [&](KD_dev_t*) { return prompt.empty() ? KD_RESULT_INVALIDUSE : KD_RESULT_SUCCESS; },
      [&](base::Store& s) { s.set_text(KD_TCPX_KEY_TEXT, prompt); });
}

// Nothing is cleared, so this replaces key 23 alone and leaves any operation's other keys in
// place.
KD_result_t slot_display_string(KD_dev_t* dev, std::string_view text) {
  return Entries::enter(dev, Slot::display_string, [&](base::Store& s) { s.set_text(KD_TCPX_KEY_TEXT, text); });
}

// The seconds are stored signed, so a value before the epoch is kept as it is.
KD_result_t slot_set_datetime(KD_dev_t* dev, std::int64_t seconds) {
  return Entries::enter(dev, Slot::set_datetime, [&](base::Store& s) { s.set_int(KD_TCPX_KEY_TIMESTAMP, seconds); });
}

// The flag is not used: every load stores nothing and runs the same flow.
KD_result_t slot_load(KD_dev_t* dev, bool) { return Entries::enter(dev, Slot::load); }
KD_result_t slot_remove_card(KD_dev_t* dev) { return Entries::enter(dev, Slot::remove_card); }

}  // namespace

// Sets all sixteen entry slots, one for each row of Rules::rows.
void KD_tcpx_fill_entry_slots(KD_dev_ops_t& ops) {
  ops.open = slot_open;
  ops.open_reboot = slot_open_reboot;
  ops.close = slot_close;
  ops.reboot = slot_reboot;
  ops.payment_begin = slot_payment_begin;
  ops.payment_start = slot_payment_start;
  ops.payment_start_cancel = slot_payment_start_cancel;
  ops.payment_continue = slot_payment_continue;
  ops.payment_complete = slot_payment_complete;
  ops.pin = slot_pin;
  ops.cardclass = slot_cardclass;
  ops.confirm = slot_confirm;
  ops.display_string = slot_display_string;
  ops.set_datetime = slot_set_datetime;
  ops.load = slot_load;
  ops.remove_card = slot_remove_card;
}

// A null `build` passes nullopt, which drops the row's test flow. The answer is the result of
// g_test_flows.set, or false when no slot has that name.
bool KD_tcpx_set_flow_for_test(std::string_view slot, KD_flow_def_t (*build)()) {
  for (std::size_t row = 0; row < std::size(kSlotNames); ++row) {
    if (kSlotNames[row].name == slot) {
      return g_test_flows.set(row, build != nullptr ? std::optional(build) : std::nullopt);
    }
  }
  return false;
}
