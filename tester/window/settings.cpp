/*
 * Reads and writes the Settings record as a JSON object with two groups, "lastdirs" (log,
 * testplan) and "profile" (remember, last), through the tester_files helpers. The constructor
 * works out the file path and loads it at once. Empty stored folders fall back to the home folder
 * only when they are read back, so an empty value is what gets saved.
 */
#include "tester/window/settings.h"

#include <QDir>
#include <QJsonObject>

#include "tester/window/tester_files.h"

namespace {

const QString kLastDirs = QStringLiteral("lastdirs");
const QString kLog = QStringLiteral("log");
const QString kTestPlan = QStringLiteral("testplan");
const QString kProfile = QStringLiteral("profile");
const QString kRemember = QStringLiteral("remember");
const QString kLast = QStringLiteral("last");

QString orHome(const QString& dir) { return dir.isEmpty() ? QDir::homePath() : dir; }

}  // namespace

Settings::Settings() {
  const QString dir = getSettingsDir();
  // With no configuration folder, path_ stays empty.
  if (!dir.isEmpty()) path_ = dir + QStringLiteral("/settings.json");
  loadSettings();
}

QString Settings::getSettingsDir() { return testerConfigDir(); }

void Settings::loadSettings() {
  const auto document = readJsonFile(path_);
  if (!document) return;
  const QJsonObject root = document->object();
  if (const QJsonValue dirs = root.value(kLastDirs); dirs.isObject()) {
    lastLogDir_ = latin1Member(dirs.toObject(), kLog);
    lastTestPlanDir_ = latin1Member(dirs.toObject(), kTestPlan);
  }
  if (const QJsonValue profile = root.value(kProfile); profile.isObject()) {
    // A missing "remember" reads as false.
    rememberProfile_ = profile.toObject().value(kRemember).toBool();
    lastProfile_ = latin1Member(profile.toObject(), kLast);
  }
}

void Settings::saveSettings() {
  // Texts are written with toLatin1Text to match latin1Member on load.
  const QJsonObject dirs{{kLog, toLatin1Text(lastLogDir_)}, {kTestPlan, toLatin1Text(lastTestPlanDir_)}};
  const QJsonObject profile{{kRemember, rememberProfile_}, {kLast, toLatin1Text(lastProfile_)}};
  writeJsonFile(path_, QJsonObject{{kLastDirs, dirs}, {kProfile, profile}});
}

QString Settings::getLastLogDir() const { return orHome(lastLogDir_); }

void Settings::setLastLogDir(const QString& dir) {
  if (!dir.isEmpty()) lastLogDir_ = dir;
}

QString Settings::getLastTestPlanDir() const { return orHome(lastTestPlanDir_); }

void Settings::setLastTestPlanDir(const QString& dir) {
  if (!dir.isEmpty()) lastTestPlanDir_ = dir;
}
