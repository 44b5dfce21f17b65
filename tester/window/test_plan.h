// Test-plan files: opening a plan (read, parse, check), building its tests with their stored
// results, and the texts of the test-plan table's cells.
//
// A plan is CSV of at most 4 MiB: a header row, then one test per row. The header must name
// "name", "action" and "amount"; "v_action", "notes" and "outcome" are optional, other columns
// ignored, order free. Header texts match without regard to case and surrounding blanks, for
// the check and for reading cells alike. Cells are Latin-1 and read trimmed; a UTF-8 byte-order
// mark at the start of the file is dropped. A row is a test when its first cell is neither
// blank nor begins with "#" and its name is a usable file name (not empty, no "/" or NUL):
// the name names the test's log and result files.
#pragma once

#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/csv.h"
#include "tester/tester_types.h"
#include "tester/window/window_message.h"

// Why a plan cannot be opened or built. noLogDir is the window's own check.
enum class TestPlanFailure {
  none,
  fileNotFound,
  fileTooLarge,
  cannotOpen,
  cannotParse,
  invalid,
  noTests,
  noLogDir,
  noValidTests,
};

// The critical box for a failure (an empty message for none).
WindowMessage testPlanFailureMessage(TestPlanFailure failure);

inline constexpr std::size_t kTestPlanMaxBytes = 4194304;

// The parsed plan, kept while the plan is open; every rebuild starts from it.
class TestPlanFile {
public:
  // Reads and checks the file. On failure the plan is left empty.
  TestPlanFailure open(const QString& path);
  // The same checks on bytes already read.
  TestPlanFailure parse(std::string_view bytes);
  void close() { *this = TestPlanFile(); }
  bool isOpen() const { return open_; }

  // The valid tests in file order, rows numbered from 0 over them, each with the result stored
  // in `logDir` (comments trimmed; not run when there is none). Empty when there is no valid
  // test (TestPlanFailure::noValidTests).
  QList<testplan_test_t> buildTests(const QString& logDir) const;

  enum Column { Name, VAction, Action, Amount, Notes, Outcome, kColumnCount };

private:
  QString cell(std::size_t row, Column column) const;

  base::Csv csv_;
  std::array<std::optional<std::size_t>, kColumnCount> columns_{};
  bool open_ = false;
};

// Cells of the table that show a text with a tooltip (name, outcome, comments): the display
// text (carriage returns dropped, line feeds shown as blanks) and the rich-text tooltip (one
// paragraph per non-blank line; empty when there is none).
QString testPlanCellText(const QString& text);
QString testPlanCellToolTip(const QString& text);
// The check-box cell's tooltip: the last verdict's time in local time, "M/d/yy h:mm ap";
// empty for a test never run.
QString testPlanLastRunToolTip(qint64 timestamp);
