// A profile: a named set of the window's inputs, one JSON file per name in the profiles folder
// ("Quorvane/VantrelTester/profiles" in the per-user configuration folder). A profile is read
// once, when it is constructed, and written only by saveProfile; the setters change memory.
//
// Nothing here reports a failure: a missing, unreadable or non-JSON file gives empty values,
// a group that is not an object leaves its values as they were, and a save that cannot write
// writes nothing. A name that is not valid (isValidName) and a configuration folder that
// cannot be worked out give no file: nothing is read or written.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>

class Profile : public QObject {
  Q_OBJECT

public:
  explicit Profile(const QString& name);

  QString getTrevalaUsername() const { return values_[TrevalaUsername]; }
  QString getTrevalaPassword() const { return values_[TrevalaPassword]; }
  QString getVantrelLocation() const { return values_[VantrelLocation]; }
  QString getVantrelSharedSecret() const { return values_[VantrelSharedSecret]; }
  QString getVantrelFlags() const { return values_[VantrelFlags]; }
  QString getVantrelCardClass() const { return values_[VantrelCardClass]; }
  QString getLoggingLogDir() const { return values_[LoggingLogDir]; }
  QString getDeviceConnectivity() const { return values_[DeviceConnectivity]; }
  QString getDevicePath() const { return values_[DevicePath]; }
  QString getDeviceType() const { return values_[DeviceType]; }
  QString getDevieIdleMessage() const { return values_[DeviceIdleMessage]; }
  QString getTAdminLocation() const { return values_[TAdminLocation]; }
  QString getTAdminLogLevel() const { return values_[TAdminLogLevel]; }
  QString getTestPlanFilename() const { return values_[TestPlanFilename]; }

  void setTrevalaUsername(const QString& value) { values_[TrevalaUsername] = value; }
  void setTrevalaPassword(const QString& value) { values_[TrevalaPassword] = value; }
  void setVantrelLocation(const QString& value) { values_[VantrelLocation] = value; }
  void setVantrelSharedSecret(const QString& value) { values_[VantrelSharedSecret] = value; }
  void setVantrelFlags(const QString& value) { values_[VantrelFlags] = value; }
  void setVantrelCardClass(const QString& value) { values_[VantrelCardClass] = value; }
  void setLoggingLogDir(const QString& value) { values_[LoggingLogDir] = value; }
  void setDeviceConnectivity(const QString& value) { values_[DeviceConnectivity] = value; }
  void setDevicePath(const QString& value) { values_[DevicePath] = value; }
  void setDeviceType(const QString& value) { values_[DeviceType] = value; }
  void setDevieIdleMessage(const QString& value) { values_[DeviceIdleMessage] = value; }
  void setTAdminLocation(const QString& value) { values_[TAdminLocation] = value; }
  void setTAdminLogLevel(const QString& value) { values_[TAdminLogLevel] = value; }
  void setTestPlanFilename(const QString& value) { values_[TestPlanFilename] = value; }

  // Reads the file; the constructor's step.
  void loadProfile();
  // Writes all fourteen values, making the profiles folder first when it is missing.
  void saveProfile();

  // The profiles folder; empty when it cannot be worked out.
  static QString getProfilesDir();
  // The stored profiles, in the folder's own order: every readable "*.json" file (the
  // pattern ignores case) that is not hidden, with every ".json" taken out of its name.
  static QStringList getProfileNames();
  // A name that can be a file name in the profiles folder: not empty, not "." or "..", no
  // "/", "\" or NUL.
  static bool isValidName(const QString& name);
  // The profiles folder, "/", the name and ".json"; empty for a name that is not valid or
  // when there is no profiles folder. Deleting a profile removes this file.
  static QString getProfilePath(const QString& name);

  // The fields in the order of the file's groups and members.
  enum Field {
    TrevalaUsername,
    TrevalaPassword,
    VantrelLocation,
    VantrelSharedSecret,
    VantrelFlags,
    VantrelCardClass,
    LoggingLogDir,
    DeviceConnectivity,
    DevicePath,
    DeviceType,
    DeviceIdleMessage,
    TAdminLocation,
    TAdminLogLevel,
    TestPlanFilename,
    kFieldCount
  };

private:
  QString path_;
  std::array<QString, kFieldCount> values_;
};
