// The entry page: keyed card data and phone numbers, the card checks, the keypad, and exactly
// one outcome per page.
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <map>
#include <string>

#include "dialog_fixture.h"

namespace {

// MaskShowsItsFields walks every integer from 0 to ALL, so each subset of these four bits is among
// the masks it tries.
constexpr int ALL = V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP | V_GUI_KEYED_CVV | V_GUI_KEYED_GIFTPIN;

// f() indexes this array by a Field value, so the order here must follow that enum's order.
const char* const FIELD_NAMES[] = {"cardNumEdit", "expDateEdit", "giftPinEdit", "cvvEdit", "zipCodeEdit", "phoneEdit"};

class KeyedTest : public DialogTest {
protected:
  // Each test gets a fresh dialog whose cancel callback already reports to the fake service with
  // the thunk's address.
  void SetUp() override {
    DialogTest::SetUp();
    make();
    dlg->set_cancel_cb(fake_cancel, &thunk);
  }
  // Shown and active, for what needs the focus machinery.
  void showActive() {
    // qWaitForWindowActive must succeed before focus, mouse and key events can reach the widgets;
    // the ASSERT ends a test that cannot get an active window.
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  }
  QLineEdit* f(VantrelGUIDialog::Field which) const { return field(FIELD_NAMES[which]); }
  // Shows the entry page with no initial account, expiry or zip, and sends completion to fake_done
  // with the thunk.
  void card(int mask) { dlg->show_keyed(mask, fake_done, &thunk, {}, {}, {}); }
  // Which field a keypad digit goes to; the field keeps its text.
  std::string keypadTarget() {
    QString before[std::size(FIELD_NAMES)];
    for (std::size_t i = 0; i < std::size(FIELD_NAMES); ++i) before[i] = field(FIELD_NAMES[i])->text();
    dlg->keyedButton("7");
    for (std::size_t i = 0; i < std::size(FIELD_NAMES); ++i) {
      if (field(FIELD_NAMES[i])->text() != before[i]) {
        field(FIELD_NAMES[i])->setText(before[i]);
        return FIELD_NAMES[i];
      }
    }
    return "none";
  }
};

using F = VantrelGUIDialog::Field;

TEST_F(KeyedTest, MaskShowsItsFields) {
  const struct {
    int bit;
    const char* field;
    const char* label;
  } optional[] = {{V_GUI_KEYED_CARD, "expDateEdit", "expDateLabel"},
                  {V_GUI_KEYED_ZIP, "zipCodeEdit", "zipCodeLabel"},
                  {V_GUI_KEYED_CVV, "cvvEdit", "cvvLabel"},
                  {V_GUI_KEYED_GIFTPIN, "giftPinEdit", "giftPinLabel"}};
  dlg->show_phone(fake_done, &thunk);  // the card page must undo what the phone page hid
  // For every mask: the card number field is always shown, the phone group is hidden, and Next and
  // Prev are visible. Each optional field and its label are shown exactly when their bit is set;
  // V_GUI_KEYED_CARD governs the expiry field, not the card number.
  for (int mask = 0; mask <= ALL; ++mask) {
    SCOPED_TRACE(mask);
    card(mask);
    EXPECT_EQ(page(), 2);
    EXPECT_EQ(dlg->windowTitle(), "Enter Card Information...");
    EXPECT_EQ(buttons(), (std::vector{QDialogButtonBox::Ok, QDialogButtonBox::Cancel}));
    EXPECT_FALSE(f(F::CARD)->isHidden());
    EXPECT_FALSE(w("cardGroup")->isHidden());
    EXPECT_TRUE(w("phoneGroup")->isHidden());
    EXPECT_FALSE(w("keyNextBtn")->isHidden());
    EXPECT_FALSE(w("keyPreviousBtn")->isHidden());
    for (const auto& o : optional) {
      EXPECT_EQ(!field(o.field)->isHidden(), (mask & o.bit) != 0) << o.field;
      EXPECT_EQ(!w<QLabel>(o.label)->isHidden(), (mask & o.bit) != 0) << o.label;
    }
    // Whatever the mask, the card number field is the keypad's target right after show_keyed.
    EXPECT_EQ(keypadTarget(), "cardNumEdit");
  }

  // Switching back to the phone page hides the card group and both navigation buttons again, and
  // moves the keypad target to the phone field.
  dlg->show_phone(fake_done, &thunk);
  EXPECT_EQ(dlg->windowTitle(), "Enter Phone Number...");
  EXPECT_EQ(buttons(), (std::vector{QDialogButtonBox::Ok, QDialogButtonBox::Cancel}));
  EXPECT_TRUE(w("cardGroup")->isHidden());
  EXPECT_FALSE(w("phoneGroup")->isHidden());
  EXPECT_TRUE(w("keyNextBtn")->isHidden());
  EXPECT_TRUE(w("keyPreviousBtn")->isHidden());
  EXPECT_EQ(keypadTarget(), "phoneEdit");
}

// The account always fills the card number field. The expiry and zip fill only when their bits are
// set (0 and V_GUI_KEYED_ZIP drop "1230"), and CVV and gift pin always start empty. Each case's
// show_keyed also replaces the previous case's texts.
TEST_F(KeyedTest, InitialTexts) {
  const struct {
    int mask;
    QString account, exp, zip;
    const char* card_text;
    const char* exp_text;
    const char* zip_text;
  } cases[] = {
      {ALL, {}, {}, {}, "", "", ""},  // null texts
      {ALL, "4111111111111111", "1230", "12345", "4111111111111111", "1230", "12345"},
      {0, "4111111111111111", "1230", "12345", "4111111111111111", "", ""},
      {V_GUI_KEYED_ZIP, "", "1230", "12345", "", "", "12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    dlg->show_keyed(c.mask, fake_done, &thunk, c.account, c.exp, c.zip);
    EXPECT_EQ(f(F::CARD)->text(), QLatin1StringView(c.card_text));
    EXPECT_EQ(f(F::EXP)->text(), QLatin1StringView(c.exp_text));
    EXPECT_EQ(f(F::ZIP)->text(), QLatin1StringView(c.zip_text));
    EXPECT_TRUE(f(F::CVV)->text().isEmpty());
    EXPECT_TRUE(f(F::GIFTPIN)->text().isEmpty());
  }
}

// The single box names the latest failing check in the order account, expiry, gift pin, CVV, zip,
// among the fields the mask shows. For example, ALL with only the zip typed gives the CVV message,
// and mask 0 checks only the account.
TEST_F(KeyedTest, CardChecksShowTheLastEmptyFieldsMessage) {
  const struct {
    int mask;
    std::map<F, QString> typed;
    const char* message;
  } cases[] = {
      {0, {}, "Account cannot be empty"},
      {ALL, {}, "Zipcode cannot be empty"},
      {V_GUI_KEYED_ZIP, {}, "Zipcode cannot be empty"},
      {ALL, {{F::ZIP, "12345"}}, "CVV date cannot be empty"},
      {ALL, {{F::ZIP, "12345"}, {F::CVV, "123"}}, "Gift Pin cannot be empty"},
      {ALL, {{F::ZIP, "12345"}, {F::CVV, "123"}, {F::GIFTPIN, "99"}}, "Expiration date cannot be empty"},
      {ALL, {{F::ZIP, "12345"}, {F::CVV, "123"}, {F::GIFTPIN, "99"}, {F::EXP, "1230"}}, "Account cannot be empty"},
      {V_GUI_KEYED_CARD, {{F::CARD, "4111111111111111"}}, "Expiration date cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    card(c.mask);
    for (const auto& [which, text] : c.typed) f(which)->setText(text);
    button(QDialogButtonBox::Ok)->click();
    const auto boxes = openErrorBoxes();
    // Exactly one box: a critical box titled "ERROR" whose parent is the dialog.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->windowTitle(), "ERROR");
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
    EXPECT_EQ(boxes[0]->text(), QLatin1StringView(c.message));
    EXPECT_EQ(boxes[0]->parentWidget(), dlg.get());
    // The page stays as typed.
    EXPECT_EQ(page(), 2);
    // A failed check leaves the entry timer running, calls no service callback, and leaves the
    // entry type NONE.
    EXPECT_TRUE(timer("entryTimer")->isActive());
    for (const auto& [which, text] : c.typed) EXPECT_EQ(f(which)->text(), text);
    EXPECT_TRUE(service_calls().empty());
    EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::NONE);
    // Closed so that the next case's count of open boxes starts from zero.
    closeErrorBoxes();
  }
}

// The stored keys are account, expdate, pin, cv and zip. A zip with letters and a space, "M5V
// 3L9", is stored as typed, and the third case shows that hidden fields are left out even when
// they hold text.
TEST_F(KeyedTest, OnlyShownNonEmptyFieldsAreStored) {
  const struct {
    int mask;
    std::map<F, QString> typed;
    base::Dict stored;
  } cases[] = {
      {ALL,
       {{F::CARD, "4111111111111111"}, {F::EXP, "1230"}, {F::GIFTPIN, "4321"}, {F::CVV, "123"}, {F::ZIP, "M5V 3L9"}},
       {{"account", "4111111111111111"}, {"expdate", "1230"}, {"pin", "4321"}, {"cv", "123"}, {"zip", "M5V 3L9"}}},
      {0, {{F::CARD, "4111111111111111"}}, {{"account", "4111111111111111"}}},
      // Hidden fields are neither checked nor stored, whatever they hold.
      {V_GUI_KEYED_CVV, {{F::CARD, "4111111111111111"}, {F::CVV, "123"}, {F::EXP, "1230"}, {F::ZIP, "12345"}},
       {{"account", "4111111111111111"}, {"cv", "123"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Cleared for each case, because each case completes and the expected list holds exactly one
    // done call.
    clear_service_calls();
    card(c.mask);
    for (const auto& [which, text] : c.typed) f(which)->setText(text);
    button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(openErrorBoxes().empty());
    EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
    EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::KEYED);
    EXPECT_EQ(dlg->entry_data(), c.stored);
    // A completed page stops the entry timer.
    EXPECT_FALSE(timer("entryTimer")->isActive());
  }
}

// Keys are typed through the input mask: the field shows the literals, such as "(416) -" for
// "416", while the stored "input" holds only the digits typed.
TEST_F(KeyedTest, PhoneNumberDigitsOnly) {
  const struct {
    const char* typed;
    const char* shown;
    const char* input;
  } cases[] = {
      {"4165551234", "(416) 555-1234", "4165551234"},
      {"416", "(416) -", "416"},
      {"", "() -", ""},  // nothing typed completes too; the service refuses it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    clear_service_calls();
    dlg->show_phone(fake_done, &thunk);
    QTest::keyClicks(f(F::PHONE), c.typed);
    EXPECT_EQ(f(F::PHONE)->text(), QLatin1StringView(c.shown));
    button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
    EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::PHONE);
    EXPECT_EQ(dlg->entry_data(), (base::Dict{{"input", c.input}}));
  }
}

// The keypad keeps writing into the last line edit that had focus, even after a keypad button
// takes the focus. Five digits into the expiry field leave "1234" because of its maximum length of
// 4; backspace then drops one digit and clear empties the field.
TEST_F(KeyedTest, KeypadTypesIntoTheFieldLastFocused) {
  showActive();
  card(ALL);
  QTest::mouseClick(f(F::EXP), Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), f(F::EXP));
  w("key5Btn")->setFocus();  // a keypad button takes the focus
  ASSERT_EQ(QApplication::focusWidget(), w("key5Btn"));
  for (const char* key : {"key1Btn", "key2Btn", "key3Btn", "key4Btn", "key5Btn"}) {
    QTest::mouseClick(w<QToolButton>(key), Qt::LeftButton);
  }
  EXPECT_EQ(f(F::EXP)->text(), "1234");  // the maximum length applies
  QTest::mouseClick(w<QToolButton>("keyBackspaceBtn"), Qt::LeftButton);
  EXPECT_EQ(f(F::EXP)->text(), "123");
  QTest::mouseClick(w<QToolButton>("keyClearBtn"), Qt::LeftButton);
  EXPECT_EQ(f(F::EXP)->text(), "");

  // The Next button takes the focus too, and moves the target on.
  QTest::mouseClick(w<QPushButton>("keyNextBtn"), Qt::LeftButton);
  // With ALL shown, Next moves the target from expiry to gift pin, so the 9 lands there and the
  // card number stays empty.
  QTest::mouseClick(w<QToolButton>("key9Btn"), Qt::LeftButton);
  EXPECT_EQ(f(F::GIFTPIN)->text(), "9");
  EXPECT_TRUE(f(F::CARD)->text().isEmpty());
}

// Before any page the keypad has no target, so these three calls must change nothing.
// widgetFocusChanged is then called directly with a null old widget to set the target without a
// window.
TEST_F(KeyedTest, KeypadKeepsToTheFieldsRules) {
  dlg->keyedButton("1");  // no target yet: nothing happens
  dlg->keyedClear();
  dlg->keyedBackspace();
  card(ALL);
  dlg->widgetFocusChanged(nullptr, f(F::ZIP));
  for (const char* digit : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}) dlg->keyedButton(digit);
  // The ten digits meet the zip field's maximum length of 9, so the trailing 0 is dropped.
  EXPECT_EQ(f(F::ZIP)->text(), "123456789");
  dlg->widgetFocusChanged(nullptr, f(F::CARD));
  dlg->keyedButton("x");  // the digits-only validator refuses it
  EXPECT_EQ(f(F::CARD)->text(), "");
  dlg->show_phone(fake_done, &thunk);
  for (const char* digit : {"4", "1", "6", "5"}) dlg->keyedButton(digit);
  // On the phone page the keypad types through the mask, so "4165" shows as "(416) 5-".
  EXPECT_EQ(f(F::PHONE)->text(), "(416) 5-");
}

// The table pins the exact Next and Previous targets for each mask and starting field. This
// includes cases where Previous lands on the expiry field while the mask hides it, such as
// V_GUI_KEYED_ZIP from the zip field.
TEST_F(KeyedTest, NextAndPrevious) {
  const struct {
    int mask;
    F from;
    const char* next;
    const char* previous;
  } cases[] = {
      {ALL, F::CARD, "expDateEdit", "zipCodeEdit"},
      {ALL, F::EXP, "giftPinEdit", "cardNumEdit"},
      {ALL, F::GIFTPIN, "cvvEdit", "expDateEdit"},
      {ALL, F::CVV, "zipCodeEdit", "giftPinEdit"},
      {ALL, F::ZIP, "cardNumEdit", "cvvEdit"},
      {0, F::CARD, "cardNumEdit", "expDateEdit"},  // Prev: the expiry field, shown or not
      {V_GUI_KEYED_CARD, F::CARD, "expDateEdit", "expDateEdit"},
      {V_GUI_KEYED_CARD, F::EXP, "cardNumEdit", "cardNumEdit"},
      {V_GUI_KEYED_CARD | V_GUI_KEYED_CVV, F::CARD, "expDateEdit", "cvvEdit"},
      {V_GUI_KEYED_CARD | V_GUI_KEYED_CVV, F::EXP, "cvvEdit", "cardNumEdit"},
      {V_GUI_KEYED_CARD | V_GUI_KEYED_CVV, F::CVV, "cardNumEdit", "expDateEdit"},
      {V_GUI_KEYED_CARD | V_GUI_KEYED_GIFTPIN, F::CARD, "expDateEdit", "giftPinEdit"},
      {V_GUI_KEYED_CARD | V_GUI_KEYED_GIFTPIN, F::GIFTPIN, "cardNumEdit", "expDateEdit"},
      {V_GUI_KEYED_CVV | V_GUI_KEYED_GIFTPIN, F::CVV, "cardNumEdit", "giftPinEdit"},
      {V_GUI_KEYED_ZIP | V_GUI_KEYED_GIFTPIN, F::ZIP, "cardNumEdit", "giftPinEdit"},
      {V_GUI_KEYED_ZIP, F::ZIP, "cardNumEdit", "expDateEdit"},
      {V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP, F::EXP, "zipCodeEdit", "cardNumEdit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " from " << FIELD_NAMES[c.from]);
    card(c.mask);
    dlg->widgetFocusChanged(nullptr, f(c.from));
    dlg->keyedNext();
    EXPECT_EQ(keypadTarget(), c.next);
    // The target is set back to the starting field, because keyedNext has moved it and
    // keypadTarget restores only the text.
    dlg->widgetFocusChanged(nullptr, f(c.from));
    dlg->keyedPrevious();
    EXPECT_EQ(keypadTarget(), c.previous);
  }
}

// One Return (or Enter) in any field: exactly one completion, or exactly one error box.
TEST_F(KeyedTest, OneReturnOneOutcome) {
  // The window must be active so that the key clicks reach the focused field and, through it, the
  // default button.
  showActive();
  const struct {
    const char* name;
    F in;
    bool phone;
    bool valid;
  } cases[] = {
      {"card number, valid", F::CARD, false, true},
      {"card number, empty", F::CARD, false, false},
      {"expiry, valid", F::EXP, false, true},
      {"expiry, empty", F::EXP, false, false},
      {"gift pin, valid", F::GIFTPIN, false, true},
      {"card code, valid", F::CVV, false, true},
      {"zip, valid", F::ZIP, false, true},
      {"zip, empty", F::ZIP, false, false},
      {"phone, typed", F::PHONE, true, true},
      {"phone, nothing typed", F::PHONE, true, true},
  };
  // Return and Enter are each run through every case, because both keys reach the default button.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (key == Qt::Key_Enter ? " (Enter)" : " (Return)"));
      clear_service_calls();
      if (c.phone) {
        dlg->show_phone(fake_done, &thunk);
        if (std::string_view(c.name) == "phone, typed") QTest::keyClicks(f(F::PHONE), "4165551234");
      } else {
        // A valid card case fills all five shown fields; an invalid one then clears only the field
        // the Return is typed into.
        dlg->show_keyed(ALL, fake_done, &thunk, "4111111111111111", "1230", "12345");
        f(F::GIFTPIN)->setText("4321");
        f(F::CVV)->setText("123");
        if (!c.valid) f(c.in)->clear();
      }
      // Return in a line edit only reaches OK if OK is the default button, so that is asserted
      // before the key is sent.
      ASSERT_TRUE(button(QDialogButtonBox::Ok)->isDefault());
      f(c.in)->setFocus();
      QTest::keyClick(f(c.in), key);
      if (c.valid) {
        EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
        EXPECT_TRUE(openErrorBoxes().empty());
      } else {
        EXPECT_TRUE(service_calls().empty());
        EXPECT_EQ(openErrorBoxes().size(), 1u);
      }
      // A second Return: the page has completed, or its error box is still up.
      QTest::keyClick(f(c.in), key);
      // The second key must add nothing. A completed page ignores it, and while the error box is
      // up no second box or call appears.
      EXPECT_EQ(service_calls().size(), c.valid ? 1u : 0u);
      EXPECT_EQ(openErrorBoxes().size(), c.valid ? 0u : 1u);
      closeErrorBoxes();
    }
  }
}

TEST_F(KeyedTest, ReturnOnAKeypadButtonPressesOkOnce) {
  // Replaces the dialog from SetUp with a touchscreen-mode one; the cancel callback is not set
  // again because no cancel happens here.
  make(V_GUI_MODE_TOUCHSCREEN);
  showActive();
  for (const char* key : {"key5Btn", "keyNextBtn"}) {
    SCOPED_TRACE(key);
    clear_service_calls();
    // Mask 0 with the account already filled makes OK valid, so a single done call shows that the
    // Return reached OK exactly once.
    dlg->show_keyed(0, fake_done, &thunk, "4111111111111111", {}, {});
    w(key)->setFocus();
    QTest::keyClick(w(key), Qt::Key_Return);
    EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
  }
}

// After a Cancel or a timeout, a Return in every field and a direct call to the keyed-data read
// must add nothing. Only the one cancel with its reason is recorded, no box opens, and the entry
// type stays NONE.
TEST_F(KeyedTest, NothingAfterCancelOrTimeout) {
  const struct {
    const char* name;
    bool phone;
    v_gui_cancel_reason_t reason;
  } cases[] = {
      {"card, Cancel", false, v_gui_cancel_reason_t::USER},
      {"card, timeout", false, v_gui_cancel_reason_t::TIMEOUT},
      {"phone, Cancel", true, v_gui_cancel_reason_t::USER},
      {"phone, timeout", true, v_gui_cancel_reason_t::TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_service_calls();
    if (c.phone) {
      dlg->show_phone(fake_done, &thunk);
    } else {
      dlg->show_keyed(0, fake_done, &thunk, "4111111111111111", {}, {});
    }
    if (c.reason == v_gui_cancel_reason_t::USER) {
      button(QDialogButtonBox::Cancel)->click();
    } else {
      dlg->do_timeout();
    }
    for (const char* name : FIELD_NAMES) QTest::keyClick(field(name), Qt::Key_Return);
    dlg->get_entry_data_keyed();
    EXPECT_EQ(service_calls(), std::vector{cancel_call(c.reason, &thunk)});
    EXPECT_TRUE(openErrorBoxes().empty());
    EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::NONE);
  }
}

// While the error box is up the focus timer is stopped; closing the box restarts it, and a later
// OK is checked again from the start.
TEST_F(KeyedTest, ClosingTheErrorBoxResumesTheFocusPull) {
  dlg->show();
  card(0);
  button(QDialogButtonBox::Ok)->click();
  ASSERT_EQ(openErrorBoxes().size(), 1u);
  EXPECT_FALSE(timer("focusTimer")->isActive());
  closeErrorBoxes();
  EXPECT_TRUE(timer("focusTimer")->isActive());
  // With the box gone, OK checks again.
  f(F::CARD)->setText("4111111111111111");
  button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
}

}  // namespace
