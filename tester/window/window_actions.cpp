// The actions that go beyond the form: uploading a file to the terminal, printing the example
// receipt, and the payment server's log settings.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPrinter>
#include <QTextEdit>

#include "tester/forms/trevala_log_dialog.h"
#include "tester/window/vantrel_tester.h"

void VantrelTester::fillUploadFile() {
  if (queryRunning) return;
  if (lastUploadDir.isEmpty()) lastUploadDir = QDir::homePath();
  const QString path = testerUi.getOpenFileName(
      this, tr("Upload File"), lastUploadDir,
      QStringLiteral("All files (*.*);;Images (*.png *.jpg);;Text files (*.txt);;XML files (*.xml);;"
                     "Ingenico files(*.K3Z *.OGZ)"));
  if (path.isEmpty()) return;
  const QFileInfo file(path);
  lastUploadDir = file.absolutePath();
  const std::optional<QString> name =
      testerUi.getText(this, tr("Enter Upload Location"), tr("Filename on device"), file.fileName());
  if (!name || name->isEmpty()) return;

  QFile input(path);
  // An unreadable file reads as empty, and an empty file sends nothing.
  const QByteArray bytes = input.open(QIODevice::ReadOnly) ? input.readAll() : QByteArray();
  const QString base64 = QString::fromLatin1(bytes.toBase64());
  if (base64.isEmpty()) return;
  selectAction(QStringLiteral("deviceupload"));
  KVSClear();
  doSendKVS({{QStringLiteral("v_filename"), *name}, {QStringLiteral("v_b64data"), base64}});
}

void VantrelTester::printReceipt() {
  if (queryRunning || receiptText.isEmpty()) return;
  const std::optional<QString> where =
      testerUi.getItem(this, tr("Print to..."), tr("Location:"), {QStringLiteral("Printer"), QStringLiteral("Device")}, 0,
                       false);
  if (!where) return;
  if (where->compare(QLatin1String("printer"), Qt::CaseInsensitive) != 0) {
    doSendKVS({{QStringLiteral("v_action"), QStringLiteral("deviceprint")}, {QStringLiteral("v_text"), receiptText}});
    return;
  }
  const std::unique_ptr<QPrinter> printer = testerUi.choosePrinter(this, tr("Print Receipt"));
  if (!printer) return;
  // Escaped, so that "<", ">" and "&" of the receipt print as themselves; <pre> keeps its
  // columns in a fixed-pitch font, which the page number under it shares.
  QTextEdit editor;
  editor.document()->setDefaultFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  editor.setHtml(QStringLiteral("<pre>%1</pre>").arg(receiptText.toHtmlEscaped()));
  editor.print(printer.get());
}

void VantrelTester::setTrevalaLogging() {
  const QString location =
      tadmin.tadminHost.isEmpty() ? QString() : QStringLiteral("%1:%2").arg(tadmin.tadminHost).arg(tadmin.tadminPort);
  TrevalaLogDialog dialog(tadmin.tadminUsername, location, tadmin.tadminLogLevel, this);
  if (testerUi.exec(dialog) != QDialog::Accepted) return;

  tadmin.tadminUsername = dialog.getUsername();
  tadmin.tadminLogLevel = dialog.getLogLevel();
  // An empty password field keeps the password held: it is never shown again.
  if (!dialog.getPassword().isEmpty()) tadmin.tadminPassword = dialog.getPassword();
  if (tadmin.tadminUsername.isEmpty() || tadmin.tadminPassword.isEmpty() || tadmin.tadminLogLevel.isEmpty()) {
    badTadmin(QStringLiteral("Some logging parameters invalid"));
    return;
  }
  if (!splitLocation(dialog.getLocation(), tadmin.tadminHost, tadmin.tadminPort)) {
    badTadmin(QStringLiteral("Location invalid"));
  }
}
