// The XPI entry points on a device that is never opened: what they store, what they clear,
// which slots the driver offers, and the slots answered without a flow.
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

// Each test gets a freshly initialised library and a Verifone VX device created over serial on
// "/dev/null". Tests then call the XPI entry points and read the device's store and ops directly.
class XpiEntry : public ::testing::Test {
protected:
  void SetUp() override {
    KD_init();
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, "/dev/null", nullptr, 0);
    // An ASSERT inside SetUp ends the test before its body runs, so no test body ever sees a null
    // dev.
    ASSERT_NE(dev, nullptr);
  }
  void TearDown() override {
    // The device is released before KD_deinit, which undoes SetUp in reverse order.
    dev.reset();
    KD_deinit();
  }
  // Each key from 1 to 26 is set to its own number, so after a clear the surviving keys can be
  // read off directly, for example key 12 still holding 12.
  void fill_all_keys() {
    for (std::uint64_t key = 1; key <= 26; ++key) dev->store.set_uint(key, key);
  }
  // Only keys 1 through 26 are checked, in ascending order. A key outside that range that outlives
  // a clear is not seen here.
  std::vector<std::uint64_t> keys() const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t key = 1; key <= 26; ++key) {
      if (dev->store.contains(key)) out.push_back(key);
    }
    return out;
  }
  // A null from KD_xpi_prompts means no prompts are stored. It becomes an empty list, so a test
  // expecting none compares against {}.
  Strings prompts() const {
    const auto* p = KD_xpi_prompts(dev->store);
    return p != nullptr ? *p : Strings{};
  }

  base::EventLoop loop{base::ClockMode::manual};
  // Members are destroyed in reverse order, so dev would also go before loop if TearDown did not
  // reset it.
  std::unique_ptr<KD_dev_t> dev;
};

// A full clear leaves nothing of the last transaction for the next one: not the card, not the
// host's answer, not the card-wait time. A partial clear keeps the card transaction.
TEST_F(XpiEntry, ClearStateFullAndPartial) {
  fill_all_keys();
  KD_dev_xpi_clear_state(dev.get(), false);
  // With all 26 keys set, a partial clear leaves exactly seven: 1 to 5, 12 and 26. Moving any key
  // into or out of that kept set breaks this expectation.
  EXPECT_EQ(keys(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 12, 26}));
  fill_all_keys();
  KD_dev_xpi_clear_state(dev.get(), true);
  EXPECT_TRUE(keys().empty());
}

// Pins the fixed settings the driver applies at creation. These are reconnect pacing, serial line
// settings, the fan framing options with the XPI unwrapper, and the identity values the driver
// reports.
TEST_F(XpiEntry, SettingsOfTheDriver) {
  EXPECT_EQ(dev->reconnect_interval_ms, 1000u);
  EXPECT_EQ(dev->max_reconnect_attempts, 60u);
  EXPECT_TRUE(dev->retry_on_open_failure);
  EXPECT_EQ(dev->serial_baud, 115200u);
  EXPECT_EQ(dev->serial_flow, 0u);
  EXPECT_EQ(dev->serial_mode, 0u);
  EXPECT_TRUE(dev->fan->frame_start_eot);
  EXPECT_EQ(dev->fan->resend_mode, 2u);
  EXPECT_EQ(dev->fan->unwrapper, KD_dev_xpi_unwrapper);
  EXPECT_EQ(KD_dev_conns_xpi(), static_cast<std::uint32_t>(KD_CONN_SERIAL));
  EXPECT_EQ(KD_dev_manuf_xpi(), "Verifone");
  EXPECT_EQ(KD_dev_model_xpi(), "Verifone XPI");
  EXPECT_EQ(KD_dev_generic_capabilities_xpi(), 0x27FFBu);
  EXPECT_EQ(KD_dev_messaging_type_xpi(), KD_MESSAGING_FAN);
  // The slots whose flows exist, and those answered without one.
  const KD_dev_ops_t& o = dev->ops;
  // Twenty-eight slots must be filled. This includes signature and upload_file, which answer
  // FUNCNOTSUPPORTED in the test below. A failure message here does not name the slot, so the
  // failing position has to be counted in the list.
  for (bool filled : {o.caps != nullptr, o.open != nullptr, o.open_reboot != nullptr, o.close != nullptr,
                      o.destroy != nullptr, o.reboot != nullptr, o.payment_start_cancel != nullptr,
                      o.signature != nullptr, o.display_string != nullptr, o.upload_file != nullptr,
                      o.info != nullptr, o.loas != nullptr, o.remove_card != nullptr, o.setup_io != nullptr,
                      o.op_done != nullptr, o.payment_begin != nullptr, o.payment_start != nullptr,
                      o.payment_continue != nullptr, o.payment_complete != nullptr,
                      o.nonfinancial_swipe != nullptr, o.keyed != nullptr, o.pin != nullptr, o.input != nullptr,
                      o.cardclass != nullptr, o.select_amount != nullptr, o.confirm != nullptr, o.load != nullptr,
                      o.e2e_load != nullptr}) {
    EXPECT_TRUE(filled);
  }
  // These seven slots stay null on this device.
  for (bool empty : {o.set_lang == nullptr, o.heartbeat == nullptr, o.set_datetime == nullptr,
                     o.get_loadid == nullptr, o.update_pole == nullptr, o.macgen == nullptr, o.print == nullptr}) {
    EXPECT_TRUE(empty);
  }
}

TEST_F(XpiEntry, PaymentArgumentsAreStored) {
  dev->store.set_text(KD_XPI_KEY_ICC_RESPONSE, "8A023030");
  KD_dev_xpi_payment_start(dev.get(), KD_TRANTYPE_PURCHASE, 1234, 3, -1);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_CARD_WAIT_MS), 150000u);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_AMOUNT), 1234u);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_INTERFACES), 3u);
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_ICC_RESPONSE));  // nothing of the last transaction
  KD_dev_xpi_payment_start(dev.get(), KD_TRANTYPE_REFUND, 5, 1, 30000);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_CARD_WAIT_MS), 30000u);
  // payment_begin takes trantype, amount 99 and interfaces 2 with no wait, and leaves no card-wait
  // key behind.
  KD_dev_xpi_payment_begin(dev.get(), KD_TRANTYPE_PURCHASE, 99, 2);
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_CARD_WAIT_MS));  // a begin never reads a start's wait
  // Continue stores amount 500 and debit true. The trantype still reads PURCHASE, the value passed
  // to begin.
  KD_dev_xpi_payment_continue(dev.get(), 500, true);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_TRANTYPE), static_cast<std::uint64_t>(KD_TRANTYPE_PURCHASE));
  EXPECT_EQ(dev->store.get_bool(KD_XPI_KEY_DEBIT), true);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_AMOUNT), 500u);
  KD_dev_xpi_payment_complete(dev.get(), "8A023030", true);
  EXPECT_EQ(dev->store.get_text(KD_XPI_KEY_ICC_RESPONSE), "8A023030");
  EXPECT_EQ(dev->store.get_bool(KD_XPI_KEY_UNABLE_ONLINE), true);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_AMOUNT), 500u);  // complete clears nothing
  // The non-financial swipe takes no arguments. It stores administrative type, amount 0,
  // interfaces 1 and the same 150000 ms wait that a start with -1 gets.
  KD_dev_xpi_nonfinancial_swipe(dev.get());
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_TRANTYPE), static_cast<std::uint64_t>(KD_TRANTYPE_ADMINISTRATIVE));
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_AMOUNT), 0u);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_INTERFACES), 1u);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_CARD_WAIT_MS), 150000u);
}

TEST_F(XpiEntry, PromptsAndChoices) {
  struct Input {
    KD_input_type_t type;
    KD_result_t answer;
    Strings prompts;
  };
  // NONE is refused with no prompts. Phone and zip give one prompt each. Invoice gives two,
  // invoice number then zip code. The out-of-range value 9 succeeds with no prompts.
  const Input inputs[] = {
      {KD_INPUT_TYPE_NONE, KD_RESULT_INVALIDUSE, {}},
      {KD_INPUT_TYPE_PHONENUM, KD_RESULT_SUCCESS, {"ENTER PHONE NUMBER"}},
      {KD_INPUT_TYPE_INVOICENUM, KD_RESULT_SUCCESS, {"ENTER INVOICE NUMBER", "ENTER ZIP CODE"}},
      {KD_INPUT_TYPE_ZIP, KD_RESULT_SUCCESS, {"ENTER ZIP CODE"}},
      {static_cast<KD_input_type_t>(9), KD_RESULT_SUCCESS, {}},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.type);
    EXPECT_EQ(KD_dev_xpi_input(dev.get(), in.type), in.answer);
    EXPECT_EQ(prompts(), in.prompts);
    // An absent kind reads as "". Only an entry whose type is 0 leaves it unset; every other
    // entry, 9 included, stores "input".
    EXPECT_EQ(dev->store.get_text(KD_XPI_KEY_OP_KIND).value_or(""), in.type == 0 ? "" : "input");
  }
  // Three flags ORed together yield a dictionary with one name per flag. The prompt is replaced by
  // the single payment-type prompt.
  KD_dev_xpi_cardclass(dev.get(), KD_CARDCLASS_CREDIT | KD_CARDCLASS_EBTFS | KD_CARDCLASS_GIFT);
  const auto* choices = dev->store.get_object<base::Dict>(KD_XPI_KEY_CHOICES);
  ASSERT_NE(choices, nullptr);
  EXPECT_EQ(*choices, (base::Dict{{"CREDIT", "1"}, {"EBTFS", "8"}, {"GIFT", "16"}}));
  EXPECT_EQ(prompts(), Strings{"SELECT PAYMENT TYPE"});
  // An empty confirmation text is refused, but the choices key has already been removed at that
  // point.
  EXPECT_EQ(KD_dev_xpi_confirm(dev.get(), ""), KD_RESULT_INVALIDUSE);
  EXPECT_FALSE(dev->store.contains(KD_XPI_KEY_CHOICES));  // cleared before the refusal
  const std::uint64_t presets[] = {100, 200};
  // The leading 1 is stored as the amount kind, the preset list is stored whole, and the final
  // true is stored as allow-other.
  KD_dev_xpi_select_amount(dev.get(), 1, KD_TRANTYPE_PURCHASE, 1000, presets, true);
  ASSERT_NE(dev->store.get_object<KD_xpi_presets_t>(KD_XPI_KEY_PRESETS), nullptr);
  EXPECT_EQ(*dev->store.get_object<KD_xpi_presets_t>(KD_XPI_KEY_PRESETS), (KD_xpi_presets_t{100, 200}));
  EXPECT_EQ(dev->store.get_bool(KD_XPI_KEY_ALLOW_OTHER), true);
  EXPECT_EQ(dev->store.get_uint(KD_XPI_KEY_AMOUNT_KIND), 1u);
}

TEST_F(XpiEntry, DisplayTextIsCutAndAnE2ePackageSplit) {
  // A 200-character text still succeeds, but the stored prompt keeps only the first 127
  // characters.
  ASSERT_EQ(KD_dev_xpi_display_string(dev.get(), std::string(200, 'x')), KD_RESULT_SUCCESS);
  EXPECT_EQ(prompts(), Strings{std::string(127, 'x')});

  // Items are split on '|' and kept only with exactly one ':'. In "a:1|b|c:2:3|d:4", "b" has none
  // and "c:2:3" has two, leaving a→1 and d→4.
  const auto items = KD_xpi_split_e2e_package("a:1|b|c:2:3|d:4");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (base::Dict{{"a", "1"}, {"d", "4"}}));
  // When no item qualifies, including an empty trailing item, the result is empty.
  EXPECT_FALSE(KD_xpi_split_e2e_package("b|c:2:3|"));
  // Text with no "name:value" item fails. "k:v" succeeds and stores both the load flag and the
  // package, whose lookup by "K" finds "v".
  EXPECT_EQ(KD_dev_xpi_e2e_load(dev.get(), "nothing", false), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(KD_dev_xpi_e2e_load(dev.get(), "k:v", true), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->store.get_bool(KD_XPI_KEY_LOAD_FLAG), true);
  ASSERT_NE(dev->store.get_object<base::Dict>(KD_XPI_KEY_E2E_PACKAGE), nullptr);
  EXPECT_EQ(dev->store.get_object<base::Dict>(KD_XPI_KEY_E2E_PACKAGE)->get_or("K"), "v");  // names are caseless
}

TEST_F(XpiEntry, SlotsWithoutAFlow) {
  // caps answers 0 until the model is set to 8. It then returns the same value as
  // KD_dev_generic_capabilities_xpi.
  EXPECT_EQ(KD_dev_xpi_caps(dev.get()), 0u);
  KD_dev_xpi(dev.get())->model = 8;
  EXPECT_EQ(KD_dev_xpi_caps(dev.get()), 0x27FFBu);
  // info copies the driver's info dictionary into dev->results and reports success.
  KD_dev_xpi(dev.get())->info.set("serialnum", "42");
  EXPECT_EQ(KD_dev_xpi_info(dev.get()), KD_RESULT_SUCCESS);
  EXPECT_EQ(*dev->results, (base::Dict{{"serialnum", "42"}}));
  EXPECT_EQ(KD_dev_xpi_signature(dev.get()), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_xpi_upload_file(dev.get(), {}, "x"), KD_RESULT_FUNCNOTSUPPORTED);
  // Each listed entry point answers INVALIDUSE when given a null device, and caps answers 0.
  for (auto* entry : {KD_dev_xpi_open, KD_dev_xpi_close, KD_dev_xpi_reboot, KD_dev_xpi_remove_card,
                      KD_dev_xpi_info, KD_dev_xpi_loas, KD_dev_xpi_signature}) {
    EXPECT_EQ(entry(nullptr), KD_RESULT_INVALIDUSE);
  }
  EXPECT_EQ(KD_dev_xpi_caps(nullptr), 0u);
}

}  // namespace
