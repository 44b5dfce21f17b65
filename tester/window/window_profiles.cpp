// Filling the form from outside: the Profiles menu (save, load, delete, remember the last) and
// the command line's options, applied once at start-up.
#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QStatusBar>

#include "tester/window/profile.h"
#include "tester/window/vantrel_tester.h"

namespace {

// 30 seconds for the load messages in the status bar.
constexpr int kProfileMessageMs = 30000;

// The first item whose text matches, as `sensitivity` says; -1 when none does.
int findItem(const QComboBox& box, const QString& text, Qt::CaseSensitivity sensitivity) {
  for (int i = 0; i < box.count(); ++i) {
    if (box.itemText(i).compare(text, sensitivity) == 0) return i;
  }
  return -1;
}

}  // namespace

// Rebuilds both menus from the profile names on disk: a load entry in Profiles and a delete entry
// in Delete Profile for each name.
void VantrelTester::populateProfiles() {
  // The menu's own actions are kept; the profile entries are the menus' children and go.
  for (QMenu* menu : {ui.menuProfiles, ui.menuDelete_Profile}) {
    for (QAction* action : menu->actions()) {
      if (action == ui.actionSave_Profile || action == ui.actionRemember_Last ||
          action == ui.menuDelete_Profile->menuAction()) {
        continue;
      }
      menu->removeAction(action);
      // Only entries the menu itself parents are deleted, namely those addAction made from a name.
      // The fixed actions are owned elsewhere and are reused below.
      if (action->parent() == menu) action->deleteLater();
    }
    // This also drops the kept fixed actions from the menu; they are added back below.
    menu->clear();
  }
  ui.menuProfiles->addAction(ui.actionSave_Profile);
  const QStringList names = Profile::getProfileNames();
  // With no profiles saved, the menu holds only Save Profile.
  if (names.isEmpty()) return;

  ui.menuProfiles->addAction(ui.actionRemember_Last);
  ui.actionRemember_Last->setChecked(settings.getRememberProfile());
  ui.menuProfiles->addMenu(ui.menuDelete_Profile);
  ui.menuProfiles->addSeparator();
  for (const QString& name : names) {
    QAction* load = ui.menuProfiles->addAction(name);
    // The name is captured by value, so each entry keeps its own profile after the loop.
    connect(load, &QAction::triggered, this, [this, name] { loadProfile(name); });
    QAction* remove = ui.menuDelete_Profile->addAction(name);
    connect(remove, &QAction::triggered, this, [this, name] { deleteProfile(name); });
  }
}

void VantrelTester::saveProfile() {
  const std::optional<QString> name =
      testerUi.getText(this, QStringLiteral("Save Profile"), QStringLiteral("Profile Name:"), currentProfile);
  if (!name || name->isEmpty()) return;
  // The name becomes a file name: one that would leave the profiles folder saves nothing.
  if (!Profile::isValidName(*name)) {
    testerUi.critical(this, QStringLiteral("Error"), QStringLiteral("Invalid profile name: %1").arg(*name));
    return;
  }
  // Both the current and the last profile point at this name before the file is written.
  currentProfile = *name;
  settings.setLastProfile(*name);

  Profile profile(*name);
  profile.setTrevalaUsername(ui.trevalaUsername->text());
  profile.setTrevalaPassword(ui.trevalaPassword->text());
  profile.setVantrelLocation(ui.vantrelLocation->text());
  profile.setVantrelSharedSecret(ui.vantrelSharedSecret->text());
  profile.setVantrelFlags(ui.vantrelFlags->text());
  profile.setVantrelCardClass(ui.vantrelCardclass->text());
  profile.setLoggingLogDir(ui.logDir->text());
  profile.setDeviceConnectivity(ui.deviceDeviceConnectivity->currentText());
  profile.setDevicePath(ui.deviceDevicePath->currentText());
  profile.setDeviceType(ui.deviceDeviceType->currentText());
  profile.setDevieIdleMessage(ui.deviceIdleMessage->text());
  // Saved as "host:port", for example host "h" and port 8080 give "h:8080". It stays empty when
  // either part is missing; loadProfile reads it back with splitLocation.
  profile.setTAdminLocation(tadmin.tadminHost.isEmpty() || tadmin.tadminPort == 0
                                ? QString()
                                : QStringLiteral("%1:%2").arg(tadmin.tadminHost).arg(tadmin.tadminPort));
  profile.setTAdminLogLevel(tadmin.tadminLogLevel);
  profile.setTestPlanFilename(testPlanFile);
  profile.saveProfile();
  // Rebuilt so a new name appears in both menus.
  populateProfiles();
}

void VantrelTester::deleteProfile(const QString& name) {
  if (name == settings.getLastProfile()) settings.setLastProfile(QString());
  // An empty path removes no file, yet the menus are still rebuilt.
  if (const QString path = Profile::getProfilePath(name); !path.isEmpty()) QFile::remove(path);
  // The menus are rebuilt once the triggering entry has finished its signal.
  QMetaObject::invokeMethod(this, &VantrelTester::populateProfiles, Qt::QueuedConnection);
}

void VantrelTester::rememberProfile(bool checked) { settings.setRememberProfile(checked); }

void VantrelTester::loadProfile(const QString& profileName) {
  // An unknown name only shows a status message; the form and the open plan stay as they are.
  if (!Profile::getProfileNames().contains(profileName)) {
    statusBar()->showMessage(QStringLiteral("Could not load profile: %1").arg(profileName), kProfileMessageMs);
    return;
  }
  const Profile profile(profileName);
  // The open plan closes before the fields change; the profile's own plan, if any, is opened at
  // the end.
  closeTestPlan();
  currentProfile = profileName;
  settings.setLastProfile(profileName);

  ui.trevalaUsername->setText(profile.getTrevalaUsername());
  ui.trevalaPassword->setText(profile.getTrevalaPassword());
  ui.vantrelLocation->setText(profile.getVantrelLocation());
  ui.vantrelSharedSecret->setText(profile.getVantrelSharedSecret());
  ui.vantrelFlags->setText(profile.getVantrelFlags());
  ui.vantrelCardclass->setText(profile.getVantrelCardClass());
  ui.logDir->setText(profile.getLoggingLogDir());
  // Applies the folder: it is remembered as the last one and the log numbering is recounted.
  setLogDir();
  // Case-sensitive here; no match gives -1 and leaves the box without a current item.
  ui.deviceDeviceConnectivity->setCurrentIndex(
      findItem(*ui.deviceDeviceConnectivity, profile.getDeviceConnectivity(), Qt::CaseSensitive));
  ui.deviceDevicePath->lineEdit()->setText(profile.getDevicePath());
  // Setting the text in code fires no editingFinished, so each typed text is committed by hand,
  // the type's too.
  commitDevicePathData();
  ui.deviceDeviceType->lineEdit()->setText(profile.getDeviceType());
  commitDeviceTypeData();
  ui.deviceIdleMessage->setText(profile.getDevieIdleMessage());

  // An empty location keeps the current host and port; one that splitLocation rejects clears both.
  if (const QString location = profile.getTAdminLocation(); !location.isEmpty()) {
    if (!splitLocation(location, tadmin.tadminHost, tadmin.tadminPort)) {
      tadmin.tadminHost.clear();
      tadmin.tadminPort = 0;
    }
  }
  tadmin.tadminLogLevel = profile.getTAdminLogLevel();
  // Logging is set up only once a host is known.
  if (!tadmin.tadminHost.isEmpty()) setTrevalaLogging();

  if (!profile.getTestPlanFilename().isEmpty()) openTestPlan(profile.getTestPlanFilename());
  statusBar()->showMessage(QStringLiteral("loaded profile: %1").arg(profileName), kProfileMessageMs);
}

void VantrelTester::setupRememberedProfile(const QHash<QString, QString>& cmdParams) {
  const QString last = settings.getLastProfile();
  const QStringList names = Profile::getProfileNames();
  // A remembered name whose profile file is gone is forgotten.
  if (!last.isEmpty() && !names.contains(last)) settings.setLastProfile(QString());
  // A profile named on the command line wins; setupCmdParams loads that one instead.
  if (settings.getRememberProfile() && !settings.getLastProfile().isEmpty() &&
      !cmdParams.contains(QStringLiteral("profile"))) {
    loadProfile(settings.getLastProfile());
  }
}

void VantrelTester::setupCmdParams(QHash<QString, QString> cmdParams) {
  const auto has = [&](const char* key) { return cmdParams.contains(QLatin1String(key)); };
  const auto value = [&](const char* key) { return cmdParams.value(QLatin1String(key)); };

  // The profile is loaded first, so every option below overrides its value.
  if (has("profile")) loadProfile(value("profile"));
  struct TextKey {
    const char* key;
    QLineEdit* edit;
  };
  for (const TextKey& text : {TextKey{"username", ui.trevalaUsername}, TextKey{"password", ui.trevalaPassword},
                              TextKey{"location", ui.vantrelLocation}, TextKey{"sharedsecret", ui.vantrelSharedSecret},
                              TextKey{"flags", ui.vantrelFlags}, TextKey{"cardclass", ui.vantrelCardclass}}) {
    if (has(text.key)) text.edit->setText(value(text.key));
  }
  if (has("action")) {
    // Case-insensitive; an unknown action leaves the selection as it was.
    if (const int index = findItem(*ui.vantrelAction, value("action"), Qt::CaseInsensitive); index >= 0) {
      ui.vantrelAction->setCurrentIndex(index);
    }
  }
  if (has("logdir")) {
    ui.logDir->setText(value("logdir"));
    setLogDir();
  }
  if (has("connectivity")) {
    const int index = findItem(*ui.deviceDeviceConnectivity, value("connectivity"), Qt::CaseInsensitive);
    if (index >= 0) ui.deviceDeviceConnectivity->setCurrentIndex(index);
  }
  if (has("path")) {
    ui.deviceDevicePath->lineEdit()->setText(value("path"));
    commitDevicePathData();
  }
  if (has("type")) {
    ui.deviceDeviceType->lineEdit()->setText(value("type"));
    commitDeviceTypeData();
  }
  if (has("idlemessage")) ui.deviceIdleMessage->setText(value("idlemessage"));
  if (has("kvs")) {
    // Latin-1, as the rest of the tester's texts; a piece without exactly one "=" is skipped.
    const QString kvs = QString::fromLatin1(value("kvs").toLatin1());
    // Rows are appended to the table, not replacing it. Example: "a=1,b=2=3,c" inserts only a=1.
    for (const QString& piece : kvs.split(QLatin1Char(','))) {
      const QStringList parts = piece.split(QLatin1Char('='));
      if (parts.size() == 2) KVSInsert(parts[0], parts[1]);
    }
  }
  if (has("tadmin-loglevel")) tadmin.tadminLogLevel = value("tadmin-loglevel");
  // All three must be given; otherwise the username and password are left as they were.
  if (has("tadmin-username") && has("tadmin-password") && has("tadmin-location")) {
    tadmin.tadminUsername = value("tadmin-username");
    tadmin.tadminPassword = value("tadmin-password");
    // clearTadmin runs when the location cannot be split into a host and a port.
    if (!splitLocation(value("tadmin-location"), tadmin.tadminHost, tadmin.tadminPort)) clearTadmin();
  }
  // Opened last, after every field has its value.
  if (has("testplan")) openTestPlan(value("testplan"));
}
