// Profiles and the command line in the window: what fills the form at start-up and in which
// order, the Profiles menu, and the names it refuses.
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QStatusBar>

#include "tester/window/tests/window_fixture.h"

namespace {

using namespace window_test;

// Helpers that seed profile and settings files before the window starts and read back what it
// wrote. All of them work under profilesDir() and testerDir(), so a case that removes testerDir()
// first starts with none of them.
class ProfileTest : public WindowTest {
protected:
  // A window built with this command line (the location the fake's unless given).
  VantrelTester& start(QHash<QString, QString> cmd) {
    // Only keys the case leaves out are defaulted, so a case need only name the options it tests
    // and can still override the location or connectivity.
    if (!cmd.contains("location")) cmd.insert("location", location());
    if (!cmd.contains("connectivity")) cmd.insert("connectivity", "None");
    // The id lambda hands out nextId_ and then increments it, so ids keep counting across every
    // window a test builds.
    window_ = std::make_unique<VantrelTester>(cmd, nullptr, ui_, [this] { return nextId_++; });
    window_->show();
    // Queued start-up work runs here; the spin then waits for the form to leave the progress page,
    // so the checks read a settled form. EXPECT rather than ASSERT means a timeout still returns
    // the window.
    QCoreApplication::processEvents();
    EXPECT_TRUE(spinUntil([this] { return page() != progressPage; }));
    return *window_;
  }
  // The JSON is built by concatenation with no escaping, so names and flags must not hold quotes.
  // `extra` is spliced in after the vantrel object, inside the outer object, so it must begin with
  // a comma, e.g. `, "logging": {...}`. For example, ("P1", "u1", "F1") gives trevala username u1
  // with password pw, and vantrel flags F1 at the fake's location.
  void putProfile(const std::string& name, const char* username, const char* flags, const char* extra = "") {
    put(profilesDir() + "/" + name + ".json",
        std::string(R"({"trevala": {"username": ")") + username + R"(", "password": "pw"}, "vantrel": {"flags": ")" +
            flags + R"(", "location": ")" + location().toStdString() + "\"}" + extra + "}");
  }
  // Writes profile.remember and profile.last to settings.json. Start-up reads this file to pick
  // the profile to load.
  void remember(const char* last, bool on = true) {
    put(testerDir() + "/settings.json", std::string(R"({"profile": {"remember": )") + (on ? "true" : "false") +
                                            R"(, "last": ")" + last + "\"}}");
  }
  // A file that does not parse gives an empty object, so member() then returns an empty string.
  QJsonObject profileFile(const std::string& name) const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(get(profilesDir() + "/" + name + ".json"))).object();
  }
  // A missing group or key also gives an empty string, so comparing with "" cannot tell an absent
  // key from an empty one.
  QString member(const std::string& name, const char* group, const char* key) const {
    return profileFile(name).value(group).toObject().value(key).toString();
  }
  // Texts keep their '&' mnemonics, and a submenu shows up under its own action's text, such as
  // "&Delete Profile...".
  QStringList menuEntries(const char* menu) const {
    QStringList out;
    for (const QAction* action : w<QMenu>(menu)->actions()) {
      if (!action->isSeparator()) out << action->text();
    }
    return out;
  }
  // Saves the form as a profile through the menu.
  void saveAs(const QString& name) {
    // The answer is queued before the trigger because the save action takes the profile name from
    // textAnswers when it asks for one.
    ui_.textAnswers.push_back(name);
    w<QAction>("actionSave_Profile")->trigger();
  }
};

// Remembered profile, then the profile on the command line, then single options.
TEST_F(ProfileTest, StartUpOrder) {
  // Worked case "a single key over both": remembered P1 fills u1/F1, the command line's P2
  // replaces them with u2/F2, then username=u3 overrides only the user name, leaving u3/F2 with P2
  // as the last profile.
  struct Case {
    const char* name;
    const char* remembered;  // "" none
    QHash<QString, QString> cmd;
    const char* username;
    const char* flags;
    const char* lastProfile;  // in settings.json once the window has gone
  } cases[] = {
      {"remembered only", "P1", {}, "u1", "F1", "P1"},
      {"the command line's profile instead", "P1", {{"profile", "P2"}}, "u2", "F2", "P2"},
      {"a single key over both", "P1", {{"profile", "P2"}, {"username", "u3"}}, "u3", "F2", "P2"},
      {"an empty value still applies", "", {{"flags", ""}}, "demo_retail:public", "", ""},
      {"a remembered profile that is gone is forgotten", "Gone", {}, "demo_retail:public", "DEVICEONLY", ""},
      {"an unknown profile on the command line: the rest applies", "", {{"profile", "Nope"}, {"flags", "KEY"}},
       "demo_retail:public", "KEY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case removes the whole tester folder, so no earlier case's settings or saved profiles
    // leak into it; P1 and P2 are then written again.
    std::filesystem::remove_all(testerDir());
    putProfile("P1", "u1", "F1");
    putProfile("P2", "u2", "F2");
    // An empty `remembered` writes an empty last name, so no profile is loaded at start.
    remember(c.remembered);
    start(c.cmd);
    EXPECT_EQ(line("trevalaUsername")->text(), c.username);
    EXPECT_EQ(line("vantrelFlags")->text(), c.flags);
    // Only the unknown-profile case checks the status bar; its other keys must still apply, as the
    // flags KEY show.
    if (c.cmd.value("profile") == "Nope") {
      EXPECT_EQ(window_->statusBar()->currentMessage(), "Could not load profile: Nope");
    }
    // The settings are written as the window goes, so last is read only after closeWindow. The
    // search matches the writer's exact spacing, `"last": "P2"`.
    closeWindow();
    EXPECT_NE(get(testerDir() + "/settings.json").find(std::string("\"last\": \"") + c.lastProfile + "\""),
              std::string::npos)
        << get(testerDir() + "/settings.json");
  }
}

// The single options and their edge cases.
TEST_F(ProfileTest, CommandLineKeys) {
  // Shared by every case: a logged result A marked Pass and a one-row plan whose row is named A,
  // so the logdir case can show that row green.
  std::filesystem::create_directories(at("logs"));
  put(at("logs/A.json"), R"({"status": "Pass"})");
  put(at("plan.csv"), "name,action,amount\nA,sale,1\n");
  // Worked case for kvs: "a=1,b=2=3,c" splits on commas; b=2=3 has two '=' and c has none, so only
  // a=1 becomes a row.
  struct Case {
    const char* name;
    QHash<QString, QString> cmd;
    std::function<void()> check;
  } cases[] = {
      {"kvs: only the piece with one '='", {{"kvs", "a=1,b=2=3,c"}},
       [this] { EXPECT_EQ(rows(), (QList<QPair<QString, QString>>{{"a", "1"}})); }},
      {"action in capitals", {{"action", "TXNSTART"}},
       [this] { EXPECT_EQ(box("vantrelAction")->currentText(), "txnstart"); }},
      {"an action that names no item", {{"action", "bogus"}},
       // the form's own selection stays
       [this] { EXPECT_EQ(box("vantrelAction")->currentText(), "txnrequest"); }},
      {"connectivity in lower case", {{"connectivity", "ip client"}},
       [this] { EXPECT_EQ(box("deviceDeviceConnectivity")->currentText(), "IP Client"); }},
      {"logdir then testplan: results from that folder; kvs rows gone",
       {{"logdir", ""}, {"testplan", ""}, {"kvs", "a=1"}},
       [this] {
         EXPECT_EQ(w<QTableWidget>("testPlanTable")->rowCount(), 1);
         EXPECT_EQ(w<QTableWidget>("testPlanTable")->item(0, 0)->background().color(), QColor(Qt::green));
         EXPECT_EQ(kvs()->rowCount(), 0);
       }},
  };
  // The loop takes each case by non-const reference so the empty logdir and testplan values can be
  // replaced with real paths.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds only empty placeholders because at() and qat() are fixture members that give
    // this test's own paths.
    if (c.cmd.contains("logdir")) c.cmd["logdir"] = qat("logs");
    if (c.cmd.contains("testplan")) c.cmd["testplan"] = qat("plan.csv");
    start(c.cmd);
    c.check();
    closeWindow();
  }
}

// A remembered profile opens its plan on its own folder; "--logdir D --testplan P" then moves
// the plan to D, whose numbered sets the next sets after the plan must not overwrite.
TEST_F(ProfileTest, LogFolderOnTheCommandLineOverARememberedPlan) {
  // The plan's single row, Ping, carries v_action ping; the test later checks that word in the
  // request log.
  put(at("plan.csv"), "name,action,amount,v_action\nPing,,,ping\n");
  std::filesystem::create_directories(at("own"));
  // A set numbered 1 already exists in logs, so the next send must be numbered 2 and must leave
  // "kept" untouched.
  put(at("logs/1_req.txt"), "kept\n");
  // The remembered profile points logging at "own" and opens the same plan. The command line's
  // logdir must win over it.
  putProfile("P1", "u1", "", (R"(, "logging": {"logdir": ")" + at("own") + R"("}, "testplan": {"filename": ")" +
                              at("plan.csv") + "\"}").c_str());
  remember("P1");
  start({{"logdir", qat("logs")}, {"testplan", qat("plan.csv")}});
  ASSERT_EQ(w<QTableWidget>("testPlanTable")->rowCount(), 1);
  // With the plan closed, the form itself is sent with the ping action and no flags, so exactly
  // one set is written.
  w<QAction>("actionClose_Test_Plan")->trigger();
  selectAction("ping");
  line("vantrelFlags")->clear();
  click("send");
  ASSERT_TRUE(waitForPage(resultPage));
  // Set 1 is unchanged and the new request went to set 2 in logs, not to the profile's own folder.
  EXPECT_EQ(get(at("logs/1_req.txt")), "kept\n");
  EXPECT_NE(get(at("logs/2_req.txt")).find("ping"), std::string::npos);
}

// The tadmin options reach the profile a save writes: location and level.
TEST_F(ProfileTest, TadminOptions) {
  // Each case saves to the same profile name T, so every save replaces the previous case's file.
  struct Case {
    const char* name;
    QHash<QString, QString> cmd;
    const char* location;
    const char* level;  // nullptr: the default
    const char* user;   // offered by the logging dialog
  } cases[] = {
      {"all three", {{"tadmin-username", "adm"}, {"tadmin-password", "pw"}, {"tadmin-location", "h:50000"}}, "h:50000",
       nullptr, "adm"},
      {"no location: none applied", {{"tadmin-username", "adm"}, {"tadmin-password", "pw"}}, "", nullptr, ""},
      {"a location without a port clears the level too",
       {{"tadmin-loglevel", "WARN"}, {"tadmin-username", "adm"}, {"tadmin-password", "pw"}, {"tadmin-location", "h"}},
       "", nullptr, ""},
      {"the level alone", {{"tadmin-loglevel", "WARN|INFO"}}, "", "WARN|INFO", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.cmd);
    saveAs("T");
    EXPECT_EQ(member("T", "tadmin", "location"), c.location);
    // A null level means the saved level must equal VantrelTester::defaultTadminLogLevel.
    EXPECT_EQ(member("T", "tadmin", "loglevel"), c.level ? QString(c.level) : VantrelTester::defaultTadminLogLevel);
    QString offered;
    // The dialog script is queued before the action that opens the dialog. It reads the offered
    // user name and rejects, so nothing changes.
    ui_.dialogScripts.push_back([&offered](QDialog& dialog) {
      offered = dialog.findChild<QLineEdit*>("tadmin_username")->text();
      return int(QDialog::Rejected);
    });
    w<QAction>("actionTrevala_Logging")->trigger();
    EXPECT_EQ(offered, c.user);
    closeWindow();
  }
}

// At start there is no profile, so the menu holds only Save; entries for Remember, Delete and each
// profile appear once one exists.
TEST_F(ProfileTest, ProfilesMenu) {
  start({});
  EXPECT_EQ(menuEntries("menuProfiles"), QStringList{"&Save Profile..."});

  // A name that would leave the profiles folder saves nothing.
  for (const char* bad : {"../evil", "a/b", ".."}) {
    // Each name uses a path separator or "..". Each one must raise the error box with its own name
    // in the text.
    saveAs(bad);
    EXPECT_EQ(ui_.asked.back(), (ScriptedTesterUi::Asked{ScriptedTesterUi::Kind::Critical, "Error",
                                                         QString("Invalid profile name: %1").arg(bad), {}}));
  }
  // Not even the profiles folder is created by the refused saves, and nothing escaped into its
  // parent.
  EXPECT_FALSE(std::filesystem::exists(profilesDir()));
  EXPECT_FALSE(std::filesystem::exists(at("cfg/Quorvane/evil.json")));

  {
    // Without the discovery its change starts: only the text saved matters here.
    const QSignalBlocker quiet(box("deviceDeviceConnectivity"));
    box("deviceDeviceConnectivity")->setCurrentIndex(Serial);
  }
  line("trevalaUsername")->setText("site");
  saveAs("Site A");
  EXPECT_EQ(member("Site A", "device", "connectivity"), "Serial");
  EXPECT_EQ(member("Site A", "trevala", "username"), "site");
  EXPECT_EQ(menuEntries("menuProfiles"),
            (QStringList{"&Save Profile...", "&Remember Last", "&Delete Profile...", "Site A"}));
  EXPECT_EQ(menuEntries("menuDelete_Profile"), QStringList{"Site A"});
  // The next save offers the name.
  ui_.textAnswers.push_back(std::nullopt);
  w<QAction>("actionSave_Profile")->trigger();
  EXPECT_EQ(ui_.asked.back().text, "Profile Name:");

  // Loading from the menu; then deleting the remembered one forgets it.
  line("trevalaUsername")->setText("other");
  // Loads the profile by its menu entry. The user name typed just before must be replaced by the
  // saved "site".
  for (QAction* action : w<QMenu>("menuProfiles")->actions()) {
    if (action->text() == "Site A") action->trigger();
  }
  EXPECT_EQ(line("trevalaUsername")->text(), "site");
  EXPECT_EQ(window_->statusBar()->currentMessage(), "loaded profile: Site A");
  // Turns Remember Last on with Site A loaded; the end checks that remember stays true after the
  // delete.
  w<QAction>("actionRemember_Last")->trigger();
  // The Delete submenu's only entry is Site A.
  w<QMenu>("menuDelete_Profile")->actions().front()->trigger();
  // Lets the menus rebuild after the delete before their entries are read.
  QCoreApplication::processEvents();
  EXPECT_EQ(menuEntries("menuProfiles"), QStringList{"&Save Profile..."});
  EXPECT_FALSE(std::filesystem::exists(profilesDir() + "/Site A.json"));
  closeWindow();
  const std::string settings = get(testerDir() + "/settings.json");
  // Deleting the loaded, remembered profile clears last, while remember itself stays on.
  EXPECT_NE(settings.find("\"last\": \"\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"remember\": true"), std::string::npos) << settings;
}

}  // namespace
