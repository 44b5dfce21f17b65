// The dialogs: what each hands back for what it was opened with and what the operator did, and
// how all seven (the report's contents are in report_test.cpp) end in a real modal loop.
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>

#include <functional>
#include <memory>

#include "scripted_tester_ui.h"
#include "tester/forms/cardclass_dialog.h"
#include "tester/forms/flags_dialog.h"
#include "tester/forms/kv_dialog.h"
#include "tester/forms/settle_dialog.h"
#include "tester/forms/test_comments_dialog.h"
#include "tester/forms/test_report_dialog.h"
#include "tester/forms/trevala_log_dialog.h"
#include "tester/testing/qt_print.h"
#include "tester/testing/whole_content.h"
#include "widget_helpers.h"

namespace {

// The rows the flags list must show, top to bottom. The getter joins ticked rows in this order,
// not in the order the opening text named them.
const QStringList kFlags = {"DEVICEONLY", "GUIONLY",    "KEY",       "AVS",         "CVV",           "GIFTPIN",
                            "NOTIP",      "NOCASHBACK", "NOCONFIRM", "NOSIGNATURE", "DELAYRESPONSE", "ENCRYPTEDONLY"};
// The log dialog's eighteen rows in order. Its getter follows this order, so "error|warn" comes
// back as "WARN|ERROR".
const QStringList kLevels = {"INIT",       "CONF",        "WARN",       "INFO",     "TRAN",      "TRAN_DETAIL",
                             "TRAN_TRACE", "CONN",        "PROC",       "PROC_DETAIL", "PROC_TRACE", "TRACE_IN",
                             "TRACE_OUT",  "SQL",         "ERROR",      "CRIT",     "DEBUG",     "DEV"};

// Types `text` key by key, letters beyond ASCII included.
void type(QWidget* widget, const QString& text) {
  // Each character goes as its own key event that carries the character as text and no key code.
  // Letters such as "Ü" therefore arrive unchanged.
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Reads every row's text in order, ticked or not, so a whole list can be compared with kFlags or
// kLevels.
QStringList rowTexts(const QListWidget& list) {
  QStringList out;
  for (int row = 0; row < list.count(); ++row) out << list.item(row)->text();
  return out;
}

// Both check lists read and write "|"-joined names the same way; each case runs on both.
struct NameListCase {
  // The text the dialog is opened with.
  const char* opened;
  const char* ticked;  // also what the getter answers without a change
};

// Parsing ignores letter case, splits on "|", drops empty and unknown parts and merges repeats.
// For example, "CVV|AVS" ticks rows 3 and 4 and reads back as "AVS|CVV".
TEST(CheckListDialogs, FlagsFromTextAndBack) {
  const NameListCase cases[] = {
      {"deviceonly|avs", "DEVICEONLY|AVS"},   // letter case
      {"CVV|AVS", "AVS|CVV"},                 // list order, not the text's
      {"AVS||CVV", "AVS|CVV"},                // empty parts
      {"|AVS|CVV|", "AVS|CVV"},
      {" AVS", ""},                           // blanks are part of the name
      {"AVS ", ""},
      {"AVS,CVV", ""},                        // a comma separates nothing
      {"BOGUS|AVS", "AVS"},                   // unknown names drop out
      {"AVS|avs|AVS", "AVS"},                 // repeats
      {"", ""},
      {"encryptedonly|delayresponse|nosignature|noconfirm|nocashback|notip|giftpin|cvv|avs|key|guionly|deviceonly",
       "DEVICEONLY|GUIONLY|KEY|AVS|CVV|GIFTPIN|NOTIP|NOCASHBACK|NOCONFIRM|NOSIGNATURE|DELAYRESPONSE|ENCRYPTEDONLY"},
  };
  for (const auto& c : cases) {
    FlagsDialog dialog(QString::fromUtf8(c.opened));
    const auto* list = child<QListWidget>(dialog, "flagsList");
    // Both the ticks shown and the getter's text are checked. A dialog that answered right while
    // showing other ticks would fail.
    EXPECT_EQ(checkedTexts(*list).join('|'), c.ticked) << c.opened;
    EXPECT_EQ(dialog.getFlags(), c.ticked) << c.opened;
  }

  FlagsDialog dialog("AVS");
  auto* list = child<QListWidget>(dialog, "flagsList");
  EXPECT_EQ(rowTexts(*list), kFlags);
  // With sorting off, row order stays equal to kFlags, and the joined order depends on that.
  EXPECT_FALSE(list->isSortingEnabled());
  // setFlags only adds; the operator's own ticks and unticks count.
  dialog.setFlags("cvv");
  EXPECT_EQ(dialog.getFlags(), "AVS|CVV");
  // Row 3 (AVS) is unticked, row 11 (ENCRYPTEDONLY) ticked and row 0 partially checked. Only
  // Qt::Checked counts, so the answer is "CVV|ENCRYPTEDONLY".
  list->item(3)->setCheckState(Qt::Unchecked);
  list->item(11)->setCheckState(Qt::Checked);
  list->item(0)->setCheckState(Qt::PartiallyChecked);
  EXPECT_EQ(dialog.getFlags(), "CVV|ENCRYPTEDONLY");
  for (int row = 0; row < list->count(); ++row) {
    // Every row must be user-checkable, or the operator could not change it.
    EXPECT_TRUE(list->item(row)->flags().testFlag(Qt::ItemIsUserCheckable)) << row;
  }
  EXPECT_EQ(dialog.windowTitle(), "Flags");
  EXPECT_EQ(child<QGroupBox>(dialog, "groupBox")->title(), "Flags");
  // The exact size from the form definition, read before anything is shown.
  EXPECT_EQ(dialog.size(), QSize(245, 267));
}

// The same parsing rules as the flags list, applied to the log level list of the log dialog.
TEST(CheckListDialogs, LogLevelsFromTextAndBack) {
  const NameListCase cases[] = {
      {"WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG",
       "WARN|INFO|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|ERROR|CRIT|DEBUG"},
      {"error|warn", "WARN|ERROR"},
      {"WARN||INFO", "WARN|INFO"},
      {" WARN|INFO ", ""},
      {"WARN,INFO", ""},
      {"VERBOSE|DEBUG", "DEBUG"},
      {"dev|DEV|Dev", "DEV"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Only the third argument feeds the level list; the user and location texts play no part in
    // these cases.
    TrevalaLogDialog dialog("admin", "trevala.example:8665", QString::fromUtf8(c.opened));
    EXPECT_EQ(checkedTexts(*child<QListWidget>(dialog, "logLevel")).join('|'), c.ticked) << c.opened;
    EXPECT_EQ(dialog.getLogLevel(), c.ticked) << c.opened;
  }

  // The padded user and location values check that both come back untrimmed.
  TrevalaLogDialog dialog(" admin ", " host:1 ", "WARN|DEBUG");
  auto* list = child<QListWidget>(dialog, "logLevel");
  EXPECT_EQ(rowTexts(*list), kLevels);
  for (int row = 0; row < list->count(); ++row) {
    // These exact flags leave out editing, so a level name cannot be retyped in its row.
    EXPECT_EQ(list->item(row)->flags(), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled) << row;
  }
  // A highlighted row is not a ticked one; unticking every row gives the empty text.
  list->item(0)->setSelected(true);
  // Selecting row 0 (INIT) leaves the answer as it was.
  EXPECT_EQ(dialog.getLogLevel(), "WARN|DEBUG");
  // Rows 2 (WARN) and 16 (DEBUG) are the only ticked rows, so unticking both leaves the empty
  // text.
  list->item(2)->setCheckState(Qt::Unchecked);
  list->item(16)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(dialog.getLogLevel(), "");

  // The account fields come back as they stand; the password starts empty, masked.
  EXPECT_EQ(dialog.getUsername(), " admin ");
  EXPECT_EQ(dialog.getLocation(), " host:1 ");
  auto* password = child<QLineEdit>(dialog, "tadmin_password");
  EXPECT_EQ(dialog.getPassword(), "");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  // The blanks around the typed password survive, just as with the other account fields.
  type(password, " s3cret ");
  EXPECT_EQ(dialog.getPassword(), " s3cret ");
  EXPECT_EQ(dialog.windowTitle(), "Trevala Logging");
}

// Each case gives the opening text, the row expected to be selected and the getter's answer.
// Matching ignores letter case but not blanks. Anything unmatched selects row 0 (NONE), and NONE
// answers empty.
TEST(CardclassDialog, PreselectionAndAnswer) {
  const struct {
    const char* opened;
    int row;
    const char* answer;
  } cases[] = {
      {"Credit", 1, "CREDIT"}, {"credit", 1, "CREDIT"}, {"CREDIT", 1, "CREDIT"}, {"ebtcb", 4, "EBTCB"},
      {"EBTFS", 3, "EBTFS"},   {"gift", 5, "GIFT"},     {"Interac", 6, "INTERAC"},
      {"", 0, ""},             {"Bogus", 0, ""},        {" Credit", 0, ""},     {"Credit ", 0, ""},
      {"none", 0, ""},         {"NONE", 0, ""},
  };
  for (const auto& c : cases) {
    CardclassDialog dialog(QString::fromUtf8(c.opened));
    auto* list = child<QListWidget>(dialog, "cardclassList");
    const QList<QListWidgetItem*> selected = list->selectedItems();
    // This is an ASSERT so that selected.first() is never taken on an empty list.
    ASSERT_EQ(selected.size(), 1) << c.opened;
    EXPECT_EQ(list->row(selected.first()), c.row) << c.opened;
    EXPECT_EQ(dialog.getCardclass(), c.answer) << c.opened;
  }

  CardclassDialog dialog("Debit");
  auto* list = child<QListWidget>(dialog, "cardclassList");
  EXPECT_EQ(rowTexts(*list), (QStringList{"NONE", "Credit", "Debit", "EBTFS", "EBTCB", "Gift", "Interac"}));
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
  list->item(6)->setSelected(true);  // the operator's choice replaces the preselection
  EXPECT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(dialog.getCardclass(), "INTERAC");
  // With no row selected the answer is empty, the same as for NONE.
  list->clearSelection();
  EXPECT_EQ(dialog.getCardclass(), "");
  EXPECT_EQ(dialog.windowTitle(), "Card Class");
  EXPECT_EQ(child<QGroupBox>(dialog, "groupBox")->title(), "Card Classes");
}

// Every pair is tried twice: passed to the constructor, and typed key by key into an empty dialog.
// Both ways must read back character for character.
TEST(KVDialog, KeyAndValueExactlyAsTyped) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"  amount ", " 1.00  "}, {"v_text", "a=b|c;d"}, {"Key", "Ünïcödé €"},
  };
  for (const auto& [key, value] : cases) {
    KVDialog opened(QString::fromUtf8(key), QString::fromUtf8(value));
    EXPECT_EQ(opened.key(), QString::fromUtf8(key));
    EXPECT_EQ(opened.value(), QString::fromUtf8(value));
    EXPECT_EQ(child<QLineEdit>(opened, "kvKey")->text(), QString::fromUtf8(key));  // never swapped
    EXPECT_EQ(child<QLineEdit>(opened, "kvValue")->text(), QString::fromUtf8(value));

    // Typed into a fresh dialog, so constructor values cannot hide what the typing produced.
    KVDialog typed("", "");
    type(child<QLineEdit>(typed, "kvKey"), QString::fromUtf8(key));
    type(child<QLineEdit>(typed, "kvValue"), QString::fromUtf8(value));
    EXPECT_EQ(typed.key(), QString::fromUtf8(key));
    EXPECT_EQ(typed.value(), QString::fromUtf8(value));
  }
  KVDialog dialog("k", "v");
  EXPECT_EQ(dialog.windowTitle(), "Key/Value");
  EXPECT_EQ(child<QLabel>(dialog, "label")->text(), "Key:");
  EXPECT_EQ(child<QLabel>(dialog, "label_2")->text(), "Value:");
}

// One hash per row; the keys pick the columns, and getBatch reads back the selected row's first
// two cells.
TEST(SettleDialog, TableAndChoice) {
  QMainWindow window;
  // The first batch carries an "extra" key that has no column. The second lacks "status", which
  // must show as an empty cell.
  const QList<QHash<QString, QString>> batches = {
      {{"batch", "12"}, {"sub", "3"}, {"status", "open"}, {"trans", "7"}, {"amount", "101.50"}, {"extra", "x"}},
      {{"batch", " 13 "}, {"sub", "0"}, {"trans", "1"}, {"amount", "5"}},  // no "status"
  };
  SettleDialog dialog(batches, &window);
  EXPECT_EQ(dialog.parentWidget(), &window);  // modal over the window, not a window of its own
  auto* table = child<QTableWidget>(dialog, "settleTable");
  ASSERT_EQ(table->columnCount(), 5);
  QStringList headers;
  for (int c = 0; c < 5; ++c) headers << table->horizontalHeaderItem(c)->text();
  EXPECT_EQ(headers, (QStringList{"Batch", "Sub", "Status", "Trans", "Amount"}));
  EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(table->horizontalHeader()->stretchLastSection());

  ASSERT_EQ(table->rowCount(), 2);
  // Cells show the hash values untouched, blanks included, for example " 13 ".
  const QStringList rows[] = {{"12", "3", "open", "7", "101.50"}, {" 13 ", "0", "", "1", "5"}};
  for (int r = 0; r < 2; ++r) {
    QStringList cells;
    for (int c = 0; c < 5; ++c) cells << table->item(r, c)->text();
    EXPECT_EQ(cells, rows[r]) << r;
  }

  // The first row chosen as the dialog opens, and still once it shows; a click on any cell
  // selects its row; an edited cell reads as edited.
  EXPECT_EQ(dialog.getBatch(), qMakePair(QStringLiteral("12"), QStringLiteral("3")));
  EXPECT_FALSE(dialog.isForceSettle());
  // Showing the dialog and running events lets any selection change made on show happen before the
  // second check.
  dialog.show();
  QApplication::processEvents();
  EXPECT_EQ(dialog.getBatch(), qMakePair(QStringLiteral("12"), QStringLiteral("3")));
  EXPECT_EQ(table->currentRow(), 0);
  const QRect cell = table->visualItemRect(table->item(1, 3));
  // The click lands on the Trans cell of row 1, not on Batch or Sub, to show that the whole row
  // becomes selected.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(dialog.getBatch(), qMakePair(QStringLiteral(" 13 "), QStringLiteral("0")));
  // Editing Sub in row 1 changes getBatch's second value to "9" at once. So getBatch reads the
  // cell, not the hash it was built from.
  table->item(1, 1)->setText("9");
  EXPECT_EQ(dialog.getBatch(), qMakePair(QStringLiteral(" 13 "), QStringLiteral("9")));

  auto* force = child<QRadioButton>(dialog, "forceSettle");
  auto* upload = child<QRadioButton>(dialog, "uploadSettle");
  EXPECT_TRUE(upload->isChecked());
  // The two radio buttons exclude each other: ticking force unticks upload.
  QTest::mouseClick(force, Qt::LeftButton);
  EXPECT_TRUE(dialog.isForceSettle());
  EXPECT_FALSE(upload->isChecked());
  EXPECT_EQ(upload->text(), "Upload Settlement File");
  EXPECT_EQ(force->text(), "Force Settle Offline");
  EXPECT_EQ(dialog.windowTitle(), "Settle");

  // With no batches the table is empty and getBatch answers ("-1", "-1").
  SettleDialog empty({});
  EXPECT_EQ(child<QTableWidget>(empty, "settleTable")->rowCount(), 0);
  EXPECT_EQ(empty.getBatch(), qMakePair(QStringLiteral("-1"), QStringLiteral("-1")));
}

// Each column, Amount too, shows its header and its cells whole in the dialog as it opens.
TEST(SettleDialog, ColumnsShowTheirContentWhole) {
  // Values of different widths, with the widest amount in the last column, are what
  // showsEveryColumn judges once the dialog is on screen.
  SettleDialog dialog({
      {{"batch", "1042"}, {"sub", "3"}, {"status", "open"}, {"trans", "118"}, {"amount", "101234.50"}},
      {{"batch", "1043"}, {"sub", "12"}, {"status", "closed"}, {"trans", "7"}, {"amount", "5.00"}},
  });
  dialog.show();
  QApplication::processEvents();
  EXPECT_TRUE(showsEveryColumn(*child<QTableWidget>(dialog, "settleTable")));
}

// OK pressed at once, as the dialog opens, settles the first batch.
TEST(SettleDialog, OkAtOnceTakesTheFirstBatch) {
  SettleDialog dialog({
      {{"batch", "1042"}, {"sub", "3"}, {"status", "open"}, {"trans", "118"}, {"amount", "1.00"}},
      {{"batch", "1043"}, {"sub", "12"}, {"status", "open"}, {"trans", "7"}, {"amount", "5.00"}},
  });
  dialog.show();
  QApplication::processEvents();
  // OK is clicked after the dialog has shown and before any row is touched, so the preselected
  // first row must still be current.
  QTest::mouseClick(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.getBatch(), qMakePair(QStringLiteral("1042"), QStringLiteral("3")));
}

TEST(TestCommentsDialog, TextComesBackUnchanged) {
  // Cases include blank lines, indentation, a trailing newline and markup-like text. Each must
  // come back character for character, so the editor has to treat its text as plain.
  const char* cases[] = {"", "one line", "first\n\n  indented  \n\nlast\n", "<b>not bold</b> & <none>"};
  for (const char* text : cases) {
    TestCommentsDialog dialog(QString::fromUtf8(text));
    EXPECT_EQ(dialog.getComments(), QString::fromUtf8(text));
  }
  TestCommentsDialog dialog("");
  auto* edit = child<QPlainTextEdit>(dialog, "commentsEdit");
  // Typed blanks and two Returns end up as "  a \n\nb". Nothing is trimmed, and each Return
  // becomes one "\n".
  QTest::keyClicks(edit, "  a ");
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClicks(edit, "b");
  EXPECT_EQ(dialog.getComments(), "  a \n\nb");
  EXPECT_EQ(dialog.windowTitle(), "Test Comments");
}

// Each dialog run by the application's TesterUi, ended by OK (Save for the report), Cancel
// (Close) or Escape from inside its modal loop.
TEST(ModalLoop, OkCancelAndEscape) {
  ScriptedTesterUi reportUi;  // the report's file chooser is answered "cancelled"
  const struct {
    const char* name;
    // make builds a fresh dialog for each way of ending, so no dialog is run twice.
    std::function<std::unique_ptr<QDialog>()> make;
    // The buttons that accept and reject this kind of dialog. The report uses Save and Close, and
    // the test expects Save to end it as Accepted.
    QDialogButtonBox::StandardButton ok, cancel;
  } kinds[] = {
      {"flags", [] { return std::make_unique<FlagsDialog>("AVS"); }, QDialogButtonBox::Ok, QDialogButtonBox::Cancel},
      {"cardclass", [] { return std::make_unique<CardclassDialog>("Gift"); }, QDialogButtonBox::Ok,
       QDialogButtonBox::Cancel},
      {"kv", [] { return std::make_unique<KVDialog>("k", "v"); }, QDialogButtonBox::Ok, QDialogButtonBox::Cancel},
      {"trevala", [] { return std::make_unique<TrevalaLogDialog>("u", "h:1", "WARN"); }, QDialogButtonBox::Ok,
       QDialogButtonBox::Cancel},
      {"settle", [] { return std::make_unique<SettleDialog>(QList<QHash<QString, QString>>{{{"batch", "1"}}}); },
       QDialogButtonBox::Ok, QDialogButtonBox::Cancel},
      {"comments", [] { return std::make_unique<TestCommentsDialog>("c"); }, QDialogButtonBox::Ok,
       QDialogButtonBox::Cancel},
      {"report",
       [&reportUi] {
         // The report is given the scripted UI. Its Save opens a file chooser, and that chooser is
         // answered at once instead of waiting for input.
         return std::make_unique<TestReportDialog>("Plan", QList<testplan_test_t>{}, "/tmp", nullptr,
                                                   Qt::WindowFlags{}, reportUi);
       },
       QDialogButtonBox::Save, QDialogButtonBox::Close},
  };
  enum class End { Ok, Cancel, Escape };
  // Ok must give Accepted; Cancel and Escape must both give Rejected.
  const std::pair<End, int> ends[] = {
      {End::Ok, QDialog::Accepted}, {End::Cancel, QDialog::Rejected}, {End::Escape, QDialog::Rejected}};

  for (const auto& kind : kinds) {
    for (const auto& [end, expected] : ends) {
      std::unique_ptr<QDialog> dialog = kind.make();
      QDialog* raw = dialog.get();
      bool acted = false;
      // The lambda runs once a modal QDialog is active. end is copied by an init-capture because a
      // structured binding cannot be captured directly before C++20.
      onModal<QDialog>([&, end = end](QDialog* modal) {
        // Records whether the active modal dialog is this case's own dialog and not some other
        // window.
        acted = modal == raw;
        if (end == End::Escape) {
          // Escape goes to the widget that keyTarget gives for the modal dialog.
          QTest::keyClick(keyTarget(modal), Qt::Key_Escape);
        } else {
          auto* box = child<QDialogButtonBox>(*modal, "buttonBox");
          box->button(end == End::Ok ? kind.ok : kind.cancel)->click();
        }
      });
      // The dialog runs through TesterUi::qt(), the application's real exec, so the modal loop is
      // Qt's own and only the lambda can end it.
      EXPECT_EQ(TesterUi::qt().exec(*dialog), expected) << kind.name << " end " << static_cast<int>(end);
      EXPECT_TRUE(acted) << kind.name;
      // However it was ended, the dialog must be hidden afterwards.
      EXPECT_FALSE(dialog->isVisible()) << kind.name;
    }
  }
}

}  // namespace
