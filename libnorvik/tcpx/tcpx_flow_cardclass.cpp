// The card-class choice: one class offered is the answer at once; several are a menu whose values
// are the class bits.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

// Pairs a card-class bit with the message id used as its menu label. Because the bit is also the
// entry's menu value, the value the menu returns is the chosen class itself.
struct ClassEntry {
  KD_cardclass_t bit;
  KD_msg_t name;
};
// The menu's entries, in this order.
constexpr ClassEntry kClasses[] = {
    {KD_CARDCLASS_CREDIT, KD_MSG_CREDIT}, {KD_CARDCLASS_DEBIT, KD_MSG_DEBIT},   {KD_CARDCLASS_EBTCB, KD_MSG_EBT_CASH},
    {KD_CARDCLASS_EBTFS, KD_MSG_EBT_FOOD}, {KD_CARDCLASS_GIFT, KD_MSG_GIFT},
};
// This is bit 16, so any classes value at or above it has a bit set above the low sixteen, and
// setup rejects it.
constexpr std::uint64_t kTooMany = 0x10000;
// st_result accepts a menu value only from 1 to this bound, inclusive.
constexpr std::uint64_t kMaxChoice = 31;

// Records the class as a decimal string, so that bit 4 becomes "4". Both the single-class shortcut
// and the menu result end here.
void answer(KD_dev_t* dev, std::uint64_t cardclass) {
  const std::string text = std::to_string(cardclass);
  KD_dev_results(dev).set("cardclass", text);
  KD_dev_log(dev, KD_LOG_INFO, "selected cardclass: %s", text.c_str());
}

int st_setup(KD_dev_t* dev, NextId*) {
  const std::uint64_t classes = dev->store.get_uint(KD_TCPX_KEY_CARD_CLASSES).value_or(0);
  if (classes == 0) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "no card classes specified");
    return kError;
  }
  if (classes >= kTooMany) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "too many cardclasses to fit, can only pick 16");
    return kError;
  }
  // x & (x - 1) clears the lowest set bit, so the result is zero only when exactly one bit is set.
  // For example, 4 & 3 is 0, so the answer is given at once and kDone skips the menu. But 6 & 5 is
  // 4, so a menu is built. Zero was already rejected above.
  if ((classes & (classes - 1)) == 0) {
    answer(dev, classes);
    return kDone;
  }
  auto entries = std::make_unique<KD_tcpx_menu_entries_t>();
  auto values = std::make_unique<KD_tcpx_menu_values_t>();
  // Entries follow kClasses order, and entries and values stay index-aligned. An offered bit that
  // is not listed in kClasses gets no entry.
  for (const ClassEntry& c : kClasses) {
    if ((classes & c.bit) == 0) continue;
    entries->push_back(KD_tcpx_message(dev, c.name));
    values->push_back(c.bit);
    KD_dev_log(dev, KD_LOG_INFO, "Adding cardclass menu entry '%s'", entries->back().c_str());
  }
  // The menu sub-machine in state 2 reads the title, entries and values from these keys. The
  // vectors are moved into the store.
  dev->store.set_text(KD_TCPX_KEY_MENU_TITLE, KD_tcpx_message(dev, KD_MSG_PAYMENT_TYPE));
  dev->store.set_object(KD_TCPX_KEY_MENU_ENTRIES, std::move(entries));
  dev->store.set_object(KD_TCPX_KEY_MENU_VALUES, std::move(values));
  return kNext;
}

int st_result(KD_dev_t* dev, NextId*) {
  const auto choice = dev->store.get_uint(KD_TCPX_KEY_MENU_CHOICE);
  if (!choice) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "final menu selection value missing");
    return kError;
  }
  if (*choice < 1 || *choice > kMaxChoice) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "final menu selection value invalid");
    return kError;
  }
  answer(dev, *choice);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_cardclass() {
  static const auto def = Builder("request user card class selection")
                              .add_state(1, "setting up menu", st_setup)
                              .add_sub_machine(2, "display menu and get user selection", KD_tcpx_flow_menu())
                              .add_state(3, "handle user cardclass selection result", st_result)
                              .build();
  return def;
}
