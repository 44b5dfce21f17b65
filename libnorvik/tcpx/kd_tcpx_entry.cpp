// The TCPX entry points: one row per operation slot with how it clears the argument store, what
// it checks, the keys it stores and the flow it installs.
//
// The checks run before the store is cleared: a clear first would remove key 1, so "an EMV
// transaction is in progress" could never be seen (set_datetime would run in the middle of a
// transaction and the transaction's state would be lost).
#include "libnorvik/tcpx/kd_tcpx.h"

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/tcpx/kd_tcpx_flows.h"

#include <array>

namespace {

// With partial or full, enter calls KD_tcpx_clear_state; full passes true and partial passes
// false.
enum class Clear : std::uint8_t { none, partial, full };

enum class Check : std::uint8_t {
  none,
  emv_required,   // 3 CANNOTRUN unless an EMV transaction is in progress (key 1)
  emv_forbidden,  // 3 CANNOTRUN while one is
  text_required,  // 5 INVALIDUSE for an empty text
};

using FlowBuilder = KD_flow_def_t (*)();

// One row per operation slot. enter() finds the row by its slot name.
struct Entry {
  std::string_view slot;
  Clear clear;
  Check check;
  FlowBuilder flow;                 // nullptr: not built yet, so the slot stays empty
  void (*fill)(KD_dev_ops_t& ops);  // puts the slot function, which stores the keys, in place
};

// This forward declaration is needed because the table's slot functions call enter before its
// definition.
template <class Store>
KD_result_t enter(KD_dev_t* dev, std::string_view slot, std::string_view text, Store store);

// Used by slots with no keys and no text: the text is empty and the store callback does nothing.
KD_result_t enter(KD_dev_t* dev, std::string_view slot) {
  return enter(dev, slot, {}, [](base::Store&) {});
}

// The fill functions and the slot functions inside them capture nothing, which lets them become
// plain function pointers and keeps the table constexpr.
constexpr Entry kEntries[] = {
    // slot, clear, check, flow, slot function storing its keys
    {"open", Clear::full, Check::none, KD_tcpx_flow_open,
     [](KD_dev_ops_t& o) { o.open = [](KD_dev_t* d) { return enter(d, "open"); }; }},
    {"open_reboot", Clear::none, Check::none, KD_tcpx_flow_open_reboot,
     [](KD_dev_ops_t& o) { o.open_reboot = [](KD_dev_t* d) { return enter(d, "open_reboot"); }; }},
    {"close", Clear::partial, Check::none, KD_tcpx_flow_close,
     [](KD_dev_ops_t& o) { o.close = [](KD_dev_t* d) { return enter(d, "close"); }; }},
    {"reboot", Clear::full, Check::none, KD_tcpx_flow_reboot,
     [](KD_dev_ops_t& o) { o.reboot = [](KD_dev_t* d) { return enter(d, "reboot"); }; }},
    {"payment_begin", Clear::full, Check::none, KD_tcpx_flow_payment_begin,
     [](KD_dev_ops_t& o) {
       o.payment_begin = [](KD_dev_t* d, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces) {
         // The store callback captures the slot's arguments by reference. enter calls it before
         // returning, while those arguments still exist.
         return enter(d, "payment_begin", {}, [&](base::Store& s) {
           s.set_uint(KD_TCPX_KEY_TRANTYPE, type);
           s.set_uint(KD_TCPX_KEY_AMOUNT, amount);
           s.set_uint(KD_TCPX_KEY_INTERFACES, interfaces);
         });
       };
     }},
    {"payment_start", Clear::full, Check::none, KD_tcpx_flow_payment_start,
     [](KD_dev_ops_t& o) {
       o.payment_start = [](KD_dev_t* d, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                            std::int64_t card_wait_ms) {
         return enter(d, "payment_start", {}, [&](base::Store& s) {
           s.set_uint(KD_TCPX_KEY_TRANTYPE, type);
           s.set_uint(KD_TCPX_KEY_AMOUNT, amount);
           s.set_uint(KD_TCPX_KEY_INTERFACES, interfaces);
           // A negative wait stores no key at all: -1 leaves the key absent, while 0 stores 0.
           if (card_wait_ms >= 0) s.set_int(KD_TCPX_KEY_CARD_WAIT_MS, card_wait_ms);
         });
       };
     }},
    {"payment_start_cancel", Clear::partial, Check::emv_required, KD_tcpx_flow_emv_cancel,
     [](KD_dev_ops_t& o) { o.payment_start_cancel = [](KD_dev_t* d) { return enter(d, "payment_start_cancel"); }; }},
    {"payment_continue", Clear::partial, Check::emv_required, KD_tcpx_flow_emv_continue,
     [](KD_dev_ops_t& o) {
       o.payment_continue = [](KD_dev_t* d, std::uint64_t amount, bool debit) {
         return enter(d, "payment_continue", {}, [&](base::Store& s) {
           s.set_uint(KD_TCPX_KEY_AMOUNT, amount);
           s.set_bool(KD_TCPX_KEY_DEBIT, debit);
         });
       };
     }},
    {"payment_complete", Clear::partial, Check::emv_required, KD_tcpx_flow_emv_complete,
     [](KD_dev_ops_t& o) {
       o.payment_complete = [](KD_dev_t* d, std::string_view icc, bool host_unreachable) {
         return enter(d, "payment_complete", {}, [&](base::Store& s) {
           s.set_text(KD_TCPX_KEY_HOST_ICC, icc);
           s.set_bool(KD_TCPX_KEY_HOST_UNREACHABLE, host_unreachable);
         });
       };
     }},
    {"pin", Clear::partial, Check::none, KD_tcpx_flow_pin,
     [](KD_dev_ops_t& o) {
       o.pin = [](KD_dev_t* d, std::string_view account, KD_pin_type_t) {
         return enter(d, "pin", {}, [&](base::Store& s) { s.set_text(KD_TCPX_KEY_PIN_ACCOUNT, account); });
       };
     }},
    {"cardclass", Clear::full, Check::none, KD_tcpx_flow_cardclass,
     [](KD_dev_ops_t& o) {
       o.cardclass = [](KD_dev_t* d, std::uint32_t classes) {
         return enter(d, "cardclass", {}, [&](base::Store& s) { s.set_uint(KD_TCPX_KEY_CARD_CLASSES, classes); });
       };
     }},
    {"confirm", Clear::full, Check::text_required, KD_tcpx_flow_confirm,
     [](KD_dev_ops_t& o) {
       o.confirm = [](KD_dev_t* d, std::string_view prompt) {
         // Only confirm passes its text to enter, so the text_required check sees the prompt.
         // Every other slot passes empty text.
         return enter(d, "confirm", prompt, [&](base::Store& s) { s.set_text(KD_TCPX_KEY_TEXT, prompt); });
       };
     }},
    {"display_string", Clear::none, Check::none, KD_tcpx_flow_display_message,
     [](KD_dev_ops_t& o) {
       o.display_string = [](KD_dev_t* d, std::string_view text) {
         return enter(d, "display_string", {}, [&](base::Store& s) { s.set_text(KD_TCPX_KEY_TEXT, text); });
       };
     }},
    {"set_datetime", Clear::full, Check::emv_forbidden, KD_tcpx_flow_set_datetime,
     [](KD_dev_ops_t& o) {
       o.set_datetime = [](KD_dev_t* d, std::int64_t seconds) {
         return enter(d, "set_datetime", {}, [&](base::Store& s) { s.set_int(KD_TCPX_KEY_TIMESTAMP, seconds); });
       };
     }},
    {"load", Clear::full, Check::none, KD_tcpx_flow_emv_load,
     [](KD_dev_ops_t& o) { o.load = [](KD_dev_t* d, bool) { return enter(d, "load"); }; }},
    {"remove_card", Clear::partial, Check::none, KD_tcpx_flow_remove_card,
     [](KD_dev_ops_t& o) { o.remove_card = [](KD_dev_t* d) { return enter(d, "remove_card"); }; }},
};

constexpr std::size_t kCount = std::size(kEntries);

// Tests' flows, by row.
std::array<FlowBuilder, kCount> g_test_flows{};

// Searches linearly and returns the first row whose slot matches. The row number is written only
// when a pointer is given.
const Entry* find(std::string_view slot, std::size_t* row = nullptr) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kEntries[i].slot == slot) {
      if (row != nullptr) *row = i;
      return &kEntries[i];
    }
  }
  return nullptr;
}

FlowBuilder flow_of(std::size_t row) {
  // A test's flow wins over the row's own flow.
  return g_test_flows[row] != nullptr ? g_test_flows[row] : kEntries[row].flow;
}

KD_result_t check(const KD_dev_t* dev, Check check, std::string_view text) {
  // A missing key reads as false, so a store where the key was never set counts as having no EMV
  // transaction.
  const bool emv_active = dev->store.get_bool(KD_TCPX_KEY_EMV_ACTIVE).value_or(false);
  switch (check) {
    case Check::none:
      break;
    case Check::emv_required:
      if (!emv_active) return KD_RESULT_CANNOTRUN;
      break;
    case Check::emv_forbidden:
      if (emv_active) return KD_RESULT_CANNOTRUN;
      break;
    case Check::text_required:
      if (text.empty()) return KD_RESULT_INVALIDUSE;
      break;
  }
  return KD_RESULT_SUCCESS;
}

template <class Store>
KD_result_t enter(KD_dev_t* dev, std::string_view slot, std::string_view text, Store store) {
  std::size_t row = 0;
  const Entry* entry = find(slot, &row);
  // An unknown slot, or a row with neither a flow nor a test flow, leaves flow null and is
  // rejected on the next line.
  const FlowBuilder flow = entry != nullptr ? flow_of(row) : nullptr;
  if (dev == nullptr || KD_tcpx_data(dev) == nullptr || flow == nullptr) return KD_RESULT_INVALIDUSE;
  if (const KD_result_t r = check(dev, entry->check, text); r != KD_RESULT_SUCCESS) return r;
  // The keys are stored after the clear, so the clear cannot wipe the keys this call has just
  // stored.
  if (entry->clear != Clear::none) KD_tcpx_clear_state(dev, entry->clear == Clear::full);
  store(dev->store);
  // flow() builds a new definition on every entry, so a test flow set later takes effect on the
  // next call.
  KD_dev_set_flow(dev, flow());
  return KD_RESULT_SUCCESS;
}

}  // namespace

void KD_tcpx_fill_entry_slots(KD_dev_ops_t& ops) {
  for (std::size_t row = 0; row < kCount; ++row) {
    // Rows without a flow leave their slot in ops unset. A test flow must be set before this call
    // for such a slot to be filled.
    if (flow_of(row) != nullptr) kEntries[row].fill(ops);
  }
}

bool KD_tcpx_set_flow_for_test(std::string_view slot, KD_flow_def_t (*build)()) {
  std::size_t row = 0;
  // An unknown slot name returns false and changes nothing. Passing nullptr as build brings back
  // the row's own flow.
  if (find(slot, &row) == nullptr) return false;
  g_test_flows[row] = build;
  return true;
}
