/*
 * Loads a comma-separated test plan and turns it into tests for the plan table. open reads the
 * file with a size cap and passes the bytes to parse. parse finds the named columns in the header
 * in any case, and keeps the parsed CSV and column positions only when every check passes. cell
 * and buildTests read through those positions, and buildTests merges each test with any result
 * stored in the log folder. The free functions map a failure to a window message and format cell
 * text, tooltips and the last-run time.
 */
#include "tester/window/test_plan.h"

#include <QDateTime>
#include <QRegularExpression>

#include "base/paths.h"
#include "tester/window/log_files.h"
#include "tester/window/tester_files.h"

namespace {

struct FailureText {
  TestPlanFailure failure;
  const char* title;
  const char* text;
};

constexpr std::array<FailureText, 8> kFailureTexts{{
    {TestPlanFailure::fileNotFound, "Test Plan Load Error", "File does not exist"},
    {TestPlanFailure::fileTooLarge, "Test Plan Load Error", "Exceeds maximum permitted plan file size"},
    {TestPlanFailure::cannotOpen, "Test Plan Load Error", "Could not open file"},
    {TestPlanFailure::cannotParse, "Error", "Plan data cannot be parsed"},
    {TestPlanFailure::invalid, "Error", "Plan data is invalid"},
    {TestPlanFailure::noTests, "Error", "Plan does not have any tests"},
    {TestPlanFailure::noLogDir, "Error", "Must have log directory"},
    {TestPlanFailure::noValidTests, "Error", "Test plan does not have any valid tests"},
}};

// Header names of the columns, in the order of TestPlanFile::Column.
constexpr std::array<const char*, TestPlanFile::kColumnCount> kColumnNames{
    "name", "v_action", "action", "amount", "notes", "outcome",
};

QString latin1(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

WindowMessage testPlanFailureMessage(TestPlanFailure failure) {
  for (const auto& row : kFailureTexts) {
    if (row.failure == failure) {
      return {WindowMessage::Kind::critical, QString::fromLatin1(row.title), QString::fromLatin1(row.text)};
    }
  }
  // A failure with no row in the table, such as none, gives a default message.
  return {};
}

TestPlanFailure TestPlanFile::open(const QString& path) {
  // Closed first, so a failed open leaves no earlier plan open.
  close();
  std::string bytes;
  const base::FsStatus status = base::read_file(toFsPath(path), bytes, kTestPlanMaxBytes);
  switch (status.code) {
    case base::FsCode::ok:
      return parse(bytes);
    case base::FsCode::not_found:
      return TestPlanFailure::fileNotFound;
    case base::FsCode::too_large:
      return TestPlanFailure::fileTooLarge;
    // Any other file-system outcome counts as cannotOpen.
    default:
      return TestPlanFailure::cannotOpen;
  }
}

TestPlanFailure TestPlanFile::parse(std::string_view bytes) {
  close();
  base::Csv csv;
  if (!csv.parse(bytes)) return TestPlanFailure::cannotParse;

  // With duplicate headers, the first matching column wins.
  std::array<std::optional<std::size_t>, kColumnCount> columns{};
  const base::Csv::Row& header = csv.header();
  for (std::size_t i = 0; i < header.size(); ++i) {
    const QString text = latin1(header[i]).trimmed();
    for (std::size_t c = 0; c < kColumnCount; ++c) {
      if (!columns[c] && text.compare(QLatin1String(kColumnNames[c]), Qt::CaseInsensitive) == 0) columns[c] = i;
    }
  }
  // Name, action and amount are required. A missing v_action, notes or outcome column reads as
  // empty text.
  if (!columns[Name] || !columns[Action] || !columns[Amount]) return TestPlanFailure::invalid;
  // A header with no data rows gives noTests.
  if (csv.row_count() == 0) return TestPlanFailure::noTests;

  // The plan is kept only after every check, so any failure above leaves the file closed.
  csv_ = std::move(csv);
  columns_ = columns;
  open_ = true;
  return TestPlanFailure::none;
}

QString TestPlanFile::cell(std::size_t row, Column column) const {
  return columns_[column] ? latin1(csv_.cell(row, *columns_[column])).trimmed() : QString();
}

QList<testplan_test_t> TestPlanFile::buildTests(const QString& logDir) const {
  QList<testplan_test_t> tests;
  tests.reserve(static_cast<qsizetype>(csv_.row_count()));
  // A folder that is not there holds no results: one look instead of one per test.
  const bool hasResults = !logDir.isEmpty() && base::is_dir(toFsPath(logDir));
  for (std::size_t row = 0; row < csv_.row_count(); ++row) {
    // The first physical column decides, not the name column: an empty cell or one starting with
    // '#' marks the row as a comment.
    const QString first = latin1(csv_.cell(row, std::size_t{0})).trimmed();
    if (first.isEmpty() || first.startsWith(QLatin1Char('#'))) continue;
    testplan_test_t test;
    test.name = cell(row, Name);
    // A row whose name fails isSafeBaseName is dropped without any message.
    if (!isSafeBaseName(test.name)) continue;
    test.v_action = cell(row, VAction);
    if (test.v_action.isEmpty()) test.v_action = QStringLiteral("txnrequest");
    test.action = cell(row, Action);
    test.amount = cell(row, Amount);
    test.notes = cell(row, Notes);
    test.outcome = cell(row, Outcome);
    test.status = TESTPLAN_TEST_STATUS_NOTRUN;
    test.timestamp = 0;
    // The index is among the kept tests, not the CSV rows: a comment row followed by a valid row
    // gives that valid row 0.
    test.row = static_cast<int>(tests.size());
    // The folder is checked once before the loop; a stored result replaces the not-run status, the
    // zero timestamp and the comments.
    if (const auto stored = hasResults ? readTestPlanResult(logDir, test.name) : std::nullopt) {
      test.comments = stored->comments.trimmed();
      test.timestamp = stored->timestamp;
      test.status = testPlanStatusFromString(stored->status);
    }
    tests.append(std::move(test));
  }
  return tests;
}

QString testPlanCellText(const QString& text) {
  QString display = text;
  // CR is removed and LF becomes a space, so "a\r\nb" shows as "a b".
  return display.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QString testPlanCellToolTip(const QString& text) {
  static const QRegularExpression kEmptyParagraph(QStringLiteral("<p>\\s*</p>"));
  if (text.isEmpty()) return {};
  QString body = text;
  body.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1String("</p><p>"));
  // "a\n\nb" becomes "<p>a</p><p></p><p>b</p>", and dropping the blank paragraph leaves
  // "<p>a</p><p>b</p>". Text made only of whitespace and line breaks gives an empty tip.
  QString tip = QStringLiteral("<p>%1</p>").arg(body).remove(kEmptyParagraph);
  return tip == QLatin1String("<p></p>") ? QString() : tip;
}

QString testPlanLastRunToolTip(qint64 timestamp) {
  // Zero or a negative value means never run.
  if (timestamp <= 0) return {};
  // Shown in local time with a 12-hour clock and am/pm.
  return QDateTime::fromSecsSinceEpoch(timestamp).toString(QStringLiteral("M/d/yy h:mm ap"));
}
