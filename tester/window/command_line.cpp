/*
 * Parses the tester's arguments against one option table, `kOptions`, which also produces the help
 * text. Any "-psn_" argument is checked first. Otherwise the words after the program name go
 * through `base::Options`, and then `--help` and `--list-profiles` are handled. Each given string
 * option is then copied into `cmdParams` under its long name. A test plan without a log directory
 * is refused last.
 */
#include "tester/window/command_line.h"

#include <array>
#include <string>
#include <vector>

#include "base/options.h"
#include "tester/window/profile.h"

namespace {

// One row per option; a boolean row is a flag that takes no value, every other row takes a string.
struct OptionRow {
  char shortName;  // 0: long form only
  const char* longName;
  bool boolean;
  const char* help;
};

// In the order of the help text.
constexpr std::array<OptionRow, 21> kOptions{{
    {'u', "username", false, "Trevala username including sub user"},
    {'p', "password", false, "Trevala user's password"},
    {'l', "location", false, "Vantrel location (host:port)"},
    {'s', "sharedsecret", false, "Vantrel shared secret"},
    {'f', "flags", false, "Pipe separated list of device flags"},
    {'r', "cardclass", false, "Type of card that is expected to be used"},
    {'o', "action", false, "Vantrel action that should be performed"},
    {'c', "connectivity", false, "Device connectivity method: HID, Serial, Bluetooth, IP, IP Client or None"},
    {'a', "path", false, "Device path"},
    {'t', "type", false, "Device type"},
    {0, "idlemessage", false, "Default device idle message"},
    {'k', "kvs", false, "Key value pair parameters. Format is key=val,key=val..."},
    {'d', "logdir", false, "Directory where logs should be stored"},
    {'n', "testplan", false, "Test plan file to load"},
    {'i', "profile", false, "Profile that should be loaded"},
    {0, "tadmin-username", false, "Tadmin username for pulling log data from Trevala"},
    {0, "tadmin-password", false, "Tadmin password for pulling log data from Trevala"},
    {0, "tadmin-location", false, "Trevala location (host:port) for pulling log data from Trevala"},
    {0, "tadmin-loglevel", false, "Trevala log level"},
    {0, "list-profiles", true, "List saved profiles and exit"},
    {'h', "help", true, "Display this help and exit"},
}};

// After the options: the environment the program reads.
const char* const kEnvironmentHelp =
    "Environment:\n"
    "  SSL_CERT_FILE=<file>          CA certificates (PEM) trusted where the payment server's certificate\n"
    "                                is checked (pulling log data from Trevala), besides the system's\n";

// Options are added in table order, so `options.help()` lists them in that order. Only "username"
// gets a validator: "u1" fails the parse, while "u1:s1" passes.
base::Options makeOptions() {
  base::Options options;
  for (const OptionRow& row : kOptions) {
    if (row.boolean) {
      options.add_boolean(row.shortName, row.longName, row.help);
    } else if (std::string_view(row.longName) == "username") {
      // Given as user:subuser.
      options.add_string(row.shortName, row.longName, row.help,
                         [](std::string_view value) { return value.find(':') != std::string_view::npos; });
    } else {
      options.add_string(row.shortName, row.longName, row.help);
    }
  }
  return options;
}

// The explicit length keeps embedded NUL bytes instead of stopping at the first one.
QString text(std::string_view bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

// A result that ends the program never carries options, since `cmdParams` is left empty.
CommandLine finish(int code, QString output) { return CommandLine{code, std::move(output), {}}; }

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    // Returning a default result leaves `exitCode` unset and `cmdParams` empty. This check runs
    // before parsing, so even an otherwise invalid list starts the window.
    if (argument.startsWith(QLatin1String("-psn_"), Qt::CaseInsensitive)) return {};
  }

  std::vector<std::string> words;
  // Index 0 is the program's name and is not an option, so it is skipped.
  for (qsizetype i = 1; i < arguments.size(); ++i) words.push_back(arguments[i].toStdString());
  base::Options options = makeOptions();
  base::Options::Error error;
  if (!options.parse(words, &error)) {
    return finish(2, QStringLiteral("Unknown option or invalid option argument: %1\n"
                                    "Use --help to get a list of valid options\n")
                         .arg(text(error.argument)));
  }

  // Help is checked before the profile list, so giving both prints only the help. An empty
  // argument list yields an empty program name.
  if (options.flag("help")) {
    const QString program = arguments.isEmpty() ? QString() : arguments.first();
    return finish(0, QStringLiteral("Usage: %1 [OPTIONS]\n%2\n%3")
                         .arg(program, text(options.help()), QString::fromLatin1(kEnvironmentHelp)));
  }
  if (options.flag("list-profiles")) {
    QString output = QStringLiteral("Profiles:\n");
    for (const QString& name : Profile::getProfileNames()) output += QStringLiteral("\t'%1'\n").arg(name);
    return finish(0, output);
  }

  CommandLine result;
  // Flags are skipped here; only string options that were actually given become entries, keyed by
  // their long name.
  for (const OptionRow& row : kOptions) {
    if (!row.boolean && options.given(row.longName)) {
      result.cmdParams.insert(QLatin1String(row.longName), text(options.value(row.longName)));
    }
  }
  // This check runs after collection, so it applies however the two options were ordered on the
  // line.
  if (result.cmdParams.contains(QStringLiteral("testplan")) && !result.cmdParams.contains(QStringLiteral("logdir"))) {
    return finish(3, QStringLiteral("Error: Test plan requires a log directory"));
  }
  return result;
}
