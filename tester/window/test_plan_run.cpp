/*
 * Turns the operator's radio buttons into a verdict, stores that verdict for the test at the head
 * of the queue, and renders the queue's second entry as the next-test box. Index 0 of the queue is
 * treated as the running test throughout: writeLogTestPlan writes only for it and testPlanNextInfo
 * skips it. Both therefore rely on the caller keeping the current test first.
 */
#include "tester/window/test_plan_run.h"

#include <QDateTime>
#include <QStringList>

#include "tester/receipts/formatter.h"

namespace {

constexpr qsizetype kFirstLine = 30;
constexpr int kWrapIndent = 10;
constexpr int kWrapWidth = 40;

// "Label:    text" when the text is not empty; a longer text goes on in wrapped lines below.
void addLong(QStringList& lines, const char* label, const QString& text) {
  if (text.isEmpty()) return;
  // The label carries a "%1" that arg() fills with at most the first kFirstLine characters.
  lines.append(QString::fromLatin1(label).arg(text.left(kFirstLine)));
  if (text.size() > kFirstLine) lines.append(Formatter::formatWrapLine(text.mid(kFirstLine), kWrapIndent, kWrapWidth, nullptr));
}

}  // namespace

testplan_test_status_t testPlanVerdict(bool failChecked, bool passChecked) {
  if (failChecked) return TESTPLAN_TEST_STATUS_FAIL;
  return passChecked ? TESTPLAN_TEST_STATUS_PASS : TESTPLAN_TEST_STATUS_UNKNOWN;
}

bool writeLogTestPlan(const LogFiles& logs, const QList<testplan_test_t>& testPlanQueue,
                      testplan_test_status_t status, const QString& comments, qint64 now) {
  if (testPlanQueue.isEmpty()) return false;
  // Only the head's name selects the result file; later queue entries are left untouched.
  return logs.writeTestPlanResult(testPlanQueue.first().name, status, true, comments, true, now, true);
}

QString testPlanNextInfo(const QList<testplan_test_t>& testPlanQueue) {
  // A size below 2 covers both an empty queue and a queue holding only the current test.
  if (testPlanQueue.size() < 2) return QStringLiteral("<pre>None</pre>");
  const testplan_test_t& next = testPlanQueue.at(1);
  QStringList lines;
  lines.append(QStringLiteral("Name:     %1").arg(next.name));
  lines.append(QStringLiteral("Action:   %1").arg(next.action));
  if (!next.amount.isEmpty()) lines.append(QStringLiteral("Amount:   %1").arg(next.amount));
  if (!next.notes.isEmpty()) lines.append(QStringLiteral("Notes:    %1").arg(next.notes));
  lines.append(QStringLiteral("Status:   %1").arg(testPlanStatusToString(next.status)));
  // A timestamp of 0 is taken as never run, so the Last Run line is left out.
  if (next.timestamp != 0) {
    // A 24-hour hour followed by am/pm: the format as it has always been shown.
    const QString when = QDateTime::fromSecsSinceEpoch(next.timestamp).toString(QStringLiteral("MM/dd/yy HH:mm:ss ap"));
    lines.append(QStringLiteral("Last Run: %1").arg(when));
  }
  addLong(lines, "Comments: %1", next.comments);
  addLong(lines, "Outcome:  %1", next.outcome);
  // Escaping runs after the join, so a "<" or "&" in a name, note or comment shows literally
  // inside the pre block instead of being read as markup.
  return QStringLiteral("<pre>%1</pre>").arg(lines.join(QLatin1Char('\n')).toHtmlEscaped());
}
