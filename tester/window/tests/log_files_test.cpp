// Log sets and result files in a real folder: the counter, writing with secrets masked,
// choosing the log to open, renaming, and the read-merge-write of result files.
#include "tester/window/log_files.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tester/testing/qt_print.h"
#include "tester/window/tests/tester_home.h"

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

testplan_test_t test(const char* name) {
  testplan_test_t t;
  t.name = u8(name);
  return t;
}

class LogFilesTest : public TesterHome {
protected:
  void SetUp() override {
    TesterHome::SetUp();
    logs.currentLogDir = qat("logs");
  }
  std::string log(const std::string& file) const { return at("logs/" + file); }

  LogFiles logs;
};

TEST_F(LogFilesTest, Names) {
  EXPECT_EQ(logfile_postfixes, (QStringList{"_req", "_rsp", "_rct", "_tvl", "_lnv"}));
  EXPECT_EQ(logFilePath(u8("/l"), u8("Sale 1"), u8("_req")), u8("/l/Sale 1_req.txt"));
  EXPECT_EQ(resultFilePath(u8("/l"), u8("Sale 1")), u8("/l/Sale 1.json"));
}

TEST_F(LogFilesTest, Counter) {
  const unsigned long kMax = ~0UL;
  struct Case {
    std::vector<std::string> files;
    unsigned long counter;
  } cases[] = {
      {{"3_req.txt", "12_lnv.txt", "7_notes.txt"}, 13},
      {{}, 1},
      {{"5_reqXtxt", "x9_req.txt", "9_REQ.txt", "9_req.txt.bak", "9.txt", "_req.txt"}, 6},
      {{"007_rct.txt", "2_tvl.txt"}, 8},
      {{"99999999999999999999999_req.txt", "18446744073709551615_rsp.txt", "4_rsp.txt"}, 5},
      {{"18446744073709551614_rsp.txt"}, kMax},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(log(""));
    std::filesystem::create_directories(log(""));
    for (const auto& file : c.files) put(log(file), "x");
    logs.updateLogDirCnt();
    EXPECT_EQ(logs.logCounter, c.counter) << (c.files.empty() ? "" : c.files.front());
  }

  // A folder named like a log and a symbolic link to one do not count.
  std::filesystem::remove_all(log(""));
  put(log("3_req.txt"), "x");
  std::filesystem::create_directories(log("20_req.txt"));
  put(at("elsewhere/30_rsp.txt"), "x");
  std::filesystem::create_symlink(at("elsewhere/30_rsp.txt"), log("30_rsp.txt"));
  logs.updateLogDirCnt();
  EXPECT_EQ(logs.logCounter, 4u);

  // No folder on disk, or none set.
  logs.currentLogDir = qat("missing");
  logs.updateLogDirCnt();
  EXPECT_EQ(logs.logCounter, 1u);
  logs.currentLogDir.clear();
  logs.logCounter = 9;
  logs.updateLogDirCnt();
  EXPECT_EQ(logs.logCounter, 1u);
}

// One file of a set, as the window hands it over.
QList<QPair<QString, QString>> oneFile(const char* suffix, const char* text) { return {{u8(suffix), u8(text)}}; }

TEST_F(LogFilesTest, WritingASet) {
  // Outside a plan the set is numbered; the folder is made, private.
  logs.logCounter = 5;
  EXPECT_EQ(logs.writeLogSet(oneFile("_req", "action = sale"), false, {}), u8("5"));
  EXPECT_EQ(get(log("5_req.txt")), "action = sale\n");
  EXPECT_EQ(modeOf(log("5_req.txt")), 0600u);
  EXPECT_EQ(modeOf(log("")), 0700u);
  EXPECT_EQ(logs.logCounter, 6u);

  // During a run each set is named after the running test, all its files at once.
  const QList<testplan_test_t> queue{test("Sale 1"), test("Sale 2")};
  QList<QPair<QString, QString>> set;
  for (const QString& suffix : logfile_postfixes) set.append({suffix, suffix});
  EXPECT_EQ(logs.writeLogSet(set, true, queue), u8("Sale 1"));
  for (const char* suffix : {"_req", "_rsp", "_rct", "_tvl", "_lnv"}) {
    EXPECT_EQ(get(log(std::string("Sale 1") + suffix + ".txt")), std::string(suffix) + "\n");
  }
  EXPECT_EQ(logs.logCounter, 6u) << "a plan's set takes no number";

  // Nothing to write: an empty set, a plan with an empty queue, a test name leaving the folder,
  // no folder.
  EXPECT_TRUE(logs.writeLogSet({}, false, {}).isEmpty());
  EXPECT_TRUE(logs.writeLogSet(oneFile("_req", "x"), true, {}).isEmpty());
  EXPECT_TRUE(logs.writeLogSet(oneFile("_req", "x"), true, {test("../x")}).isEmpty());
  EXPECT_FALSE(std::filesystem::exists(at("x_req.txt")));
  logs.currentLogDir.clear();
  EXPECT_TRUE(logs.writeLogSet(oneFile("_req", "x"), false, {}).isEmpty());
  EXPECT_EQ(logs.logCounter, 6u);
}

// A set never takes a name another set in the folder has: numbered sets skip numbers that have
// a file, a test's runs count on after its latest, and a test named by a bare number keeps off
// the numbered sets' names. Every earlier file stays as it was.
TEST_F(LogFilesTest, NoSetIsWrittenOver) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the folder before; "@": a dangling symbolic link
    unsigned long counter;
    const char* test;               // nullptr: outside a plan
    std::vector<const char*> sets;  // the names of three sets written in turn
    unsigned long counterAfter;
  } cases[] = {
      {"numbered, 6 and 7 taken by a file each", {"6_rct.txt", "7_lnv.txt"}, 5, nullptr, {"5", "8", "9"}, 10},
      {"numbered, a dangling link holds its name", {"@5_tvl.txt"}, 5, nullptr, {"6", "7", "8"}, 9},
      {"a test's runs", {}, 1, "Sale 1", {"Sale 1", "Sale 1 (2)", "Sale 1 (3)"}, 1},
      {"runs go on after the highest, gaps stay", {"Sale 1 (4)_rsp.txt"}, 1, "Sale 1",
       {"Sale 1 (5)", "Sale 1 (6)", "Sale 1 (7)"}, 1},
      {"a run's name taken by another file", {"Sale 1_req.txt", "Sale 1 (3)_lnv.txt"}, 1, "Sale 1",
       {"Sale 1 (4)", "Sale 1 (5)", "Sale 1 (6)"}, 1},
      {"a test named 1 beside Send!'s sets 1 and 2", {"1_req.txt", "1_rct.txt", "2_rsp.txt"}, 3, "1",
       {"1 (1)", "1 (2)", "1 (3)"}, 3},
      {"a bare number with zeros", {}, 1, "007", {"007 (1)", "007 (2)", "007 (3)"}, 1},
      {"a name with pattern and format characters", {}, 1, "a.b (x)+%1",
       {"a.b (x)+%1", "a.b (x)+%1 (2)", "a.b (x)+%1 (3)"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(log(""));
    std::filesystem::create_directories(log(""));
    for (const std::string& file : c.files) {
      if (file.front() == '@') {
        std::filesystem::create_symlink(at("nowhere"), log(file.substr(1)));
      } else {
        put(log(file), "earlier " + file);
      }
    }
    logs.logCounter = c.counter;
    const QList<testplan_test_t> queue = c.test ? QList<testplan_test_t>{test(c.test)} : QList<testplan_test_t>{};
    for (const char* expected : c.sets) {
      QList<QPair<QString, QString>> set;
      for (const QString& suffix : logfile_postfixes) set.append({suffix, u8(expected)});
      EXPECT_EQ(logs.writeLogSet(set, c.test != nullptr, queue), u8(expected));
      EXPECT_EQ(get(log(std::string(expected) + "_lnv.txt")), std::string(expected) + "\n");
    }
    EXPECT_EQ(logs.logCounter, c.counterAfter);
    for (const std::string& file : c.files) {
      if (file.front() == '@') {
        EXPECT_TRUE(std::filesystem::is_symlink(log(file.substr(1))));
      } else {
        EXPECT_EQ(get(log(file)), "earlier " + file);
      }
    }
    if (c.test) {
      const QStringList sets = logs.testLogSets(u8(c.test));
      ASSERT_FALSE(sets.isEmpty());
      EXPECT_EQ(sets.last(), u8(c.sets.back())) << "the latest set is the last written";
    }
  }
}

// A name that an earlier look found free but another writer took before the set arrived: the
// set moves on to the next name, and the other writer's file stays.
TEST_F(LogFilesTest, ANameTakenInTheMeantime) {
  put(log("A_rsp.txt"), "theirs");
  QStringList offered{u8("A"), u8("B")};
  const auto next = [&] { return offered.isEmpty() ? QString() : offered.takeFirst(); };
  EXPECT_EQ(publishLogSet(logs.currentLogDir, {{u8("_req"), "mine req"}, {u8("_rsp"), "mine rsp"}}, next), u8("B"));
  EXPECT_EQ(get(log("A_rsp.txt")), "theirs");
  EXPECT_FALSE(std::filesystem::exists(log("A_req.txt")));
  EXPECT_EQ(get(log("B_req.txt")), "mine req");
  EXPECT_EQ(get(log("B_rsp.txt")), "mine rsp");

  // No name left: nothing at all.
  offered = {u8("A")};
  EXPECT_TRUE(publishLogSet(logs.currentLogDir, {{u8("_req"), "x"}, {u8("_rsp"), "y"}}, next).isEmpty());
  EXPECT_FALSE(std::filesystem::exists(log("A_req.txt")));
  // Nothing of the writers is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(log(""))) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

// The names in the folder, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A tester stopped while it writes a set (here a child process that ends at one of the steps):
// once the folder comes into force again, the set is there whole or not at all, and nothing of
// the writer is left.
TEST_F(LogFilesTest, ACrashMidSetLeavesItWholeOrNotAtAll) {
  const std::vector<std::string> earlier{"1_req.txt", "1_rsp.txt"};
  struct Case {
    const char* test;  // nullptr: a numbered set
    int stopAt;        // files in place when the writer stops; -1: right after the commit
    std::vector<std::string> after;
    unsigned long counter;  // once the folder is in force again
  } cases[] = {
      {nullptr, 1, earlier, 2},
      {nullptr, 4, earlier, 2},
      {nullptr, 5, earlier, 2},
      {nullptr, -1, {"1_req.txt", "1_rsp.txt", "2_lnv.txt", "2_rct.txt", "2_req.txt", "2_rsp.txt", "2_tvl.txt"}, 3},
      {"1", 2, earlier, 2},
      {"1",
       -1,
       {"1 (1)_lnv.txt", "1 (1)_rct.txt", "1 (1)_req.txt", "1 (1)_rsp.txt", "1 (1)_tvl.txt", "1_req.txt", "1_rsp.txt"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.test ? c.test : "numbered") << " stopped at " << c.stopAt);
    std::filesystem::remove_all(log(""));
    for (const std::string& file : earlier) put(log(file), "earlier");
    logs.updateLogDirCnt();
    ASSERT_EQ(logs.logCounter, 2u);

    QList<QPair<QString, QString>> set;
    for (const QString& suffix : logfile_postfixes) set.append({suffix, u8("new ") + suffix});
    const QList<testplan_test_t> queue = c.test ? QList<testplan_test_t>{test(c.test)} : QList<testplan_test_t>{};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      logs.writeLogSet(set, c.test != nullptr, queue, [&](int placed) {
        if (placed == c.stopAt) ::_exit(0);
      });
      ::_exit(1);  // not stopped: the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    logs.updateLogDirCnt();
    EXPECT_EQ(listing(log("")), c.after);
    EXPECT_EQ(logs.logCounter, c.counter);
    for (const std::string& file : earlier) EXPECT_EQ(get(log(file)), "earlier");
    if (c.stopAt == -1) {
      const std::string base = c.test ? std::string(c.test) + " (1)" : "2";
      EXPECT_EQ(get(log(base + "_tvl.txt")), "new _tvl\n");
    }
  }
}

// A writer still at work (stopped on its way, its staging folder locked) is left alone by a
// second tester settling the folder, and ends its set whole.
TEST_F(LogFilesTest, AWriterAtWorkIsLeftAlone) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const QList<QPair<QString, QString>> set{{u8("_req"), u8("req")}, {u8("_rsp"), u8("rsp")}};
    const QString written = logs.writeLogSet(set, false, {}, [&](int placed) {
      if (placed != 1) return;
      char go = 0;
      (void)!::write(fromChild[1], "s", 1);
      (void)!::read(toChild[0], &go, 1);
    });
    ::_exit(written == u8("1") ? 0 : 1);
  }
  char stopped = 0;
  ASSERT_EQ(::read(fromChild[0], &stopped, 1), 1);
  LogFiles other;
  other.currentLogDir = logs.currentLogDir;
  other.updateLogDirCnt();
  EXPECT_TRUE(std::filesystem::exists(log("1_req.txt")));
  EXPECT_EQ(other.logCounter, 2u);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(listing(log("")), (std::vector<std::string>{"1_req.txt", "1_rsp.txt"}));
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

TEST_F(LogFilesTest, SecretsAreMaskedInEveryLog) {
  const QString request = u8(
      "action         = sale\n"
      "password       = hunter2\n"
      "username       = user:sub\n"
      "v_sharedsecret = s3cret\n");
  logs.logCounter = 1;
  QList<QPair<QString, QString>> set;
  for (const QString& suffix : logfile_postfixes) set.append({suffix, request});
  ASSERT_EQ(logs.writeLogSet(set, false, {}), u8("1"));
  for (const char* suffix : {"_req", "_rsp", "_rct", "_tvl", "_lnv"}) {
    EXPECT_EQ(get(log(std::string("1") + suffix + ".txt")),
              "action         = sale\n"
              "password       = ****\n"
              "username       = user:sub\n"
              "v_sharedsecret = ****\n\n");
  }

  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"password=abc", "password=****"},
      {"  PassWord\t=  a b c\r\nnext = 1", "  PassWord\t=  ****\r\nnext = 1"},
      {"V_SHAREDSECRET =", "V_SHAREDSECRET =****"},
      {"mypassword = keep\npassword_hint = keep\nnote = password = keep", "mypassword = keep\npassword_hint = keep\nnote = password = keep"},
      {"password", "password"},
      {"trackdata = ;4111111111111111=30121010000012345678?\ncv = 123\nPIN=041234FFFFFFFFFF",
       "trackdata = ****\ncv = ****\nPIN=****"},
      {"account = 4111111111111111\nexpdate = 1230", "account = XXXXXXXXXXXX1111\nexpdate = 1230"},
      {"account=4111 1111 1111 1111", "account=XXXX XXXX XXXX 1111"},
      {"account = XXXXXXXXXXXX1111", "account = XXXXXXXXXXXX1111"},
      {"account = 12345", "account = 12345"},
      {"e_account = 411111XXXXXX1111|ABCDEF", "e_account = 411111XXXXXX1111|ABCDEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskLogSecrets(u8(c.text)), u8(c.masked)) << c.text;
}

TEST_F(LogFilesTest, WhichLogOpens) {
  for (const char* file : {"Sale 1_tvl.txt", "Sale 2_tvl.txt", "Sale 2 (3)_tvl.txt", "Sale 2 (12)_rsp.txt",
                           "visa_tvl.txt", "4_tvl.txt", "7 (2)_tvl.txt", "7_tvl.txt"}) {
    put(log(file), "x");
  }
  const QList<testplan_test_t> queue{test("Sale 2")};
  struct Case {
    const char* name;
    bool planLoaded;
    QList<testplan_test_t> queue;
    const char* prefix;
    const char* opened;  // base name, or "" for nothing
  } cases[] = {
      {"Sale 1", true, queue, "visa", "Sale 1"},
      // A test's latest run is the one of the highest number; its set may lack the log.
      {"", true, queue, "visa", ""},
      {"Sale 2", false, {}, "", ""},
      // A test named by a number: its runs, never the numbered set of that name.
      {"7", false, {}, "", "7 (2)"},
      {"", true, {}, "visa", ""},
      {"", false, queue, "visa", "visa"},
      {"", false, {}, "", "4"},
      {"Sale 3", false, {}, "", ""},
  };
  logs.logCounter = 5;
  for (const auto& c : cases) {
    logs.logPrefix = u8(c.prefix);
    const QString opened = logs.logToOpen(u8(c.name), u8("_tvl"), c.planLoaded, c.queue);
    EXPECT_EQ(opened, *c.opened ? logFilePath(logs.currentLogDir, u8(c.opened), u8("_tvl")) : QString()) << c.name;
  }
  EXPECT_EQ(logs.logToOpen(u8("Sale 1"), u8("_lnv"), false, {}), QString());
  EXPECT_EQ(logs.logToOpen(u8("Sale 2"), u8("_rsp"), false, {}), logFilePath(logs.currentLogDir, u8("Sale 2 (12)"), u8("_rsp")));
  EXPECT_EQ(logs.testLogSets(u8("Sale 2")), (QStringList{u8("Sale 2"), u8("Sale 2 (3)"), u8("Sale 2 (12)")}));
  EXPECT_EQ(logs.testLogSets(u8("7")), (QStringList{u8("7 (2)")}));
}

TEST_F(LogFilesTest, RenamingTheLastSet) {
  put(log("4_req.txt"), "request");
  put(log("4_rsp.txt"), "response");
  put(log("4_rct.txt"), "receipt");
  put(log("visa_rsp.txt"), "older");
  logs.logCounter = 5;

  const WindowMessage refused = logs.renameLogFiles(QString());
  EXPECT_EQ(refused.kind, WindowMessage::Kind::critical);
  EXPECT_EQ(refused.title + u8("/") + refused.text, u8("Error/Prefix cannot be empty"));
  EXPECT_TRUE(logs.logPrefix.isEmpty());

  const WindowMessage done = logs.renameLogFiles(u8("visa"));
  EXPECT_EQ(done.kind, WindowMessage::Kind::information);
  EXPECT_EQ(done.title + u8("/") + done.text, u8("Complete/Log files renamed"));
  EXPECT_EQ(logs.logPrefix, u8("visa"));
  EXPECT_EQ(get(log("visa_req.txt")), "request");
  EXPECT_EQ(get(log("visa_rct.txt")), "receipt");
  // The existing target stays; its source is left where it was.
  EXPECT_EQ(get(log("visa_rsp.txt")), "older");
  EXPECT_EQ(get(log("4_rsp.txt")), "response");
  EXPECT_FALSE(std::filesystem::exists(log("4_req.txt")));
  EXPECT_FALSE(std::filesystem::exists(log("visa_tvl.txt")));
  // The log buttons now open the renamed files.
  EXPECT_EQ(logs.logToOpen({}, u8("_req"), false, {}), logFilePath(logs.currentLogDir, u8("visa"), u8("_req")));
}

TEST_F(LogFilesTest, ResultFileMerge) {
  struct Stored {
    const char* what;
    const char* content;  // nullptr: no file
  } stored[] = {
      {"missing", nullptr},
      {"unparsable", "{\"status\":"},
      {"no status", R"({"comments":"old","timestamp":5})"},
      {"stored", R"({"status":"PASS","comments":"old","timestamp":5})"},
  };
  struct Caller {
    const char* what;
    testplan_test_status_t status;
    bool setStatus;
    const char* comments;
    bool setComments;
    qint64 timestamp;
    bool setTimestamp;
    // Expected file per stored state above: status, comments, timestamp.
    std::array<std::tuple<const char*, const char*, qint64>, 4> expected;
  } callers[] = {
      {"verdict", TESTPLAN_TEST_STATUS_FAIL, true, "bad\nreceipt", true, 1700000000, true,
       {{{"Fail", "bad\nreceipt", 1700000000}, {"Fail", "bad\nreceipt", 1700000000},
         {"Fail", "bad\nreceipt", 1700000000}, {"Fail", "bad\nreceipt", 1700000000}}}},
      {"set status", TESTPLAN_TEST_STATUS_PASS, true, "ignored", false, 99, false,
       {{{"Pass", "", 0}, {"Pass", "", 0}, {"Pass", "old", 5}, {"Pass", "old", 5}}}},
      {"edit comments", TESTPLAN_TEST_STATUS_FAIL, false, "new é", true, 99, false,
       {{{"Unknown", "new é", 0}, {"Unknown", "new é", 0}, {"Not Run", "new é", 5}, {"Pass", "new é", 5}}}},
  };
  for (const auto& caller : callers) {
    for (std::size_t s = 0; s < std::size(stored); ++s) {
      std::filesystem::remove_all(log(""));
      if (stored[s].content) put(log("Sale 1.json"), stored[s].content);
      ASSERT_TRUE(logs.writeTestPlanResult(u8("Sale 1"), caller.status, caller.setStatus, u8(caller.comments),
                                           caller.setComments, caller.timestamp, caller.setTimestamp));
      const auto [status, comments, timestamp] = caller.expected[s];
      const QJsonObject expected{{"status", u8(status)}, {"comments", u8(comments)}, {"timestamp", timestamp}};
      EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(get(log("Sale 1.json")))).object(), expected)
          << caller.what << " / " << stored[s].what;
      EXPECT_EQ(modeOf(log("Sale 1.json")), 0600u);
    }
  }

  // Nothing stored without a name, with a name that leaves the folder, or without a folder.
  std::filesystem::remove_all(log(""));
  EXPECT_FALSE(logs.writeTestPlanResult(QString(), TESTPLAN_TEST_STATUS_PASS, true, {}, false, 0, false));
  EXPECT_FALSE(logs.writeTestPlanResult(u8("../Sale"), TESTPLAN_TEST_STATUS_PASS, true, {}, false, 0, false));
  EXPECT_FALSE(std::filesystem::exists(log("")));
  logs.currentLogDir.clear();
  EXPECT_FALSE(logs.writeTestPlanResult(u8("Sale"), TESTPLAN_TEST_STATUS_PASS, true, {}, false, 0, false));
}

}  // namespace
