// The entry points of the XPI operation slots: the steps of kd_entry.h, one row of Rules::rows
// each. The XPI checks nothing before it clears; the checks of the arguments are in the store
// steps, after the clear. A slot is offered only when the flows it may install are built.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_entry.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"

#include <string>

namespace {

using F = KD_xpi_flow_t;

// The order here must match Rules::rows, which the static_assert below checks; a new slot needs
// its row at the same position.
enum class Slot {
  open,
  open_reboot,
  close,
  reboot,
  payment_begin,
  payment_start,
  payment_start_cancel,
  payment_continue,
  payment_complete,
  keyed,
  pin,
  input,
  cardclass,
  select_amount,
  confirm,
  e2e_load,
  display_string,
  load,
  remove_card,
};

// The only check is none: argument checks happen in the store steps, after the clear, so check
// returns success for every row.
enum class Check { none };

// Ties each Slot to its clear kind and flow. Entries runs an entry through has_device, check,
// clear, install and built.
struct Rules : KD_entry_rules_t<Slot, Check, KD_entry_clear_t, KD_xpi_flow_t> {
  // Clear::partial keeps the card transaction keys for payment_continue and display_string.
  // payment_complete clears nothing, so it sees what continue left. close and payment_start_cancel
  // both run the reset flow.
  static constexpr Row rows[] = {
      {Slot::open, Check::none, Clear::full, F::open},
      {Slot::open_reboot, Check::none, Clear::full, F::open_reboot},
      {Slot::close, Check::none, Clear::full, F::reset},
      {Slot::reboot, Check::none, Clear::full, F::reboot},
      {Slot::payment_begin, Check::none, Clear::full, F::payment_begin},
      {Slot::payment_start, Check::none, Clear::full, F::payment_start},
      {Slot::payment_start_cancel, Check::none, Clear::full, F::reset},
      {Slot::payment_continue, Check::none, Clear::partial, F::payment_continue},
      {Slot::payment_complete, Check::none, Clear::none, F::payment_complete},
      {Slot::keyed, Check::none, Clear::full, F::keyed},
      {Slot::pin, Check::none, Clear::full, F::pin},
      {Slot::input, Check::none, Clear::full, F::request_input},
      {Slot::cardclass, Check::none, Clear::full, F::select_from_list},
      {Slot::select_amount, Check::none, Clear::full, F::select_amount},
      {Slot::confirm, Check::none, Clear::full, F::confirm},
      {Slot::e2e_load, Check::none, Clear::full, F::e2e_load},
      {Slot::display_string, Check::none, Clear::partial, F::display_string},
      {Slot::load, Check::none, Clear::full, F::load},
      {Slot::remove_card, Check::none, Clear::full, F::remove_card},
  };

  static bool has_device(KD_dev_t* dev) { return dev != nullptr; }
  static KD_result_t check(KD_dev_t*, Check) { return KD_RESULT_SUCCESS; }

  // Full also removes the kFullClearKeys transaction keys; partial removes only the keys of
  // clear_state's loop and the prompt and asked-again keys; none leaves the store untouched.
  static void clear(KD_dev_t* dev, Clear clear) {
    if (clear != Clear::none) KD_dev_xpi_clear_state(dev, clear == Clear::full);
  }

  // Each flow's builder is looked up; built lets offer leave a slot empty when a flow it may
  // install has no builder.
  static bool install(KD_dev_t* dev, Flow flow) { return KD_entry_rules_t::install(dev, KD_xpi_flow_builder(flow)); }
  static bool built(Flow flow) { return KD_xpi_flow_builder(flow) != nullptr; }
};

using Entries = KD_entry_table_t<Rules>;
// Checked at compile time, so a row out of order fails the build instead of running the wrong
// flow.
static_assert(Entries::rows_in_slot_order(), "one row per entry point, in the order of Slot");

using Stored = Entries::Stored;

// The terminal's display takes no more than this.
constexpr std::size_t kMaxDisplayChars = 127;

// A message with no text for the device still adds a prompt, an empty one.
void set_prompt(KD_dev_t* dev, KD_msg_t id) { KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, id).value_or("")); }

struct ClassChoice {
  std::uint32_t bit;
  KD_msg_t label;
};
// Bits of the card class mask, each paired with the label shown for it; choices are added in this
// order.
constexpr ClassChoice kClassChoices[] = {
    {KD_CARDCLASS_CREDIT, KD_MSG_CREDIT}, {KD_CARDCLASS_DEBIT, KD_MSG_DEBIT}, {KD_CARDCLASS_EBTCB, KD_MSG_EBTCB},
    {KD_CARDCLASS_EBTFS, KD_MSG_EBTFS},   {KD_CARDCLASS_GIFT, KD_MSG_GIFT},
};

}  // namespace

KD_result_t KD_dev_xpi_open(KD_dev_t* dev) { return Entries::enter(dev, Slot::open); }

KD_result_t KD_dev_xpi_open_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::open_reboot); }

KD_result_t KD_dev_xpi_close(KD_dev_t* dev) { return Entries::enter(dev, Slot::close); }

KD_result_t KD_dev_xpi_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::reboot); }

KD_result_t KD_dev_xpi_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces) {
  return Entries::enter(dev, Slot::payment_begin, [&](base::Store& s) {
    s.set_uint(KD_XPI_KEY_TRANTYPE, type);
    s.set_uint(KD_XPI_KEY_AMOUNT, amount);
    s.set_uint(KD_XPI_KEY_INTERFACES, interfaces);
  });
}

KD_result_t KD_dev_xpi_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces, std::int64_t card_wait_ms) {
  return Entries::enter(dev, Slot::payment_start, [&](base::Store& s) {
    s.set_uint(KD_XPI_KEY_TRANTYPE, type);
    s.set_uint(KD_XPI_KEY_AMOUNT, amount);
    s.set_uint(KD_XPI_KEY_INTERFACES, interfaces);
    // A negative wait picks KD_CARD_WAIT_DEFAULT_MS; zero and positive waits are kept.
    // KD_dev_xpi_clear_state removes this key only on a full clear.
    const std::int64_t wait = card_wait_ms < 0 ? KD_CARD_WAIT_DEFAULT_MS : card_wait_ms;
    s.set_uint(KD_XPI_KEY_CARD_WAIT_MS, static_cast<std::uint64_t>(wait));
  });
}

KD_result_t KD_dev_xpi_payment_start_cancel(KD_dev_t* dev) { return Entries::enter(dev, Slot::payment_start_cancel); }

// Runs after a partial clear, so the transaction data stored by payment_start is still there; only
// the debit choice and the new amount are written.
KD_result_t KD_dev_xpi_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit) {
  return Entries::enter(dev, Slot::payment_continue, [&](base::Store& s) {
    s.set_bool(KD_XPI_KEY_DEBIT, debit);
    s.set_uint(KD_XPI_KEY_AMOUNT, amount);
  });
}

// Clears nothing before storing the ICC response and the online flag, so the keys set by start and
// continue remain in the store.
KD_result_t KD_dev_xpi_payment_complete(KD_dev_t* dev, std::string_view icc, bool unable_to_go_online) {
  return Entries::enter(dev, Slot::payment_complete, [&](base::Store& s) {
    s.set_text(KD_XPI_KEY_ICC_RESPONSE, icc);
    s.set_bool(KD_XPI_KEY_UNABLE_ONLINE, unable_to_go_online);
  });
}

KD_result_t KD_dev_xpi_nonfinancial_swipe(KD_dev_t* dev) {
  // Enters through payment_start with an administrative transaction of 0 on the magnetic reader,
  // and -1 so the default card wait is used.
  return KD_dev_xpi_payment_start(dev, KD_TRANTYPE_ADMINISTRATIVE, 0, KD_INTERFACE_MSR, -1);
}

// The transaction type and amount are accepted but not stored; only the verify flags reach the
// store.
KD_result_t KD_dev_xpi_keyed(KD_dev_t* dev, KD_trantype_t, std::uint64_t, std::uint32_t verify) {
  return Entries::enter(dev, Slot::keyed, [&](base::Store& s) { s.set_uint(KD_XPI_KEY_KEYED_VERIFY, verify); });
}

KD_result_t KD_dev_xpi_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type) {
  return Entries::enter(dev, Slot::pin, [&](base::Store& s) {
    s.set_text(KD_XPI_KEY_ACCOUNT, account);
    s.set_uint(KD_XPI_KEY_PIN_TYPE, type);
  });
}

// This step returns a Stored value: refuse ends the entry with its result, and row_flow installs
// the row's flow.
KD_result_t KD_dev_xpi_input(KD_dev_t* dev, KD_input_type_t type) {
  return Entries::enter(dev, Slot::input, [&](base::Store& s) {
    switch (type) {
      case KD_INPUT_TYPE_NONE:
        // The full clear has already run when this refusal happens, since the store step comes
        // after the clear.
        return Stored::refuse(KD_RESULT_INVALIDUSE);
      case KD_INPUT_TYPE_PHONENUM:
        set_prompt(dev, KD_MSG_ENTER_PHONE_NUMBER);
        break;
      case KD_INPUT_TYPE_INVOICENUM:
        set_prompt(dev, KD_MSG_ENTER_INVOICE_NUMBER);
        set_prompt(dev, KD_MSG_ENTER_ZIP_CODE);
        break;
      case KD_INPUT_TYPE_ZIP:
        set_prompt(dev, KD_MSG_ENTER_ZIP_CODE);
        break;
      // Other input types store no prompt but still install the flow.
      default:
        break;  // no prompt
    }
    s.set_text(KD_XPI_KEY_OP_KIND, "input");
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_xpi_cardclass(KD_dev_t* dev, std::uint32_t classes) {
  return Entries::enter(dev, Slot::cardclass, [&](base::Store& s) {
    // Each class label's text maps to its bit in decimal; a mask with none of the five bits leaves
    // the dictionary empty.
    auto& choices = s.emplace_object<base::Dict>(KD_XPI_KEY_CHOICES);
    for (const ClassChoice& c : kClassChoices) {
      if ((classes & c.bit) != 0) choices.set(KD_msg_to_string_dev(dev, c.label).value_or(""), std::to_string(c.bit));
    }
    set_prompt(dev, KD_MSG_SELECT_PAYMENT_TYPE);
    s.set_text(KD_XPI_KEY_OP_KIND, "cardclass");
  });
}

KD_result_t KD_dev_xpi_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t, std::uint64_t,
                                     std::span<const std::uint64_t> presets, bool other_allowed) {
  return Entries::enter(dev, Slot::select_amount, [&](base::Store& s) {
    s.set_uint(KD_XPI_KEY_AMOUNT_KIND, kind);
    s.emplace_object<KD_xpi_presets_t>(KD_XPI_KEY_PRESETS, presets.begin(), presets.end());
    s.set_bool(KD_XPI_KEY_ALLOW_OTHER, other_allowed);
  });
}

KD_result_t KD_dev_xpi_confirm(KD_dev_t* dev, std::string_view prompt) {
  return Entries::enter(dev, Slot::confirm, [&](base::Store& s) {
    // An empty prompt is refused with INVALIDUSE after the clear.
    if (prompt.empty()) return Stored::refuse(KD_RESULT_INVALIDUSE);
    KD_xpi_add_prompt(s, prompt);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_xpi_e2e_load(KD_dev_t* dev, std::string_view package, bool reload) {
  return Entries::enter(dev, Slot::e2e_load, [&](base::Store& s) {
    auto items = KD_xpi_split_e2e_package(package);
    // A package with no usable name:value item fails with GENERICFAIL; a reload also sets the load
    // flag.
    if (!items) return Stored::refuse(KD_RESULT_GENERICFAIL);
    s.emplace_object<base::Dict>(KD_XPI_KEY_E2E_PACKAGE, std::move(*items));
    if (reload) s.set_bool(KD_XPI_KEY_LOAD_FLAG, true);
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_xpi_display_string(KD_dev_t* dev, std::string_view text) {
  return Entries::enter(dev, Slot::display_string, [&](base::Store& s) {
    // An empty text installs the reset flow instead of the row's flow, which is why offer also
    // names F::reset for this slot.
    if (text.empty()) return Stored::install(F::reset);
    // Longer texts are cut to 127 characters, the display's limit.
    KD_xpi_add_prompt(s, text.substr(0, kMaxDisplayChars));
    return Stored::row_flow();
  });
}

KD_result_t KD_dev_xpi_load(KD_dev_t* dev, bool full) {
  return Entries::enter(dev, Slot::load, [&](base::Store& s) {
    // A full load sets the load flag; otherwise the flag stays as the full clear left it, removed.
    if (full) s.set_bool(KD_XPI_KEY_LOAD_FLAG, true);
  });
}

KD_result_t KD_dev_xpi_remove_card(KD_dev_t* dev) { return Entries::enter(dev, Slot::remove_card); }

void KD_xpi_fill_entry_slots(KD_dev_ops_t& ops) {
  Entries::offer(ops.open, KD_dev_xpi_open, Slot::open);
  Entries::offer(ops.open_reboot, KD_dev_xpi_open_reboot, Slot::open_reboot);
  Entries::offer(ops.close, KD_dev_xpi_close, Slot::close);
  Entries::offer(ops.reboot, KD_dev_xpi_reboot, Slot::reboot);
  Entries::offer(ops.payment_begin, KD_dev_xpi_payment_begin, Slot::payment_begin);
  Entries::offer(ops.payment_start, KD_dev_xpi_payment_start, Slot::payment_start);
  Entries::offer(ops.payment_start_cancel, KD_dev_xpi_payment_start_cancel, Slot::payment_start_cancel);
  Entries::offer(ops.payment_continue, KD_dev_xpi_payment_continue, Slot::payment_continue);
  Entries::offer(ops.payment_complete, KD_dev_xpi_payment_complete, Slot::payment_complete);
  // Offered under payment_start's row because it enters through that slot.
  Entries::offer(ops.nonfinancial_swipe, KD_dev_xpi_nonfinancial_swipe, Slot::payment_start);  // hands over to it
  Entries::offer(ops.keyed, KD_dev_xpi_keyed, Slot::keyed);
  Entries::offer(ops.pin, KD_dev_xpi_pin, Slot::pin);
  Entries::offer(ops.input, KD_dev_xpi_input, Slot::input);
  Entries::offer(ops.cardclass, KD_dev_xpi_cardclass, Slot::cardclass);
  Entries::offer(ops.select_amount, KD_dev_xpi_select_amount, Slot::select_amount);
  Entries::offer(ops.confirm, KD_dev_xpi_confirm, Slot::confirm);
  Entries::offer(ops.e2e_load, KD_dev_xpi_e2e_load, Slot::e2e_load);
  Entries::offer(ops.display_string, KD_dev_xpi_display_string, Slot::display_string, F::reset);  // an empty text
  Entries::offer(ops.load, KD_dev_xpi_load, Slot::load);
  Entries::offer(ops.remove_card, KD_dev_xpi_remove_card, Slot::remove_card);
}

// Items are separated by '|' and hold exactly one ':' between name and value.
// "KEY:abc|KEYID:12|x|A:B:C" keeps KEY and KEYID and skips "x" and "A:B:C". An empty value, as in
// "KEY:", is kept; no usable item gives nothing.
std::optional<base::Dict> KD_xpi_split_e2e_package(std::string_view package) {
  base::Dict items(true);
  for (;;) {
    const std::size_t bar = package.find('|');
    const std::string_view item = package.substr(0, bar);
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      items.set(item.substr(0, colon), item.substr(colon + 1));
    }
    // Checked after the item, so the text after the last bar is read too.
    if (bar == std::string_view::npos) break;
    package.remove_prefix(bar + 1);
  }
  if (items.empty()) return std::nullopt;
  return items;
}
