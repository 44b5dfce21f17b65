// A test plan in the window: its runs against the fake service as the service receives them,
// the verdicts they leave, the table with its selection and row commands.
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>

#include <functional>
#include <map>

#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

class PlanTest : public WindowTest {
protected:
  // Opens a plan written into the home through the Load Test Plan menu, with a log folder set.
  void openPlan(const std::string& csv) {
    useLogDir();
    put(at("plan.csv"), csv);
    ui_.fileAnswers.push_back(qat("plan.csv"));
    w<QAction>("actionLoad_Test_Plan")->trigger();
    ASSERT_EQ(table()->rowCount() > 0, true);
  }
  QTableWidget* table() const { return w<QTableWidget>("testPlanTable"); }
  QString statusLabel() const { return w<QLabel>("statusBarLabel")->text(); }
  bool checked(int row) const { return table()->item(row, 0)->checkState() == Qt::Checked; }
  QList<int> checkedRows() const {
    QList<int> rows;
    for (int row = 0; row < table()->rowCount(); ++row) {
      if (checked(row)) rows << row;
    }
    return rows;
  }
  // Sends the checked tests; true once the first result is in.
  bool runPlan() {
    click("send");
    return waitForPage(testPlanResultPage);
  }
  // Presses one of the result page's buttons and waits for the next result.
  bool pressAndWait(const char* button) {
    click(button);
    if (page() == testPlanResultPage) return false;
    return waitForPage(testPlanResultPage);
  }
  std::string result(const char* name) const { return get(at(std::string("logs/") + name + ".json")); }
  std::vector<fake_trevala::LoggedRequest> planSent() const {
    std::vector<fake_trevala::LoggedRequest> out;
    for (auto& r : sent()) {
      if (r.request.get_or("v_action") != "status") out.push_back(r);
    }
    return out;
  }
};

// A ping, a txnstart, a return and the txnfinish of that txnstart; the comment row and the row
// without a name are no tests.
const char* kMixedPlan =
    "name,v_action,action,amount,notes,outcome\n"
    "Ping,ping,,,check the line,\n"
    "Start,txnstart,sale,5.00,,Approved\n"
    "Return,,return,2.00,,\n"
    "Finish,txnfinish,,5.00,,\n"
    "# a comment,ping,,,,\n"
    ",ping,,,,\n";

TEST_F(PlanTest, RunAgainstTheService) {
  rules(R"({"match": {"v_action": "txnfinish"}, "reply": {"code": "AUTH", "ttid": "90", "amount": "5.00", "rcpt_host_ts": "011524103000"}},
           {"match": {"action": "return"}, "reply": {"code": "AUTH", "ttid": "91", "amount": "2.00"}},
           {"match": {"v_action": "txnstart"}, "reply": {"v_errorcode": "SUCCESS"}})");
  open();
  openPlan(kMixedPlan);
  ASSERT_EQ(table()->rowCount(), 4);
  EXPECT_EQ(line("vantrelFlags")->text(), "DEVICEONLY");
  EXPECT_FALSE(box("vantrelAction")->isEnabled());
  EXPECT_EQ(box("vantrelAction")->currentText(), "txnrequest");
  line("vantrelFlags")->clear();
  click("testPlanSelectAll");
  EXPECT_EQ(statusLabel(), "Selected: 4/4");

  ASSERT_TRUE(runPlan());
  EXPECT_EQ(statusLabel(), "Test: 1/4");
  EXPECT_TRUE(w<QTextEdit>("testPlanNextEdit")->toPlainText().startsWith("Name:     Start"));
  w<QRadioButton>("testPlanDispositionPass")->setChecked(true);
  w<QPlainTextEdit>("testPlanComments")->setPlainText("line fine");
  ASSERT_TRUE(pressAndWait("testPlanNext"));
  EXPECT_EQ(statusLabel(), "Test: 2/4");
  ASSERT_TRUE(pressAndWait("testPlanRetry"));
  EXPECT_EQ(statusLabel(), "Test: 2/4");
  w<QRadioButton>("testPlanDispositionFail")->setChecked(true);
  ASSERT_TRUE(pressAndWait("testPlanNext"));
  EXPECT_EQ(statusLabel(), "Test: 3/4");
  ASSERT_TRUE(pressAndWait("testPlanNext"));
  EXPECT_EQ(statusLabel(), "Test: 4/4");
  EXPECT_EQ(w<QTextEdit>("testPlanNextEdit")->toPlainText(), "None");
  // The return between them cleared the txnstart's action: the receipt names none.
  const QString finish = w<QTextEdit>("testPlanResultEdit")->toPlainText();
  EXPECT_TRUE(finish.contains("--- Example Receipt ---"));
  EXPECT_FALSE(finish.contains("SALE")) << finish.toStdString();
  EXPECT_FALSE(finish.contains("RETURN")) << finish.toStdString();
  w<QRadioButton>("testPlanDispositionPass")->setChecked(true);
  click("testPlanNext");
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Information, "Done", "All test plans run", {}}));
  EXPECT_EQ(page(), inputPage);
  EXPECT_TRUE(checkedRows().isEmpty());

  const auto requests = planSent();
  std::vector<std::string> shown;
  for (const auto& r : requests) shown.push_back(showRequest(r));
  const std::string common = "password=********;username=demo_retail:public;";
  const std::string start = "action=sale;amount=5.00;laneid=1;nsf=yes;ordernum=1000;" + common +
                            "v_action=txnstart;v_deviceidlemessage=WELCOME;v_id=1001;";
  EXPECT_EQ(shown, (std::vector<std::string>{
                       common + "v_action=ping;v_deviceidlemessage=WELCOME;",
                       start,
                       start,  // the retry: the same request again
                       "action=return;amount=2.00;" + common + "v_action=txnrequest;v_deviceidlemessage=WELCOME;",
                       "amount=5.00;" + common + "v_action=txnfinish;v_deviceidlemessage=WELCOME;v_id=1001;",
                   }));

  EXPECT_NE(result("Ping").find("\"status\": \"Pass\""), std::string::npos) << result("Ping");
  EXPECT_NE(result("Ping").find("\"comments\": \"line fine\""), std::string::npos);
  EXPECT_NE(result("Start").find("\"status\": \"Fail\""), std::string::npos) << result("Start");
  EXPECT_NE(result("Return").find("\"status\": \"Unknown\""), std::string::npos) << result("Return");
  EXPECT_NE(result("Finish").find("\"status\": \"Pass\""), std::string::npos);
  EXPECT_TRUE(logExists("Finish_rct.txt"));
  EXPECT_TRUE(logExists("Ping_req.txt") && logExists("Ping_rsp.txt"));
  // The table shows the verdicts: green, red, blue, green.
  EXPECT_EQ(table()->item(0, 0)->background().color(), QColor(Qt::green));
  EXPECT_EQ(table()->item(1, 0)->background().color(), QColor(Qt::red));
  EXPECT_EQ(table()->item(2, 0)->background().color(), QColor(Qt::blue));
}

TEST_F(PlanTest, StopOnTheSecondOfFive) {
  open();
  openPlan("name,action,amount,v_action\nP1,,,ping\nP2,,,ping\nP3,,,ping\nP4,,,ping\nP5,,,ping\n");
  line("vantrelFlags")->clear();
  click("testPlanSelectAll");
  ASSERT_TRUE(runPlan());
  ASSERT_TRUE(pressAndWait("testPlanNext"));
  w<QRadioButton>("testPlanDispositionFail")->setChecked(true);
  click("testPlanStop");
  EXPECT_EQ(page(), inputPage);
  EXPECT_EQ(checkedRows(), (QList<int>{2, 3, 4}));
  EXPECT_EQ(statusLabel(), "Selected: 3/5");
  EXPECT_NE(result("P2").find("\"status\": \"Fail\""), std::string::npos);
  EXPECT_FALSE(logExists("P3.json"));
  EXPECT_EQ(planSent().size(), 2u);
}

TEST_F(PlanTest, StatusAndCancelOfATxnstartCarryItsId) {
  rules(R"({"match": {"v_action": "txnstart"}, "no_answer": true},
           {"match": {"v_action": "status"}, "reply": {"v_errorcode": "SUCCESS", "v_status": "", "v_cancelable": "YES"}})");
  open();
  openPlan("name,action,amount,v_action\nStart,sale,1.00,txnstart\n");
  line("vantrelFlags")->clear();
  click("testPlanSelectAll");
  click("send");
  ASSERT_EQ(page(), progressPage);
  ASSERT_TRUE(spinUntil([this] { return !w<QWidget>("cancel")->isHidden(); }));
  QTest::mouseClick(w<QDialogButtonBox>("cancel")->button(QDialogButtonBox::Cancel), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([this] { return !loggedWith("v_action", "cancel").empty(); }));
  // Ended by the tester's stop: an error, which the plain result page shows.
  tester_link::stopWorkers();
  ASSERT_TRUE(waitForPage(resultPage));
  settle();
  for (const char* action : {"status", "cancel"}) {
    const auto requests = loggedWith("v_action", action);
    ASSERT_FALSE(requests.empty()) << action;
    for (const auto& r : requests) EXPECT_EQ(r.request.get_or("v_id"), "1001") << action;
  }
}

TEST_F(PlanTest, TableSelectionAndRowCommands) {
  open();
  useLogDir();
  put(at("logs/Sale 2.json"), R"({"status": "Pass", "comments": "two\nlines", "timestamp": 1700000000})");
  put(at("logs/Sale 3.json"), R"({"status": "Fail", "comments": "", "timestamp": 1700000060})");
  put(at("logs/Sale 4.json"), R"({"status": "Fail", "comments": "\n\nlate start"})");
  put(at("logs/Sale 5.json"), R"({"status": "whatever"})");
  for (const char* suffix : {"_req", "_rsp", "_rct", "_tvl", "_lnv"}) {
    put(at(std::string("logs/Sale 1") + suffix + ".txt"), "x");
    put(at(std::string("logs/Sale 10") + suffix + ".txt"), "x");
  }
  put(at("logs/Sale 1.json"), R"({"status": "Unknown"})");
  openPlan("name,action,amount\nSale 1,sale,1.00\nSale 2,sale,2.00\nSale 3,sale,3.00\nSale 4,sale,4.00\nSale 5,sale,5.00\n");

  // Colours and tooltips from the result files.
  EXPECT_EQ(table()->item(0, 0)->background().color(), QColor(Qt::blue));
  EXPECT_EQ(table()->item(1, 0)->background().color(), QColor(Qt::green));
  EXPECT_EQ(table()->item(2, 0)->background().color(), QColor(Qt::red));
  EXPECT_EQ(table()->item(4, 0)->background().color(), QColor(Qt::blue));
  EXPECT_EQ(table()->item(1, 0)->toolTip(), "11/14/23 10:13 pm");
  EXPECT_TRUE(table()->item(3, 0)->toolTip().isEmpty());
  EXPECT_EQ(table()->item(1, 6)->text(), "two lines");
  EXPECT_EQ(table()->item(1, 6)->toolTip(), "<p>two</p><p>lines</p>");
  EXPECT_EQ(table()->item(3, 6)->toolTip(), "<p>late start</p>");
  EXPECT_EQ(statusLabel(), "Selected: 0/5");

  struct Step {
    const char* button;
    const char* label;
  } steps[] = {
      {"testPlanSelectAll", "Selected: 5/5"},   {"testPlanDeselectAll", "Selected: 0/5"},
      {"testPlanSelectFailed", "Selected: 2/5"}, {"testPlanSelectPassed", "Selected: 3/5"},
      {"testPlanSelectUnknown", "Selected: 5/5"}, {"testPlanDeselectAll", "Selected: 0/5"},
      {"testPlanSelectNotRun", "Selected: 0/5"},
  };
  for (const Step& step : steps) {
    click(step.button);
    EXPECT_EQ(statusLabel(), step.label) << step.button;
  }
  // Another cell's change leaves the count as it is.
  click("testPlanSelectFailed");
  table()->item(0, 6)->setText("changed");
  EXPECT_EQ(statusLabel(), "Selected: 2/5");
  click("testPlanDeselectAll");

  // The context menu: nothing on empty space; Set Status and Edit Comments on a row.
  const auto cellPos = [this](int row) { return table()->visualItemRect(table()->item(row, 1)).center(); };
  const std::size_t before = ui_.asked.size();
  table()->resize(800, 600);
  emit table()->customContextMenuRequested(QPoint(5, table()->viewport()->height() - 2));
  EXPECT_EQ(ui_.asked.size(), before);
  put(at("logs/Sale 3_tvl.txt"), "log");
  ui_.menuAnswers.push_back("Open Tvl Log");
  emit table()->customContextMenuRequested(cellPos(2));
  ASSERT_EQ(ui_.openedFiles.size(), 1u);
  EXPECT_EQ(ui_.openedFiles.back(), qat("logs/Sale 3_tvl.txt"));

  std::filesystem::remove(at("logs/Sale 3.json"));
  ui_.menuAnswers.push_back("Pass");
  emit table()->customContextMenuRequested(cellPos(2));
  EXPECT_EQ(get(at("logs/Sale 3.json")), "{\n    \"comments\": \"\",\n    \"status\": \"Pass\",\n    \"timestamp\": 0\n}\n");
  EXPECT_EQ(table()->item(2, 0)->background().color(), QColor(Qt::green));
  EXPECT_TRUE(table()->item(2, 0)->toolTip().isEmpty());

  ui_.menuAnswers.push_back("Edit Comments");
  QString offered;
  ui_.dialogScripts.push_back(ScriptedTesterUi::accepting([&offered](QDialog& dialog) {
    auto* edit = dialog.findChild<QPlainTextEdit*>();
    ASSERT_NE(edit, nullptr);
    offered = edit->toPlainText();
    edit->setPlainText("edited\ntwice");
  }));
  emit table()->customContextMenuRequested(cellPos(1));
  EXPECT_EQ(offered, "two lines");
  EXPECT_EQ(table()->item(1, 6)->text(), "edited twice");
  EXPECT_EQ(table()->item(1, 0)->background().color(), QColor(Qt::green));

  ui_.menuAnswers.push_back("Copy Comments to Clipboard");
  emit table()->customContextMenuRequested(cellPos(1));
  EXPECT_EQ(ui_.clipboard, "edited twice");

  // Delete Data and the report with nothing checked: asked first, then refused.
  ui_.questionAnswers.push_back(QMessageBox::Ok);
  click("testPlanDeleteData");
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Critical, "Error", "No tests selected", {}}));
  EXPECT_EQ(ui_.asked[ui_.asked.size() - 2].title, "CONFIRM DELETION");
  click("testPlanGenerateReport");
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Critical, "Error", "No tests selected", {}}));

  // Delete Data on "Sale 1": its five logs and its result, and nothing of "Sale 10".
  table()->item(0, 0)->setCheckState(Qt::Checked);
  ui_.questionAnswers.push_back(QMessageBox::Ok);
  click("testPlanDeleteData");
  for (const char* suffix : {"_req", "_rsp", "_rct", "_tvl", "_lnv"}) {
    EXPECT_FALSE(logExists((std::string("Sale 1") + suffix + ".txt").c_str())) << suffix;
    EXPECT_TRUE(logExists((std::string("Sale 10") + suffix + ".txt").c_str())) << suffix;
  }
  EXPECT_FALSE(logExists("Sale 1.json"));
  EXPECT_TRUE(logExists("Sale 2.json"));
  EXPECT_EQ(table()->item(0, 0)->background(), QBrush());
}

// A log set is never overwritten: once the plan closes, the numbered sets go on after the ones
// of the folder in force, whatever became of the folder or its files while the plan was open.
TEST_F(PlanTest, NumberedSetsAfterThePlanNeverOverwriteTheFolders) {
  struct Case {
    const char* name;
    std::function<void()> whilePlanOpen;  // after the plan opened on the empty "logs"
    const char* folder;                   // the folder in force afterwards
    const char* next;                     // the set the next request writes
  } cases[] = {
      {"another folder, holding set 1, committed in the field", [this] { useLogDir("other"); }, "other", "2"},
      {"sets 1 and 7 written into the folder by someone else",
       [this] { put(at("logs/7_rsp.txt"), "kept\n"); }, "logs", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(at("logs"));
    std::filesystem::remove_all(at("other"));
    put(at("other/1_req.txt"), "kept\n");
    open();
    openPlan("name,action,amount,v_action\nPing,,,ping\n");
    put(at("logs/1_req.txt"), "kept\n");
    c.whilePlanOpen();
    w<QAction>("actionClose_Test_Plan")->trigger();
    selectAction("ping");
    line("vantrelFlags")->clear();
    ASSERT_TRUE(sendAndWait());
    const std::string folder = std::string(c.folder) + "/";
    EXPECT_EQ(get(at(folder + "1_req.txt")), "kept\n");
    EXPECT_NE(get(at(folder + c.next + "_req.txt")).find("ping"), std::string::npos)
        << "no set " << c.next << " in " << c.folder;
    closeWindow();
  }
}

// A plan whose tests are named "1" and "2" in a folder where Send! left sets 1 and 2: the plan's
// sets take names of their own, a retry keeps the earlier run's set, the numbering goes on after
// the folder's sets, and Delete Data takes the tests' sets only.
TEST_F(PlanTest, NumberedTestsNeverReplaceSendsSets) {
  open();
  useLogDir();
  line("vantrelFlags")->clear();
  selectAction("ping");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sendAndWait());
    click("restart");
  }
  std::map<std::string, std::string> sent;
  for (const char* file : {"1_req.txt", "1_rsp.txt", "2_req.txt", "2_rsp.txt"}) sent[file] = get(at(std::string("logs/") + file));
  ASSERT_NE(sent["1_req.txt"].find("v_action            = ping"), std::string::npos) << sent["1_req.txt"];
  ASSERT_NE(sent["2_req.txt"].find("v_action            = ping"), std::string::npos) << sent["2_req.txt"];
  const auto sentSetsAsTheyWere = [&] {
    for (const auto& [file, text] : sent) EXPECT_EQ(get(at("logs/" + file)), text) << file;
  };

  openPlan("name,v_action,action,amount\n1,ping,,\n2,ping,,\n");
  line("vantrelFlags")->clear();
  click("testPlanSelectAll");
  ASSERT_TRUE(runPlan());
  ASSERT_TRUE(pressAndWait("testPlanRetry"));
  ASSERT_TRUE(pressAndWait("testPlanNext"));
  click("testPlanNext");
  EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Information, "Done", "All test plans run", {}}));

  sentSetsAsTheyWere();
  // The plan's pings carry no v_id, the form's do.
  for (const char* set : {"1 (1)", "1 (2)", "2 (1)"}) {
    const std::string request = get(at(std::string("logs/") + set + "_req.txt"));
    EXPECT_NE(request.find("v_action            = ping"), std::string::npos) << set;
    EXPECT_EQ(request.find("v_id"), std::string::npos) << set;
    EXPECT_TRUE(logExists((std::string(set) + "_rsp.txt").c_str())) << set;
  }
  EXPECT_NE(result("1").find("\"status\": \"Unknown\""), std::string::npos) << result("1");

  // Delete Data on test "1": both its runs and its verdict, nothing of Send!'s set 1.
  table()->item(0, 0)->setCheckState(Qt::Checked);
  ui_.questionAnswers.push_back(QMessageBox::Ok);
  click("testPlanDeleteData");
  EXPECT_FALSE(logExists("1 (1)_req.txt") || logExists("1 (2)_rsp.txt") || logExists("1.json"));
  sentSetsAsTheyWere();
  EXPECT_TRUE(logExists("2 (1)_req.txt"));

  // Closed, the plan leaves the numbering where the folder's sets end.
  w<QAction>("actionClose_Test_Plan")->trigger();
  line("vantrelFlags")->clear();
  selectAction("ping");
  ASSERT_TRUE(sendAndWait());
  EXPECT_NE(get(at("logs/3_req.txt")).find("v_action            = ping"), std::string::npos);
  sentSetsAsTheyWere();
}

TEST_F(PlanTest, OpeningFailuresAndClosing) {
  open();
  struct Case {
    const char* name;
    const char* csv;  // nullptr: no file
    const char* logDir;
    ScriptedTesterUi::Asked box;
  } cases[] = {
      {"missing file", nullptr, "logs", {ScriptedTesterUi::Kind::Critical, "Test Plan Load Error", "File does not exist", {}}},
      {"no name column", "title,action,amount\nA,sale,1\n", "logs", {ScriptedTesterUi::Kind::Critical, "Error", "Plan data is invalid", {}}},
      {"comment rows only", "name,action,amount\n# A,sale,1\n", "logs",
       {ScriptedTesterUi::Kind::Critical, "Error", "Test plan does not have any valid tests", {}}},
      {"no log folder, chooser cancelled", "name,action,amount\nA,sale,1\n", "",
       {ScriptedTesterUi::Kind::Critical, "Error", "Must have log directory", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(at("logs"));
    line("logDir")->setText(*c.logDir ? qat(c.logDir) : QString());
    std::filesystem::remove(at("plan.csv"));
    if (c.csv) put(at("plan.csv"), c.csv);
    ui_.fileAnswers.push_back(qat("plan.csv"));
    if (!*c.logDir) ui_.fileAnswers.push_back(QString());
    w<QAction>("actionLoad_Test_Plan")->trigger();
    EXPECT_EQ(ui_.asked.back(), c.box);
    EXPECT_EQ(table()->rowCount(), 0);
    EXPECT_EQ(w<QStackedWidget>("Actions")->currentIndex(), 0);
    EXPECT_TRUE(box("vantrelAction")->isEnabled());
  }

  // Open, then close: the key/value page again, its table emptied, the fields enabled.
  setRows({{"a", "1"}});
  openPlan("name,action,amount\nA,sale,1\n");
  EXPECT_EQ(w<QStackedWidget>("Actions")->currentIndex(), 1);
  EXPECT_EQ(w<QLabel>("testPlanFilename")->text(), "plan");
  EXPECT_TRUE(w<QWidget>("renameLogFiles")->isHidden());
  EXPECT_FALSE(line("vantrelCardclass")->isEnabled());
  w<QAction>("actionClose_Test_Plan")->trigger();
  EXPECT_EQ(w<QStackedWidget>("Actions")->currentIndex(), 0);
  EXPECT_EQ(kvs()->rowCount(), 0);
  EXPECT_TRUE(line("vantrelCardclass")->isEnabled());
  EXPECT_EQ(line("vantrelFlags")->text(), "DEVICEONLY");
  // Cancelling the chooser closes the plan that was open.
  openPlan("name,action,amount\nA,sale,1\n");
  ui_.fileAnswers.push_back(QString());
  w<QAction>("actionLoad_Test_Plan")->trigger();
  EXPECT_EQ(w<QStackedWidget>("Actions")->currentIndex(), 0);
  // Nothing checked: the result page says so and nothing is sent.
  openPlan("name,action,amount\nA,sale,1\n");
  line("vantrelFlags")->clear();
  mark();
  click("send");
  EXPECT_EQ(page(), resultPage);
  EXPECT_EQ(resultText(), "No tests selected");
  EXPECT_TRUE(logged().empty());
}

}  // namespace
