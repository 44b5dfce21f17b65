// The command line: exit codes and exact output for the argument lists that matter, the
// option table's short letters, and the profile listing.
#include "tester/window/command_line.h"

#include <QSet>

#include "tester/testing/qt_print.h"
#include "tester/window/tests/tester_home.h"

namespace {

using Params = QHash<QString, QString>;

// Second line of every rejection message; bad() builds the first line from the exact argument that
// failed.
const char* const kBadArgument = "Use --help to get a list of valid options\n";

// Expected output for a rejected argument: the word exactly as given, including any "=value" part,
// followed by the hint line.
QString bad(const char* argument) {
  return QStringLiteral("Unknown option or invalid option argument: %1\n").arg(QString::fromUtf8(argument)) +
         QString::fromLatin1(kBadArgument);
}

// The help text is compared whole, so any change to an option's wording or column alignment must
// be mirrored here.
const QString kUsage = QStringLiteral(
    "Usage: VantrelTester [OPTIONS]\n"
    "  -u, --username <text>         Trevala username including sub user\n"
    "  -p, --password <text>         Trevala user's password\n"
    "  -l, --location <text>         Vantrel location (host:port)\n"
    "  -s, --sharedsecret <text>     Vantrel shared secret\n"
    "  -f, --flags <text>            Pipe separated list of device flags\n"
    "  -r, --cardclass <text>        Type of card that is expected to be used\n"
    "  -o, --action <text>           Vantrel action that should be performed\n"
    "  -c, --connectivity <text>     Device connectivity method: HID, Serial, Bluetooth, IP, IP Client or None\n"
    "  -a, --path <text>             Device path\n"
    "  -t, --type <text>             Device type\n"
    "      --idlemessage <text>      Default device idle message\n"
    "  -k, --kvs <text>              Key value pair parameters. Format is key=val,key=val...\n"
    "  -d, --logdir <text>           Directory where logs should be stored\n"
    "  -n, --testplan <text>         Test plan file to load\n"
    "  -i, --profile <text>          Profile that should be loaded\n"
    "      --tadmin-username <text>  Tadmin username for pulling log data from Trevala\n"
    "      --tadmin-password <text>  Tadmin password for pulling log data from Trevala\n"
    "      --tadmin-location <text>  Trevala location (host:port) for pulling log data from Trevala\n"
    "      --tadmin-loglevel <text>  Trevala log level\n"
    "      --list-profiles           List saved profiles and exit\n"
    "  -h, --help                    Display this help and exit\n"
    "\n"
    "Environment:\n"
    "  SSL_CERT_FILE=<file>          CA certificates (PEM) trusted where the payment server's certificate\n"
    "                                is checked (pulling log data from Trevala), besides the system's\n");

// Prepends the program name, because parseCommandLine receives a full argument list with the
// program first. The last case in the table builds its list by hand so that "-psn_" sits in that
// first slot.
QStringList argv(std::initializer_list<const char*> words) {
  QStringList list{QStringLiteral("VantrelTester")};
  for (const char* word : words) list.append(QString::fromUtf8(word));
  return list;
}

class CommandLineTest : public TesterHome {};

TEST_F(CommandLineTest, ExitCodesOutputAndParameters) {
  // Stands for "no exit code": value_or maps an absent exitCode to -1, so the cases where the
  // window starts are compared like the others.
  constexpr int kRun = -1;
  // Notable cases: a username without a colon is rejected with 2, and an option given twice keeps
  // the later value. Help wins over other valid options (exit 0 with the usage), but an unknown
  // option next to it still gives 2. A test plan without a log directory gives 3. Short options
  // also accept a glued value, as in -ualice:bob.
  struct Case {
    QStringList arguments;
    int exitCode;  // kRun: the window starts
    QString output;
    Params params;
  } cases[] = {
      {argv({}), kRun, {}, {}},
      {argv({"-u", "alice"}), 2, bad("-u"), {}},
      {argv({"-u", "alice:bob"}), kRun, {}, {{"username", "alice:bob"}}},
      {argv({"--username=alice:bob"}), kRun, {}, {{"username", "alice:bob"}}},
      {argv({"--username=alice"}), 2, bad("--username=alice"), {}},
      {argv({"-ualice:bob", "--password=a=b"}), kRun, {}, {{"username", "alice:bob"}, {"password", "a=b"}}},
      {argv({"-l", "one:1", "--location", "two:2"}), kRun, {}, {{"location", "two:2"}}},
      {argv({"--user", "x:y"}), 2, bad("--user"), {}},
      {argv({"--kvs"}), 2, bad("--kvs"), {}},
      {argv({"-d", "logs", "stray"}), 2, bad("stray"), {}},
      {argv({"-"}), 2, bad("-"), {}},
      {argv({"--help=yes"}), 2, bad("--help=yes"), {}},
      {argv({"--help", "--list-profiles"}), 0, kUsage, {}},
      {argv({"-l", "h:1", "-h"}), 0, kUsage, {}},
      {argv({"--help", "--bogus"}), 2, bad("--bogus"), {}},
      {argv({"--list-profiles"}), 0, QStringLiteral("Profiles:\n"), {}},
      {argv({"-n", "plan.csv"}), 3, QStringLiteral("Error: Test plan requires a log directory"), {}},
      {argv({"--testplan=plan.csv", "-d", "/logs"}), kRun, {}, {{"testplan", "plan.csv"}, {"logdir", "/logs"}}},
      // "-psn_" anywhere, in any case, the program's own name included: no options at all.
      {argv({"-u", "alice", "-psn_0_12345"}), kRun, {}, {}},
      {argv({"-n", "plan.csv", "-PSN_1"}), kRun, {}, {}},
      {{QStringLiteral("-psn_x"), QStringLiteral("--help")}, kRun, {}, {}},
  };
  // Each case checks all three results, labelled with its joined arguments so a failure names the
  // argument list.
  for (const auto& c : cases) {
    const CommandLine result = parseCommandLine(c.arguments);
    const std::string which = c.arguments.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(result.exitCode.value_or(kRun), c.exitCode) << which;
    EXPECT_EQ(result.output, c.output) << which;
    EXPECT_EQ(result.cmdParams, c.params) << which;
  }
}

TEST_F(CommandLineTest, EveryShortLetterNamesItsOption) {
  // Every option appears once with a distinct value, so a short letter bound to the wrong key
  // shows up as a map mismatch. Options with no short letter are given in long form.
  const CommandLine result =
      parseCommandLine(argv({"-u", "a:b", "-p", "P", "-l", "L", "-s", "S", "-f", "F", "-r", "R", "-o", "O", "-c", "C",
                             "-a", "A", "-t", "T", "--idlemessage", "I", "-k", "K", "-d", "D", "-n", "N", "-i", "PR",
                             "--tadmin-username", "TU", "--tadmin-password", "TP", "--tadmin-location", "TL",
                             "--tadmin-loglevel", "TV"}));
  // An exit code here would mean the parser stopped instead of starting the window.
  ASSERT_FALSE(result.exitCode);
  const Params expected{{"username", "a:b"}, {"password", "P"}, {"location", "L"}, {"sharedsecret", "S"},
                        {"flags", "F"}, {"cardclass", "R"}, {"action", "O"}, {"connectivity", "C"},
                        {"path", "A"}, {"type", "T"}, {"idlemessage", "I"}, {"kvs", "K"},
                        {"logdir", "D"}, {"testplan", "N"}, {"profile", "PR"}, {"tadmin-username", "TU"},
                        {"tadmin-password", "TP"}, {"tadmin-location", "TL"}, {"tadmin-loglevel", "TV"}};
  EXPECT_EQ(result.cmdParams, expected);
}

TEST_F(CommandLineTest, ListsSavedProfiles) {
  // One name contains a blank, to show that names are printed quoted and without ".json".
  put(profilesDir() + "/shop one.json", "{}");
  put(profilesDir() + "/lab.json", "{}");
  // The listing still exits 0 when another valid option comes with it.
  const CommandLine result = parseCommandLine(argv({"--list-profiles", "-l", "h:1"}));
  ASSERT_EQ(result.exitCode, 0);
  // The folder's order is the file system's: compare the lines as a set.
  QStringList lines = result.output.split(QLatin1Char('\n'));
  // Four pieces: the heading, two profile lines, and the empty piece after the final newline.
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines.takeFirst(), QStringLiteral("Profiles:"));
  EXPECT_EQ(lines.takeLast(), QString());
  // Each profile line is a tab followed by the name in single quotes.
  EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()), (QSet<QString>{"\t'shop one'", "\t'lab'"}));
}

}  // namespace
