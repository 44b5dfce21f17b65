// Running the checked tests of the open plan: the queue of requests, sending the current test,
// and the operator's Next, Retry and Stop with the verdict each stores.
#include <QDateTime>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTableWidget>

#include "tester/window/test_plan_run.h"
#include "tester/window/vantrel_tester.h"

void VantrelTester::doSend() {
  if (queryRunning) return;
  // The receipt of an earlier result can no longer be printed, whatever becomes of this send.
  receiptText.clear();
  if (testPlanLoaded) {
    doSendTestPlan();
  } else {
    doSendTableKVS();
  }
}

void VantrelTester::doSendTestPlan() {
  testPlanTotal = 0;
  QString error;
  const KVSMap common = sendParamCommon(error);
  if (common.isEmpty()) {
    setResultError(error, QString());
    return;
  }
  QList<PlanRow> rows;
  for (int row = 0; row < ui.testPlanTable->rowCount(); ++row) {
    const QTableWidgetItem* item = ui.testPlanTable->item(row, 0);
    PlanRow planRow;
    planRow.checked = item && item->checkState() == Qt::Checked;
    if (const auto test = testPlanTests.constFind(row); test != testPlanTests.cend()) planRow.test = *test;
    rows.append(planRow);
  }
  PlanQueue queue = buildPlanQueue(common, rows, sendState, ids);
  testPlanQueue = std::move(queue.tests);
  testPlanTotal = static_cast<int>(testPlanQueue.size());
  if (testPlanQueue.isEmpty()) {
    setResultError(queue.error, QString());
    return;
  }
  runTestPlan();
}

void VantrelTester::runTestPlan() {
  if (testPlanQueue.isEmpty()) {
    testerUi.critical(this, QStringLiteral("Error"), QStringLiteral("No tests to run"));
    setInputPage();
    return;
  }
  const int position = testPlanTotal + 1 - static_cast<int>(testPlanQueue.size());
  statusBarLabel->setText(QStringLiteral("Test: %1/%2").arg(position).arg(testPlanTotal));
  QString ignored;
  populateGlobals(connectionFields(), globals, ignored);
  const testplan_test_t& test = testPlanQueue.first();
  // A txnstart and its txnfinish carry the id the service knows them by, so the status poll
  // and Cancel reach the running test; other tests have none and none is made up.
  globals.globalId = test.request.value(QStringLiteral("v_id"));
  setProgressPage(test.request, test);
  runTrans(test.request);
}

void VantrelTester::writeLogTestPlan() {
  if (testPlanQueue.isEmpty()) return;
  const testplan_test_status_t status =
      testPlanVerdict(ui.testPlanDispositionFail->isChecked(), ui.testPlanDispositionPass->isChecked());
  ::writeLogTestPlan(logs, testPlanQueue, status, ui.testPlanComments->toPlainText(),
                     QDateTime::currentSecsSinceEpoch());
}

void VantrelTester::testPlanNext() {
  writeLogTestPlan();
  if (!testPlanQueue.isEmpty()) testPlanQueue.removeFirst();
  if (!testPlanQueue.isEmpty()) {
    runTestPlan();
    return;
  }
  testerUi.information(this, QStringLiteral("Done"), QStringLiteral("All test plans run"));
  loadTestPlan();
  setInputPage();
}

void VantrelTester::testPlanRetry() {
  writeLogTestPlan();
  runTestPlan();
}

void VantrelTester::testPlanStop() {
  writeLogTestPlan();
  if (!testPlanQueue.isEmpty()) testPlanQueue.removeFirst();
  loadTestPlan();
  setInputPage();
}
