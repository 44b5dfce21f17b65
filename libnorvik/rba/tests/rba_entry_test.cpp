// The entry points' rules as one table: the version check of transaction operations, the
// card-transaction rule, what each clears, what it stores and which flow it installs.
#include "rba_rig.h"

#include "libnorvik/core/kd_flow.h"

#include <set>

namespace rbatest {
namespace {

using F = KD_rba_flow_t;

// A flow that only says which it is: result "flow" = its number.
template <F Flow>
int st_name(KD_dev_t* dev, NextId*) {
  // Stores the flow's enum number under "flow", so installed() can tell which flow an entry point
  // put on the device.
  KD_dev_results(dev).set("flow", std::to_string(static_cast<int>(Flow)));
  return kNext;
}

// Each instantiation has its own static definition, so every flow number gets a distinct one-state
// flow that is built once.
template <F Flow>
KD_flow_def_t named_flow() {
  static const auto def =
      Builder("Test flow").add_state(1, "Naming", st_name<Flow>).build();
  return def;
}

// Expands to one KD_rba_set_flow_for_test call per index, in order, replacing flows 0 to count-1
// with their naming flows. It relies on the flow enum running without gaps from 0 up to count.
template <std::size_t... I>
void install_all(std::index_sequence<I...>) {
  (KD_rba_set_flow_for_test(static_cast<F>(I), named_flow<static_cast<F>(I)>), ...);
}

// any is accepted whether or not a card transaction is open, idle only when none is open, and open
// only when one is. This matches fill() and the refusal phase of the table test.
enum class Card { any, idle, open };
// The kinds of store clear an entry point does before it stores; cleared() lists the keys each one
// removes.
enum class Clear { none, partial, full, full_open };

// One entry point's expected behaviour. trans marks a transaction operation, which is refused when
// the version may not run transactions. flow is the flow it must install once accepted.
struct Row {
  const char* name;
  std::function<KD_result_t(KD_dev_t*)> call;
  bool trans;
  Card card;
  Clear clear;
  std::set<std::uint64_t> stored;  // keys the entry point writes
  F flow;
};

// Preset amounts passed by the select_amount row.
const std::uint64_t kPresets[] = {100, 200, 500};

// Every row is checked on its own after fill(), so the order carries no meaning. Note that
// payment_start_cancel clears nothing and installs emv_start_cancel rather than a flow of its own
// name.
std::vector<Row> rows() {
  return {
      {"set_lang", KD_dev_rba_set_lang, false, Card::idle, Clear::full, {}, F::set_lang},
      {"open", KD_dev_rba_open, false, Card::any, Clear::full_open, {}, F::open},
      {"open_ipclient", KD_dev_rba_open_ipclient, false, Card::any, Clear::full_open, {}, F::open_ipclient},
      {"open_reboot", KD_dev_rba_open_reboot, false, Card::any, Clear::full, {}, F::open_reboot},
      {"heartbeat", KD_dev_rba_heartbeat, false, Card::any, Clear::full, {}, F::heartbeat},
      {"close", KD_dev_rba_close, false, Card::any, Clear::full, {}, F::close},
      {"reboot", KD_dev_rba_reboot, false, Card::any, Clear::full, {}, F::reboot},
      {"remove_card", KD_dev_rba_remove_card, false, Card::any, Clear::full, {}, F::remove_card},
      {"payment_begin", [](KD_dev_t* d) { return KD_dev_rba_payment_begin(d, KD_TRANTYPE_PURCHASE, 500, 7); }, true,
       Card::any, Clear::full, {5, 7, 8, 10}, F::payment_begin},
      {"payment_start",
       [](KD_dev_t* d) { return KD_dev_rba_payment_start(d, KD_TRANTYPE_PURCHASE, 500, 7, 30000); }, true, Card::any,
       Clear::full, {5, 7, 8, 9, 12}, F::payment_start},
      {"payment_start_cancel", KD_dev_rba_payment_start_cancel, true, Card::open, Clear::none, {}, F::emv_start_cancel},
      {"payment_continue", [](KD_dev_t* d) { return KD_dev_rba_payment_continue(d, 600, true); }, true, Card::open,
       Clear::partial, {7, 10}, F::payment_continue},
      {"payment_complete", [](KD_dev_t* d) { return KD_dev_rba_payment_complete(d, "8A023030", false); }, true,
       Card::open, Clear::partial, {13, 14}, F::payment_complete},
      {"keyed", [](KD_dev_t* d) { return KD_dev_rba_keyed(d, KD_TRANTYPE_REFUND, 100, 3); }, true, Card::idle,
       Clear::full, {5, 7, 21}, F::keyed},
      {"pin", [](KD_dev_t* d) { return KD_dev_rba_pin(d, "4111111111111111", KD_PIN_TYPE_DUKPT); }, true,
       Card::idle, Clear::full, {22, 23}, F::pin},
      {"signature", KD_dev_rba_signature, true, Card::idle, Clear::full, {}, F::signature},
      {"input", [](KD_dev_t* d) { return KD_dev_rba_input(d, KD_INPUT_TYPE_ZIP); }, true, Card::idle, Clear::full,
       {24}, F::input},
      {"cardclass", [](KD_dev_t* d) { return KD_dev_rba_cardclass(d, 3); }, true, Card::idle, Clear::full, {25},
       F::cardclass},
      {"select_amount",
       [](KD_dev_t* d) { return KD_dev_rba_select_amount(d, 1, KD_TRANTYPE_PURCHASE, 1000, kPresets, true); }, true,
       Card::idle, Clear::full, {5, 7, 26, 27, 28}, F::select_amount},
      {"confirm", [](KD_dev_t* d) { return KD_dev_rba_confirm(d, "OK?"); }, true, Card::idle, Clear::full, {39},
       F::confirm},
      {"e2e_load", [](KD_dev_t* d) { return KD_dev_rba_e2e_load(d, "K:V", true); }, true, Card::idle, Clear::full,
       {37, 38}, F::e2e_load},
      {"display_string", [](KD_dev_t* d) { return KD_dev_rba_display_string(d, "HELLO"); }, false, Card::idle,
       Clear::full, {39}, F::display_string},
      {"upload_file",
       [](KD_dev_t* d) {
         const std::uint8_t data[] = {1, 2, 3};
         return KD_dev_rba_upload_file(d, data, "a.txt");
       },
       false, Card::idle, Clear::full, {33, 40, 41}, F::upload_file},
      {"print",
       [](KD_dev_t* d) {
         const std::uint8_t data[] = {'x'};
         return KD_dev_rba_print(d, data);
       },
       true, Card::idle, Clear::full, {33}, F::print},
      {"set_datetime", [](KD_dev_t* d) { return KD_dev_rba_set_datetime(d, 1700000000); }, false, Card::idle,
       Clear::full, {3}, F::set_datetime},
      {"get_loadid", KD_dev_rba_get_loadid, true, Card::idle, Clear::full, {}, F::get_loadid},
      {"load", [](KD_dev_t* d) { return KD_dev_rba_load(d, true); }, true, Card::idle, Clear::full, {38}, F::load},
  };
}

// Keys removed by each kind of clear.
std::set<std::uint64_t> cleared(Clear clear) {
  // Keys are added level by level. partial removes the 10 listed keys plus 21-28 and 30-42, 31 in
  // all. full adds 5, 16, 17 and 18, making 35. full_open also adds 6 and 12, making 37. Keys 3,
  // 9, 11, 20 and 29 are never cleared.
  std::set<std::uint64_t> keys;
  // none returns an empty set, so every key present before the call stays.
  if (clear == Clear::none) return keys;
  for (std::uint64_t k : {1, 2, 4, 7, 8, 10, 13, 14, 15, 19}) keys.insert(k);
  for (std::uint64_t k = 21; k <= 28; ++k) keys.insert(k);
  for (std::uint64_t k = 30; k <= 42; ++k) keys.insert(k);
  if (clear == Clear::partial) return keys;
  for (std::uint64_t k : {5, 16, 17, 18}) keys.insert(k);
  if (clear == Clear::full_open) keys.insert({6, 12});
  return keys;
}

class Entry : public RbaTest {
protected:
  // The flows are global to the driver, so each test reinstalls all of them before creating its
  // device, undoing the removals made by an earlier test.
  void SetUp() override {
    RbaTest::SetUp();
    install_all(std::make_index_sequence<static_cast<std::size_t>(F::count)>());
    create(KD_CONN_IP);
    // Transactions are allowed by default; the table test turns them off only for its first phase.
    rba().may_run_trans = true;
  }
  // Every key 1-42 set, key 17 (a card transaction is open) as asked; the amount not zero.
  void fill(bool card_open) {
    // set_bool with false still leaves a key present, so keys() reports 42 keys, or 41 when the
    // card key is removed.
    for (std::uint64_t k = 1; k <= 42; ++k) dev->store.set_bool(k, true);
    dev->store.set_bool(KD_RBA_KEY_ZERO_AMOUNT, false);
    if (!card_open) dev->store.remove(KD_RBA_KEY_CARD_TXN_OPEN);
  }
  // Lists which of keys 1-42 are present; comparing two snapshots shows whether a call touched the
  // store.
  std::set<std::uint64_t> keys() const {
    std::set<std::uint64_t> out;
    for (std::uint64_t k = 1; k <= 42; ++k) {
      if (dev->store.contains(k)) out.insert(k);
    }
    return out;
  }
  // Runs the installed flow; the flow it was.
  std::string installed() {
    if (!dev->flow) return "none";
    // Fresh results, so a previous flow's "flow" entry cannot be read back.
    dev->results = std::make_unique<base::Dict>(true);
    dev->flow->run(dev.get());
    // Dropping the flow after it runs lets the next call report "none" when nothing new was
    // installed, instead of the flow left from before.
    dev->flow.reset();
    // "?" would mean a flow ran without naming itself.
    return std::string(dev->results->get_or("flow", "?"));
  }
};

// Each row is checked in three phases: with transactions disallowed, with the card state its Card
// kind forbids, and then accepted.
TEST_F(Entry, EveryEntryPointFollowsItsRow) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const bool card_open = row.card == Card::open;
    // T: refused on a version that may not run transactions, touching nothing.
    rba().may_run_trans = false;
    fill(card_open);
    auto before = keys();
    // Rows that are not transactions still succeed here; the flow they install is discarded below.
    EXPECT_EQ(row.call(dev.get()), row.trans ? KD_RESULT_VERSIONNOTSUPPORTED : KD_RESULT_SUCCESS);
    if (row.trans) {
      EXPECT_EQ(keys(), before);
    }
    // Discards whatever the first phase installed, so the refusal phase can expect "none".
    installed();
    rba().may_run_trans = true;

    // The card-transaction rule refuses, touching nothing.
    if (row.card != Card::any) {
      // Puts the card state the row forbids: an idle row sees an open card transaction, and an
      // open row sees none.
      fill(!card_open);
      before = keys();
      EXPECT_EQ(row.call(dev.get()), KD_RESULT_CANNOTRUN);
      EXPECT_EQ(keys(), before);
      EXPECT_EQ(installed(), "none");
    }

    // Accepted: cleared, stored, installed.
    fill(card_open);
    ASSERT_EQ(row.call(dev.get()), KD_RESULT_SUCCESS);
    std::set<std::uint64_t> expected;
    const auto gone = cleared(row.clear);
    // Expected keys are those not cleared plus those the call writes back. For example,
    // payment_continue's partial clear removes 7 and 10 but stores them again, while 5 stays
    // because a partial clear leaves it.
    for (std::uint64_t k = 1; k <= 42; ++k) {
      if (!gone.contains(k) || row.stored.contains(k)) expected.insert(k);
    }
    EXPECT_EQ(keys(), expected);
    EXPECT_EQ(installed(), std::to_string(static_cast<int>(row.flow)));
  }
}

TEST_F(Entry, WhatTheEntryPointsStore) {
  // Amount 0 and a wait of -1: the store receives a 150000 ms card wait and the zero-amount flag.
  ASSERT_EQ(KD_dev_rba_payment_start(dev.get(), KD_TRANTYPE_REFUND, 0, 4, -1), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_TRANTYPE), KD_TRANTYPE_REFUND);
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_CARD_WAIT_MS), 150000u);
  EXPECT_EQ(dev->store.get_bool(KD_RBA_KEY_ZERO_AMOUNT), true);
  installed();

  // A zero-amount transaction continues into the quick removal, telling the terminal the host
  // could not be reached.
  dev->store.set_bool(KD_RBA_KEY_CARD_TXN_OPEN, true);
  // The card key is set by hand just above, since payment_continue needs an open card transaction
  // and payment_start's test flow set none.
  ASSERT_EQ(KD_dev_rba_payment_continue(dev.get(), 0, false), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->store.get_text(KD_RBA_KEY_ICC_RESPONSE), "8A025A33");
  EXPECT_EQ(installed(), std::to_string(static_cast<int>(F::quick_removal)));
  // A partial clear kept the transaction type of payment_start.
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_TRANTYPE), KD_TRANTYPE_REFUND);

  // A full clear removes the transaction keys.
  dev->store.remove(KD_RBA_KEY_CARD_TXN_OPEN);
  // nonfinancial_swipe stores amount 0, the MSR interface only and the same 150000 ms wait, then
  // installs the payment_start flow. This is why leaving that flow out also empties its slot.
  ASSERT_EQ(KD_dev_rba_nonfinancial_swipe(dev.get()), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_TRANTYPE), KD_TRANTYPE_NON_FINANCIAL);
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_AMOUNT), 0u);
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_INTERFACES), KD_INTERFACE_MSR);
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_CARD_WAIT_MS), 150000u);
  EXPECT_EQ(installed(), std::to_string(static_cast<int>(F::payment_start)));

  const std::uint64_t presets[] = {300, 500};
  // Kind 2 with two presets and other-amount off; the store then holds a vector with the same two
  // values.
  ASSERT_EQ(KD_dev_rba_select_amount(dev.get(), 2, KD_TRANTYPE_PURCHASE, 2500, presets, false), KD_RESULT_SUCCESS);
  const auto* list = dev->store.get_object<std::vector<std::uint64_t>>(KD_RBA_KEY_PRESETS);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<std::uint64_t>{300, 500}));
  EXPECT_EQ(dev->store.get_uint(KD_RBA_KEY_SELECT_KIND), 2u);
  EXPECT_EQ(dev->store.get_bool(KD_RBA_KEY_OTHER_AMOUNT), false);
  installed();

  // Display texts are cut to 24 characters; an empty one clears the screen.
  ASSERT_EQ(KD_dev_rba_display_string(dev.get(), std::string(30, 'D')), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->store.get_text(KD_RBA_KEY_TEXT), std::string(24, 'D'));
  EXPECT_EQ(installed(), std::to_string(static_cast<int>(F::display_string)));
  // The empty text removes the key and installs clear_screen in place of display_string.
  ASSERT_EQ(KD_dev_rba_display_string(dev.get(), ""), KD_RESULT_SUCCESS);
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_TEXT));
  EXPECT_EQ(installed(), std::to_string(static_cast<int>(F::clear_screen)));

  // Refusals after the clear.
  dev->store.set_uint(KD_RBA_KEY_AMOUNT, 1);
  EXPECT_EQ(KD_dev_rba_confirm(dev.get(), ""), KD_RESULT_INVALIDUSE);
  // The amount set just before is gone, so the clear ran before the empty text was refused.
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_AMOUNT));
  EXPECT_EQ(KD_dev_rba_confirm(dev.get(), "\x1c"), KD_RESULT_INVALIDUSE);
  // A text made only of a field separator is refused like an empty one, and "||" holds no
  // key:value pair, so it fails with GENERICFAIL.
  EXPECT_EQ(KD_dev_rba_e2e_load(dev.get(), "||", false), KD_RESULT_GENERICFAIL);
  // None of the three refused calls installed a flow.
  EXPECT_EQ(installed(), "none");

  // The E2E package keeps only its pairs; no reload, no force key.
  ASSERT_EQ(KD_dev_rba_e2e_load(dev.get(), "KSN:FFFF01|junk|a:b:c", false), KD_RESULT_SUCCESS);
  const auto* keys = dev->store.get_object<base::Dict>(KD_RBA_KEY_E2E_KEYS);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(*keys, (base::Dict{{"KSN", "FFFF01"}}));
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_FORCE));
  installed();

  // The upload's preparation.
  const std::uint8_t data[] = {0x00, 'A'};
  ASSERT_EQ(KD_dev_rba_upload_file(dev.get(), data, "pkg.OGZ"), KD_RESULT_SUCCESS);
  // The name is upper-cased, and its OGZ extension sets the package flag.
  EXPECT_EQ(dev->store.get_text(KD_RBA_KEY_UPLOAD_NAME), "PKG.OGZ");
  EXPECT_EQ(dev->store.get_bool(KD_RBA_KEY_UPLOAD_OGZ), true);
  // The byte 0x00 is stored as the two bytes 0xFF 0x20, while 'A' passes through unchanged.
  EXPECT_EQ(dev->store.get_object<base::Buffer>(KD_RBA_KEY_SEND_DATA)->view(), std::string("\xff\x20" "A"));
  installed();

  // No device, or another driver's: 5.
  EXPECT_EQ(KD_dev_rba_heartbeat(nullptr), KD_RESULT_INVALIDUSE);
}

TEST_F(Entry, OpDoneClearsFullyOnlyForReboots) {
  // fill(true) sets every key 1-42, the card key included.
  fill(true);
  // A normal end clears partially: the card transaction and its type stay, and the amount goes.
  KD_dev_rba_op_done(dev.get(), KD_OP_DONE_NORMAL);
  EXPECT_TRUE(dev->store.contains(KD_RBA_KEY_CARD_TXN_OPEN));
  EXPECT_TRUE(dev->store.contains(KD_RBA_KEY_TRANTYPE));
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_AMOUNT));
  // A cancelled reboot clears fully, which also closes the card transaction.
  KD_dev_rba_op_done(dev.get(), KD_OP_DONE_REBOOT_CANCELED);
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_CARD_TXN_OPEN));
  EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_TRANTYPE));
  // Kept across operations whatever the clear.
  for (std::uint64_t k : {3, 6, 9, 11, 12, 20, 29}) EXPECT_TRUE(dev->store.contains(k)) << k;
}

TEST_F(Entry, SlotsAreOfferedOnlyWhenTheirFlowsExist) {
  // Built with every test flow: every slot but the MAC ones.
  EXPECT_NE(dev->ops.open, nullptr);
  EXPECT_NE(dev->ops.display_string, nullptr);
  EXPECT_NE(dev->ops.nonfinancial_swipe, nullptr);
  EXPECT_EQ(dev->ops.macgen, nullptr);
  // Half of display_string's flows: not offered.
  KD_rba_set_flow_for_test(F::clear_screen, nullptr);
  KD_rba_set_flow_for_test(F::quick_removal, nullptr);
  // The flow table is global, so the two removals apply to this device created afterwards:
  // clear_screen's absence empties display_string and quick_removal's empties payment_continue,
  // while payment_complete needs neither.
  auto other = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ops.display_string, nullptr);
  EXPECT_EQ(other->ops.payment_continue, nullptr);
  EXPECT_NE(other->ops.payment_complete, nullptr);
}

// A slot is offered only while every flow it may install is built: leaving one flow out empties
// the slots that install it and no other; the slots answered without a flow stay.
TEST_F(Entry, EachFlowLeftOutEmptiesExactlyTheSlotsThatInstallIt) {
  using Offered = bool (*)(const KD_dev_ops_t&);
// Turns the member name into a string and pairs it with a captureless lambda, which converts to
// the Offered function pointer.
#define SLOT(name) {#name, [](const KD_dev_ops_t& o) { return o.name != nullptr; }}
  const std::pair<std::string, Offered> slots[] = {
      SLOT(caps), SLOT(set_lang), SLOT(open), SLOT(open_ipclient), SLOT(open_reboot), SLOT(heartbeat),
      SLOT(close), SLOT(destroy), SLOT(reboot), SLOT(payment_begin), SLOT(payment_start),
      SLOT(payment_start_cancel), SLOT(payment_continue), SLOT(payment_complete), SLOT(nonfinancial_swipe),
      SLOT(keyed), SLOT(pin), SLOT(signature), SLOT(input), SLOT(cardclass), SLOT(select_amount),
      SLOT(confirm), SLOT(e2e_load), SLOT(display_string), SLOT(upload_file), SLOT(print), SLOT(info),
      SLOT(loas), SLOT(set_datetime), SLOT(get_loadid), SLOT(load), SLOT(remove_card), SLOT(update_pole),
      SLOT(setup_io), SLOT(op_done),
  };
#undef SLOT
  // In the order of the flows.
  const std::set<std::string> emptied[] = {
      {"set_lang"},
      {"open"},
      {"open_ipclient"},
      {"open_reboot"},
      {"heartbeat"},
      {"close"},
      {"reboot"},
      {"remove_card"},
      {"payment_begin"},
      {"payment_start", "nonfinancial_swipe"},
      {"payment_start_cancel"},  // emv_start_cancel
      {"payment_continue"},
      {"payment_continue"},  // quick_removal
      {"payment_complete"},
      {"keyed"},
      {"pin"},
      {"signature"},
      {"input"},
      {"cardclass"},
      {"select_amount"},
      {"confirm"},
      {"e2e_load"},
      {"display_string"},
      {"display_string"},  // clear_screen
      {"upload_file"},
      {"print"},
      {"set_datetime"},
      {"get_loadid"},
      {"load"},
  };
  // One set per flow, so adding a flow to the enum fails this assert until its row is added.
  static_assert(std::size(emptied) == static_cast<std::size_t>(F::count));
  for (std::size_t i = 0; i < std::size(emptied); ++i) {
    SCOPED_TRACE(i);
    // Restores every flow, since the previous round left one removed.
    install_all(std::make_index_sequence<static_cast<std::size_t>(F::count)>());
    KD_rba_set_flow_for_test(static_cast<F>(i), nullptr);
    // A new device each round, because a device's slots are fixed when it is created.
    auto other = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
    ASSERT_NE(other, nullptr);
    std::set<std::string> empty;
    for (const auto& [name, offered] : slots) {
      if (!offered(other->ops)) empty.insert(name);
    }
    // caps, destroy, info, loas, update_pole, setup_io and op_done appear in no set, so they stay
    // offered whichever flow is missing.
    EXPECT_EQ(empty, emptied[i]);
  }
}

}  // namespace
}  // namespace rbatest
