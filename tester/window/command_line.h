// The tester's command line: the options that preset the window, the help text and the list
// of saved profiles. Everything the program prints here goes to standard output.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

struct CommandLine {
  // Set: print `output` and end the program with this code (2 bad arguments, 0 help or the
  // profile list, 3 a test plan without a log folder). Unset: start the window with
  // `cmdParams`.
  std::optional<int> exitCode;
  QString output;
  // Long option name -> value as typed; the later of two values wins.
  QHash<QString, QString> cmdParams;
};

// `arguments` is the whole vector, the program's own name first. Any argument beginning with
// "-psn_" (any case) starts the window with no options at all.
CommandLine parseCommandLine(const QStringList& arguments);
