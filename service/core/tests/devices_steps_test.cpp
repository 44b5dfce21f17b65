// The glue of the flows' device steps: completions, the wait state and the result hand-over,
// EMV status, the dialog's callbacks from another thread, and the translations.
#include "service/core/devices_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libnorvik/core/kd_ops.h"
#include "service/core/tests/devices_fixture.h"

namespace {

using devices_test::counting_runner;
using devices_test::DevicesTest;
using devices_test::runs;

// StepsTest adds to the shared device fixture a runner that counts each run of a record. Tests can
// then check that a completion or a dialog callback re-enters the record exactly once.
class StepsTest : public DevicesTest {
protected:
  void SetUp() override {
    DevicesTest::SetUp();
    // runs() is one tally shared by every test, so clearing it here keeps counts from an earlier
    // test out of this test's expectations.
    runs().clear();
  }
  // Registers a record under v_id and replaces its runner with counting_runner. Each run of the
  // record then bumps runs()[v_id] instead of driving a flow.
  v_txn_t& with_runner(std::string_view v_id) {
    v_txn_t& txn = make_registered(v_id);
    txn.runner = counting_runner;
    return txn;
  }
  // Drains posted work by polling until a poll handles nothing. The cap of 20 rounds stops a task
  // that keeps reposting from hanging the test.
  void settle() {
    for (int i = 0; i < 20 && loop.poll() > 0; ++i) {
    }
  }
};

TEST_F(StepsTest, CompletionIsStoredAndTheWaitStateGoesOn) {
  terminal_up();
  auto dev = open_device();
  v_txn_t& txn = with_runner("A");
  txn.device = dev.get();
  txn.dev_result_dict.set("stale", "1");

  // The heartbeat completes through v_devices_event_done with the record's thunk. Until the loop
  // delivers the terminal's answer, the wait step must keep returning kWait.
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), v_devices_event_done, v_devices_thunk(txn)), KD_RESULT_SUCCESS);
  EXPECT_EQ(v_devices_wait_for_device(&txn, nullptr), base::sm::kWait);
  // The completion runs the record once on the loop. After that, the wait step finds a stored
  // result and moves on with kNext.
  ASSERT_TRUE(loop.run_until([&] { return runs()["A"] > 0; }));
  EXPECT_EQ(runs()["A"], 1);
  EXPECT_EQ(v_devices_wait_for_device(&txn, nullptr), base::sm::kNext);

  base::Dict out(true);
  // Getting the result hands it over: the stored dictionary replaces the contents of out, which
  // drops the stale key. The record's result and dictionary are also reset, so the next wait
  // returns kWait again.
  EXPECT_EQ(v_devices_get_res(txn, &out), KD_RESULT_SUCCESS);
  EXPECT_EQ(out.get_or("reply"), "PONG");
  EXPECT_FALSE(out.contains("stale"));  // the old copy went
  EXPECT_EQ(txn.dev_result, 0);
  EXPECT_TRUE(txn.dev_result_dict.empty());
  EXPECT_EQ(v_devices_wait_for_device(&txn, nullptr), base::sm::kWait);

  // Nothing stored: 0, and whatever was in `out` goes.
  EXPECT_EQ(v_devices_get_res(txn, &out), KD_RESULT_NONE);
  EXPECT_TRUE(out.empty());
}

// The completion is called directly here, without a device, so only the storing rule is exercised.
// Each result except KD_RESULT_NONE is kept as given.
TEST_F(StepsTest, ResultsAsStoredAndZeroAsGenericFailure) {
  const struct {
    KD_result_t given;
    KD_result_t stored;
  } cases[] = {
      {KD_RESULT_SUCCESS, KD_RESULT_SUCCESS},
      {KD_RESULT_CANCEL, KD_RESULT_CANCEL},
      {KD_RESULT_TIMEOUT, KD_RESULT_TIMEOUT},
      {KD_RESULT_NONE, KD_RESULT_GENERICFAIL},  // 0 would leave the wait state waiting for ever
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    v_txn_t& txn = with_runner("X");
    base::Dict kvs({{"error", "Card read failed"}}, true);
    // The result is stored at once, which is why the wait step already says kNext. The record
    // itself runs only when settle() drains the loop.
    v_devices_event_done(c.given, kvs, v_devices_thunk(txn));
    kvs.set("error", "changed later");  // the record keeps its own copy
    EXPECT_EQ(v_devices_wait_for_device(&txn, nullptr), base::sm::kNext);
    settle();
    EXPECT_EQ(runs()["X"], 1);
    // Called without an output dictionary, v_devices_get_res still clears the stored dictionary.
    EXPECT_EQ(v_devices_get_res(txn), c.stored);  // the dictionary is dropped
    EXPECT_TRUE(txn.dev_result_dict.empty());
    // Destroying the record and clearing the tally after each row lets the next row register "X"
    // afresh with a zero count.
    v_txn_destroy(&txn);
    runs().clear();
  }
}

// The record is destroyed while its heartbeat is still in flight. The completion must then find no
// record, and neither run nor write anything.
TEST_F(StepsTest, CompletionForAnEndedRecordTouchesNothing) {
  terminal_up();
  auto dev = open_device();
  v_txn_t& txn = with_runner("A");
  txn.device = dev.get();
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), v_devices_event_done, v_devices_thunk(txn)), KD_RESULT_SUCCESS);
  v_txn_destroy(&txn);
  // The terminal answers; the completion finds no record (the sanitizer would see a freed one).
  ASSERT_TRUE(loop.run_until([&] { return !KD_isop_running(dev.get()); }));
  settle();
  EXPECT_TRUE(runs().empty());

  // A thunk of no record at all, and no registry.
  base::Dict kvs(true);
  // While the registry is alive, the completion stores SUCCESS on B. After devices.reset(), a
  // completion and an EMV status for B must both be dropped, as B's unchanged dev_result and
  // WORKING status show.
  v_devices_event_done(KD_RESULT_SUCCESS, kvs, v_devices_thunk(make_registered("B")));
  devices.reset();
  v_devices_event_done(KD_RESULT_SUCCESS, kvs, v_devices_thunk(*registry.uid_find("B")));
  v_devices_update_status(KD_EMVSTATUS_REQUESTING_PIN, v_devices_thunk(*registry.uid_find("B")));
  EXPECT_EQ(registry.uid_find("B")->dev_result, KD_RESULT_SUCCESS);  // from the first call only
  EXPECT_EQ(registry.uid_find("B")->status_code, v_status_t::WORKING);
}

// Each EMV status sets both the record's status code and its text. Only the PIN request and card
// removal get their own codes. The other requests map to WORKING with their own text, while IDLE
// and the cast value 77 fall back to WORKING with "Working...".
TEST_F(StepsTest, EmvStatusReachesStatusRequests) {
  const struct {
    KD_emvstatus_t emv;
    v_status_t status;
    std::string_view text;
  } cases[] = {
      {KD_EMVSTATUS_REQUESTING_PIN, v_status_t::PIN, "Requesting PIN"},
      {KD_EMVSTATUS_WAITING_CARD_REMOVAL, v_status_t::REMOVECARD, "Waiting for card removal"},
      {KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE, v_status_t::WORKING, "Requesting account type"},
      {KD_EMVSTATUS_REQUESTING_LANGUAGE, v_status_t::WORKING, "Requesting language"},
      {KD_EMVSTATUS_REQUESTING_APPLICATION, v_status_t::WORKING, "Requesting application"},
      {KD_EMVSTATUS_IDLE, v_status_t::WORKING, "Working..."},
      {static_cast<KD_emvstatus_t>(77), v_status_t::WORKING, "Working..."},
  };
  // One record is reused for every row. Each update overwrites the previous status, so the rows
  // don't depend on one another.
  v_txn_t& txn = with_runner("A");
  for (const auto& c : cases) {
    v_devices_update_status(c.emv, v_devices_thunk(txn));
    EXPECT_EQ(txn.status_code, c.status) << c.text;
    EXPECT_EQ(txn.status_text, c.text);
  }
}

// v_devices_error returns the dictionary's "error" entry when it is non-empty, and the fallback
// otherwise. Without a fallback argument it returns "error".
TEST_F(StepsTest, ErrorTextOrFallback) {
  const struct {
    base::Dict dict;
    std::string_view fallback;
    std::string_view expected;
  } cases[] = {
      {base::Dict({{"error", "Card removed"}}, true), "Device failure", "Card removed"},
      {base::Dict({{"error", ""}}, true), "Device failure", "Device failure"},
      {base::Dict(true), "Device failure", "Device failure"},
      {base::Dict(true), "error", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(v_devices_error(c.dict, c.fallback), c.expected);
  EXPECT_EQ(v_devices_error(base::Dict(true)), "error");
}

// The dialog calls v_devices_gui_canceled from its own thread, and the call only posts work. The
// cancel kind is set, and the record is run once, only when the service loop is drained.
TEST_F(StepsTest, DialogCancelFromItsThreadCancelsOnTheServiceLoop) {
  const struct {
    v_gui_cancel_reason_t reason;
    v_txn_cancel_t canceled;
  } cases[] = {
      {v_gui_cancel_reason_t::USER, v_txn_cancel_t::CANCELED},
      {v_gui_cancel_reason_t::TIMEOUT, v_txn_cancel_t::TIMED_OUT},
  };
  for (const auto& c : cases) {
    v_txn_t& txn = with_runner("A");
    // The thread captures only the opaque thunk by value, not a reference to the record.
    std::thread dialog([thunk = v_devices_thunk(txn), reason = c.reason] { v_devices_gui_canceled(reason, thunk); });
    dialog.join();
    EXPECT_EQ(txn.canceled, v_txn_cancel_t::RUNNING);  // nothing happens on the dialog's thread
    settle();
    EXPECT_EQ(txn.canceled, c.canceled);
    EXPECT_EQ(runs()["A"], 1);
    // A second cancel keeps the first kind.
    v_devices_gui_canceled(v_gui_cancel_reason_t::USER, v_devices_thunk(txn));
    settle();
    EXPECT_EQ(txn.canceled, c.canceled);
    v_txn_destroy(&txn);
    runs().clear();
  }
}

// Each of 20 rounds races a dialog thread against the record's destruction on the test thread. The
// dialog issues 50 alternating cancels and GUI entries, and anything they post must find no record
// once the record is gone.
TEST_F(StepsTest, DialogCallbacksRacingTheRecordsEndTouchNothing) {
  for (int round = 0; round < 20; ++round) {
    v_txn_t& txn = with_runner("A");
    void* thunk = v_devices_thunk(txn);
    // go holds the dialog thread back until the thunk exists, so its calls overlap the poll and
    // the destroy on the main thread.
    std::atomic<bool> go{false};
    std::thread dialog([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        v_devices_gui_canceled(i % 2 ? v_gui_cancel_reason_t::USER : v_gui_cancel_reason_t::TIMEOUT, thunk);
        v_devices_wait_for_gui(thunk);
      }
    });
    go = true;
    // One poll before the destroy lets some posted callbacks reach the live record, so in some
    // rounds both sides of the race are exercised.
    loop.poll();
    v_txn_destroy(&txn);
    dialog.join();
    settle();  // whatever was posted after the end finds no record
  }
  // A registry replaced meanwhile is not reached by what was posted for the old one.
  v_txn_t& txn = with_runner("B");
  v_devices_gui_canceled(v_gui_cancel_reason_t::USER, v_devices_thunk(txn));
  // The cancel was posted for the old registry. After the registry is replaced, that cancel must
  // not reach B, so B stays RUNNING.
  devices = std::make_unique<v_devices_t>(registry, 8123, net_root().parent_path());
  settle();
  EXPECT_EQ(txn.canceled, v_txn_cancel_t::RUNNING);
}

// v_devices_wait_for_gui from another thread also only posts. The count is 0 after the join and 1
// once the loop drains.
TEST_F(StepsTest, DialogEntryRunsTheRecordOnTheServiceLoop) {
  v_txn_t& txn = with_runner("A");
  std::thread dialog([thunk = v_devices_thunk(txn)] { v_devices_wait_for_gui(thunk); });
  dialog.join();
  EXPECT_EQ(runs()["A"], 0);
  settle();
  EXPECT_EQ(runs()["A"], 1);
}

// ---- Translations -------------------------------------------------------------------------------

constexpr std::uint32_t S = V_INTERFACE_SWIPE, I = V_INTERFACE_INSERT, T = V_INTERFACE_TAP;
// Both EMV capability bits. Rows drop one of them to show which entry mode goes away.
constexpr std::uint32_t emv_caps = KD_CAPS_EMV_CONTACT | KD_CAPS_EMV_CONTACTLESS;

// Reading the rows: three chip tries remove insert, and three tap tries remove tap. Three swipe
// tries leave no mode at all, while two leave all three. Missing contact capability, or merchant
// information that takes no contact EMV, removes insert, and missing contactless removes tap. A
// swiped chip card allows insert alone when insert is possible; otherwise it allows swipe and tap,
// even with no capabilities.
TEST_F(StepsTest, EntryModes) {
  const struct {
    const char* name;
    bool chip_swiped;
    std::uint32_t chip_tries, tap_tries, swipe_tries;
    std::uint32_t caps;
    bool merchant_emv;  // merchant information taking contact EMV; false: none
    std::uint32_t disabled;
    std::uint32_t modes;
  } cases[] = {
      {"everything", false, 0, 0, 0, emv_caps, true, 0, S | I | T},
      {"chip card swiped: insert it", true, 0, 0, 1, emv_caps, true, 0, I},
      {"chip card swiped, chip tries used up", true, 3, 0, 1, emv_caps, true, 0, S | T},
      {"chip tries used up", false, 3, 0, 0, emv_caps, true, 0, S | T},
      {"tap tries used up", false, 0, 3, 0, emv_caps, true, 0, S | I},
      {"no EMV capability", false, 0, 0, 0, KD_CAPS_EMV_CONTACTLESS, true, 0, S | T},
      {"no contactless capability", false, 0, 0, 0, KD_CAPS_EMV_CONTACT, true, 0, S | I},
      {"no capabilities", false, 0, 0, 0, 0, true, 0, S},
      {"merchant takes no contact EMV", false, 0, 0, 0, emv_caps, false, 0, S | T},
      {"swiped chip card on a swipe-only terminal", true, 0, 0, 1, 0, true, 0, S | T},
      {"swipe tries used up", false, 0, 0, 3, emv_caps, true, 0, 0},
      {"two swipes tried", false, 0, 0, 2, emv_caps, true, 0, S | I | T},
      {"terminal disabled insert", false, 0, 0, 0, emv_caps, true, I, S | T},
      {"terminal disabled everything", false, 0, 0, 0, emv_caps, true, S | I | T, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh record, so fields set for one row don't carry into the next.
    v_txn_t& txn = make({});
    txn.chip_swiped = c.chip_swiped;
    txn.chip_tries = c.chip_tries;
    txn.tap_tries = c.tap_tries;
    txn.swipe_tries = c.swipe_tries;
    txn.caps = c.caps;
    // When merchant_emv is false the row leaves merchinfo unset.
    if (c.merchant_emv) {
      auto merchant = std::make_shared<v_merchinfo_t>();
      merchant->emv_contact = true;
      txn.merchinfo = merchant;
    }
    txn.entry_disabled = c.disabled;
    EXPECT_EQ(v_get_entrymodes(txn), c.modes);
  }
  // Merchant information that takes no contact EMV is the same as none.
  v_txn_t& txn = make({});
  txn.caps = emv_caps;
  // A default-constructed merchant information gives the same S | T as having none.
  txn.merchinfo = std::make_unique<v_merchinfo_t>();
  EXPECT_EQ(v_get_entrymodes(txn), S | T);
}

// Known input words map to their type in the mixed spellings shown. An unknown word, an empty word
// or a missing v_inputtype gives KD_INPUT_TYPE_NONE. For actions, "return" gives RELOAD only with
// the gift card class and REFUND otherwise, and an empty action also gives REFUND.
TEST_F(StepsTest, InputTypeAndTransactionType) {
  const struct {
    std::string_view word;
    KD_input_type_t type;
  } inputs[] = {{"phonenum", KD_INPUT_TYPE_PHONENUM}, {"InvoiceNum", KD_INPUT_TYPE_INVOICENUM},
                {"ZIP", KD_INPUT_TYPE_ZIP},           {"email", KD_INPUT_TYPE_NONE},
                {"", KD_INPUT_TYPE_NONE}};
  for (const auto& c : inputs) EXPECT_EQ(v_get_inputtype(make({{"v_inputtype", c.word}})), c.type) << c.word;
  EXPECT_EQ(v_get_inputtype(make({})), KD_INPUT_TYPE_NONE);

  const struct {
    std::string_view action;
    v_cardclass_t cardclass;
    KD_trantype_t type;
  } actions[] = {
      {"sale", 0, KD_TRANTYPE_PURCHASE},         {"balanceinq", 0, KD_TRANTYPE_BALANCE_INQUIRY},
      {"avsonly", 0, KD_TRANTYPE_VERIFICATION},  {"activate", 0, KD_TRANTYPE_ACTIVATION},
      {"return", V_CARDCLASS_GIFT, KD_TRANTYPE_RELOAD},
      {"admin", 0, KD_TRANTYPE_ADMINISTRATIVE},  {"cashout", 0, KD_TRANTYPE_CASHOUT},
      {"return", 0, KD_TRANTYPE_REFUND},         {"", 0, KD_TRANTYPE_REFUND},
  };
  for (const auto& c : actions) {
    v_txn_t& txn = make({{"action", c.action}});
    txn.cardclass = c.cardclass;
    EXPECT_EQ(v_get_trantype(txn), c.type) << c.action;
  }
}

}  // namespace
