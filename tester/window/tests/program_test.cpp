// VantrelTester as a process: what its command line answers, and with which exit code, before
// any window is made (no display is needed).
#include <QProcess>
#include <QProcessEnvironment>

#include "tester/testing/qt_print.h"
#include "tester/window/tests/tester_home.h"

namespace {

// Fixture over TesterHome; the shown code uses its home_ folder, put() and profilesDir(), so each
// test gets its own home and profile folders.
class ProgramTest : public TesterHome {
protected:
  struct Run {
    // Starts at -1, but run() always overwrites it from exitCode().
    int code = -1;
    QString out;
    QString err;
  };
  // Starts the built tester binary with HOME set to the fixture's home_ and XDG_CONFIG_HOME set to
  // qat("cfg"), so profiles are read from the test's own folders and not the user's. It waits up
  // to 60 seconds. A timeout fails the expectation with the argument line but still returns
  // whatever was read. Both streams are decoded from the local 8-bit encoding.
  Run run(const QStringList& arguments) const {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home_.string()));
    env.insert("XDG_CONFIG_HOME", qat("cfg"));
    process.setProcessEnvironment(env);
    process.start(VANTREL_TESTER_PATH, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << arguments.join(' ').toStdString();
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
  }
};

TEST_F(ProgramTest, CommandLineAnswers) {
  // The usage line names the program by the exact path it was started with, which is
  // VANTREL_TESTER_PATH.
  const QString usage = QStringLiteral("Usage: %1 [OPTIONS]\n").arg(VANTREL_TESTER_PATH);
  // %1 is filled in per case with the argument the parser rejected.
  const QString unknown = QStringLiteral("Unknown option or invalid option argument: %1\nUse --help to get a list of valid options\n");
  // The table pins the exit codes: 0 for help and listing, 2 for a parse failure (reported even
  // when --help is also given) and 3 for a plan without a log folder.
  struct Case {
    const char* name;
    QStringList arguments;
    int code;
    QString out;  // exact, or the start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"help", {"--help"}, 0, usage, true},
      {"help wins over the profile list", {"-h", "--list-profiles"}, 0, usage, true},
      {"a failed parse is answered before help", {"--help", "--bogus"}, 2, unknown.arg("--bogus")},
      {"a user name without a colon", {"-u", "alice"}, 2, unknown.arg("-u")},
      {"a stray word", {"-l", "host:1", "stray"}, 2, unknown.arg("stray")},
      {"a test plan without a log folder", {"-n", "plan.csv"}, 3, "Error: Test plan requires a log directory"},
      {"no profiles", {"--list-profiles"}, 0, "Profiles:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(r.out.startsWith(c.out)) << r.out.toStdString();
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // Every answer, errors included, goes to standard output, so standard error must stay empty.
    EXPECT_EQ(r.err, "");
  }
  // One option line is checked in full, which pins the column layout of the help text.
  EXPECT_TRUE(run({"--help"}).out.contains("  -h, --help                    Display this help and exit\n"));

  // A profile file "lane 3.json" is listed by its base name, tab-indented and in single quotes,
  // with the space kept; "-u alice:bob" has a colon, so it parses and does not stop the listing.
  put(profilesDir() + "/lane 3.json", "{}");
  const Run listed = run({"--list-profiles", "-u", "alice:bob"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "Profiles:\n\t'lane 3'\n");
}

}  // namespace
