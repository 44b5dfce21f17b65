// The entry points of the drivers' operation slots: one shape for every driver.
//
// An operation slot that runs a flow follows the same steps in every driver:
//   1. no device (the driver's own record is missing): 5 INVALIDUSE;
//   2. the row's check (the driver's own: a card transaction open or not, the version, ...), then
//      the entry point's own check of its arguments when it has one; either may refuse;
//   3. clear the per-operation state as far as the row says;
//   4. store the arguments: the entry point's store step, which may still refuse or install
//      another flow than the row's;
//   5. install the flow: 1 SUCCESS, or 2 FUNCNOTSUPPORTED when the driver has not built it.
// A refusal in steps 1-2 leaves the state as it was.
//
// A driver gives its rules as a struct and keeps only its rows and its own checks:
//
//   struct Rules {
//     using Slot = ...;   // enum class, one value per entry point, numbered from 0
//     using Check = ...;  // what step 2 checks
//     using Clear = ...;  // how much step 3 clears
//     using Flow = ...;   // what step 5 installs
//     static constexpr KD_entry_row_t<Slot, Check, Clear, Flow> rows[] = {...};  // in Slot order
//     static bool has_device(KD_dev_t* dev);
//     static KD_result_t check(KD_dev_t* dev, Check check);
//     static void clear(KD_dev_t* dev, Clear clear);
//     static bool install(KD_dev_t* dev, Flow flow);  // false: the flow is not built
//   };
//   using Entries = KD_entry_table_t<Rules>;
//   static_assert(Entries::rows_in_slot_order());
//
// Most drivers check only whether their card transaction is open (KD_entry_check_t), clear
// none, part or all of their state (KD_entry_clear_t) and build their flows with a function of
// no arguments (KD_flow_builder_t). Their rules start from KD_entry_rules_t, which names those
// types, the row type and step 5:
//
//   struct Rules : KD_entry_rules_t<Slot> {
//     static constexpr Row rows[] = {{Slot::open, Check::none, Clear::full, KD_x_flow_open}, ...};
//     static bool has_device(KD_dev_t* dev);
//     static KD_result_t check(KD_dev_t* dev, Check check) { return KD_entry_check_card(check, open(dev)); }
//     static void clear(KD_dev_t* dev, Clear clear);
//   };
//
//   KD_result_t KD_dev_x_cardclass(KD_dev_t* dev, std::uint32_t classes) {
//     return Entries::enter(dev, Slot::cardclass, [&](base::Store& s) { s.set_uint(key::classes, classes); });
//   }
//
// A store step gets the device's argument store. One that returns nothing installs the row's
// flow; one that returns a KD_entry_stored_t may refuse or name another flow.
//
// A driver whose flows are not all built offers its slots from the rows: with Rules::built(Flow)
// (the flow is there), Entries::offer fills a slot only when the flows its entry point may
// install are built, so that an operation without its flow answers FUNCNOTSUPPORTED:
//
//   Entries::offer(ops.display_string, KD_dev_x_display_string, Slot::display_string, F::clear_screen);
#pragma once

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_engine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

template <class Slot, class Check, class Clear, class Flow>
struct KD_entry_row_t {
  Slot slot;
  Check check;  // step 2
  Clear clear;  // step 3
  Flow flow;    // step 5, unless the store step names another
};

// The card-transaction check of step 2. A transaction is open from its payment start until it
// has ended (the driver keeps that in its own state).
enum class KD_entry_check_t : std::uint8_t {
  none,
  open,  // 3 CANNOTRUN unless a card transaction is open
  idle,  // 3 CANNOTRUN while one is
};

constexpr KD_result_t KD_entry_check_card(KD_entry_check_t check, bool card_open) {
  if ((check == KD_entry_check_t::open && !card_open) || (check == KD_entry_check_t::idle && card_open)) {
    return KD_RESULT_CANNOTRUN;
  }
  return KD_RESULT_SUCCESS;
}

// True when row i of `rows` is the row of slot i: the rules' rows, and any other table a driver
// keeps by slot, are checked with it at compile time.
template <class Row, std::size_t N>
constexpr bool KD_entry_in_slot_order(const Row (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].slot) != i) return false;
  }
  return true;
}

// How much of the driver's per-operation state step 3 clears.
enum class KD_entry_clear_t : std::uint8_t { none, partial, full };

// The types of a driver's rules, and step 5 for flows made by a builder function: nothing to
// install when there is no builder.
template <class SlotT, class CheckT = KD_entry_check_t, class ClearT = KD_entry_clear_t,
          class FlowT = KD_flow_builder_t>
struct KD_entry_rules_t {
  using Slot = SlotT;
  using Check = CheckT;
  using Clear = ClearT;
  using Flow = FlowT;
  using Row = KD_entry_row_t<Slot, Check, Clear, Flow>;

  static bool install(KD_dev_t* dev, KD_flow_builder_t build) {
    if (build == nullptr) return false;
    KD_dev_set_flow(dev, build());
    return true;
  }
};

// What a store step decided: go on (with the row's flow or `flow`), or refuse with `answer`.
template <class Flow>
struct KD_entry_stored_t {
  KD_result_t answer = KD_RESULT_SUCCESS;
  std::optional<Flow> flow;

  static KD_entry_stored_t row_flow() { return {}; }
  static KD_entry_stored_t install(Flow other) { return {KD_RESULT_SUCCESS, other}; }
  static KD_entry_stored_t refuse(KD_result_t answer) { return {answer, std::nullopt}; }
};

template <class Rules>
class KD_entry_table_t {
 public:
  using Slot = typename Rules::Slot;
  using Flow = typename Rules::Flow;
  using Stored = KD_entry_stored_t<Flow>;

  static constexpr bool rows_in_slot_order() { return KD_entry_in_slot_order(Rules::rows); }

  static constexpr const auto& row(Slot slot) { return Rules::rows[static_cast<std::size_t>(slot)]; }

  // Puts `entry` in the operation slot `slot` when the flow of `at`'s row is built, and `also`
  // (a flow its store step may install instead) when it has one; else the slot stays as it was.
  template <class Fn>
  static void offer(Fn& slot, Fn entry, Slot at, std::optional<Flow> also = std::nullopt) {
    if (!Rules::built(row(at).flow) || (also && !Rules::built(*also))) return;
    slot = entry;
  }

  // Steps 1 and 2 (without an entry point's own check), for entry points that hand over to another.
  static KD_result_t check(KD_dev_t* dev, Slot slot) {
    if (!Rules::has_device(dev)) return KD_RESULT_INVALIDUSE;
    return Rules::check(dev, row(slot).check);
  }

  // Steps 1-5 for an entry point that stores nothing.
  static KD_result_t enter(KD_dev_t* dev, Slot slot) {
    return enter(dev, slot, [](base::Store&) {});
  }

  // Steps 1-5; `store` is step 4.
  template <class Store>
  static KD_result_t enter(KD_dev_t* dev, Slot slot, Store&& store) {
    return enter_checked(dev, slot, [](KD_dev_t*) { return KD_RESULT_SUCCESS; }, store);
  }

  // Steps 1-5 with the entry point's own check (`own`, after the row's) in step 2.
  template <class Own, class Store>
  static KD_result_t enter_checked(KD_dev_t* dev, Slot slot, Own&& own, Store&& store) {
    if (const KD_result_t checked = check(dev, slot); checked != KD_RESULT_SUCCESS) return checked;
    if (const KD_result_t checked = own(dev); checked != KD_RESULT_SUCCESS) return checked;
    Rules::clear(dev, row(slot).clear);
    Flow flow = row(slot).flow;
    if constexpr (std::is_void_v<std::invoke_result_t<Store&, base::Store&>>) {
      store(dev->store);
    } else {
      const Stored stored = store(dev->store);
      if (stored.answer != KD_RESULT_SUCCESS) return stored.answer;
      if (stored.flow) flow = *stored.flow;
    }
    return Rules::install(dev, flow) ? KD_RESULT_SUCCESS : KD_RESULT_FUNCNOTSUPPORTED;
  }
};
