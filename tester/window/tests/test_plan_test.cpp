// Test-plan files: the failures of opening with their boxes, the size limit, the header and
// row rules, the stored results of each test, the table's cell texts, the verdict and the
// next-test information.
#include "tester/window/test_plan.h"

#include "tester/testing/qt_print.h"
#include "tester/window/test_plan_run.h"
#include "tester/window/tests/tester_home.h"

namespace {

// Converts UTF-8 literals so that expected texts with non-ASCII characters, such as "Café",
// compare as decoded characters rather than raw bytes.
QString u8(const char* text) { return QString::fromUtf8(text); }

// Each test gets a fresh temporary home from TesterHome. The one `plan` object is reused across
// opens within a test, which is how the tests check that a later failed open clears an earlier
// good plan.
class TestPlanTest : public TesterHome {
protected:
  // Opens the plan text as a file; the failure, if any.
  TestPlanFailure openText(const std::string& text) {
    // Every call overwrites the same plan.csv because put truncates, so one test can open several
    // texts in turn.
    put(at("plan.csv"), text);
    return plan.open(qat("plan.csv"));
  }
  // Stored results are looked up in the "logs" folder under the temporary home. That folder need
  // not exist, and then every test stays not run.
  QList<testplan_test_t> build() { return plan.buildTests(qat("logs")); }

  TestPlanFile plan;
};

TEST_F(TestPlanTest, FailuresAndTheirBoxes) {
  // A null `path` writes `content` to plan.csv first. An empty `path` makes qat("") name the home
  // folder itself, a directory, which is what yields cannotOpen.
  struct Case {
    const char* what;
    std::string content;  // written to plan.csv unless `path` is given
    const char* path;
    TestPlanFailure failure;
    const char* title;
    const char* text;
  } cases[] = {
      {"missing file", "", "missing.csv", TestPlanFailure::fileNotFound, "Test Plan Load Error", "File does not exist"},
      {"a folder", "", "", TestPlanFailure::cannotOpen, "Test Plan Load Error", "Could not open file"},
      {"too large", std::string(kTestPlanMaxBytes + 1, 'x'), nullptr, TestPlanFailure::fileTooLarge,
       "Test Plan Load Error", "Exceeds maximum permitted plan file size"},
      {"open quote", "name,action,amount\r\n\"Sale,sale,1.00\r\n", nullptr, TestPlanFailure::cannotParse, "Error",
       "Plan data cannot be parsed"},
      {"no amount column", "name,action,total\r\nSale,sale,1.00\r\n", nullptr, TestPlanFailure::invalid, "Error",
       "Plan data is invalid"},
      {"empty file", "", nullptr, TestPlanFailure::invalid, "Error", "Plan data is invalid"},
      {"header only", "name,action,amount\r\n", nullptr, TestPlanFailure::noTests, "Error", "Plan does not have any tests"},
  };
  for (const auto& c : cases) {
    QString path;
    if (c.path) {
      path = qat(c.path);
    } else {
      put(at("plan.csv"), c.content);
      path = qat("plan.csv");
    }
    // The same `plan` is reused for every case, so each failure must leave it closed whatever the
    // case before it left.
    EXPECT_EQ(plan.open(path), c.failure) << c.what;
    EXPECT_FALSE(plan.isOpen()) << c.what;
    // The box depends only on the failure value, and every failure here maps to a critical box.
    const WindowMessage box = testPlanFailureMessage(c.failure);
    EXPECT_EQ(box.kind, WindowMessage::Kind::critical);
    EXPECT_EQ(box.title, u8(c.title)) << c.what;
    EXPECT_EQ(box.text, u8(c.text)) << c.what;
  }

  // Only comment rows: rows there are, tests there are none.
  ASSERT_EQ(openText("name,action,amount\r\n# Sale,sale,1.00\r\n#,x,y\r\n"), TestPlanFailure::none);
  // Comment rows still count as rows, so open succeeds instead of reporting noTests, yet they
  // build no tests. The next two messages belong to failures that open itself never returns here,
  // so they are checked directly.
  EXPECT_TRUE(build().isEmpty());
  EXPECT_EQ(testPlanFailureMessage(TestPlanFailure::noValidTests).text, u8("Test plan does not have any valid tests"));
  EXPECT_EQ(testPlanFailureMessage(TestPlanFailure::noLogDir).text, u8("Must have log directory"));

  // A failed open leaves no plan behind, even after a good one.
  EXPECT_EQ(openText("name,action\r\nSale,sale\r\n"), TestPlanFailure::invalid);
  // A missing amount column fails the open and closes the plan left open by the comment-rows text
  // above.
  EXPECT_FALSE(plan.isOpen());
  EXPECT_TRUE(build().isEmpty());
}

TEST_F(TestPlanTest, SizeLimit) {
  const std::string head = "name,action,amount,notes\r\nSale,sale,1.00,";
  std::string text = head + std::string(kTestPlanMaxBytes - head.size(), 'n');
  // The whole text is exactly kTestPlanMaxBytes long, and this assertion pins that limit at
  // 4194304 bytes (4 × 1024 × 1024). A file of exactly the limit therefore opens.
  ASSERT_EQ(text.size(), 4194304u);
  ASSERT_EQ(openText(text), TestPlanFailure::none);
  const auto tests = build();
  ASSERT_EQ(tests.size(), 1);
  // The notes cell absorbs all the padding, so it must arrive whole rather than truncated.
  EXPECT_EQ(tests[0].notes.size(), qsizetype(kTestPlanMaxBytes - head.size()));
  EXPECT_EQ(openText(text + "n"), TestPlanFailure::fileTooLarge);
}

TEST_F(TestPlanTest, RowsBecomeTests) {
  const std::string text =
      "\xEF\xBB\xBF Name ,ACTION,Amount ,Id,outcome,v_action,Notes\r\n"
      "Sale 1 , sale ,1.00,1,\" Approved\r\nwith receipt \",,n1\r\n"
      "# commented,sale,1.00,2,,,\r\n"
      "\r\n"
      " ,sale,1.00,3,,,\r\n"                 // blank first cell: skipped although named
      "Refund,,,4,,,\r\n"
      "../x,sale,1.00,5,,,\r\n"              // would name files outside the log folder
      "a/../../b,sale,1.00,6,,,\r\n"
      "Caf\xE9,txnstart, 2.50 ,7,ok,  txnstart  ,\r\n"
      "Short\r\n"                            // a row shorter than the header
      ".., sale ,1.00\r\n";
  // The header's BOM, stray spaces and mixed case still match the column names, and the Id column
  // is ignored. Cells are trimmed, as " sale " gives "sale", and a quoted cell keeps its inner CR
  // LF but loses its outer spaces.
  ASSERT_EQ(openText(text), TestPlanFailure::none);
  const auto tests = build();
  struct Expected {
    const char* name;
    const char* v_action;
    const char* action;
    const char* amount;
    const char* notes;
    const char* outcome;
  } expected[] = {
      {"Sale 1", "txnrequest", "sale", "1.00", "n1", "Approved\r\nwith receipt"},
      {"Refund", "txnrequest", "", "", "", ""},
      {"Café", "txnstart", "txnstart", "2.50", "", "ok"},
      {"Short", "txnrequest", "", "", "", ""},
      {"..", "txnrequest", "sale", "1.00", "", ""},
  };
  // Ten data lines give five tests. The lines skipped are the '#' row, the empty line, the
  // blank-named row, and the "../x" and "a/../../b" names. A bare ".." name is kept.
  ASSERT_EQ(tests.size(), qsizetype(std::size(expected)));
  for (int i = 0; i < tests.size(); ++i) {
    const testplan_test_t& t = tests[i];
    const Expected& e = expected[i];
    EXPECT_EQ(t.name, u8(e.name)) << i;
    // An empty or absent v_action cell becomes "txnrequest".
    EXPECT_EQ(t.v_action, u8(e.v_action)) << i;
    EXPECT_EQ(t.action, u8(e.action)) << i;
    EXPECT_EQ(t.amount, u8(e.amount)) << i;
    EXPECT_EQ(t.notes, u8(e.notes)) << i;
    EXPECT_EQ(t.outcome, u8(e.outcome)) << i;
    // `row` counts kept tests rather than file lines: the Café line is the ninth data line but row
    // 2.
    EXPECT_EQ(t.row, i);
    EXPECT_EQ(t.status, TESTPLAN_TEST_STATUS_NOTRUN);
    EXPECT_EQ(t.timestamp, 0);
    EXPECT_TRUE(t.comments.isEmpty());
    EXPECT_TRUE(t.request.isEmpty());
  }
  // In cell text the CR LF pair becomes one space.
  EXPECT_EQ(testPlanCellText(tests[0].outcome), u8("Approved with receipt"));

  // No v_action column at all; a NUL in a name.
  ASSERT_EQ(openText(std::string("name,action,amount\nA,sale,1\nB\0C,sale,1\nD,sale,1\n", 41)), TestPlanFailure::none);
  const auto plain = build();
  ASSERT_EQ(plain.size(), 2);
  EXPECT_EQ(plain[0].name + plain[1].name, u8("AD"));
  EXPECT_EQ(plain[1].v_action, u8("txnrequest"));
  // The row whose name holds the NUL is dropped, so D takes row 1.
  EXPECT_EQ(plain[1].row, 1);
}

TEST_F(TestPlanTest, StoredResultsAreReadAtEveryBuild) {
  ASSERT_EQ(openText("name,action,amount\r\nA,sale,1\r\nB,sale,1\r\nC,sale,1\r\nD,sale,1\r\nE,sale,1\r\n"),
            TestPlanFailure::none);
  // Results are read from "<log folder>/<test name>.json". Status matches without regard to case,
  // and comments are trimmed, so "  fine \n" gives "fine".
  put(at("logs/A.json"), R"({"status":"PASS","comments":"  fine \n","timestamp":1700000000})");
  put(at("logs/B.json"), R"({"status":"fail"})");
  // The comments are still taken although the status is missing.
  put(at("logs/C.json"), R"({"comments":"x"})");  // no status: not run
  put(at("logs/D.json"), "not json");
  // An unrecognised status word gives UNKNOWN, and a timestamp given as a string gives 0.
  put(at("logs/E.json"), R"({"status":"passed","timestamp":"12"})");
  auto tests = build();
  ASSERT_EQ(tests.size(), 5);
  struct Expected {
    testplan_test_status_t status;
    const char* comments;
    qint64 timestamp;
  } expected[] = {
      {TESTPLAN_TEST_STATUS_PASS, "fine", 1700000000},
      {TESTPLAN_TEST_STATUS_FAIL, "", 0},
      {TESTPLAN_TEST_STATUS_NOTRUN, "x", 0},
      {TESTPLAN_TEST_STATUS_NOTRUN, "", 0},
      {TESTPLAN_TEST_STATUS_UNKNOWN, "", 0},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tests[i].status, expected[i].status) << i;
    EXPECT_EQ(tests[i].comments, u8(expected[i].comments)) << i;
    EXPECT_EQ(tests[i].timestamp, expected[i].timestamp) << i;
  }

  // A change on disk shows at the next build; another log folder has other results.
  put(at("logs/B.json"), R"({"status":"Pass"})");
  // Nothing is cached between builds: the rewritten B.json is read again here.
  EXPECT_EQ(build()[1].status, TESTPLAN_TEST_STATUS_PASS);
  // A folder holding no result files leaves every test not run.
  EXPECT_EQ(plan.buildTests(qat("other"))[0].status, TESTPLAN_TEST_STATUS_NOTRUN);
  // No log folder: nothing is read (not even from the root of the file system).
  EXPECT_EQ(plan.buildTests(QString())[0].status, TESTPLAN_TEST_STATUS_NOTRUN);
}

// Display text swaps each line break (CR LF counted once) for a space and trims nothing, so
// "\n\r\n\n" gives three spaces. The tooltip keeps only non-blank lines, trimmed, each in its own
// <p>, and gives "" when none remain.
TEST(TestPlanCells, TextAndToolTip) {
  struct Case {
    const char* text;
    const char* display;
    const char* tip;
  } cases[] = {
      {"", "", ""},
      {"one line", "one line", "<p>one line</p>"},
      {"two\nlines", "two lines", "<p>two</p><p>lines</p>"},
      {"two\r\nlines\r\n", "two lines ", "<p>two</p><p>lines</p>"},
      {"\n\nfirst word", "  first word", "<p>first word</p>"},
      {"a\n \nb", "a   b", "<p>a</p><p>b</p>"},
      {"\n\r\n\n", "   ", ""},
      {" ", " ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testPlanCellText(u8(c.text)), u8(c.display)) << c.text;
    EXPECT_EQ(testPlanCellToolTip(u8(c.text)), u8(c.tip)) << c.text;
  }
}

// The fixture's UTC zone makes the formatted times below fixed.
class TestPlanTimes : public TesterHome {};

TEST_F(TestPlanTimes, LastRunToolTip) {
  // Zero and negative times give no tooltip. Others use M/D/YY with a 12-hour clock: 1700000000 is
  // 22:13 UTC, shown "10:13 pm", and 1704067260 is 00:01, shown "12:01 am".
  EXPECT_EQ(testPlanLastRunToolTip(0), QString());
  EXPECT_EQ(testPlanLastRunToolTip(-5), QString());
  EXPECT_EQ(testPlanLastRunToolTip(1700000000), u8("11/14/23 10:13 pm"));
  EXPECT_EQ(testPlanLastRunToolTip(1704067260), u8("1/1/24 12:01 am"));
}

class TestPlanRun : public TesterHome {
protected:
  // Only name and action are set; a default-constructed status later shows as "Not Run".
  static testplan_test_t test(const char* name) {
    testplan_test_t t;
    t.name = u8(name);
    t.action = u8("sale");
    return t;
  }
};

TEST_F(TestPlanRun, VerdictOfTheRadioButtonsIsStored) {
  struct Case {
    bool fail;
    bool pass;
    const char* status;
  } cases[] = {{false, false, "Unknown"}, {false, true, "Pass"}, {true, false, "Fail"}, {true, true, "Fail"}};
  LogFiles logs;
  logs.currentLogDir = qat("logs");
  const QList<testplan_test_t> queue{test("Sale 1"), test("Sale 2")};
  for (const auto& c : cases) {
    // Only the first queued test, "Sale 1", is stored, and each case overwrites the same result
    // file.
    ASSERT_TRUE(writeLogTestPlan(logs, queue, testPlanVerdict(c.fail, c.pass), u8("typed\nas is "), 1700000000));
    const auto stored = readTestPlanResult(logs.currentLogDir, u8("Sale 1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, u8(c.status));
    // Reading the stored result back this way keeps the comments verbatim, trailing space and line
    // break included, unlike buildTests, which trims them.
    EXPECT_EQ(stored->comments, u8("typed\nas is "));
    EXPECT_EQ(stored->timestamp, 1700000000);
  }
  EXPECT_FALSE(readTestPlanResult(logs.currentLogDir, u8("Sale 2")));
  // An empty queue has no current test, and the write reports failure.
  EXPECT_FALSE(writeLogTestPlan(logs, {}, TESTPLAN_TEST_STATUS_PASS, {}, 1));
}

TEST_F(TestPlanRun, NextTestInformation) {
  // The information describes the queue's second entry, so a queue of fewer than two shows "None".
  EXPECT_EQ(testPlanNextInfo({}), u8("<pre>None</pre>"));
  EXPECT_EQ(testPlanNextInfo({test("only")}), u8("<pre>None</pre>"));

  // Every line, in order; a 24-hour hour followed by am/pm, and HTML escaped.
  testplan_test_t next = test("Sale <2> & more");
  next.v_action = u8("txnstart");
  next.amount = u8("1.00");
  next.notes = u8("swipe");
  next.status = TESTPLAN_TEST_STATUS_FAIL;
  next.timestamp = 1700000000;
  next.comments = u8("short");
  next.outcome = u8("Approved");
  // The Action line shows `action`, not `v_action`, and labels pad the values to column 10.
  EXPECT_EQ(testPlanNextInfo({test("current"), next, test("third")}),
            u8("<pre>Name:     Sale &lt;2&gt; &amp; more\n"
               "Action:   sale\n"
               "Amount:   1.00\n"
               "Notes:    swipe\n"
               "Status:   Fail\n"
               "Last Run: 11/14/23 22:13:20 pm\n"
               "Comments: short\n"
               "Outcome:  Approved</pre>"));

  // Empty amount, notes, comments and outcome leave their lines out; so does a time of 0.
  EXPECT_EQ(testPlanNextInfo({test("current"), test("bare")}),
            u8("<pre>Name:     bare\nAction:   sale\nStatus:   Not Run</pre>"));

  // 31 characters: 30 on the line, the 31st wrapped below at indent 10. The cut falls inside a
  // word; the rest wraps in 40 columns, indent included.
  testplan_test_t longer = test("n");
  // The first line holds 30 characters, 40 columns less the 10 of the label. In the outcome,
  // "eceipt prints both copies of" fills 10 + 28 = 38 columns, and adding " it" would make 41, so
  // "it" wraps.
  longer.comments = u8("123456789012345678901234567890X");
  longer.outcome = u8("The card is approved and the receipt prints both copies of it");
  EXPECT_EQ(testPlanNextInfo({test("current"), longer}),
            u8("<pre>Name:     n\nAction:   sale\nStatus:   Not Run\n"
               "Comments: 123456789012345678901234567890\n"
               "          X\n"
               "Outcome:  The card is approved and the r\n"
               "          eceipt prints both copies of\n"
               "          it</pre>"));
}

}  // namespace
