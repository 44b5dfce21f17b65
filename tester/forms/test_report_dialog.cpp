#include "tester/forms/test_report_dialog.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include "tester/receipts/formatter.h"

namespace {

constexpr int kStatusWidth = 72;
constexpr int kCommentIndent = 4;
constexpr int kCommentWidth = 60;

}  // namespace

TestReportDialog::TestReportDialog(const QString& title, QList<testplan_test_t> tests, const QString& saveDir,
                                   QWidget* parent, Qt::WindowFlags flags, TesterUi& seam)
    : QDialog(parent, flags), testerUi(seam) {
  ui.setupUi(this);
  this->saveDir = saveDir;
  genReport(title, tests);
  connectSignalsSlots();
}

void TestReportDialog::genReport(const QString& title, QList<testplan_test_t> tests) {
  QStringList lines;
  if (!title.isEmpty()) lines << title << QString();
  for (const testplan_test_t& test : tests) {
    lines << Formatter::formatTestStatus(test.name, test.status, kStatusWidth);
    if (!test.comments.isEmpty()) {
      lines << Formatter::formatWrapLine(test.comments, kCommentIndent, kCommentWidth, nullptr);
    }
  }
  // Escaped, so that "<", ">" and "&" in a name or comment stay text in the view and in the
  // saved file instead of being read as markup.
  ui.reportEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(lines.join(QLatin1Char('\n')).toHtmlEscaped()));
}

void TestReportDialog::doButton(QAbstractButton* b) {
  if (ui.buttonBox->standardButton(b) == QDialogButtonBox::Save) doButtonSave();
}

void TestReportDialog::doButtonSave() {
  const QString start = (saveDir.isEmpty() ? QDir::homePath() : saveDir) + QStringLiteral("/report.txt");
  const QString path = testerUi.getSaveFileName(this, tr("Save Report"), start, QStringLiteral("Text files (*.txt)"));
  if (path.isEmpty()) return;

  QFile file(path);
  bool saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  if (saved) {
    QTextStream out(&file);
    out << ui.reportEdit->document()->toPlainText();
    out.flush();
    // A full disk shows only when the bytes leave the buffers: a report half written is no
    // saved report.
    saved = out.status() == QTextStream::Ok && file.flush() && file.error() == QFileDevice::NoError;
    file.close();
  }
  if (!saved) testerUi.critical(this, QStringLiteral("Error"), QStringLiteral("Could not save report"));
}

void TestReportDialog::connectSignalsSlots() {
  connect(ui.buttonBox, &QDialogButtonBox::clicked, this, &TestReportDialog::doButton);
}
