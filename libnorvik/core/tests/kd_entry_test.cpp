// The entry-table steps every driver's slots share, on a driver made of rules that record what
// they are asked to do; and the tests' replacement table.
#include "libnorvik/core/kd_entry.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_test_override.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace {

enum class Slot { plain, guarded, unbuilt };
enum class Check { none, refuse };
enum class Clear { none, full };

// A driver rule set whose steps append to a static string, so each test can read which steps ran
// and in what order.
struct Rules {
  using Slot = ::Slot;
  using Check = ::Check;
  using Clear = ::Clear;
  using Flow = int;

  // Each row gives a slot its check, its clear and its flow; flow 0 stands for a flow that is not
  // built.
  static constexpr KD_entry_row_t<Slot, Check, Clear, Flow> rows[] = {
      {Slot::plain, Check::none, Clear::full, 1},
      {Slot::guarded, Check::refuse, Clear::full, 2},
      {Slot::unbuilt, Check::none, Clear::none, 0},
  };

  // These statics are shared by every case. Each case resets them, and the test restores device
  // afterwards.
  static inline bool device = true;
  static inline std::string steps;

  static bool has_device(KD_dev_t*) { return device; }
  static KD_result_t check(KD_dev_t*, Check check) {
    return check == Check::refuse ? KD_RESULT_CANNOTRUN : KD_RESULT_SUCCESS;
  }
  static void clear(KD_dev_t*, Clear clear) {
    if (clear == Clear::full) steps += "clear;";
  }
  static bool install(KD_dev_t*, Flow flow) {
    // Returning false here is what makes the table answer FUNCNOTSUPPORTED, as in the "flow is not
    // built" case.
    if (flow == 0) return false;
    steps += "install " + std::to_string(flow) + ";";
    return true;
  }
};

using Entries = KD_entry_table_t<Rules>;
// Rows must be listed in the enum's slot order; OutOfOrder swaps two rows and fails the same check
// at compile time.
static_assert(Entries::rows_in_slot_order());

struct OutOfOrder : Rules {
  static constexpr KD_entry_row_t<Slot, Check, Clear, Flow> rows[] = {
      {Slot::guarded, Check::none, Clear::full, 1},
      {Slot::plain, Check::none, Clear::full, 2},
  };
};
static_assert(!KD_entry_table_t<OutOfOrder>::rows_in_slot_order());

// Any other table a driver keeps by slot (its slots' names) is checked the same way.
struct SlotName {
  Slot slot;
  std::string_view name;
};
constexpr SlotName kNamesInOrder[] = {{Slot::plain, "plain"}, {Slot::guarded, "guarded"}, {Slot::unbuilt, "unbuilt"}};
constexpr SlotName kNamesSwapped[] = {{Slot::plain, "plain"}, {Slot::unbuilt, "unbuilt"}, {Slot::guarded, "guarded"}};
static_assert(KD_entry_in_slot_order(kNamesInOrder));
static_assert(!KD_entry_in_slot_order(kNamesSwapped));

using Stored = Entries::Stored;
using Own = std::function<KD_result_t(KD_dev_t*)>;
using Store = std::function<Stored(base::Store&)>;

const Own kAccept = [](KD_dev_t*) { return KD_RESULT_SUCCESS; };
// Writes key 7 so a test can see the store step ran, then asks for the row's own flow to be
// installed.
const Store kStoreKey = [](base::Store& s) {
  s.set_uint(7, 1);
  return Stored::row_flow();
};

TEST(CoreEntryTable, StepsRunInOrderAndARefusalBeforeTheClearLeavesTheStateAlone) {
  base::EventLoop loop{base::ClockMode::manual};
  const struct {
    const char* name;
    bool device;
    Slot slot;
    Own own;
    Store store;
    KD_result_t answer;
    const char* steps;
    bool key_stored;
  } cases[] = {
      {"stores and installs the row's flow", true, Slot::plain, kAccept, kStoreKey, KD_RESULT_SUCCESS,
       "clear;install 1;", true},
      {"no device", false, Slot::plain, kAccept, kStoreKey, KD_RESULT_INVALIDUSE, "", false},
      {"the row's check refuses", true, Slot::guarded, kAccept, kStoreKey, KD_RESULT_CANNOTRUN, "", false},
      {"the entry point's own check refuses", true, Slot::plain, [](KD_dev_t*) { return KD_RESULT_FUNCNOTSUPPORTED; },
       kStoreKey, KD_RESULT_FUNCNOTSUPPORTED, "", false},
      {"the store step refuses after the clear", true, Slot::plain, kAccept,
       [](base::Store&) { return Stored::refuse(KD_RESULT_GENERICFAIL); }, KD_RESULT_GENERICFAIL, "clear;", false},
      {"the store step installs another flow", true, Slot::plain, kAccept,
       [](base::Store&) { return Stored::install(9); }, KD_RESULT_SUCCESS, "clear;install 9;", false},
      {"the flow is not built", true, Slot::unbuilt, kAccept, kStoreKey, KD_RESULT_FUNCNOTSUPPORTED, "", true},
  };
  // The cases show the order of the steps. Both the device check and either refusing check stop
  // before the clear. A store refusal comes after the clear, so only "clear;" is recorded. In the
  // unbuilt row the store still runs (key 7 is stored), and only the install fails. Installing
  // flow 9 from the store step skips key 7, because that lambda never sets it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KD_dev_t dev(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1");
    Rules::device = c.device;
    Rules::steps.clear();
    EXPECT_EQ(Entries::enter_checked(&dev, c.slot, c.own, c.store), c.answer);
    EXPECT_EQ(Rules::steps, c.steps);
    EXPECT_EQ(dev.store.contains(7), c.key_stored);
  }
  // Restores the shared static so later tests see a device.
  Rules::device = true;
}

TEST(CoreEntryTable, AStoreStepWithoutAnAnswerInstallsTheRowsFlow) {
  base::EventLoop loop{base::ClockMode::manual};
  KD_dev_t dev(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1");
  Rules::steps.clear();
  // A store step that returns nothing falls back to installing the row's flow.
  EXPECT_EQ(Entries::enter(&dev, Slot::plain, [](base::Store& s) { s.set_uint(7, 1); }), KD_RESULT_SUCCESS);
  EXPECT_EQ(Rules::steps, "clear;install 1;");
  EXPECT_TRUE(dev.store.contains(7));
  // The check alone, for an entry point that hands over to another.
  EXPECT_EQ(Entries::check(&dev, Slot::guarded), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(Entries::check(&dev, Slot::plain), KD_RESULT_SUCCESS);
}

TEST(CoreEntryTable, TheCardTransactionCheckRefusesOnlyAgainstItsRule) {
  using C = KD_entry_check_t;
  const struct {
    C check;
    bool card_open;
    KD_result_t answer;
  } cases[] = {
      {C::none, false, KD_RESULT_SUCCESS}, {C::none, true, KD_RESULT_SUCCESS},
      {C::open, false, KD_RESULT_CANNOTRUN}, {C::open, true, KD_RESULT_SUCCESS},
      {C::idle, false, KD_RESULT_SUCCESS}, {C::idle, true, KD_RESULT_CANNOTRUN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "check " << static_cast<int>(c.check) << ", open " << c.card_open);
    EXPECT_EQ(KD_entry_check_card(c.check, c.card_open), c.answer);
  }
}

// A driver whose flows are made by builder functions, on the shared rule types.
int st_only(KD_dev_t*, NextId*) { return kDone; }

// Counts builder calls, so the test can show a flow is built only on a successful entry.
int g_flows_built = 0;
KD_flow_def_t built_flow() {
  ++g_flows_built;
  return Builder("Built").add_state(1, "Only", st_only).build();
}

struct BuilderRules : KD_entry_rules_t<Slot> {
  // Here a row's flow is a builder function, and nullptr marks a slot whose flow is not built.
  static constexpr Row rows[] = {
      {Slot::plain, Check::none, Clear::full, built_flow},
      {Slot::guarded, Check::open, Clear::full, built_flow},
      {Slot::unbuilt, Check::none, Clear::none, nullptr},
  };
  static inline bool card_open = false;
  static bool has_device(KD_dev_t*) { return true; }
  // With card_open false, the guarded row's open check refuses.
  static KD_result_t check(KD_dev_t*, Check check) { return KD_entry_check_card(check, card_open); }
  static void clear(KD_dev_t*, Clear) {}
};
using BuilderEntries = KD_entry_table_t<BuilderRules>;
static_assert(BuilderEntries::rows_in_slot_order());

TEST(CoreEntryTable, ABuilderRowInstallsItsFlowAndOneWithoutABuilderIsNotBuilt) {
  base::EventLoop loop{base::ClockMode::manual};
  KD_dev_t dev(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1");
  g_flows_built = 0;
  EXPECT_EQ(BuilderEntries::enter(&dev, Slot::unbuilt), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(dev.flow, nullptr);
  EXPECT_EQ(BuilderEntries::enter(&dev, Slot::guarded), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(dev.flow, nullptr);
  // Neither the unbuilt row nor the refused row called a builder or installed a flow.
  EXPECT_EQ(g_flows_built, 0);
  EXPECT_EQ(BuilderEntries::enter(&dev, Slot::plain), KD_RESULT_SUCCESS);
  EXPECT_NE(dev.flow, nullptr);
  EXPECT_EQ(g_flows_built, 1);
}

TEST(CoreTestOverride, ARowServesItsReplacementUntilItIsTakenBack) {
  // Three rows: set on row 3 is out of range and returns false. pick returns the replacement if
  // one is set and the given fallback otherwise. set with nullopt takes a replacement back, and
  // reset clears every row.
  KD_test_override_t<int, 3> overrides;
  EXPECT_EQ(overrides.pick(1, 10), 10);
  EXPECT_TRUE(overrides.set(1, 0));  // a replacement may be the empty value itself
  EXPECT_EQ(overrides.pick(1, 10), 0);
  EXPECT_EQ(overrides.pick(2, 20), 20);
  EXPECT_FALSE(overrides.set(3, 5));
  EXPECT_EQ(overrides.pick(3, 30), 30);
  EXPECT_TRUE(overrides.set(1, std::nullopt));
  EXPECT_EQ(overrides.pick(1, 10), 10);
  overrides.set(0, 4);
  overrides.set(2, 6);
  overrides.reset();
  EXPECT_EQ(overrides.pick(0, 1), 1);
  EXPECT_EQ(overrides.pick(2, 3), 3);
}

}  // namespace
