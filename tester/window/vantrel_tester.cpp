// The window's construction, its wiring, the small operations its parts share, and its end.
#include "tester/window/vantrel_tester.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>

#include <algorithm>
#include <utility>

#include "tester/window/trevala_link.h"

const QString VantrelTester::defaultTadminLogLevel =
    QStringLiteral("WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG");

namespace {

struct Connectivity {
  const char* text;
  const char* data;  // the prefix of a request's device address, and discovery's key
};

constexpr Connectivity kConnectivities[] = {
    {"HID", "HID:"}, {"Serial", "SER:"},         {"Bluetooth", "BT:"},
    {"IP", "IP:"},   {"IP Client", "IPCLIENT:"}, {"None", "None"},
};

// The test plan's columns before Outcome and Comments: the check box, name, v_action, action and
// amount.
constexpr int kPlanTextColumns = 5;
constexpr int kPlanNameColumn = 1;
// The Name column is as wide as its names up to this many average characters: a longer name is
// elided (its tooltip holds it whole), so that Outcome and Comments keep their room.
constexpr int kPlanNameChars = 30;
// More levels of nested layouts than the window has between a device list and itself.
constexpr int kLayoutDepth = 16;

// Makes the typed text of an editable box an item of its own (with no data) and selects it.
// Nothing typed selects nothing: a blank item would only stand for "no value" too.
void commitTypedItem(QComboBox& box) {
  const QString text = box.lineEdit() ? box.lineEdit()->text() : box.currentText();
  if (text.isEmpty()) {
    box.setCurrentIndex(-1);
    return;
  }
  int index = box.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0) {
    box.addItem(text);
    index = box.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  }
  box.setCurrentIndex(index);
}

}  // namespace

VantrelTester::VantrelTester(QHash<QString, QString> cmdParams, QWidget* parent, TesterUi& testerUi, IdSource ids,
                             int queryLimitMs)
    : QMainWindow(parent),
      statusBarLabel(new QLabel(this)),
      testerUi(testerUi),
      ids(std::move(ids)),
      queryLimitMs(queryLimitMs) {
  ui.setupUi(this);
  registerTesterMetaTypes();
  for (const Connectivity& c : kConnectivities) {
    ui.deviceDeviceConnectivity->addItem(QLatin1String(c.text), QLatin1String(c.data));
  }
  sizeToContents();
  statusBarLabel->setObjectName(QStringLiteral("statusBarLabel"));
  statusBar()->insertPermanentWidget(0, statusBarLabel, 0);
  clearTadmin();
  populateProfiles();
  // A profile named on the command line wins over the remembered one, and single options over
  // both; the widgets' reactions are not wired yet while the remembered profile loads.
  setupRememberedProfile(cmdParams);
  connectSignalsSlots();
  setupCmdParams(std::move(cmdParams));

  // Discovery once the event loop runs and the window shows.
  QMetaObject::invokeMethod(this, &VantrelTester::runQueuedPopulateInfo, Qt::QueuedConnection);

  QCoreApplication::instance()->installEventFilter(this);
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &VantrelTester::stopWorkers);
}

void VantrelTester::sizeToContents() {
  // The terminals and types the service lists are as wide as their longest name; the window
  // grows with them.
  for (QComboBox* box : {ui.deviceDevicePath, ui.deviceDeviceType}) box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // A plan's short columns fit their cells, the names up to a bound (fitPlanNameColumn); the
  // outcome and the comments share the rest, eliding what their tooltips show whole.
  QHeaderView& plan = *ui.testPlanTable->horizontalHeader();
  for (int column = 0; column < plan.count(); ++column) {
    plan.setSectionResizeMode(column, column < kPlanTextColumns ? QHeaderView::ResizeToContents : QHeaderView::Stretch);
  }
  plan.setSectionResizeMode(kPlanNameColumn, QHeaderView::Interactive);
  fitPlanNameColumn();
  widenToContents();
}

void VantrelTester::fitPlanNameColumn() {
  QTableWidget& table = *ui.testPlanTable;
  table.resizeColumnToContents(kPlanNameColumn);
  const int bound = table.fontMetrics().averageCharWidth() * kPlanNameChars;
  if (table.columnWidth(kPlanNameColumn) > bound) table.setColumnWidth(kPlanNameColumn, bound);
}

void VantrelTester::widenToContents() {
  // A list's new width reaches the window's size hint one layout level per layout request, each
  // posted by the level below: deliver them all first, so that the window sizes to what the
  // lists hold now rather than to what they held at the last discovery.
  for (int level = 0; level < kLayoutDepth; ++level) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  // Wide enough for every field's preferred width: the default user name, the longest terminal
  // name. Never narrower than it is.
  if (const int wanted = sizeHint().width(); wanted > width()) resize(wanted, height());
}

VantrelTester::~VantrelTester() {
  // A window closed without the event loop's end (as in a test) still lets no worker outlive it.
  if (!waitForWorkers(0)) stopWorkers();
  settings.saveSettings();
}

void VantrelTester::connectSignalsSlots() {
  using Slot = void (VantrelTester::*)();
  struct Click {
    const char* button;  // object name of a button of the form
    Slot slot;
  };
  static const Click kClicks[] = {
      {"vantrelCardclassSelect", &VantrelTester::CardclassEdit},
      {"vantrelFlagsSelect", &VantrelTester::FlagsEdit},
      {"kvsAdd", &VantrelTester::KVSAdd},
      {"kvsEdit", &VantrelTester::KVSEdit},
      {"kvsRemove", &VantrelTester::KVSRemove},
      {"kvsClear", &VantrelTester::KVSClear},
      {"send", &VantrelTester::doSend},
      {"renameLogFiles", &VantrelTester::renameLogFiles},
      {"printReceipt", &VantrelTester::printReceipt},
      {"restart", &VantrelTester::restart},
      {"saleBtn", &VantrelTester::fillSale},
      {"preauthBtn", &VantrelTester::fillPreauth},
      {"preauthcompleteBtn", &VantrelTester::fillPreauthcomplete},
      {"returnBtn", &VantrelTester::fillReturn},
      {"reversalBtn", &VantrelTester::fillReversal},
      {"voidBtn", &VantrelTester::fillVoid},
      {"settleBtn", &VantrelTester::fillSettle},
      {"quickSaleStartBtn", &VantrelTester::fillQuickSaleStart},
      {"quickSaleFinishBtn", &VantrelTester::fillQuickSaleFinish},
      {"uploadFileBtn", &VantrelTester::fillUploadFile},
      {"logDirSelect", &VantrelTester::selectLogDir},
      {"testPlanSelectAll", &VantrelTester::testPlanSelectAll},
      {"testPlanSelectPassed", &VantrelTester::testPlanSelectPassed},
      {"testPlanSelectFailed", &VantrelTester::testPlanSelectFailed},
      {"testPlanSelectUnknown", &VantrelTester::testPlanSelectUnknown},
      {"testPlanSelectNotRun", &VantrelTester::testPlanSelectNotRun},
      {"testPlanDeselectAll", &VantrelTester::testPlanDeselectAll},
      {"testPlanDeleteData", &VantrelTester::testPlanDeleteData},
      {"testPlanGenerateReport", &VantrelTester::testPlanGenerateReport},
      {"testPlanStop", &VantrelTester::testPlanStop},
      {"testPlanRetry", &VantrelTester::testPlanRetry},
      {"testPlanNext", &VantrelTester::testPlanNext},
  };
  for (const Click& click : kClicks) {
    auto* button = findChild<QAbstractButton*>(QLatin1String(click.button));
    Q_ASSERT(button);
    connect(button, &QAbstractButton::clicked, this, [this, slot = click.slot] { (this->*slot)(); });
  }
  for (QAbstractButton* button : {ui.testPlanOpenTvlLog, ui.paramsOpenTvlLog}) {
    connect(button, &QAbstractButton::clicked, this, [this] { openTvlLog(); });
  }
  for (QAbstractButton* button : {ui.testPlanOpenLNVLog, ui.paramsOpenLNVLog}) {
    connect(button, &QAbstractButton::clicked, this, [this] { openLNVLog(); });
  }

  connect(ui.kvsTable, &QTableWidget::itemSelectionChanged, this, &VantrelTester::KVSSetEditable);
  connect(ui.cancel, &QDialogButtonBox::clicked, this, &VantrelTester::doCancel);
  for (QLineEdit* edit : {ui.vantrelLocation, ui.vantrelSharedSecret}) {
    connect(edit, &QLineEdit::editingFinished, this, qOverload<>(&VantrelTester::populateInfo));
  }
  connect(ui.deviceDeviceConnectivity, &QComboBox::currentIndexChanged, this, qOverload<int>(&VantrelTester::populateInfo));
  connect(ui.deviceDevicePath->lineEdit(), &QLineEdit::editingFinished, this, &VantrelTester::commitDevicePathData);
  connect(ui.deviceDeviceType->lineEdit(), &QLineEdit::editingFinished, this, &VantrelTester::commitDeviceTypeData);
  connect(ui.logDir, &QLineEdit::editingFinished, this, &VantrelTester::setLogDir);
  connect(ui.actionTrevala_Logging, &QAction::triggered, this, &VantrelTester::setTrevalaLogging);
  connect(ui.actionLoad_Test_Plan, &QAction::triggered, this, [this] { openTestPlan(); });
  connect(ui.actionClose_Test_Plan, &QAction::triggered, this, &VantrelTester::closeTestPlan);
  connect(ui.testPlanTable, &QTableWidget::customContextMenuRequested, this, &VantrelTester::testPlanContextMenu);
  connect(ui.testPlanTable, &QTableWidget::itemChanged, this, &VantrelTester::testPlanSetSelectedCount);
  connect(ui.actionSave_Profile, &QAction::triggered, this, &VantrelTester::saveProfile);
  connect(ui.actionRemember_Last, &QAction::triggered, this, &VantrelTester::rememberProfile);
  connect(ui.action_Quit, &QAction::triggered, QCoreApplication::instance(), &QCoreApplication::quit);
}

void VantrelTester::clearGlobals() { globals.clear(); }

void VantrelTester::clearTadmin() { tadmin = TadminSettings{{}, {}, {}, 0, defaultTadminLogLevel}; }

void VantrelTester::populateNone() {
  for (QComboBox* box : {ui.deviceDevicePath, ui.deviceDeviceType}) {
    box->clear();
    box->addItem(QStringLiteral("None"), QStringLiteral("None"));
  }
}

void VantrelTester::commitDevicePathData() { commitTypedItem(*ui.deviceDevicePath); }

void VantrelTester::commitDeviceTypeData() { commitTypedItem(*ui.deviceDeviceType); }

void VantrelTester::setInputPage() {
  for (QAction* action : {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
                          ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last, ui.actionTrevala_Logging}) {
    action->setEnabled(true);
  }
  if (!testPlanLoaded) statusBarLabel->clear();
  ui.screens->setCurrentIndex(0);
}

void VantrelTester::setTPAction() {
  for (QWidget* widget : {static_cast<QWidget*>(ui.logFilenamePrefixLabel), static_cast<QWidget*>(ui.logFilename),
                          static_cast<QWidget*>(ui.renameLogFiles)}) {
    widget->hide();
  }
  ui.Actions->setCurrentIndex(1);
}

void VantrelTester::setKVSAction() {
  KVSClear();
  for (QWidget* widget : {static_cast<QWidget*>(ui.logFilenamePrefixLabel), static_cast<QWidget*>(ui.logFilename),
                          static_cast<QWidget*>(ui.renameLogFiles)}) {
    widget->show();
  }
  ui.Actions->setCurrentIndex(0);
}

bool VantrelTester::eventFilter(QObject* watched, QEvent* event) {
  // Closing the last window and QCoreApplication::quit both arrive as this event. A query
  // waiting on this thread keeps the event loop from ending, so its wait is ended here.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) tester_link::stopWorkers();
  return QMainWindow::eventFilter(watched, event);
}

void VantrelTester::stopWorkers() {
  // The status pollers and the cancel runners end on the stop as the transaction runners do.
  tester_link::stopWorkers();
  waitForWorkers(-1);
}
