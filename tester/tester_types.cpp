/*
 * Converts test-plan statuses to and from their display texts through one shared table, and
 * registers KVSMap for queued signals. Writing falls back to "Unknown" for any value outside the
 * table, such as an integer read from a result file. Reading ignores case and turns any unmatched
 * text into the unknown status.
 */
#include "tester/tester_types.h"

#include <QMetaType>

#include <array>

namespace {

struct StatusText {
  testplan_test_status_t status;
  const char* text;
};

// Reading compares in this order; an empty text never reaches the table.
constexpr std::array<StatusText, 4> kStatusTexts{{
    {TESTPLAN_TEST_STATUS_NOTRUN, "Not Run"},
    {TESTPLAN_TEST_STATUS_PASS, "Pass"},
    {TESTPLAN_TEST_STATUS_FAIL, "Fail"},
    {TESTPLAN_TEST_STATUS_UNKNOWN, "Unknown"},
}};

}  // namespace

QString testPlanStatusToString(testplan_test_status_t status) {
  for (const auto& row : kStatusTexts) {
    if (row.status == status) return QString::fromLatin1(row.text);
  }
  return QStringLiteral("Unknown");
}

testplan_test_status_t testPlanStatusFromString(const QString& text) {
  // Checked before the table, so an empty field reads as not run rather than as unknown.
  if (text.isEmpty()) return TESTPLAN_TEST_STATUS_NOTRUN;
  for (const auto& row : kStatusTexts) {
    if (text.compare(QLatin1String(row.text), Qt::CaseInsensitive) == 0) return row.status;
  }
  return TESTPLAN_TEST_STATUS_UNKNOWN;
}

void registerTesterMetaTypes() { qRegisterMetaType<KVSMap>("QMap<QString, QString>"); }
