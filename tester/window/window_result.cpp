// The result of a request: its text with the example receipt, the log files it leaves, the
// result page and the way back to the form; the log folder and its buttons.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>

#include <algorithm>

#include "tester/receipts/formatter.h"
#include "tester/window/log_files.h"
#include "tester/window/test_plan_run.h"
#include "tester/window/vantrel_tester.h"

namespace {

const QString kRemoved = QStringLiteral("<REMOVED>");

// The request as it may be shown and logged: the file and the text to print are left out.
KVSMap sanitised(const KVSMap& request) {
  KVSMap copy = request;
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    if (it.key().compare(QLatin1String("v_b64data"), Qt::CaseInsensitive) == 0 ||
        it.key().compare(QLatin1String("v_text"), Qt::CaseInsensitive) == 0) {
      it.value() = kRemoved;
    }
  }
  return copy;
}

bool isReceiptAction(const QString& action) {
  return action.compare(QLatin1String("txnrequest"), Qt::CaseInsensitive) == 0 ||
         action.compare(QLatin1String("txnfinish"), Qt::CaseInsensitive) == 0;
}

}  // namespace

void VantrelTester::setResult(const KVSMap& request, const KVSMap& result, const QString& tvllog,
                              const QString& lnvlog) {
  KVSMap shown = sanitised(request);
  receiptText.clear();

  QStringList lines;
  const QString requestText = Formatter::formatKVS(shown);
  QList<QPair<QString, QString>> logSet{{QStringLiteral("_req"), requestText}};
  lines << QStringLiteral("--- REQUEST ---") << requestText << QString();
  const QString responseText = Formatter::formatKVS(result);
  logSet.append({QStringLiteral("_rsp"), responseText});
  lines << QStringLiteral("--- RESPONSE ---") << responseText;

  const QString vAction = shown.value(QStringLiteral("v_action"));
  if (isReceiptAction(vAction)) {
    lines << QString();
    // A txnfinish carries no action of its own: its txnstart's is the one that was paid.
    if (vAction.compare(QLatin1String("txnfinish"), Qt::CaseInsensitive) == 0 && !sendState.startAction.isEmpty()) {
      shown.insert(QStringLiteral("action"), sendState.startAction);
    }
    const QString receipt = Formatter::formatReceipt(shown, result);
    logSet.append({QStringLiteral("_rct"), receipt});
    lines << QStringLiteral("--- Example Receipt ---") << receipt;
    receiptText = receipt + QStringLiteral("\n\n\n\n");
    receiptText.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  }
  // The logs pulled around the transaction, when there are any.
  if (!tvllog.isEmpty()) logSet.append({QStringLiteral("_tvl"), tvllog});
  if (!lnvlog.isEmpty()) logSet.append({QStringLiteral("_lnv"), lnvlog});
  const bool written = writeLogSet(logSet);

  // The page shows what the log files hold: the request's secrets masked.
  const QString text = maskLogSecrets(lines.join(QLatin1Char('\n')));
  if (!testPlanLoaded) {
    if (result.value(QStringLiteral("code")).compare(QLatin1String("auth"), Qt::CaseInsensitive) == 0) {
      lastTtid = result.value(QStringLiteral("ttid"));
    }
    showResultText(text);
    // Renaming takes the set written last: this one, once it is there.
    setResultPage(written);
    return;
  }
  // The test being run: the operator's verdict comes next.
  const testplan_test_t test = testPlanQueue.isEmpty() ? testplan_test_t() : testPlanQueue.first();
  ui.testPlanResultBox->setTitle(QStringLiteral("%1 - %2").arg(testPlanName, test.name));
  ui.testPlanResultEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(text.toHtmlEscaped()));
  ui.testPlanDispositionUnknown->setChecked(true);
  ui.testPlanExpectedOutcome->setPlainText(test.outcome);
  ui.testPlanComments->setPlainText(test.comments);
  fillTestPlanNextInfo();
  ui.screens->setCurrentIndex(3);
}

void VantrelTester::setResultError(const QString& result, const QString& tvllog) {
  // An error page has no receipt: Print Receipt would print the one of an earlier page.
  receiptText.clear();
  showResultText(result);
  // The set is counted, and may be renamed, only when a file of it was written: renaming
  // would otherwise take the files of the transaction before.
  setResultPage(!tvllog.isEmpty() && writeLogSet({{QStringLiteral("_tvl"), tvllog}}));
}

void VantrelTester::showResultText(const QString& text) {
  ui.resultEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(text.toHtmlEscaped()));
}

void VantrelTester::setResultPage(bool showRename) {
  const bool rename = showRename && !logs.currentLogDir.isEmpty();
  for (QWidget* widget : {static_cast<QWidget*>(ui.logFilenamePrefixLabel), static_cast<QWidget*>(ui.logFilename),
                          static_cast<QWidget*>(ui.renameLogFiles)}) {
    widget->setVisible(rename);
  }
  // The receipt of the page shown, or none to print.
  ui.printReceipt->setVisible(!receiptText.isEmpty());
  ui.printReceipt->setEnabled(!receiptText.isEmpty());
  ui.screens->setCurrentIndex(2);
}

void VantrelTester::fillTestPlanNextInfo() { ui.testPlanNextEdit->setHtml(testPlanNextInfo(testPlanQueue)); }

void VantrelTester::restart() {
  ui.resultEdit->clear();
  ui.logFilename->clear();
  logs.logPrefix.clear();
  if (testPlanLoaded) loadTestPlan();
  setInputPage();
}

void VantrelTester::badTadmin(const QString& error) {
  testerUi.critical(this, QStringLiteral("Error"),
                    QStringLiteral("Trevala logging error:\n%1\n\nClearing TADMIN credentials").arg(error));
  clearTadmin();
}

bool VantrelTester::writeLogSet(const QList<QPair<QString, QString>>& files) {
  if (logs.writeLogSet(files, testPlanLoaded, testPlanQueue).isEmpty()) return false;
  const struct {
    const char* suffix;
    QWidget* buttons[2];
  } kLogButtons[] = {{"_tvl", {ui.paramsOpenTvlLog, ui.testPlanOpenTvlLog}},
                     {"_lnv", {ui.paramsOpenLNVLog, ui.testPlanOpenLNVLog}}};
  for (const auto& log : kLogButtons) {
    const bool held = std::any_of(files.cbegin(), files.cend(),
                                  [&](const auto& file) { return file.first == QLatin1String(log.suffix); });
    if (!held) continue;
    for (QWidget* button : log.buttons) button->show();
  }
  return true;
}

void VantrelTester::openLog(const QString& name, const QString& suffix) {
  const QString path = logs.logToOpen(name, suffix, testPlanLoaded, testPlanQueue);
  if (!path.isEmpty()) testerUi.openLocalFile(path);
}

void VantrelTester::openTvlLog(const QString& name) { openLog(name, QStringLiteral("_tvl")); }

void VantrelTester::openLNVLog(const QString& name) { openLog(name, QStringLiteral("_lnv")); }

void VantrelTester::renameLogFiles() {
  const WindowMessage message = logs.renameLogFiles(ui.logFilename->text());
  if (message.kind == WindowMessage::Kind::critical) {
    testerUi.critical(this, message.title, message.text);
  } else {
    testerUi.information(this, message.title, message.text);
  }
}

void VantrelTester::selectLogDir() {
  const QString start = ui.logDir->text().isEmpty() ? settings.getLastLogDir() : ui.logDir->text();
  const QString dir = testerUi.getExistingDirectory(this, QStringLiteral("Select Log Directory"), start);
  if (dir.isEmpty()) return;
  ui.logDir->setText(dir);
  setLogDir();
}

void VantrelTester::setLogDir() {
  logs.currentLogDir = ui.logDir->text();
  settings.setLastLogDir(logs.currentLogDir);
  // The numbering follows the new folder even while a plan is open: the numbered sets written
  // once the plan closes must never overwrite the folder's own.
  updateLogDirCnt();
  // An open plan's table shows the results of the folder in force.
  if (testPlanLoaded) loadTestPlan();
}

void VantrelTester::updateLogDirCnt() { logs.updateLogDirCnt(); }
