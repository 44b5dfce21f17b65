// The main window's form: what exists, where it sits, what it says and how Tab walks it.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "tester/forms/vantrel_tester_form.h"
#include "tester/testing/qt_print.h"

namespace {

// SetUp builds the generated form into a fresh main window before each test, so every test starts
// from the form's defaults. The window and form live as long as the test does.
class MainFormTest : public ::testing::Test {
protected:
  // setupUi creates the widgets inside window and lays them out. Nothing is shown until a test
  // calls show().
  void SetUp() override { form.setupUi(&window); }

  // Finds a named descendant of the window as type T. A missing widget, or one of another type, is
  // reported by name, but the test goes on with null.
  template <typename T = QWidget>
  T* w(const char* name) const {
    // findChild searches recursively and also fails on a class mismatch. For example,
    // w<QLabel>("send") gives null because send is a QPushButton.
    T* found = window.findChild<T*>(QLatin1StringView(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // The next widget Tab moves to: the first one after `from` in the focus chain that takes
  // Tab focus and is not part of `from` itself (a combo box's line edit, a table's viewport).
  static QWidget* nextTabStop(QWidget* from) {
    // Walks the focus chain forward until it comes back to from. Qt keeps the chain circular, so
    // the walk ends after at most one lap.
    for (QWidget* at = from->nextInFocusChain(); at != from; at = at->nextInFocusChain()) {
      // A stop must take Tab focus, must not be a child of from (such as a combo box's own line
      // edit) and must not hand its focus to a proxy.
      if ((at->focusPolicy() & Qt::TabFocus) && !from->isAncestorOf(at) && !at->focusProxy()) return at;
    }
    // Null when no other widget in the chain takes Tab focus.
    return nullptr;
  }

  QMainWindow window;
  // Holds the widget pointers that setupUi fills in, used below as form.send, form.kvsTable and so
  // on.
  Ui_VantrelTester form;
};

// Checks both directions. Each listed name must exist with exactly that class (className, so a
// subclass fails), and no other named object may exist.
TEST_F(MainFormTest, EveryNamedObjectHasItsClass) {
  const std::pair<const char*, const char*> objects[] = {
      // Frame, actions, menus.
      {"action_Quit", "QAction"}, {"actionClose_Test_Plan", "QAction"}, {"actionTrevala_Logging", "QAction"},
      {"actionLoad_Test_Plan", "QAction"}, {"actionSave_Profile", "QAction"}, {"actionRemember_Last", "QAction"},
      {"centralwidget", "QWidget"}, {"verticalLayout_2", "QVBoxLayout"}, {"screens", "QStackedWidget"},
      {"statusbar", "QStatusBar"}, {"menubar", "QMenuBar"}, {"menuFile", "QMenu"}, {"menuTest_Plans", "QMenu"},
      {"menuProfiles", "QMenu"}, {"menuDelete_Profile", "QMenu"},
      // Input page: the four group boxes of the top row.
      {"inputPage", "QWidget"}, {"verticalLayout_3", "QVBoxLayout"}, {"horizontalLayout_3", "QHBoxLayout"},
      {"groupBox", "QGroupBox"}, {"gridLayout", "QGridLayout"}, {"label", "QLabel"},
      {"trevalaUsername", "QLineEdit"}, {"label_2", "QLabel"}, {"trevalaPassword", "QLineEdit"},
      {"groupBox_3", "QGroupBox"}, {"gridLayout_3", "QGridLayout"}, {"vantrelLocation", "QLineEdit"},
      {"label_6", "QLabel"}, {"label_7", "QLabel"}, {"vantrelSharedSecret", "QLineEdit"},
      {"groupBox_6", "QGroupBox"}, {"gridLayout_5", "QGridLayout"}, {"logDirLabel", "QLabel"},
      {"vantrelActionLabel", "QLabel"}, {"vantrelFlagsLabel", "QLabel"}, {"horizontalLayout_8", "QHBoxLayout"},
      {"vantrelFlags", "QLineEdit"}, {"vantrelFlagsSelect", "QToolButton"}, {"vantrelCardclassLabel", "QLabel"},
      {"horizontalLayout_7", "QHBoxLayout"}, {"vantrelCardclass", "QLineEdit"},
      {"vantrelCardclassSelect", "QToolButton"}, {"vantrelAction", "QComboBox"},
      {"horizontalLayout_5", "QHBoxLayout"}, {"logDir", "QLineEdit"}, {"logDirSelect", "QToolButton"},
      {"groupBox_2", "QGroupBox"}, {"gridLayout_2", "QGridLayout"}, {"label_4", "QLabel"}, {"label_5", "QLabel"},
      {"label_9", "QLabel"}, {"deviceIdleMessage", "QLineEdit"}, {"deviceDeviceType", "QComboBox"},
      {"deviceDeviceConnectivity", "QComboBox"}, {"deviceDevicePath", "QComboBox"}, {"label_11", "QLabel"},
      // Input page: the actions stack with its two pages, and Send.
      {"horizontalLayout_4", "QHBoxLayout"}, {"Actions", "QStackedWidget"}, {"page", "QWidget"},
      {"gridLayout_7", "QGridLayout"}, {"groupBox_7", "QGroupBox"}, {"gridLayout_10", "QGridLayout"},
      {"returnBtn", "QPushButton"}, {"reversalBtn", "QPushButton"}, {"voidBtn", "QPushButton"},
      {"settleBtn", "QPushButton"}, {"saleBtn", "QPushButton"}, {"preauthBtn", "QPushButton"},
      {"preauthcompleteBtn", "QPushButton"}, {"quickSaleStartBtn", "QPushButton"},
      {"quickSaleFinishBtn", "QPushButton"}, {"uploadFileBtn", "QPushButton"}, {"groupBox_4", "QGroupBox"},
      {"horizontalLayout", "QHBoxLayout"}, {"kvsTable", "QTableWidget"}, {"verticalLayout", "QVBoxLayout"},
      {"kvsAdd", "QPushButton"}, {"kvsEdit", "QPushButton"}, {"kvsRemove", "QPushButton"},
      {"kvsClear", "QPushButton"}, {"page_2", "QWidget"}, {"horizontalLayout_2", "QHBoxLayout"},
      {"groupBox_8", "QGroupBox"}, {"gridLayout_6", "QGridLayout"}, {"testPlanFilename", "QLabel"},
      {"verticalLayout_8", "QVBoxLayout"}, {"testPlanSelectAll", "QPushButton"},
      {"testPlanSelectPassed", "QPushButton"}, {"testPlanSelectFailed", "QPushButton"},
      {"testPlanSelectUnknown", "QPushButton"}, {"testPlanSelectNotRun", "QPushButton"},
      {"testPlanDeselectAll", "QPushButton"}, {"testPlanDeleteData", "QPushButton"},
      {"testPlanGenerateReport", "QPushButton"}, {"testPlanTable", "QTableWidget"}, {"send", "QPushButton"},
      // Progress page.
      {"progressPage", "QWidget"}, {"verticalLayout_5", "QVBoxLayout"}, {"gridLayout_4", "QGridLayout"},
      {"wait", "QProgressBar"}, {"cancel", "QDialogButtonBox"}, {"status", "QLabel"},
      {"gridLayout_9", "QGridLayout"}, {"statusTest", "QLabel"}, {"statusAmount", "QLabel"},
      {"statusAction", "QLabel"}, {"statusNotes", "QLabel"}, {"label_3", "QLabel"},
      // Result page.
      {"resultPage", "QWidget"}, {"verticalLayout_7", "QVBoxLayout"}, {"groupBox_5", "QGroupBox"},
      {"verticalLayout_6", "QVBoxLayout"}, {"resultEdit", "QTextEdit"}, {"horizontalLayout_6", "QHBoxLayout"},
      {"logFilenamePrefixLabel", "QLabel"}, {"logFilename", "QLineEdit"}, {"renameLogFiles", "QPushButton"},
      {"paramsOpenTvlLog", "QPushButton"}, {"paramsOpenLNVLog", "QPushButton"}, {"printReceipt", "QPushButton"},
      {"restart", "QPushButton"},
      // Test-plan result page.
      {"testPlanResultPage", "QWidget"}, {"gridLayout_8", "QGridLayout"}, {"groupBox_10", "QGroupBox"},
      {"horizontalLayout_12", "QHBoxLayout"}, {"testPlanComments", "QPlainTextEdit"},
      {"groupBox_9", "QGroupBox"}, {"horizontalLayout_10", "QHBoxLayout"},
      {"testPlanDispositionUnknown", "QRadioButton"}, {"testPlanDispositionPass", "QRadioButton"},
      {"testPlanDispositionFail", "QRadioButton"}, {"horizontalLayout_11", "QHBoxLayout"},
      {"testPlanOpenTvlLog", "QPushButton"}, {"testPlanOpenLNVLog", "QPushButton"},
      {"testPlanStop", "QPushButton"}, {"testPlanRetry", "QPushButton"}, {"testPlanNext", "QPushButton"},
      {"testPlanResultBox", "QGroupBox"}, {"verticalLayout_4", "QVBoxLayout"},
      {"testPlanResultEdit", "QTextEdit"}, {"groupBox_11", "QGroupBox"}, {"verticalLayout_9", "QVBoxLayout"},
      {"testPlanNextEdit", "QTextEdit"}, {"groupBox_12", "QGroupBox"}, {"verticalLayout_10", "QVBoxLayout"},
      {"testPlanExpectedOutcome", "QTextEdit"},
  };
  // The names from the table, to compare with the names the window actually holds.
  std::set<QString> expected;
  for (const auto& [name, cls] : objects) {
    const QObject* o = window.findChild<QObject*>(QLatin1StringView(name));
    ASSERT_NE(o, nullptr) << name;
    EXPECT_STREQ(o->metaObject()->className(), cls) << name;
    expected.insert(QLatin1StringView(name));
  }
  // Nothing named beyond the table (Qt names its own helpers "qt_..." and "_layout").
  std::set<QString> named;
  // findChildren is recursive, so names from every page, layout, menu and action are gathered.
  for (const QObject* o : window.findChildren<QObject*>()) {
    const QString name = o->objectName();
    if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_")) && !name.startsWith(QLatin1Char('_'))) {
      named.insert(name);
    }
  }
  // Comparing sets ignores order, but a missing name and an extra one both fail.
  EXPECT_EQ(named, expected);

  // The window started without a name, so setupUi gave it the form's name. The next test shows
  // that a name already set is kept.
  EXPECT_EQ(window.objectName(), "VantrelTester");
  // The size from the form definition; nothing has been shown, so no layout has changed it yet.
  EXPECT_EQ(window.size(), QSize(931, 659));
  EXPECT_EQ(window.windowTitle(), "Vantrel Tester");
  EXPECT_EQ(window.centralWidget(), form.centralwidget);
  EXPECT_EQ(window.statusBar(), form.statusbar);
  EXPECT_EQ(window.menuBar(), form.menubar);
}

// setupUi names the window only when it has no name, so the existing "MyWindow" survives.
TEST(MainFormName, AWindowThatHasANameKeepsIt) {
  QMainWindow window;
  window.setObjectName("MyWindow");
  Ui_VantrelTester form;
  form.setupUi(&window);
  EXPECT_EQ(window.objectName(), "MyWindow");
}

// Code that picks pages by number relies on this order: 0 input, 1 progress, 2 result, 3 test-plan
// result. The input page and the first actions page start as current.
TEST_F(MainFormTest, PagesByIndex) {
  const char* screens[] = {"inputPage", "progressPage", "resultPage", "testPlanResultPage"};
  ASSERT_EQ(form.screens->count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(form.screens->widget(i)->objectName(), screens[i]) << i;
  EXPECT_EQ(form.screens->currentIndex(), 0);

  ASSERT_EQ(form.Actions->count(), 2);
  EXPECT_EQ(form.Actions->widget(0)->objectName(), "page");
  EXPECT_EQ(form.Actions->widget(1)->objectName(), "page_2");
  EXPECT_EQ(form.Actions->currentIndex(), 0);
}

// All twenty-five action names, in order and with no item data, so the item text itself is what
// code reads back.
TEST_F(MainFormTest, TwentyFiveActionsWithTxnrequestCurrent) {
  const QStringList actions = {"txnrequest",    "txnstart",     "txnfinish",    "cardrequest",   "passthrough",
                               "passthroughmac", "deviceload",  "deviceinfo",   "deviceupload",  "deviceprint",
                               "devicereboot",  "devicepolemsg", "reqsignature", "reqconfirm",   "reqinput",
                               "status",        "cancel",       "ping",         "version",       "modifyconfig",
                               "shutdown",      "seriallist",   "hidlist",      "bluetoothlist", "devicetypes"};
  QStringList items;
  for (int i = 0; i < form.vantrelAction->count(); ++i) {
    items << form.vantrelAction->itemText(i);
    // An invalid itemData means no value is stored beside the text.
    EXPECT_FALSE(form.vantrelAction->itemData(i).isValid()) << i;
  }
  EXPECT_EQ(items, actions);
  EXPECT_EQ(form.vantrelAction->currentIndex(), 0);
  EXPECT_EQ(form.vantrelAction->currentText(), "txnrequest");
  // The combo box is not editable, so only these names can be chosen.
  EXPECT_FALSE(form.vantrelAction->isEditable());
}

// The text each line edit opens with and its echo mode; only the password field masks its text.
TEST_F(MainFormTest, FieldDefaultsAndEcho) {
  const struct {
    const char* name;
    const char* text;
    QLineEdit::EchoMode echo;
  } fields[] = {
      {"trevalaUsername", "demo_retail:public", QLineEdit::Normal},
      {"trevalaPassword", "demo2pass9", QLineEdit::Password},
      {"vantrelLocation", "localhost:8123", QLineEdit::Normal},
      {"vantrelSharedSecret", "", QLineEdit::Normal},
      {"vantrelFlags", "DEVICEONLY", QLineEdit::Normal},
      {"vantrelCardclass", "", QLineEdit::Normal},
      {"logDir", "", QLineEdit::Normal},
      {"deviceIdleMessage", "WELCOME", QLineEdit::Normal},
      {"logFilename", "", QLineEdit::Normal},
  };
  // Each field must also accept typing.
  for (const auto& f : fields) {
    auto* edit = w<QLineEdit>(f.name);
    EXPECT_EQ(edit->text(), QLatin1StringView(f.text)) << f.name;
    EXPECT_EQ(edit->echoMode(), f.echo) << f.name;
    EXPECT_FALSE(edit->isReadOnly()) << f.name;
  }
  // No other line edit of the form hides its text (the combo boxes' own included).
  for (const QLineEdit* edit : window.findChildren<QLineEdit*>()) {
    // Every other line edit, however deeply nested, must show its text as typed.
    if (edit != form.trevalaPassword) {
      EXPECT_EQ(edit->echoMode(), QLineEdit::Normal) << edit->objectName().toStdString();
    }
  }
}

// Reads each widget's visible text as a group box title, a label text or a button text, depending
// on its class.
TEST_F(MainFormTest, Texts) {
  const std::pair<const char*, const char*> texts[] = {
      {"groupBox", "Trevala"}, {"label", "Username:"}, {"label_2", "Password:"},
      {"groupBox_3", "Vantrel Connection"}, {"label_6", "Location:"}, {"label_7", "Shared Secret:"},
      {"groupBox_6", "Vantrel Transaction"}, {"logDirLabel", "Log dir:"}, {"vantrelActionLabel", "Action:"},
      {"vantrelFlagsLabel", "Flags:"}, {"vantrelFlagsSelect", "..."}, {"vantrelCardclassLabel", "Card Class:"},
      {"vantrelCardclassSelect", "..."}, {"logDirSelect", "..."}, {"groupBox_2", "Device"},
      {"label_4", "Connectivity:"}, {"label_5", "Type:"}, {"label_9", "Idle Message:"}, {"label_11", "Path:"},
      {"groupBox_7", "Common Actions"}, {"returnBtn", "Return"}, {"reversalBtn", "Reversal"},
      {"voidBtn", "Void"}, {"settleBtn", "Settle"}, {"saleBtn", "Sale"}, {"preauthBtn", "Preauth"},
      {"preauthcompleteBtn", "Preauth Complete"}, {"quickSaleStartBtn", "Quick Sale Start"},
      {"quickSaleFinishBtn", "Quick Sale Finish"}, {"uploadFileBtn", "Upload File"},
      {"groupBox_4", "Parameters"}, {"kvsAdd", "Add"}, {"kvsEdit", "Edit"}, {"kvsRemove", "Remove"},
      {"kvsClear", "Clear"}, {"groupBox_8", "Test Plan"}, {"testPlanFilename", "Filename:"},
      {"testPlanSelectAll", "Select All"}, {"testPlanSelectPassed", "Select Passed"},
      {"testPlanSelectFailed", "Select Failed"}, {"testPlanSelectUnknown", "Select Unknown"},
      {"testPlanSelectNotRun", "Select Not Run"}, {"testPlanDeselectAll", "Deselect All"},
      {"testPlanDeleteData", "Delete Data"}, {"testPlanGenerateReport", "Generate\nReport"}, {"send", "Send!"},
      {"status", ""}, {"statusTest", ""}, {"statusAmount", ""}, {"statusAction", ""}, {"statusNotes", ""},
      {"label_3", ""}, {"groupBox_5", "Result"}, {"logFilenamePrefixLabel", "Filename Prefix:"},
      {"renameLogFiles", "Rename Log Files"}, {"paramsOpenTvlLog", "Tvl Log"}, {"paramsOpenLNVLog", "LNV Log"},
      {"printReceipt", "Print Receipt"}, {"restart", "Restart"}, {"groupBox_10", "Comments"},
      {"groupBox_9", "Status"}, {"testPlanDispositionUnknown", "Unknown"}, {"testPlanDispositionPass", "Pass"},
      {"testPlanDispositionFail", "Fail"}, {"testPlanOpenTvlLog", "Tvl Log"}, {"testPlanOpenLNVLog", "LNV Log"},
      {"testPlanStop", "Stop"}, {"testPlanRetry", "Retry"}, {"testPlanNext", "Next"},
      {"testPlanResultBox", "Result"}, {"groupBox_11", "Next"}, {"groupBox_12", "Expected Outcome"},
  };
  for (const auto& [name, text] : texts) {
    QWidget* widget = w(name);
    QString shown;
    // QGroupBox is tried first. A widget that matches none of the three casts leaves shown empty,
    // so it passes only where the expected text is empty too.
    if (auto* box = qobject_cast<QGroupBox*>(widget)) shown = box->title();
    else if (auto* label = qobject_cast<QLabel*>(widget)) shown = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown = button->text();
    EXPECT_EQ(shown, QLatin1StringView(text)) << name;
  }
  // The labels beside fields are right-aligned and vertically centred; the progress lines centred.
  for (const char* name : {"label", "label_2", "label_6", "label_7", "logDirLabel", "vantrelActionLabel",
                           "vantrelFlagsLabel", "vantrelCardclassLabel", "label_4", "label_5", "label_9", "label_11",
                           "logFilenamePrefixLabel"}) {
    // This is exact equality, so any extra alignment flag fails.
    EXPECT_EQ(w<QLabel>(name)->alignment(), Qt::AlignRight | Qt::AlignVCenter) << name;
  }
  for (const char* name : {"status", "statusTest", "statusAmount", "statusAction", "statusNotes"}) {
    EXPECT_EQ(w<QLabel>(name)->alignment(), Qt::AlignCenter) << name;
  }
}

// Each entry names a grid and a widget or nested layout inside it by object name, with its
// expected cell and span.
TEST_F(MainFormTest, GridPlaces) {
  // Where creation order and screen order differ: (widget or layout, row, column, rows, columns).
  const struct {
    const char* grid;
    const char* item;
    int row, column, rows, columns;
  } places[] = {
      {"gridLayout", "trevalaUsername", 0, 1, 1, 1},       {"gridLayout", "trevalaPassword", 1, 1, 1, 1},
      {"gridLayout_3", "vantrelLocation", 0, 1, 1, 1},     {"gridLayout_3", "vantrelSharedSecret", 1, 1, 1, 1},
      {"gridLayout_5", "vantrelFlagsLabel", 0, 0, 1, 1},   {"gridLayout_5", "horizontalLayout_8", 0, 1, 1, 1},
      {"gridLayout_5", "vantrelCardclassLabel", 1, 0, 1, 1}, {"gridLayout_5", "horizontalLayout_7", 1, 1, 1, 1},
      {"gridLayout_5", "vantrelActionLabel", 2, 0, 1, 1},  {"gridLayout_5", "vantrelAction", 2, 1, 1, 1},
      {"gridLayout_5", "logDirLabel", 3, 0, 1, 1},         {"gridLayout_5", "horizontalLayout_5", 3, 1, 1, 1},
      {"gridLayout_2", "deviceDeviceConnectivity", 0, 1, 1, 1}, {"gridLayout_2", "label_11", 1, 0, 1, 1},
      {"gridLayout_2", "deviceDevicePath", 1, 1, 1, 1},    {"gridLayout_2", "deviceDeviceType", 2, 1, 1, 1},
      {"gridLayout_2", "deviceIdleMessage", 3, 1, 1, 1},   {"gridLayout_10", "saleBtn", 0, 1, 1, 1},
      {"gridLayout_10", "preauthBtn", 0, 2, 1, 1},         {"gridLayout_10", "preauthcompleteBtn", 0, 3, 1, 1},
      {"gridLayout_10", "returnBtn", 0, 4, 1, 1},          {"gridLayout_10", "reversalBtn", 0, 6, 1, 1},
      {"gridLayout_10", "voidBtn", 0, 7, 1, 1},            {"gridLayout_10", "settleBtn", 0, 9, 1, 1},
      {"gridLayout_10", "quickSaleStartBtn", 1, 1, 1, 1},  {"gridLayout_10", "quickSaleFinishBtn", 1, 2, 1, 1},
      {"gridLayout_10", "uploadFileBtn", 1, 9, 1, 1},      {"gridLayout_7", "groupBox_7", 0, 0, 1, 1},
      {"gridLayout_7", "groupBox_4", 1, 0, 1, 1},          {"gridLayout_6", "testPlanFilename", 0, 0, 1, 1},
      {"gridLayout_6", "testPlanTable", 1, 0, 1, 1},       {"gridLayout_6", "verticalLayout_8", 1, 1, 1, 1},
      {"gridLayout_4", "gridLayout_9", 3, 1, 1, 1},        {"gridLayout_4", "wait", 4, 1, 1, 1},
      {"gridLayout_4", "status", 5, 1, 1, 1},              {"gridLayout_4", "cancel", 7, 2, 1, 1},
      {"gridLayout_9", "statusTest", 0, 0, 1, 1},          {"gridLayout_9", "statusNotes", 1, 0, 1, 1},
      {"gridLayout_9", "label_3", 2, 0, 1, 1},             {"gridLayout_9", "statusAction", 3, 0, 1, 1},
      {"gridLayout_9", "statusAmount", 4, 0, 1, 1},        {"gridLayout_8", "testPlanResultBox", 0, 0, 4, 1},
      {"gridLayout_8", "groupBox_9", 0, 1, 1, 1},          {"gridLayout_8", "groupBox_12", 1, 1, 1, 1},
      {"gridLayout_8", "groupBox_10", 2, 1, 1, 1},         {"gridLayout_8", "groupBox_11", 3, 1, 1, 1},
      {"gridLayout_8", "horizontalLayout_11", 4, 0, 1, 2},
  };
  for (const auto& p : places) {
    auto* grid = window.findChild<QGridLayout*>(QLatin1StringView(p.grid));
    ASSERT_NE(grid, nullptr) << p.grid;
    int found = -1;
    // Searches every item instead of stopping at the first match. The first test makes names
    // unique, so at most one item matches.
    for (int i = 0; i < grid->count(); ++i) {
      QLayoutItem* item = grid->itemAt(i);
      // A layout item holds either a widget or a nested layout, so both kinds can be placed. A
      // spacer holds neither and gives null, which is skipped.
      const QObject* o = item->widget() ? static_cast<QObject*>(item->widget()) : item->layout();
      if (o && o->objectName() == QLatin1StringView(p.item)) found = i;
    }
    // This is an ASSERT so that getItemPosition is never called with -1.
    ASSERT_GE(found, 0) << p.item << " in " << p.grid;
    int row, column, rows, columns;
    // Gives the cell and span by item index. For example, testPlanResultBox sits at (0, 0) and
    // spans 4 rows and 1 column.
    grid->getItemPosition(found, &row, &column, &rows, &columns);
    EXPECT_EQ(std::tuple(row, column, rows, columns), std::tuple(p.row, p.column, p.rows, p.columns)) << p.item;
  }
  // On the test-plan result page, rows 1 and 3 stretch, while rows 0, 2 and 4 keep their natural
  // height.
  auto* plan = w<QWidget>("testPlanResultPage");
  auto* grid = qobject_cast<QGridLayout*>(plan->layout());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ((std::vector{grid->rowStretch(0), grid->rowStretch(1), grid->rowStretch(2), grid->rowStretch(3),
                         grid->rowStretch(4)}),
            (std::vector{0, 1, 0, 1, 0}));
}

// Headers, selection and editing settings of the parameter and test-plan tables, both empty at
// start.
TEST_F(MainFormTest, Tables) {
  auto headers = [](const QTableWidget* table) {
    QStringList out;
    for (int c = 0; c < table->columnCount(); ++c) {
      const QTableWidgetItem* item = table->horizontalHeaderItem(c);
      out << (item ? item->text() : QStringLiteral("<none>"));
    }
    return out;
  };

  const QTableWidget* kvs = form.kvsTable;
  EXPECT_EQ(headers(kvs), (QStringList{"Key", "Value"}));
  EXPECT_EQ(kvs->rowCount(), 0);
  EXPECT_TRUE(kvs->alternatingRowColors());
  EXPECT_EQ(kvs->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(kvs->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(kvs->showGrid());
  EXPECT_TRUE(kvs->horizontalHeader()->stretchLastSection());
  EXPECT_TRUE(kvs->verticalHeader()->isHidden());
  // Edit starts disabled, while Add, Remove, Clear, Sale and Send start enabled.
  EXPECT_FALSE(form.kvsEdit->isEnabled());
  for (const QPushButton* b : {form.kvsAdd, form.kvsRemove, form.kvsClear, form.saleBtn, form.send}) {
    EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
  }

  // Column 0 has a header item of its own, so it shows blank rather than the column number.
  const QTableWidget* plan = form.testPlanTable;
  EXPECT_EQ(headers(plan), (QStringList{"", "Name", "VAction", "Action", "Amount", "Outcome", "Comments"}));
  EXPECT_EQ(plan->rowCount(), 0);
  // With a custom context menu, a right-click emits customContextMenuRequested for code to handle,
  // instead of showing a default menu.
  EXPECT_EQ(plan->contextMenuPolicy(), Qt::CustomContextMenu);
  // Cells take no typing by any trigger.
  EXPECT_EQ(plan->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_TRUE(plan->alternatingRowColors());
  // The operator cannot select rows in the test-plan table at all.
  EXPECT_EQ(plan->selectionMode(), QAbstractItemView::NoSelection);
  EXPECT_EQ(plan->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(plan->horizontalHeader()->stretchLastSection());
  EXPECT_TRUE(plan->verticalHeader()->isHidden());
}

// Sizes and modes the form sets on single widgets, including how Send keeps a fixed size on
// screen.
TEST_F(MainFormTest, WidgetProperties) {
  EXPECT_EQ(form.send->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(form.send->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(form.send->minimumSize(), QSize(100, 100));
  // On screen it keeps that size however large the window grows.
  window.resize(1600, 1200);
  window.show();
  QApplication::processEvents();
  EXPECT_GE(form.send->width(), 100);
  EXPECT_GE(form.send->height(), 100);
  // A fixed policy makes the size equal the size hint, raised to the 100 by 100 minimum where
  // smaller. For example, a hint of 80 by 30 gives 100 by 100.
  EXPECT_EQ(form.send->size(), form.send->sizeHint().expandedTo(QSize(100, 100)));

  // The progress page's button box holds a single Cancel button.
  EXPECT_EQ(form.cancel->standardButtons(), QDialogButtonBox::Cancel);
  EXPECT_EQ(form.cancel->buttons().size(), 1);
  // A minimum and maximum of 0 put the progress bar into its busy-indicator mode.
  EXPECT_EQ(form.wait->minimum(), 0);
  EXPECT_EQ(form.wait->maximum(), 0);

  // Connectivity can only be chosen from its list; path and type also accept typed text.
  EXPECT_FALSE(form.deviceDeviceConnectivity->isEditable());
  EXPECT_TRUE(form.deviceDevicePath->isEditable());
  EXPECT_TRUE(form.deviceDeviceType->isEditable());
  for (const QComboBox* box : {form.deviceDeviceConnectivity, form.deviceDevicePath, form.deviceDeviceType}) {
    EXPECT_EQ(box->count(), 0) << box->objectName().toStdString();
    EXPECT_EQ(box->currentText(), "") << box->objectName().toStdString();
  }
  // Allows a popup up to 10000 rows tall, so long lists of paths and types seldom need scrolling.
  EXPECT_EQ(form.deviceDevicePath->maxVisibleItems(), 10000);
  EXPECT_EQ(form.deviceDeviceType->maxVisibleItems(), 10000);

  // Replies never wrap; the descriptions do; only the comments take typing.
  const struct {
    QTextEdit* edit;
    QTextEdit::LineWrapMode wrap;
  } editors[] = {{form.resultEdit, QTextEdit::NoWrap},
                 {form.testPlanResultEdit, QTextEdit::NoWrap},
                 {form.testPlanNextEdit, QTextEdit::WidgetWidth},
                 {form.testPlanExpectedOutcome, QTextEdit::WidgetWidth}};
  // Each display editor is read-only and starts empty. Replies keep long lines unbroken, while
  // descriptions wrap at the widget's width.
  for (const auto& e : editors) {
    EXPECT_EQ(e.edit->lineWrapMode(), e.wrap) << e.edit->objectName().toStdString();
    EXPECT_TRUE(e.edit->isReadOnly()) << e.edit->objectName().toStdString();
    EXPECT_TRUE(e.edit->toPlainText().isEmpty()) << e.edit->objectName().toStdString();
  }
  // The comments box is the only one of these editors that takes typing.
  EXPECT_FALSE(form.testPlanComments->isReadOnly());
  // No disposition is ticked at start. autoExclusive makes ticking one untick the other two, since
  // they share a parent.
  for (const QRadioButton* r :
       {form.testPlanDispositionUnknown, form.testPlanDispositionPass, form.testPlanDispositionFail}) {
    EXPECT_FALSE(r->isChecked()) << r->objectName().toStdString();
    EXPECT_TRUE(r->autoExclusive()) << r->objectName().toStdString();
  }
}

// Turns the whole File menu into text, so one comparison checks order, nesting, separators,
// checkability and object names.
TEST_F(MainFormTest, FileMenu) {
  // One line per entry: "> " opens a submenu, "-" is a separator, "[ ]" a checkable entry.
  std::function<void(const QMenu*, const QString&, QStringList&)> walk = [&](const QMenu* menu, const QString& indent,
                                                                           QStringList& out) {
    for (const QAction* a : menu->actions()) {
      if (a->isSeparator()) {
        out << indent + "-";
      } else if (const QMenu* sub = a->menu()) {
        out << indent + "> " + sub->title() + " (" + sub->objectName() + ")";
        walk(sub, indent + "  ", out);
      } else {
        // Checkable entries get the "[ ] " mark, for example "[ ] &Remember Last
        // (actionRemember_Last)".
        out << indent + (a->isCheckable() ? "[ ] " : "") + a->text() + " (" + a->objectName() + ")";
        // Whether checkable or not, no entry starts checked.
        EXPECT_FALSE(a->isChecked()) << a->objectName().toStdString();
      }
    }
  };
  // The menu bar holds File and nothing else.
  ASSERT_EQ(form.menubar->actions().size(), 1);
  EXPECT_EQ(form.menubar->actions().first()->menu(), form.menuFile);
  EXPECT_EQ(form.menuFile->title(), "&File");
  QStringList entries;
  walk(form.menuFile, "", entries);
  EXPECT_EQ(entries, (QStringList{
                         "> &Profiles (menuProfiles)",
                         "  &Save Profile... (actionSave_Profile)",
                         "  > &Delete Profile... (menuDelete_Profile)",
                         "  [ ] &Remember Last (actionRemember_Last)",
                         "> &Test Plans (menuTest_Plans)",
                         "  &Load Test Plan (actionLoad_Test_Plan)",
                         "  &Close Test Plan (actionClose_Test_Plan)",
                         "-",
                         "&Trevala Logging... (actionTrevala_Logging)",
                         "-",
                         "&Quit (action_Quit)",
                     }));
  // Every action in the window, whether a menu entry or a submenu's own action, starts enabled.
  for (const QAction* a : window.findChildren<QAction*>()) EXPECT_TRUE(a->isEnabled());
}

// Tab order across all four pages, following the focus chain that setupUi builds, whichever page
// is showing.
TEST_F(MainFormTest, TabChain) {
  const QStringList chain = {
      "trevalaUsername", "trevalaPassword", "vantrelLocation", "vantrelSharedSecret", "vantrelFlags",
      "vantrelFlagsSelect", "vantrelCardclass", "vantrelCardclassSelect", "vantrelAction", "logDir", "logDirSelect",
      "deviceDeviceConnectivity", "deviceDevicePath", "deviceDeviceType", "deviceIdleMessage", "saleBtn",
      "preauthBtn", "quickSaleStartBtn", "quickSaleFinishBtn", "preauthcompleteBtn", "returnBtn", "reversalBtn",
      "voidBtn", "settleBtn", "uploadFileBtn", "kvsAdd", "kvsEdit", "kvsRemove", "kvsClear", "kvsTable", "send",
      "cancel", "logFilename", "renameLogFiles", "paramsOpenTvlLog", "paramsOpenLNVLog", "resultEdit", "restart",
      "testPlanDispositionUnknown", "testPlanDispositionPass", "testPlanDispositionFail", "testPlanExpectedOutcome",
      "testPlanComments", "testPlanNextEdit", "testPlanOpenTvlLog", "testPlanOpenLNVLog", "testPlanResultEdit",
      "testPlanStop", "testPlanRetry", "testPlanNext", "testPlanSelectNotRun", "testPlanDeselectAll",
      "testPlanGenerateReport", "testPlanSelectUnknown", "testPlanSelectFailed", "testPlanDeleteData",
      "testPlanTable", "testPlanSelectPassed", "testPlanSelectAll"};
  // Guards the list itself. The walk below stops at this count, so an entry dropped from the list
  // would otherwise shorten the walk too and still pass.
  ASSERT_EQ(chain.size(), 59);

  // Tab by Tab from the first field to the last, nothing in between. A stop without a name of
  // its own (the Cancel button inside `cancel`) counts as its named parent.
  auto named = [](const QWidget* widget) {
    while (widget && widget->objectName().isEmpty()) widget = widget->parentWidget();
    // Climbs to the nearest named ancestor. "<end>" marks a null stop, where nextTabStop found
    // nothing.
    return widget ? widget->objectName() : QStringLiteral("<end>");
  };
  // Starts with the first field, then adds one stop for each Tab.
  QStringList walked{"trevalaUsername"};
  QWidget* at = w("trevalaUsername");
  // Stops at the list's length or once nextTabStop gives null. In the null case walked ends in
  // "<end>" and the comparison fails.
  while (walked.size() < chain.size() && at) {
    at = nextTabStop(at);
    walked << named(at);
  }
  EXPECT_EQ(walked, chain);

  // Spot checks of jumps between groups: the log folder button leads to the device box, the
  // parameter table to Send, and the result editor to Restart.
  EXPECT_EQ(nextTabStop(w("logDirSelect")), w("deviceDeviceConnectivity"));
  EXPECT_EQ(nextTabStop(w("kvsTable")), w("send"));
  EXPECT_EQ(nextTabStop(w("resultEdit")), w("restart"));
  // Print Receipt is absent from the whole walk, not merely out of order.
  EXPECT_FALSE(walked.contains("printReceipt"));
}

}  // namespace
