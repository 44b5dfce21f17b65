// The form: what exists, what it is called, what it says.
#include <QGroupBox>
#include <QLabel>
#include <QToolButton>

#include "dialog_fixture.h"

namespace {

using FormTest = DialogTest;

// Checks each named child's exact class through its meta-object class name, so a widget swapped
// for a subclass or another class fails here; a name that finds nothing stops the test at the
// assert rather than going on to a null pointer.
TEST_F(FormTest, ObjectNamesAndClasses) {
  make();
  // Layouts are included because they are named children too; findChild searches the whole tree,
  // so the order of this table does not follow any nesting.
  const std::pair<const char*, const char*> widgets[] = {
      {"verticalLayout", "QVBoxLayout"},   {"stackedWidget", "QStackedWidget"},
      {"page_4", "QWidget"},               {"verticalLayout_4", "QVBoxLayout"},
      {"statusLabel", "QLabel"},           {"page_3", "QWidget"},
      {"verticalLayout_3", "QVBoxLayout"}, {"label", "QLabel"},
      {"cardEntryEdit", "QTextEdit"},      {"page", "QWidget"},
      {"gridLayout_4", "QGridLayout"},     {"verticalLayout_7", "QVBoxLayout"},
      {"cardGroup", "QGroupBox"},          {"horizontalLayout_2", "QHBoxLayout"},
      {"gridLayout", "QGridLayout"},       {"horizontalLayout_3", "QHBoxLayout"},
      {"cardNumLabel", "QLabel"},          {"cardNumEdit", "QLineEdit"},
      {"expDateLabel", "QLabel"},          {"expDateEdit", "QLineEdit"},
      {"giftPinLabel", "QLabel"},          {"giftPinEdit", "QLineEdit"},
      {"cvvLabel", "QLabel"},              {"cvvEdit", "QLineEdit"},
      {"zipCodeLabel", "QLabel"},          {"zipCodeEdit", "QLineEdit"},
      {"phoneGroup", "QGroupBox"},         {"gridLayout_2", "QGridLayout"},
      {"label_2", "QLabel"},               {"phoneEdit", "QLineEdit"},
      {"keyPadGroup", "QGroupBox"},        {"gridLayout_3", "QGridLayout"},
      {"key0Btn", "QToolButton"},          {"key1Btn", "QToolButton"},
      {"key2Btn", "QToolButton"},          {"key3Btn", "QToolButton"},
      {"key4Btn", "QToolButton"},          {"key5Btn", "QToolButton"},
      {"key6Btn", "QToolButton"},          {"key7Btn", "QToolButton"},
      {"key8Btn", "QToolButton"},          {"key9Btn", "QToolButton"},
      {"keyClearBtn", "QToolButton"},      {"keyBackspaceBtn", "QToolButton"},
      {"verticalLayout_9", "QVBoxLayout"}, {"keyNextBtn", "QPushButton"},
      {"keyPreviousBtn", "QPushButton"},   {"horizontalLayout", "QHBoxLayout"},
      {"buttonBox", "QDialogButtonBox"},
  };
  EXPECT_EQ(dlg->objectName(), "VantrelGUIDialog");
  for (const auto& [name, cls] : widgets) {
    const QObject* o = dlg->findChild<QObject*>(QLatin1StringView(name));
    ASSERT_NE(o, nullptr) << name;
    EXPECT_STREQ(o->metaObject()->className(), cls) << name;
  }
}

// Other tests read page() == 2 as "the entry page" and 0 as "the status page", so this pins that
// index mapping: page_4, then page_3, then the page simply named "page".
TEST_F(FormTest, PagesInOrderStartingWithStatus) {
  make();
  auto* stack = w<QStackedWidget>("stackedWidget");
  // Asserted rather than expected, so the widget(i) calls below never run on a stack too short to
  // hold that index.
  ASSERT_EQ(stack->count(), 3);
  EXPECT_EQ(stack->widget(0)->objectName(), "page_4");
  EXPECT_EQ(stack->widget(1)->objectName(), "page_3");
  EXPECT_EQ(stack->widget(2)->objectName(), "page");
  EXPECT_EQ(stack->currentIndex(), 0);
}

// The expected limits of each line edit. A max_length of 32767 is the QLineEdit default, so in
// effect it means the gift pin field sets no limit of its own.
TEST_F(FormTest, FieldsLengthsMasksAndEcho) {
  make();
  const struct {
    const char* name;
    int max_length;
    const char* mask;
    QLineEdit::EchoMode echo;
    bool digits_hint;
    const char* text;  // a field with a mask shows the mask's own characters
  } fields[] = {
      {"cardNumEdit", 30, "", QLineEdit::Normal, true, ""},
      {"expDateEdit", 4, "", QLineEdit::Normal, true, ""},
      {"giftPinEdit", 32767, "", QLineEdit::Password, false, ""},
      {"cvvEdit", 4, "", QLineEdit::Normal, true, ""},
      {"zipCodeEdit", 9, "", QLineEdit::Normal, false, ""},
      {"phoneEdit", 14, "(999) 999-9999", QLineEdit::Normal, false, "() -"},
  };
  // The digits hint is tested with testFlag, so other input-method hints a field carries neither
  // pass nor fail this check.
  for (const auto& f : fields) {
    QLineEdit* e = field(f.name);
    EXPECT_EQ(e->maxLength(), f.max_length) << f.name;
    EXPECT_EQ(e->inputMask(), QLatin1StringView(f.mask)) << f.name;
    EXPECT_EQ(e->echoMode(), f.echo) << f.name;
    EXPECT_EQ(e->inputMethodHints().testFlag(Qt::ImhDigitsOnly), f.digits_hint) << f.name;
    // The phone field's row expects "() -": with the mask "(999) 999-9999" and nothing typed,
    // text() keeps the mask's literal characters and drops the blanks.
    EXPECT_EQ(e->text(), QLatin1StringView(f.text)) << f.name;
  }
  EXPECT_EQ(field("phoneEdit")->alignment(), Qt::AlignCenter);

  const std::pair<const char*, const char*> buddies[] = {{"cardNumLabel", "cardNumEdit"},
                                                         {"expDateLabel", "expDateEdit"},
                                                         {"cvvLabel", "cvvEdit"},
                                                         {"zipCodeLabel", "zipCodeEdit"},
                                                         {"giftPinLabel", nullptr}};
  // A label with no buddy gives a null QString here, and the giftPinLabel row expects exactly
  // that, so giving the gift pin label a buddy fails this check.
  for (const auto& [label, buddy] : buddies) {
    QWidget* b = w<QLabel>(label)->buddy();
    EXPECT_EQ(b ? b->objectName() : QString(), QLatin1StringView(buddy)) << label;
  }
}

TEST_F(FormTest, Texts) {
  make();
  const std::pair<const char*, const char*> labels[] = {
      {"statusLabel", ""},  // the constructor's reset empties the status line
      {"label", "Swipe Card"},
      {"expDateLabel", "Expires (MMYY):"},
      {"cvvLabel", "Card Code(CVV):"},
      {"zipCodeLabel", "ZipCode:"},
      {"giftPinLabel", "Gift Card Pin:"},
      {"cardNumLabel", "Card #:"},
      {"label_2", "Phone Number:"},
  };
  // The status label is expected to be empty right after construction, so any text set before the
  // first status page shows up as a failure here.
  for (const auto& [name, text] : labels) EXPECT_EQ(w<QLabel>(name)->text(), QLatin1StringView(text)) << name;

  // The keypad's backspace and clear keys read "<" and "C"; the texts are compared exactly.
  const std::pair<const char*, const char*> keys[] = {
      {"key0Btn", "0"}, {"key1Btn", "1"}, {"key2Btn", "2"}, {"key3Btn", "3"},
      {"key4Btn", "4"}, {"key5Btn", "5"}, {"key6Btn", "6"}, {"key7Btn", "7"},
      {"key8Btn", "8"}, {"key9Btn", "9"}, {"keyBackspaceBtn", "<"}, {"keyClearBtn", "C"},
      {"keyNextBtn", "Next"}, {"keyPreviousBtn", "Prev"},
  };
  for (const auto& [name, text] : keys) {
    EXPECT_EQ(w<QAbstractButton>(name)->text(), QLatin1StringView(text)) << name;
  }
  for (const char* group : {"cardGroup", "phoneGroup", "keyPadGroup"}) {
    EXPECT_TRUE(w<QGroupBox>(group)->title().isEmpty()) << group;
  }
  EXPECT_EQ(dlg->windowTitle(), "Vantrel");
}

// The chain walk below ignores names outside this list, so labels and group boxes in the focus
// chain are skipped. Each listed widget must appear once, in this order.
TEST_F(FormTest, TabOrder) {
  make();
  const char* order[] = {"cardEntryEdit", "cardNumEdit", "expDateEdit", "giftPinEdit", "cvvEdit", "zipCodeEdit",
                         "phoneEdit",     "key7Btn",     "key8Btn",     "key9Btn",     "key4Btn", "key5Btn",
                         "key6Btn",       "key1Btn",     "key2Btn",     "key3Btn",     "keyClearBtn",
                         "key0Btn",       "keyBackspaceBtn", "keyNextBtn", "keyPreviousBtn"};
  // The chain holds every widget; the tab stops follow each other in the form's order.
  QStringList stops;
  QWidget* start = w("cardEntryEdit");
  QWidget* at = start;
  // Walks nextInFocusChain once around the ring, starting at cardEntryEdit and stopping when it
  // comes back there. A listed widget missing from the ring, or met twice, makes the lists differ.
  do {
    for (const char* name : order) {
      if (at->objectName() == QLatin1StringView(name)) stops << at->objectName();
    }
    at = at->nextInFocusChain();
  } while (at != start);
  QStringList expected;
  for (const char* name : order) expected << name;
  EXPECT_EQ(stops, expected);
}

// The cancel callback is registered before the clicks, so Cancel's report reaches the fake service
// with the thunk's address. OK on a form with no entry page records nothing. Cancel records
// exactly one USER cancel, yet the dialog stays visible and its result stays 0.
TEST_F(FormTest, ButtonBoxNeverClosesTheDialog) {
  // Before the first status page the box holds the form's OK and Cancel; neither closes.
  make();
  dlg->set_cancel_cb(fake_cancel, &thunk);
  dlg->show();
  ASSERT_EQ(buttons(), (std::vector{QDialogButtonBox::Ok, QDialogButtonBox::Cancel}));
  button(QDialogButtonBox::Ok)->click();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(service_calls().empty());
  button(QDialogButtonBox::Cancel)->click();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(dlg->result(), 0);
  EXPECT_EQ(service_calls(), std::vector{cancel_call(v_gui_cancel_reason_t::USER, &thunk)});
}

// Neither keypad push button may be auto-default, so focusing one does not make it the default
// button. ReturnOnAKeypadButtonPressesOkOnce depends on this to get exactly one completion from
// Return.
TEST_F(FormTest, KeypadPushButtonsAreNotAutoDefault) {
  make();
  EXPECT_FALSE(w<QPushButton>("keyNextBtn")->autoDefault());
  EXPECT_FALSE(w<QPushButton>("keyPreviousBtn")->autoDefault());
}

}  // namespace
