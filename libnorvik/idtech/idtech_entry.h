// The payment entry points the ID TECH readers share. Each reader keeps its own entry table
// (kd_entry.h) and names, in a small description, its table, its store keys and the flows its
// store steps install in place of a row's:
//
//   struct Payments {
//     using Entries = KD_entry_table_t<Rules>;
//     static constexpr Slot begin = Slot::payment_begin, start = Slot::payment_start,
//                           go_on = Slot::payment_continue, complete = Slot::payment_complete;
//     static constexpr std::uint64_t trantype = key::trantype, amount = key::amount,
//                                    interfaces = key::interfaces, card_wait = key::card_wait,
//                                    host_data = key::host_data, offline = key::offline;
//     static constexpr KD_flow_builder_t swipe = KD_x_flow_swipe, cancel = KD_x_flow_emv_cancel;
//   };
//
// and fills its slots with KD_idtech_payment_begin<Payments> and the others.
#pragma once

#include "base/store.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_entry.h"
#include "libnorvik/idtech/idtech_emv.h"

#include <cstdint>
#include <string_view>

// A mask with the stripe and without the chip takes the swipe; any other runs the EMV flows.
constexpr bool KD_idtech_swipe_only(std::uint32_t interfaces) {
  return (interfaces & KD_INTERFACE_MSR) != 0 && (interfaces & KD_INTERFACE_CONTACT) == 0;
}

namespace idtech {

template <class P>
typename P::Entries::Stored store_payment(base::Store& s, KD_trantype_t type, std::uint64_t amount,
                                          std::uint32_t interfaces) {
  using Stored = typename P::Entries::Stored;
  s.set_uint(P::trantype, type);
  s.set_uint(P::amount, amount);
  s.set_uint(P::interfaces, interfaces);
  return KD_idtech_swipe_only(interfaces) ? Stored::install(P::swipe) : Stored::row_flow();
}

}  // namespace idtech

template <class P>
KD_result_t KD_idtech_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                    std::uint32_t interfaces) {
  return P::Entries::enter(dev, P::begin,
                           [&](base::Store& s) { return idtech::store_payment<P>(s, type, amount, interfaces); });
}

template <class P>
KD_result_t KD_idtech_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                    std::uint32_t interfaces, std::int64_t card_wait_ms) {
  return P::Entries::enter(dev, P::start, [&](base::Store& s) {
    const auto stored = idtech::store_payment<P>(s, type, amount, interfaces);
    if (card_wait_ms >= 0) s.set_int(P::card_wait, card_wait_ms);
    return stored;
  });
}

// Without `go_on`, a transaction type that a card which is not a debit card does not go on with
// cancels the transaction on the reader instead.
template <class P>
KD_result_t KD_idtech_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool go_on) {
  using Stored = typename P::Entries::Stored;
  return P::Entries::enter(dev, P::go_on, [&](base::Store& s) {
    if (!go_on && KD_idtech_continue_cancels(s.get_uint(P::trantype).value_or(0))) return Stored::install(P::cancel);
    s.set_uint(P::amount, amount);
    return Stored::row_flow();
  });
}

template <class P>
KD_result_t KD_idtech_payment_complete(KD_dev_t* dev, std::string_view icc, bool could_not_go_online) {
  return P::Entries::enter(dev, P::complete, [&](base::Store& s) {
    s.set_text(P::host_data, icc);
    s.set_bool(P::offline, could_not_go_online);
  });
}
