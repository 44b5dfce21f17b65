// The test report: its lines, how names and comments survive the view, and Save through the
// TesterUi.
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>

#include "scripted_tester_ui.h"
#include "tester/forms/test_report_dialog.h"
#include "tester/testing/qt_print.h"
#include "widget_helpers.h"

namespace {

using Kind = ScriptedTesterUi::Kind;

// Builds one plan entry; comments default to empty, so a test with no comments adds no lines under
// its verdict.
testplan_test_t test(const QString& name, testplan_test_status_t status, const QString& comments = {}) {
  testplan_test_t t;
  t.name = name;
  t.status = status;
  t.comments = comments;
  return t;
}

// Makes the run of periods that pads a test name out toward its verdict in the expected lines.
QString dots(int n) { return QString(n, QLatin1Char('.')); }

// Reads the report back as plain text from the editor named "reportEdit", so the cases check what
// a person sees rather than the markup the dialog was given.
QString shown(const TestReportDialog& dialog) {
  return child<QTextEdit>(dialog, "reportEdit")->document()->toPlainText();
}

// Most verdict lines come to 72 characters: "Sale " is 5, then 56 periods, then "    Passed " is
// 11. An unrecognised status such as 7 leaves the verdict blank, and 69 periods fill that space
// instead. Names of 60 and 61 characters get no periods and are followed directly by "  ***Failed
// ".
TEST(TestReport, Lines) {
  const QString name60(60, QLatin1Char('n'));
  const QString name61(61, QLatin1Char('m'));
  const struct {
    const char* what;
    QString title;
    QList<testplan_test_t> tests;
    QString report;
  } cases[] = {
      {"title", "Plan A", {test("Sale", TESTPLAN_TEST_STATUS_PASS)},
       "Plan A\n\nSale " + dots(56) + "    Passed "},
      {"no title", "", {test("Sale", TESTPLAN_TEST_STATUS_PASS)}, "Sale " + dots(56) + "    Passed "},
      {"nothing", "", {}, ""},
      {"title only", "Plan", {}, "Plan"},  // a line break that ends a <pre> is not shown
      {"every verdict", "",
       {test("a", TESTPLAN_TEST_STATUS_NOTRUN), test("b", TESTPLAN_TEST_STATUS_UNKNOWN),
        test("c", TESTPLAN_TEST_STATUS_FAIL), test("d", static_cast<testplan_test_status_t>(7))},
       "a " + dots(59) + "   *Not Run\nb " + dots(59) + "  **Unknown\nc " + dots(59) + " ***Failed \nd " +
           dots(69) + " "},
      {"60 and 61 characters", "",
       {test(name60, TESTPLAN_TEST_STATUS_FAIL), test(name61, TESTPLAN_TEST_STATUS_FAIL)},
       name60 + "  ***Failed \n" + name61 + "  ***Failed "},
      {"comments with an empty line", "", {test("t", TESTPLAN_TEST_STATUS_PASS, "a\n\nb")},
       "t " + dots(59) + "    Passed \n    a\n\n    b"},
      {"carriage returns and a long comment", "",
       {test("t", TESTPLAN_TEST_STATUS_PASS, "one\r\ntwo " + QString(60, QLatin1Char('w')) + " end")},
       "t " + dots(59) + "    Passed \n    one\n    two\n    " + QString(56, QLatin1Char('w')) + "\n    wwww end"},
      {"markup and placeholders", "<Plan & co>",
       {test("%1", TESTPLAN_TEST_STATUS_PASS, "<none>"), test("a<b>&amp;", TESTPLAN_TEST_STATUS_PASS, "%2 & </pre>")},
       "<Plan & co>\n\n%1 " + dots(58) + "    Passed \n    <none>\na<b>&amp; " + dots(51) +
           "    Passed \n    %2 & </pre>"},
  };
  // The save folder "/tmp" is only used when saving, and these cases never press Save.
  for (const auto& c : cases) {
    TestReportDialog dialog(c.title, c.tests, "/tmp");
    EXPECT_EQ(shown(dialog), c.report) << c.what;
  }
  // Pins the width from the first case, 5 + 56 + 11, so a change in padding shows up here as well
  // as in the strings.
  const QString line = "Sale " + dots(56) + "    Passed ";
  EXPECT_EQ(line.size(), 72);
}

// Each test gets a fresh temporary folder and a scripted TesterUi. The dialog is held here so that
// it outlives open() and can still be checked after a button has closed it.
class ReportSave : public ::testing::Test {
protected:
  // A dialog on the scripted TesterUi, shown as exec() would show it.
  TestReportDialog& open(const QString& saveDir, QList<testplan_test_t> tests) {
    // Passing the fixture's ui sends Save's file chooser and any error box to the scripted
    // answers. Assigning a new dialog destroys the one from a previous loop pass.
    dialog = std::make_unique<TestReportDialog>("Plan", tests, saveDir, nullptr, Qt::WindowFlags{}, ui);
    // The dialog is shown first, so a later isVisible() of false proves that the button closed it.
    dialog->show();
    return *dialog;
  }
  void press(QDialogButtonBox::StandardButton which) {
    child<QDialogButtonBox>(*dialog, "buttonBox")->button(which)->click();
  }
  // Uses EXPECT rather than ASSERT because the function returns a value; a file that won't open is
  // reported and the test goes on.
  static QString read(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
  }

  QTemporaryDir dir;
  ScriptedTesterUi ui;
  std::unique_ptr<TestReportDialog> dialog;
};

TEST_F(ReportSave, WritesTheEditedTextAndCloses) {
  const QString path = dir.filePath("out.txt");
  // This path is the answer the scripted file chooser gives when Save asks for one.
  ui.fileAnswers.push_back(path);
  open(dir.path(), {test("%1", TESTPLAN_TEST_STATUS_PASS, "<none>")});
  auto* edit = child<QTextEdit>(*dialog, "reportEdit");
  // The report must be editable, and the text typed here carries markup characters that have to
  // reach the file unchanged.
  EXPECT_FALSE(edit->isReadOnly());
  edit->moveCursor(QTextCursor::End);
  edit->insertPlainText("\nchecked by <ops> & co");

  press(QDialogButtonBox::Save);

  EXPECT_EQ(read(path), "Plan\n\n%1 " + dots(58) + "    Passed \n    <none>\nchecked by <ops> & co");
  // Save asks exactly one question, proposing report.txt inside the save folder with a text-file
  // filter.
  EXPECT_EQ(ui.asked, (std::vector<ScriptedTesterUi::Asked>{
                          {Kind::SaveFile, "Save Report", dir.path() + "/report.txt", "Text files (*.txt)"}}));
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(ReportSave, ReplacesAnOlderFile) {
  // A 10000-byte file already at the target means reading back only "Plan" proves the old file was
  // truncated, not partly overwritten.
  const QString path = dir.filePath("report.txt");
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(10000, 'x'));
  }
  ui.fileAnswers.push_back(path);
  open(dir.path(), {});
  press(QDialogButtonBox::Save);
  EXPECT_EQ(read(path), "Plan");
}

// Every failed write gets one Critical "Error" box, while a cancelled chooser gets none; either
// way the dialog closes as Accepted.
TEST_F(ReportSave, FailuresAndCancelStillClose) {
  const struct {
    const char* what;
    QString answer;  // the file chosen; empty: the chooser was cancelled
    bool error;
  } cases[] = {
      {"a folder", dir.path(), true},
      {"a missing folder", dir.filePath("missing/report.txt"), true},
      {"a full disk", "/dev/full", true},
      {"cancelled", "", false},
  };
  for (const auto& c : cases) {
    // The same ui is reused across loop passes, so questions from the previous case are cleared
    // first.
    ui.asked.clear();
    ui.fileAnswers = {c.answer};
    // An empty save folder makes the proposed path fall back to the home folder.
    open("", {test("Sale", TESTPLAN_TEST_STATUS_PASS)});
    press(QDialogButtonBox::Save);

    ASSERT_FALSE(ui.asked.empty()) << c.what;
    EXPECT_EQ(ui.asked.front().text, QDir::homePath() + "/report.txt") << c.what;  // no save folder: home
    // Everything asked after the file chooser, which is either nothing or the single error box.
    const std::vector<ScriptedTesterUi::Asked> after(ui.asked.begin() + 1, ui.asked.end());
    std::vector<ScriptedTesterUi::Asked> expected;
    if (c.error) expected.push_back({Kind::Critical, "Error", "Could not save report", {}});
    EXPECT_EQ(after, expected) << c.what;
    EXPECT_FALSE(dialog->isVisible()) << c.what;
    EXPECT_EQ(dialog->result(), QDialog::Accepted) << c.what;
  }
  // None of the cases left anything in the temporary folder, not even the "missing" subfolder.
  EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST_F(ReportSave, CloseAsksNothing) {
  open(dir.path(), {});
  // Close asks nothing and rejects, unlike Save, which accepts even on failure.
  press(QDialogButtonBox::Close);
  EXPECT_TRUE(ui.asked.empty());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

}  // namespace
