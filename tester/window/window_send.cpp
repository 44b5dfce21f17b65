// Sending a request from the form: the common request, the key/value table's rows over it, the
// progress page and the workers that carry it, its status line and Cancel.
#include <QAbstractButton>
#include <QLabel>
#include <QTableWidget>

#include "tester/window/vantrel_tester.h"

// The braced list fills ConnectionFields in member order: username, password, location, then
// shared secret.
ConnectionFields VantrelTester::connectionFields() const {
  return {ui.trevalaUsername->text(), ui.trevalaPassword->text(), ui.vantrelLocation->text(),
          ui.vantrelSharedSecret->text()};
}

// Copies the form's current values into a CommonForm and hands it, with globals, to the free
// sendParamCommon. doSendKVS treats an empty result as failure and shows whatever was left in
// `error`.
KVSMap VantrelTester::sendParamCommon(QString& error) {
  CommonForm form;
  form.connection = connectionFields();
  form.vantrelAction = ui.vantrelAction->currentText();
  form.vantrelFlags = ui.vantrelFlags->text();
  form.vantrelCardclass = ui.vantrelCardclass->text();
  // For the device combos the item data is taken, and for path and type the visible text as well;
  // connectivity goes by data only.
  form.connectivityData = ui.deviceDeviceConnectivity->currentData().toString();
  form.devicePathData = ui.deviceDevicePath->currentData().toString();
  form.devicePathText = ui.deviceDevicePath->currentText();
  form.deviceTypeData = ui.deviceDeviceType->currentData().toString();
  form.deviceTypeText = ui.deviceDeviceType->currentText();
  form.deviceIdleMessage = ui.deviceIdleMessage->text();
  return ::sendParamCommon(form, globals, error);
}

void VantrelTester::doSendTableKVS() {
  QList<QPair<QString, QString>> rows;
  // Every row is passed on. A row whose key or value cell was never created gives an empty string
  // rather than being skipped.
  for (int row = 0; row < ui.kvsTable->rowCount(); ++row) {
    const QTableWidgetItem* key = ui.kvsTable->item(row, 0);
    const QTableWidgetItem* value = ui.kvsTable->item(row, 1);
    rows.append({key ? key->text() : QString(), value ? value->text() : QString()});
  }
  doSendKVS(tableRowsToKVS(rows));
}

void VantrelTester::doSendKVS(const KVSMap& kvs) {
  QString error;
  const KVSMap common = sendParamCommon(error);
  // On failure nothing is merged and the progress page never opens; the result page gets the error
  // with an empty tvl log.
  if (common.isEmpty()) {
    setResultError(error, QString());
    return;
  }
  // The table's pairs are laid over the common request; mergeSendKVS also gets globals, sendState
  // and ids.
  const KVSMap request = mergeSendKVS(common, kvs, globals, sendState, ids);
  // A default test is passed, so with its name and notes empty only the action and amount labels
  // can appear.
  setProgressPage(request, testplan_test_t());
  // The progress page is set up first, so its labels are reset before any worker can report
  // status.
  runTrans(request);
}

void VantrelTester::setProgressPage(const KVSMap& request, const testplan_test_t& test) {
  // Cancel starts hidden; updateStatus shows it only once a worker reports the request as
  // cancelable.
  ui.cancel->hide();
  ui.status->clear();
  // All four labels are hidden and cleared, so nothing from an earlier request stays on the page.
  for (QLabel* label : {ui.statusTest, ui.statusNotes, ui.statusAction, ui.statusAmount}) {
    label->hide();
    label->clear();
  }
  const auto show = [](QLabel* label, const QString& text) {
    label->setText(text);
    label->show();
  };
  // The test's name and notes appear only while a plan is loaded.
  if (testPlanLoaded) {
    if (!test.name.isEmpty()) show(ui.statusTest, test.name);
    if (!test.notes.isEmpty()) show(ui.statusNotes, test.notes);
  }
  if (request.contains(QStringLiteral("action"))) show(ui.statusAction, request.value(QStringLiteral("action")));
  if (request.contains(QStringLiteral("amount"))) show(ui.statusAmount, request.value(QStringLiteral("amount")));
  for (QWidget* button : {ui.testPlanOpenTvlLog, ui.testPlanOpenLNVLog, ui.paramsOpenTvlLog, ui.paramsOpenLNVLog}) {
    button->hide();
  }
  // The plan and profile menu actions are disabled when the progress page opens.
  for (QAction* action : {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
                          ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last, ui.actionTrevala_Logging}) {
    action->setEnabled(false);
  }
  ui.screens->setCurrentIndex(1);
}

void VantrelTester::runTrans(const KVSMap& request) {
  TransHandlers handlers;
  // Each handler forwards to a window member, so launchTrans can connect them without knowing the
  // window's type. transFinished clears the request globals once the transaction thread has ended.
  handlers.setResult = [this](const KVSMap& sent, const KVSMap& response, const QString& tvllog, const QString& lnvlog) {
    setResult(sent, response, tvllog, lnvlog);
  };
  handlers.setResultError = [this](const QString& result, const QString& tvllog) { setResultError(result, tvllog); };
  handlers.badTadmin = [this](const QString& error) { badTadmin(error); };
  handlers.updateStatus = [this](const QString& status, bool cancelable) { updateStatus(status, cancelable); };
  handlers.transFinished = [this] { clearGlobals(); };
  launchTrans(this, request, globals, tadmin, handlers);
}

void VantrelTester::updateStatus(const QString& status, bool cancelable) {
  // Visibility changes only when it differs: cancelable while hidden shows the button, and not
  // cancelable while shown hides it.
  if (cancelable == ui.cancel->isHidden()) ui.cancel->setVisible(cancelable);
  // An empty status keeps the previous text, so a worker can toggle Cancel alone.
  if (!status.isEmpty()) ui.status->setText(status);
}

// The clicked button is ignored; one cancel goes out for the v_id in globals.
void VantrelTester::doCancel(QAbstractButton*) { launchCancel(globals); }
