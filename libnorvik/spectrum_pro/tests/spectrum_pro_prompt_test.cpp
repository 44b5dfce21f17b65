// Questions to the card holder on the simulated PIN pad: PIN, numeric entry, confirmation, menus
// for card class and amounts, with the keys a card holder presses.
#include "spectrum_pro_rig.h"

#include "libnorvik/core/kd_load.h"

namespace sptest {
namespace {

// The frame that turns passthrough off; the numeric-entry and confirmation cases expect it as the
// last frame sent.
constexpr const char* kPassthroughOff = "724620010000";
// Sent after the PIN request when either side cancels it, making two frames in all.
constexpr const char* kPinCancel = "7646AE010000";

class SpectrumProPromptTest : public SpectrumProTest {
protected:
  // Opens the reader with the given PIN pad state and gives the device a new load object, which
  // select_amount fills with presets.
  void make_reader(const std::string& pinpad) {
    make(pinpad);
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    dev->load = KD_load_create();
  }

  // Presses `key` once the PIN pad listens.
  bool press(const std::string& key) {
    // Waits up to 30000 ms of the manual clock for the simulated pad to listen. Returns false if
    // it never listens, otherwise whatever press_key returns, so callers ASSERT on the result.
    if (!advance_until([&] { return reader().listening; }, 30000)) return false;
    return reader().press_key(key);
  }

  std::vector<std::string> lines() const {
    // reader() is not const, hence the cast. The display lines are copied into a vector so they
    // can be compared with the expected four lines.
    const auto& l = const_cast<SpectrumProPromptTest*>(this)->reader().lines;
    return {l.begin(), l.end()};
  }

  Done select_amount(std::uint32_t kind, std::string_view presets) {
    // Kind 1 stores the presets as tip percents and any other kind as cashback amounts; the
    // selection then starts for a purchase of 1000. The Done comes back unfinished, so the caller
    // can press keys before waiting.
    KD_load_set_configfield(ld(), kind == 1 ? KD_CONFIGFIELD_TIP_PERCENTS : KD_CONFIGFIELD_CASHBACK_AMOUNTS, presets);
    Done done;
    EXPECT_EQ(KD_dev_select_amount(dev.get(), kind, KD_TRANTYPE_PURCHASE, 1000, Done::cb, &done), KD_RESULT_SUCCESS);
    return done;
  }

  KD_load_t* ld() { return dev->load.get(); }
};

// ---- PIN ----

TEST_F(SpectrumProPromptTest, PinEntryAnswersKsnAndPinBlock) {
  make_reader("paired");
  const std::size_t from = mark();
  Done done;
  // With a paired pad, a DUKPT request is a single frame, and the answer carries the KSN and the
  // PIN block.
  ASSERT_EQ(KD_dev_pin(dev.get(), "4111111111111111", KD_PIN_TYPE_DUKPT, Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(commands(from), std::vector<std::string>{"7646AE0E00010102009600020014000200454E"});
  EXPECT_EQ(done.get("ksn"), "FFFF9876543210E00002");
  EXPECT_EQ(done.get("pin"), "1A2B3C4D5E6F7081");
  // The PIN block must not reach the log.
  EXPECT_FALSE(logged("1A2B3C4D5E6F7081"));
}

TEST_F(SpectrumProPromptTest, PinCancelledOnThePadOrByThePosCancelsTheRequest) {
  for (const bool by_pos : {false, true}) {
    SCOPED_TRACE(by_pos ? "POS" : "PIN pad");
    make_reader("paired");
    // On the pad path, the queued cancel key is pressed after 1000 ms. On the POS path, the 60000
    // ms delay keeps any key from arriving before KD_cancel at 500 ms.
    if (!by_pos) reader().keys = {"cancel"};
    reader().key_delay_ms = by_pos ? 60000 : 1000;
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(KD_dev_pin(dev.get(), "", KD_PIN_TYPE_DUKPT, Done::cb, &done), KD_RESULT_SUCCESS);
    if (by_pos) {
      run_ms(500);
      EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
    }
    ASSERT_TRUE(finished(done));
    // Both paths end as CANCEL; only the pad path is checked for its error text.
    EXPECT_EQ(done.result, KD_RESULT_CANCEL);
    if (!by_pos) {
      EXPECT_EQ(done.error(), "Cancelled");
    }
    // Either way there are exactly two frames, the PIN request and kPinCancel, and the reader is
    // left with no pending PIN.
    ASSERT_EQ(commands(from).size(), 2u);
    EXPECT_EQ(commands(from).back(), kPinCancel);
    EXPECT_FALSE(reader().pin_pending);
  }
}

TEST_F(SpectrumProPromptTest, PinSlotRefusals) {
  make_reader("connected");
  Done done;
  // A pad that is connected but not paired cannot take a PIN, and a paired pad refuses
  // master-session PINs; both refusals come back at once.
  EXPECT_EQ(KD_dev_pin(dev.get(), "", KD_PIN_TYPE_DUKPT, Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  make_reader("paired");
  EXPECT_EQ(KD_dev_pin(dev.get(), "", KD_PIN_TYPE_MASTERSESSION, Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
}

// ---- Numeric entry ----

TEST_F(SpectrumProPromptTest, NumericEntryOfEachType) {
  struct Case {
    KD_input_type_t type;
    const char* entry;  // the entry's two bytes
    // Index of the prompt text passed to KD_spectrum_pro_prompt_to_enchex.
    std::size_t prompt;
    // The name the driver logs when it asks for the entry.
    const char* name;
    const char* digits;
  };
  const Case cases[] = {
      {KD_INPUT_TYPE_ZIP, "0905", 6, "ZIP CODE", "90210"},
      {KD_INPUT_TYPE_PHONENUM, "0A01", 1, "PHONE NUMBER", "5558675309"},
      {KD_INPUT_TYPE_INVOICENUM, "1001", 0, "INVOICE NUMBER", "1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_reader("connected");
    reader().input_digits = c.digits;
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(KD_dev_input(dev.get(), c.type, Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(done.get("input"), c.digits);
    // The expected entry frame is 75462200, then the case's two entry bytes, then the English
    // prompt encoded by KD_spectrum_pro_prompt_to_enchex. It may sit anywhere among the frames
    // sent.
    std::string entry = std::string("75462200") + c.entry;
    entry += KD_spectrum_pro_prompt_to_enchex(c.prompt, KD_LANG_EN).value();
    const auto sent = commands(from);
    EXPECT_NE(std::find(sent.begin(), sent.end(), entry), sent.end());
    EXPECT_EQ(sent.back(), kPassthroughOff);
    EXPECT_FALSE(reader().passthrough);
    EXPECT_TRUE(logged(std::string("Requesting user input on pinpad: ") + c.name));
  }
}

TEST_F(SpectrumProPromptTest, NumericEntryTimesOutAndStopsTheListening) {
  make_reader("connected");
  reader().key_delay_ms = 400000;  // the card holder never enters anything
  Done done;
  const std::uint64_t start = loop.now_ms();
  ASSERT_EQ(KD_dev_input(dev.get(), KD_INPUT_TYPE_PHONENUM, Done::cb, &done), KD_RESULT_SUCCESS);
  // Waits up to 200000 ms; the driver gives up after no less than 150000 ms.
  ASSERT_TRUE(finished(done, 200000));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "timeout");
  EXPECT_GE(loop.now_ms() - start, 150000u);
  const auto sent = commands();
  ASSERT_GE(sent.size(), 2u);
  // Before passthrough goes off, a frame starting with 754609 ends the listening; the open sends
  // the same head to stop a pad left listening.
  EXPECT_TRUE(sent[sent.size() - 2].starts_with("754609")) << sent[sent.size() - 2];
  EXPECT_EQ(sent.back(), kPassthroughOff);
}

TEST_F(SpectrumProPromptTest, UnreadableEntryIsAnErrorAndPassthroughStillGoesOff) {
  make_reader("connected");
  // The F among the digits makes the reply unreadable, so the input comes back empty, yet
  // passthrough still goes off.
  reader().input_digits = "12F45";
  Done done;
  ASSERT_EQ(KD_dev_input(dev.get(), KD_INPUT_TYPE_PHONENUM, Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.result, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(done.error(), "error parsing user input response");
  EXPECT_EQ(done.get("input"), "");
  EXPECT_EQ(commands().back(), kPassthroughOff);
  EXPECT_FALSE(reader().passthrough);
}

// ---- Confirmation ----

TEST_F(SpectrumProPromptTest, ConfirmationKeys) {
  struct Case {
    const char* key;
    KD_result_t result;
    const char* confirmed;
  };
  // F1 and Enter confirm, F3 declines, and Cancel and Clear cancel with no confirmed value.
  const Case cases[] = {
      {"f1", KD_RESULT_SUCCESS, "yes"}, {"enter", KD_RESULT_SUCCESS, "yes"}, {"f3", KD_RESULT_SUCCESS, "no"},
      {"cancel", KD_RESULT_CANCEL, ""}, {"clear", KD_RESULT_CANCEL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    make_reader("connected");
    reader().keys = {"f2", c.key};  // F2 means nothing here: the PIN pad listens again
    Done done;
    ASSERT_EQ(KD_dev_confirm(dev.get(), "Charge $10.00 to this card?", Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    EXPECT_EQ(done.result, c.result) << done.error();
    EXPECT_EQ(done.get("confirmed"), c.confirmed);
    if (c.result == KD_RESULT_CANCEL) {
      // Both cancelling keys give the same error text.
      EXPECT_EQ(done.error(), "Canceled");
    }
    // However it ends, the screen is cleared and passthrough is off again.
    EXPECT_EQ(commands().back(), kPassthroughOff);
    EXPECT_EQ(lines(), std::vector<std::string>(4));
    EXPECT_FALSE(reader().listening);
  }
}

TEST_F(SpectrumProPromptTest, LongConfirmationPromptIsCutToThreeLines) {
  make_reader("connected");
  Done done;
  const std::string prompt =
      "Do you agree to pay the amount shown plus the service fee of two dollars and fifty cents today?";
  // Longer than three 20-character lines can hold.
  ASSERT_GT(prompt.size(), 60u);
  ASSERT_EQ(KD_dev_confirm(dev.get(), prompt, Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(advance_until([&] { return reader().listening; }));
  // Whole words fill each line up to 20 characters. "Do you agree to pay" is 19, and adding "the"
  // would make 23; "plus the service fee" is exactly 20. The rest is dropped, and the fourth line
  // holds the key labels.
  const std::vector<std::string> expected = {"Do you agree to pay", "the amount shown", "plus the service fee",
                                             "F1-YES         NO-F3"};
  EXPECT_EQ(lines(), expected);
  ASSERT_TRUE(reader().press_key("f1"));
  ASSERT_TRUE(finished(done));
  EXPECT_EQ(done.get("confirmed"), "yes");
}

TEST_F(SpectrumProPromptTest, ConfirmationTimesOutAfterTenMinutes) {
  make_reader("connected");
  Done done;
  const std::uint64_t start = loop.now_ms();
  ASSERT_EQ(KD_dev_confirm(dev.get(), "OK?", Done::cb, &done), KD_RESULT_SUCCESS);
  // Nothing is pressed. The wait ends between 600000 and 610000 ms, and passthrough is off
  // afterwards.
  ASSERT_TRUE(finished(done, 700000));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(done.error(), "timeout");
  EXPECT_GE(loop.now_ms() - start, 600000u);
  EXPECT_LT(loop.now_ms() - start, 610000u);
  EXPECT_FALSE(reader().passthrough);
}

TEST_F(SpectrumProPromptTest, ConfirmationNeedsAPinPad) {
  make_reader("none");
  Done done;
  // Without a PIN pad, the confirmation is refused at once.
  EXPECT_EQ(KD_dev_confirm(dev.get(), "OK?", Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
}

// ---- Menus ----

TEST_F(SpectrumProPromptTest, MenuScrollsToKeepTheSelectionShown) {
  make_reader("connected");
  // With kind 2, the five presets show as cashback lines, three at a time, with the selected one
  // marked by *.
  Done done = select_amount(2, "10|20|30|40|50");
  ASSERT_TRUE(press("f1"));  // at the first entry: nothing changes
  ASSERT_TRUE(advance_until([&] { return reader().listening; }));
  // First window: no UP label while the first entry is selected.
  const std::vector<std::string> first = {"* CASHBACK: $10     ", "  CASHBACK: $20     ", "  CASHBACK: $30     ",
                                          "       DOWN   SELECT"};
  EXPECT_EQ(lines(), first);
  // Four presses of F2 move the selection from $10 to $50; each press waits for the pad to listen
  // again.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(press("f2"));
  ASSERT_TRUE(advance_until([&] { return reader().listening; }));
  // The window has scrolled so the selection stays on the third line, and DOWN is gone at the last
  // entry.
  const std::vector<std::string> last = {"  CASHBACK: $30     ", "  CASHBACK: $40     ", "* CASHBACK: $50     ",
                                         "  UP          SELECT"};
  EXPECT_EQ(lines(), last);
  // F3 selects. The amount comes back as 5000, the $50 preset in hundredths.
  ASSERT_TRUE(press("f3"));
  ASSERT_TRUE(finished(done));
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("amount"), "5000");
  EXPECT_FALSE(reader().passthrough);
}

TEST_F(SpectrumProPromptTest, AmountSelectionAnswers) {
  struct Case {
    std::uint32_t kind;
    const char* presets;
    const char* key;
    const char* result_key;
    const char* value;
  };
  // Enter and F3 each take the first, already selected preset: 15 as a percent, and 20 as the
  // amount 2000.
  const Case cases[] = {
      {1, "15|20|25", "enter", "percent", "15"},
      {2, "20|40", "f3", "amount", "2000"},  // hundredths, as the service reads amounts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result_key);
    make_reader("connected");
    reader().keys = {c.key};
    Done done = select_amount(c.kind, c.presets);
    ASSERT_TRUE(finished(done));
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(done.get(c.result_key), c.value);
  }
}

TEST_F(SpectrumProPromptTest, CardClass) {
  struct Case {
    const char* pinpad;
    std::uint32_t classes;
    std::vector<std::string> keys;
    const char* cardclass;
    bool menu;
  };
  // A single class answers without a menu. With the pad only connected, two classes also answer
  // without a frame. A paired pad with three classes shows a menu, where F2, F2, Enter answers 8.
  const Case cases[] = {
      {"paired", KD_CARDCLASS_GIFT, {}, "16", false},
      {"connected", KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, {}, "1", false},
      {"paired", KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTFS, {"f2", "f2", "enter"}, "8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cardclass);
    make_reader(c.pinpad);
    reader().keys.assign(c.keys.begin(), c.keys.end());
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(KD_dev_cardclass(dev.get(), c.classes, Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    EXPECT_EQ(done.get("cardclass"), c.cardclass);
    // Frames go out only when the menu is shown.
    EXPECT_EQ(commands(from).empty(), !c.menu);
  }
}

TEST_F(SpectrumProPromptTest, CardClassMenuWaitsTwentySeconds) {
  make_reader("paired");
  Done done;
  const std::uint64_t start = loop.now_ms();
  ASSERT_EQ(KD_dev_cardclass(dev.get(), KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT, Done::cb, &done),
            KD_RESULT_SUCCESS);
  // No key is pressed, so the menu gives up between 20000 and 25000 ms.
  ASSERT_TRUE(finished(done, 60000));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_GE(loop.now_ms() - start, 20000u);
  EXPECT_LT(loop.now_ms() - start, 25000u);
}

}  // namespace
}  // namespace sptest
