// Arbitrary bytes as a profile, the settings file and a test's result file. Whatever loads
// holds only Latin-1 text and comes back unchanged after a save; a result merged into any
// file is one the build reads back with the status that was set.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/fuzz_check.h"
#include "tester/window/fuzz/fuzz_home.h"
#include "tester/window/log_files.h"
#include "tester/window/profile.h"
#include "tester/window/settings.h"

namespace {

// The folders the files go to, in a home of the run's own.
const std::string& home() {
  static const std::string dir = [] {
    const std::string& path = FuzzHome::path();
    std::filesystem::create_directories(path + "/cfg/Quorvane/VantrelTester/profiles");
    std::filesystem::create_directories(path + "/logs");
    return path;
  }();
  return dir;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bool isLatin1(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() > 0xFF) return false;
  }
  return true;
}

std::array<QString, 5> profileValues(const Profile& p) {
  return {p.getTrevalaPassword(), p.getVantrelSharedSecret(), p.getDevieIdleMessage(), p.getTAdminLogLevel(),
          p.getTestPlanFilename()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = home();

  put(dir + "/cfg/Quorvane/VantrelTester/profiles/f.json", data, size);
  {
    Profile profile(QStringLiteral("f"));
    const auto loaded = profileValues(profile);
    for (const QString& value : loaded) FUZZ_CHECK(isLatin1(value));
    profile.saveProfile();
    FUZZ_CHECK(profileValues(Profile(QStringLiteral("f"))) == loaded);
  }

  put(dir + "/cfg/Quorvane/VantrelTester/settings.json", data, size);
  {
    Settings settings;
    const QString log = settings.getLastLogDir();
    const QString last = settings.getLastProfile();
    const bool remember = settings.getRememberProfile();
    FUZZ_CHECK(isLatin1(log) && isLatin1(last));
    settings.saveSettings();
    const Settings again;
    FUZZ_CHECK(again.getLastLogDir() == log && again.getLastProfile() == last && again.getRememberProfile() == remember);
  }

  put(dir + "/logs/t.json", data, size);
  {
    LogFiles logs;
    logs.currentLogDir = QString::fromStdString(dir + "/logs");
    const auto stored = readTestPlanResult(logs.currentLogDir, QStringLiteral("t"));
    if (stored) FUZZ_CHECK(isLatin1(stored->status) && isLatin1(stored->comments));
    FUZZ_CHECK(logs.writeTestPlanResult(QStringLiteral("t"), TESTPLAN_TEST_STATUS_FAIL, true, {}, false, 0, false));
    const auto merged = readTestPlanResult(logs.currentLogDir, QStringLiteral("t"));
    FUZZ_CHECK(merged && testPlanStatusFromString(merged->status) == TESTPLAN_TEST_STATUS_FAIL);
    FUZZ_CHECK(merged->comments == (stored ? stored->comments : QString()));
    FUZZ_CHECK(merged->timestamp == (stored ? stored->timestamp : 0));
  }
  return 0;
}
