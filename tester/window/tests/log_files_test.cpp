// Log sets and result files in a real folder: the counter, writing with secrets masked,
// choosing the log to open, renaming, and the read-merge-write of result files.
#include "tester/window/log_files.h"

#include <QJsonDocument>
#include <QJsonObject>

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

TEST_F(LogFilesTest, WritingASet) {
  // Outside a plan the set is numbered; the folder is made, private.
  logs.logCounter = 5;
  ASSERT_TRUE(logs.writeLog(u8("action = sale"), u8("_req"), false, {}));
  EXPECT_EQ(get(log("5_req.txt")), "action = sale\n");
  EXPECT_EQ(modeOf(log("5_req.txt")), 0600u);
  EXPECT_EQ(modeOf(log("")), 0700u);

  // During a run each set is named after the running test.
  const QList<testplan_test_t> queue{test("Sale 1"), test("Sale 2")};
  for (const QString& suffix : logfile_postfixes) ASSERT_TRUE(logs.writeLog(suffix, suffix, true, queue));
  for (const char* suffix : {"_req", "_rsp", "_rct", "_tvl", "_lnv"}) {
    EXPECT_EQ(get(log(std::string("Sale 1") + suffix + ".txt")), std::string(suffix) + "\n");
  }
  // Written again (a retry): replaced, not appended.
  ASSERT_TRUE(logs.writeLog(u8("again"), u8("_rsp"), true, queue));
  EXPECT_EQ(get(log("Sale 1_rsp.txt")), "again\n");

  // Nothing to write: a plan with an empty queue, a test name leaving the folder, no folder.
  EXPECT_FALSE(logs.writeLog(u8("x"), u8("_req"), true, {}));
  EXPECT_FALSE(logs.writeLog(u8("x"), u8("_req"), true, {test("../x")}));
  EXPECT_FALSE(std::filesystem::exists(at("x_req.txt")));
  logs.currentLogDir.clear();
  EXPECT_FALSE(logs.writeLog(u8("x"), u8("_req"), false, {}));
}

TEST_F(LogFilesTest, SecretsAreMaskedInEveryLog) {
  const QString request = u8(
      "action         = sale\n"
      "password       = hunter2\n"
      "username       = user:sub\n"
      "v_sharedsecret = s3cret\n");
  logs.logCounter = 1;
  for (const QString& suffix : logfile_postfixes) ASSERT_TRUE(logs.writeLog(request, suffix, false, {}));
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
  for (const char* file : {"Sale 1_tvl.txt", "Sale 2_tvl.txt", "visa_tvl.txt", "4_tvl.txt"}) put(log(file), "x");
  const QList<testplan_test_t> queue{test("Sale 2")};
  struct Case {
    const char* name;
    bool planLoaded;
    QList<testplan_test_t> queue;
    const char* prefix;
    const char* opened;  // base name, or "" for nothing
  } cases[] = {
      {"Sale 1", true, queue, "visa", "Sale 1"},
      {"", true, queue, "visa", "Sale 2"},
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
