// The open test plan in the window: opening and closing it, the table of its tests with their
// stored verdicts, the selection, the row commands of the context menu, deleting stored data
// and the report.
#include <QBrush>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QSet>
#include <QTableWidget>

#include "tester/forms/test_comments_dialog.h"
#include "tester/forms/test_report_dialog.h"
#include "tester/window/vantrel_tester.h"

namespace {

// The check-box cell's background by status; a test never run keeps the table's own.
QBrush statusBrush(testplan_test_status_t status) {
  // Any status other than pass, fail or not run, such as unknown, gets blue.
  switch (status) {
    case TESTPLAN_TEST_STATUS_PASS:
      return QBrush(Qt::green);
    case TESTPLAN_TEST_STATUS_FAIL:
      return QBrush(Qt::red);
    case TESTPLAN_TEST_STATUS_NOTRUN:
      return QBrush();
    default:
      return QBrush(Qt::blue);
  }
}

// Both the shown text and the tooltip are derived from the raw text. An empty tip leaves the item
// without a tooltip.
QTableWidgetItem* testPlanCellWithToolTip(const QString& text) {
  auto* item = new QTableWidgetItem(testPlanCellText(text));
  const QString tip = testPlanCellToolTip(text);
  if (!tip.isEmpty()) item->setToolTip(tip);
  return item;
}

// The plan's display name: the file's base name, else its suffix, else the path.
QString displayName(const QString& path) {
  // Example: for "/plans/.csv" the base name is empty and the suffix is "csv", so the plan is
  // shown as "csv".
  const QFileInfo info(path);
  if (!info.baseName().isEmpty()) return info.baseName();
  if (!info.suffix().isEmpty()) return info.suffix();
  return path;
}

}  // namespace

void VantrelTester::openTestPlan(const QString& fname) {
  // Any open plan is closed first, so an open that fails below leaves the window with no plan at
  // all.
  closeTestPlan();
  QString path = fname;
  // With no name given the user picks a file; cancelling the dialog returns with nothing open.
  if (path.isEmpty()) {
    path = testerUi.getOpenFileName(this, QStringLiteral("Load Test Plan"), settings.getLastTestPlanDir(), QString());
    if (path.isEmpty()) return;
  }
  // The folder is remembered even if this file then fails to open.
  settings.setLastTestPlanDir(QFileInfo(path).absolutePath());

  // Every failure closes the CSV before reporting, so testPlanCsv is not left open without a plan
  // on screen.
  const auto fail = [this](TestPlanFailure failure) {
    testPlanCsv.close();
    const WindowMessage message = testPlanFailureMessage(failure);
    testerUi.critical(this, message.title, message.text);
  };
  if (const TestPlanFailure failure = testPlanCsv.open(path); failure != TestPlanFailure::none) return fail(failure);
  // Without a log folder the user is asked once; if there is still none, opening fails, because
  // the verdicts are read from that folder.
  if (ui.logDir->text().isEmpty()) selectLogDir();
  if (ui.logDir->text().isEmpty()) return fail(TestPlanFailure::noLogDir);
  // The log folder typed but not yet committed is the one whose results the table shows.
  if (logs.currentLogDir != ui.logDir->text()) setLogDir();

  // loadTestPlan closes the plan itself when it finds no valid test, hence the isOpen check after
  // it.
  loadTestPlan();
  if (!testPlanCsv.isOpen()) return;  // no valid test: reported and closed there

  testPlanFile = path;
  testPlanName = displayName(path);
  ui.testPlanFilename->setText(testPlanName);
  // In plan mode the flags are forced to DEVICEONLY, the card class is cleared and locked, and the
  // action is locked. closeTestPlan re-enables these widgets.
  for (QWidget* label : {ui.vantrelFlagsLabel, ui.vantrelCardclassLabel, ui.vantrelActionLabel}) {
    label->setEnabled(false);
  }
  ui.vantrelFlags->setText(QStringLiteral("DEVICEONLY"));
  ui.vantrelCardclass->clear();
  ui.vantrelCardclass->setEnabled(false);
  ui.vantrelCardclassSelect->setEnabled(false);
  // The match is exact and case-sensitive. If txnrequest is missing, the current action stays
  // selected but is still disabled.
  const int txnrequest = ui.vantrelAction->findText(QStringLiteral("txnrequest"), Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (txnrequest >= 0) ui.vantrelAction->setCurrentIndex(txnrequest);
  ui.vantrelAction->setEnabled(false);
  setTPAction();
  // Set last, so a failure at any step above leaves testPlanLoaded false.
  testPlanLoaded = true;
}

void VantrelTester::loadTestPlan() {
  // The table and testPlanTests are rebuilt from scratch. The queued rows are noted first so their
  // check marks survive the rebuild.
  testPlanClear();
  QSet<int> queued;
  for (const testplan_test_t& test : std::as_const(testPlanQueue)) queued.insert(test.row);

  // The verdicts come from the current log folder, so the table reflects whichever folder is
  // committed.
  const QList<testplan_test_t> tests = testPlanCsv.buildTests(logs.currentLogDir);
  if (tests.isEmpty()) {
    const WindowMessage message = testPlanFailureMessage(TestPlanFailure::noValidTests);
    testerUi.critical(this, message.title, message.text);
    // closeTestPlan also clears the table and the queue.
    closeTestPlan();
    return;
  }
  // The count follows the rows once they are all in, not while each is placed.
  const QSignalBlocker quiet(ui.testPlanTable);
  ui.testPlanTable->setRowCount(static_cast<int>(tests.size()));
  for (const testplan_test_t& test : tests) {
    auto* check = new QTableWidgetItem;
    check->setFlags(check->flags() | Qt::ItemIsUserCheckable);
    // A row that was in testPlanQueue before the reload comes back checked; all others come back
    // unchecked.
    check->setCheckState(queued.contains(test.row) ? Qt::Checked : Qt::Unchecked);
    check->setBackground(statusBrush(test.status));
    // A timestamp of zero or less means no recorded run, so no last-run tooltip is set.
    if (test.timestamp > 0) check->setToolTip(testPlanLastRunToolTip(test.timestamp));
    // Each test is placed at its own row index, not in list order.
    ui.testPlanTable->setItem(test.row, 0, check);
    ui.testPlanTable->setItem(test.row, 1, testPlanCellWithToolTip(test.name));
    ui.testPlanTable->setItem(test.row, 2, new QTableWidgetItem(test.v_action));
    ui.testPlanTable->setItem(test.row, 3, new QTableWidgetItem(test.action));
    ui.testPlanTable->setItem(test.row, 4, new QTableWidgetItem(test.amount));
    ui.testPlanTable->setItem(test.row, 5, testPlanCellWithToolTip(test.outcome));
    ui.testPlanTable->setItem(test.row, 6, testPlanCellWithToolTip(test.comments));
    testPlanTests.insert(test.row, test);
  }
  // Signals were blocked while filling, so the selected count is computed once here. The queue is
  // emptied after it has served for rechecking.
  fitPlanNameColumn();
  testPlanSetSelectedCount();
  testPlanQueue.clear();
}

void VantrelTester::closeTestPlan() {
  setKVSAction();
  testPlanCsv.close();
  testPlanName.clear();
  testPlanFile.clear();
  testPlanClear();
  testPlanQueue.clear();
  testPlanLoaded = false;
  // Sets may have come into the folder while the plan was open; numbering starts after them.
  updateLogDirCnt();
  // These are the widgets openTestPlan disabled, plus the card class field, its selector and the
  // action combo.
  for (QWidget* widget : {static_cast<QWidget*>(ui.vantrelFlagsLabel), static_cast<QWidget*>(ui.vantrelCardclassLabel),
                          static_cast<QWidget*>(ui.vantrelCardclass), static_cast<QWidget*>(ui.vantrelCardclassSelect),
                          static_cast<QWidget*>(ui.vantrelActionLabel), static_cast<QWidget*>(ui.vantrelAction)}) {
    widget->setEnabled(true);
  }
  setInputPage();
}

// The item argument is ignored; every row's check box is counted.
void VantrelTester::testPlanSetSelectedCount(QTableWidgetItem*) {
  // Counted afresh: a running tally would drift with every change of another cell.
  int checked = 0;
  for (int row = 0; row < ui.testPlanTable->rowCount(); ++row) {
    const QTableWidgetItem* item = ui.testPlanTable->item(row, 0);
    if (item && item->checkState() == Qt::Checked) ++checked;
  }
  testPlanSelected = checked;
  // Example: with 3 of 10 rows checked the status bar reads "Selected: 3/10".
  statusBarLabel->setText(QStringLiteral("Selected: %1/%2").arg(testPlanSelected).arg(ui.testPlanTable->rowCount()));
}

// `wanted` returns a state to set, or nullopt to leave the row as it is. Rows without a check item
// or without a stored test are skipped.
template <typename Wanted>
void VantrelTester::testPlanCheckRows(Wanted wanted) {
  for (int row = 0; row < ui.testPlanTable->rowCount(); ++row) {
    QTableWidgetItem* item = ui.testPlanTable->item(row, 0);
    const auto test = testPlanTests.constFind(row);
    if (!item || test == testPlanTests.cend()) continue;
    if (const std::optional<Qt::CheckState> state = wanted(*test)) item->setCheckState(*state);
  }
}

namespace {

// A status command: checks the rows of that status, unchecks none.
auto checkStatus(testplan_test_status_t status) {
  // Matching rows are checked and the others are left as they were, so "select passed" adds to the
  // existing selection.
  return [status](const testplan_test_t& test) -> std::optional<Qt::CheckState> {
    if (test.status == status) return Qt::Checked;
    return std::nullopt;
  };
}

}  // namespace

void VantrelTester::testPlanSelectAll() {
  testPlanCheckRows([](const testplan_test_t&) -> std::optional<Qt::CheckState> { return Qt::Checked; });
}
void VantrelTester::testPlanDeselectAll() {
  testPlanCheckRows([](const testplan_test_t&) -> std::optional<Qt::CheckState> { return Qt::Unchecked; });
}
void VantrelTester::testPlanSelectPassed() { testPlanCheckRows(checkStatus(TESTPLAN_TEST_STATUS_PASS)); }
void VantrelTester::testPlanSelectFailed() { testPlanCheckRows(checkStatus(TESTPLAN_TEST_STATUS_FAIL)); }
void VantrelTester::testPlanSelectUnknown() { testPlanCheckRows(checkStatus(TESTPLAN_TEST_STATUS_UNKNOWN)); }
void VantrelTester::testPlanSelectNotRun() { testPlanCheckRows(checkStatus(TESTPLAN_TEST_STATUS_NOTRUN)); }

// Only rows that are both checked and present in testPlanTests are returned, in table row order.
QList<testplan_test_t> VantrelTester::testPlanCheckedTests() const {
  QList<testplan_test_t> tests;
  for (int row = 0; row < ui.testPlanTable->rowCount(); ++row) {
    const QTableWidgetItem* item = ui.testPlanTable->item(row, 0);
    const auto test = testPlanTests.constFind(row);
    if (item && item->checkState() == Qt::Checked && test != testPlanTests.cend()) tests.append(*test);
  }
  return tests;
}

void VantrelTester::testPlanContextMenu(const QPoint& pos) {
  const QTableWidgetItem* under = ui.testPlanTable->itemAt(pos);
  // A click outside any item shows no menu.
  if (!under || under->row() < 0) return;
  const int row = under->row();
  const QTableWidgetItem* nameItem = ui.testPlanTable->item(row, 1);
  const QTableWidgetItem* commentsItem = ui.testPlanTable->item(row, 6);
  const QString name = nameItem ? nameItem->text() : QString();
  const QString comments = commentsItem ? commentsItem->text() : QString();

  QMenu menu;
  QAction* copy = menu.addAction(QStringLiteral("Copy Comments to Clipboard"));
  QAction* edit = menu.addAction(QStringLiteral("Edit Comments"));
  menu.addSeparator();
  QAction* tvl = menu.addAction(QStringLiteral("Open Tvl Log"));
  QAction* lnv = menu.addAction(QStringLiteral("Open LNV Log"));
  menu.addSeparator();
  QMenu* statusMenu = menu.addMenu(QStringLiteral("Set Status"));
  struct StatusEntry {
    QAction* action;
    testplan_test_status_t status;
  };
  const StatusEntry statuses[] = {
      {statusMenu->addAction(QStringLiteral("Unknown")), TESTPLAN_TEST_STATUS_UNKNOWN},
      {statusMenu->addAction(QStringLiteral("Pass")), TESTPLAN_TEST_STATUS_PASS},
      {statusMenu->addAction(QStringLiteral("Fail")), TESTPLAN_TEST_STATUS_FAIL},
      {statusMenu->addAction(QStringLiteral("Not Run")), TESTPLAN_TEST_STATUS_NOTRUN},
  };
  // The test's latest set has that log.
  const auto exists = [&](const char* suffix) {
    // With an empty name no lookup is made, and both Open entries are greyed out.
    return !name.isEmpty() && !logs.logToOpen(name, QLatin1String(suffix), false, {}).isEmpty();
  };
  tvl->setEnabled(exists("_tvl"));
  lnv->setEnabled(exists("_lnv"));

  // The menu opens at the click point, mapped from the viewport to global coordinates. Dismissing
  // it returns null, and nothing happens.
  QAction* chosen = testerUi.execMenu(menu, ui.testPlanTable->viewport()->mapToGlobal(pos));
  if (!chosen) return;
  if (chosen == copy) {
    testerUi.setClipboardText(comments);
  } else if (chosen == edit) {
    TestCommentsDialog dialog(comments, this);
    if (testerUi.exec(dialog) != QDialog::Accepted) return;
    // The edited comments are stored through writeTestPlanResult, and the table is rebuilt from
    // storage to show them.
    logs.writeTestPlanResult(name, TESTPLAN_TEST_STATUS_NOTRUN, false, dialog.getComments(), true, 0, false);
    loadTestPlan();
  } else if (chosen == tvl) {
    openTvlLog(name);
  } else if (chosen == lnv) {
    openLNVLog(name);
  } else {
    for (const StatusEntry& entry : statuses) {
      if (chosen != entry.action) continue;
      // Only the matching entry writes its status; the table is then reloaded from storage.
      logs.writeTestPlanResult(name, entry.status, true, QString(), false, 0, false);
      loadTestPlan();
    }
  }
}

void VantrelTester::testPlanDeleteData() {
  // Nothing is deleted unless the user answers Ok.
  if (testerUi.question(this, QStringLiteral("CONFIRM DELETION"),
                        QStringLiteral("This will delete all log data for the selected tests!\n\nDo you with to proceed?"),
                        QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
    return;
  }
  const QList<testplan_test_t> tests = testPlanCheckedTests();
  if (tests.isEmpty()) {
    testerUi.critical(this, QStringLiteral("Error"), QStringLiteral("No tests selected"));
    return;
  }
  // With no log folder nothing is removed, but the table is still reloaded.
  if (!logs.currentLogDir.isEmpty()) {
    for (const testplan_test_t& test : tests) {
      // Names failing isSafeBaseName are skipped, so they are never used to build a path for
      // removal.
      if (!isSafeBaseName(test.name)) continue;
      // Every run's set of the test, never a numbered one.
      for (const QString& set : logs.testLogSets(test.name)) {
        // Every suffix in logfile_postfixes is removed for every set. A file that is missing is
        // ignored, since QFile::remove just returns false.
        for (const QString& suffix : logfile_postfixes) QFile::remove(logFilePath(logs.currentLogDir, set, suffix));
      }
      QFile::remove(resultFilePath(logs.currentLogDir, test.name));
    }
  }
  // Reloaded so the table shows the stored state after deletion.
  loadTestPlan();
}

void VantrelTester::testPlanGenerateReport() {
  const QList<testplan_test_t> tests = testPlanCheckedTests();
  if (tests.isEmpty()) {
    testerUi.critical(this, QStringLiteral("Error"), QStringLiteral("No tests selected"));
    return;
  }
  // The report covers only the checked tests, read from the current log folder.
  TestReportDialog dialog(testPlanName, tests, logs.currentLogDir, this, {}, testerUi);
  testerUi.exec(dialog);
}
