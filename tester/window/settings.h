// What the tester remembers from one run to the next: the last log and test-plan folders, the
// last profile and whether to load it again at start-up. Kept in "settings.json" in the
// tester's folder ("Quorvane/VantrelTester" in the per-user configuration folder), read once
// when the record is built and written by saveSettings (the window calls it once, when it goes).
//
// Nothing here reports a failure: a missing, unreadable or non-JSON file leaves the start
// values, a group that is not an object leaves its fields. When the configuration folder
// cannot be worked out, nothing is read or written.
#pragma once

#include <QObject>
#include <QString>

class Settings : public QObject {
  Q_OBJECT

public:
  Settings();

  void loadSettings();
  // Writes every member, making the folder first when it is missing.
  void saveSettings();

  // The tester's folder; empty when it cannot be worked out.
  static QString getSettingsDir();

  // The stored folder, or the home folder when none is stored.
  QString getLastLogDir() const;
  // An empty text is ignored: the stored folder stays.
  void setLastLogDir(const QString& dir);
  QString getLastTestPlanDir() const;
  void setLastTestPlanDir(const QString& dir);
  // An empty text is stored too: that is how the last profile is forgotten.
  QString getLastProfile() const { return lastProfile_; }
  void setLastProfile(const QString& name) { lastProfile_ = name; }
  bool getRememberProfile() const { return rememberProfile_; }
  void setRememberProfile(bool remember) { rememberProfile_ = remember; }

private:
  QString path_;
  QString lastLogDir_;
  QString lastTestPlanDir_;
  QString lastProfile_;
  bool rememberProfile_ = false;
};
