// The entry points of the XPI operation slots: clear the per-operation store, store the
// arguments the flow reads, install the flow.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"

#include <string>

namespace {

using F = KD_xpi_flow_t;

// A payment start without a card-wait time of its own waits this long for the card.
constexpr std::uint64_t kDefaultCardWaitMs = 150000;
// The terminal's display takes no more than this.
constexpr std::size_t kMaxDisplayChars = 127;

KD_result_t install(KD_dev_t* dev, KD_xpi_flow_t flow) {
  const KD_xpi_flow_builder_t builder = KD_xpi_flow_builder(flow);
  if (builder == nullptr) return KD_RESULT_FUNCNOTSUPPORTED;
  KD_dev_set_flow(dev, builder());
  return KD_RESULT_SUCCESS;
}

// The usual entry: no device 5; clear; install.
KD_result_t start(KD_dev_t* dev, bool full_clear, KD_xpi_flow_t flow) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, full_clear);
  return install(dev, flow);
}

void set_prompt(KD_dev_t* dev, KD_msg_t id) { KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, id).value_or("")); }

struct ClassChoice {
  std::uint32_t bit;
  KD_msg_t label;
};
constexpr ClassChoice kClassChoices[] = {
    {KD_CARDCLASS_CREDIT, KD_MSG_CREDIT}, {KD_CARDCLASS_DEBIT, KD_MSG_DEBIT}, {KD_CARDCLASS_EBTCB, KD_MSG_EBTCB},
    {KD_CARDCLASS_EBTFS, KD_MSG_EBTFS},   {KD_CARDCLASS_GIFT, KD_MSG_GIFT},
};

}  // namespace

KD_result_t KD_dev_xpi_open(KD_dev_t* dev) { return start(dev, true, F::open); }

KD_result_t KD_dev_xpi_open_reboot(KD_dev_t* dev) { return start(dev, true, F::open_reboot); }

KD_result_t KD_dev_xpi_close(KD_dev_t* dev) { return start(dev, true, F::reset); }

KD_result_t KD_dev_xpi_reboot(KD_dev_t* dev) { return start(dev, true, F::reboot); }

KD_result_t KD_dev_xpi_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  dev->store.set_uint(KD_XPI_KEY_TRANTYPE, type);
  dev->store.set_uint(KD_XPI_KEY_AMOUNT, amount);
  dev->store.set_uint(KD_XPI_KEY_INTERFACES, interfaces);
  return install(dev, F::payment_begin);
}

KD_result_t KD_dev_xpi_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces, std::int64_t card_wait_ms) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  dev->store.set_uint(KD_XPI_KEY_TRANTYPE, type);
  dev->store.set_uint(KD_XPI_KEY_AMOUNT, amount);
  dev->store.set_uint(KD_XPI_KEY_INTERFACES, interfaces);
  dev->store.set_uint(KD_XPI_KEY_CARD_WAIT_MS,
                      card_wait_ms < 0 ? kDefaultCardWaitMs : static_cast<std::uint64_t>(card_wait_ms));
  return install(dev, F::payment_start);
}

KD_result_t KD_dev_xpi_payment_start_cancel(KD_dev_t* dev) { return start(dev, true, F::reset); }

KD_result_t KD_dev_xpi_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, false);
  dev->store.set_bool(KD_XPI_KEY_DEBIT, debit);
  dev->store.set_uint(KD_XPI_KEY_AMOUNT, amount);
  return install(dev, F::payment_continue);
}

KD_result_t KD_dev_xpi_payment_complete(KD_dev_t* dev, std::string_view icc, bool unable_to_go_online) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  dev->store.set_text(KD_XPI_KEY_ICC_RESPONSE, icc);
  dev->store.set_bool(KD_XPI_KEY_UNABLE_ONLINE, unable_to_go_online);
  return install(dev, F::payment_complete);
}

KD_result_t KD_dev_xpi_nonfinancial_swipe(KD_dev_t* dev) {
  return KD_dev_xpi_payment_start(dev, KD_TRANTYPE_ADMINISTRATIVE, 0, KD_INTERFACE_MSR, -1);
}

KD_result_t KD_dev_xpi_keyed(KD_dev_t* dev, KD_trantype_t, std::uint64_t, std::uint32_t verify) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  dev->store.set_uint(KD_XPI_KEY_KEYED_VERIFY, verify);
  return install(dev, F::keyed);
}

KD_result_t KD_dev_xpi_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  dev->store.set_text(KD_XPI_KEY_ACCOUNT, account);
  dev->store.set_uint(KD_XPI_KEY_PIN_TYPE, type);
  return install(dev, F::pin);
}

KD_result_t KD_dev_xpi_input(KD_dev_t* dev, KD_input_type_t type) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  switch (type) {
    case KD_INPUT_TYPE_NONE:
      return KD_RESULT_INVALIDUSE;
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
    default:
      break;  // no prompt
  }
  dev->store.set_text(KD_XPI_KEY_OP_KIND, "input");
  return install(dev, F::request_input);
}

KD_result_t KD_dev_xpi_cardclass(KD_dev_t* dev, std::uint32_t classes) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  auto& choices = dev->store.emplace_object<base::Dict>(KD_XPI_KEY_CHOICES);
  for (const ClassChoice& c : kClassChoices) {
    if ((classes & c.bit) != 0) choices.set(KD_msg_to_string_dev(dev, c.label).value_or(""), std::to_string(c.bit));
  }
  set_prompt(dev, KD_MSG_SELECT_PAYMENT_TYPE);
  dev->store.set_text(KD_XPI_KEY_OP_KIND, "cardclass");
  return install(dev, F::select_from_list);
}

KD_result_t KD_dev_xpi_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t, std::uint64_t,
                                     std::span<const std::uint64_t> presets, bool other_allowed) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  dev->store.set_uint(KD_XPI_KEY_AMOUNT_KIND, kind);
  dev->store.emplace_object<KD_xpi_presets_t>(KD_XPI_KEY_PRESETS, presets.begin(), presets.end());
  dev->store.set_bool(KD_XPI_KEY_ALLOW_OTHER, other_allowed);
  return install(dev, F::select_amount);
}

KD_result_t KD_dev_xpi_confirm(KD_dev_t* dev, std::string_view prompt) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  if (prompt.empty()) return KD_RESULT_INVALIDUSE;
  KD_xpi_add_prompt(dev->store, prompt);
  return install(dev, F::confirm);
}

KD_result_t KD_dev_xpi_e2e_load(KD_dev_t* dev, std::string_view package, bool reload) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  auto items = KD_xpi_split_e2e_package(package);
  if (!items) return KD_RESULT_GENERICFAIL;
  dev->store.emplace_object<base::Dict>(KD_XPI_KEY_E2E_PACKAGE, std::move(*items));
  if (reload) dev->store.set_bool(KD_XPI_KEY_LOAD_FLAG, true);
  return install(dev, F::e2e_load);
}

KD_result_t KD_dev_xpi_display_string(KD_dev_t* dev, std::string_view text) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, false);
  if (text.empty()) return install(dev, F::reset);
  KD_xpi_add_prompt(dev->store, text.substr(0, kMaxDisplayChars));
  return install(dev, F::display_string);
}

KD_result_t KD_dev_xpi_load(KD_dev_t* dev, bool full) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_xpi_clear_state(dev, true);
  if (full) dev->store.set_bool(KD_XPI_KEY_LOAD_FLAG, true);
  return install(dev, F::load);
}

KD_result_t KD_dev_xpi_remove_card(KD_dev_t* dev) { return start(dev, true, F::remove_card); }

std::optional<base::Dict> KD_xpi_split_e2e_package(std::string_view package) {
  base::Dict items(true);
  for (;;) {
    const std::size_t bar = package.find('|');
    const std::string_view item = package.substr(0, bar);
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      items.set(item.substr(0, colon), item.substr(colon + 1));
    }
    if (bar == std::string_view::npos) break;
    package.remove_prefix(bar + 1);
  }
  if (items.empty()) return std::nullopt;
  return items;
}
