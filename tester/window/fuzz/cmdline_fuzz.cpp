// Arbitrary argument lists (the input split at NUL bytes, the program's name first). Every list
// ends in one of the four exit codes or starts the window with values of known options only,
// never a test plan without a log folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/testing/fuzz_check.h"
#include "tester/window/command_line.h"
#include "tester/window/fuzz/fuzz_home.h"

namespace {

const char* const kStringOptions[] = {
    "username", "password", "location", "sharedsecret", "flags", "cardclass", "action", "connectivity",
    "path", "type", "idlemessage", "kvs", "logdir", "testplan", "profile", "tadmin-username",
    "tadmin-password", "tadmin-location", "tadmin-loglevel",
};

bool known(const QString& name) {
  for (const char* option : kStringOptions) {
    if (name == QLatin1String(option)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A home of the run's own, so that --list-profiles lists nothing of the machine's.
  FuzzHome::path();
  QStringList arguments;
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      arguments.append(QString::fromUtf8(text + start, static_cast<qsizetype>(i - start)));
      start = i + 1;
    }
  }

  const CommandLine result = parseCommandLine(arguments);
  if (result.exitCode) {
    const int code = *result.exitCode;
    FUZZ_CHECK(code >= 0 && code <= 3);
    FUZZ_CHECK(!result.output.isEmpty());
    FUZZ_CHECK(result.cmdParams.isEmpty());
    return 0;
  }
  FUZZ_CHECK(result.output.isEmpty());
  for (auto it = result.cmdParams.cbegin(); it != result.cmdParams.cend(); ++it) FUZZ_CHECK(known(it.key()));
  if (result.cmdParams.contains(QStringLiteral("username"))) {
    FUZZ_CHECK(result.cmdParams.value(QStringLiteral("username")).contains(QLatin1Char(':')));
  }
  FUZZ_CHECK(!result.cmdParams.contains(QStringLiteral("testplan")) || result.cmdParams.contains(QStringLiteral("logdir")));
  return 0;
}
