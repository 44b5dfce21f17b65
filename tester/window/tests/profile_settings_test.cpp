// Profiles and settings against real files in a temporary configuration folder.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "tester/testing/qt_print.h"
#include "tester/window/profile.h"
#include "tester/window/settings.h"
#include "tester/window/tests/tester_home.h"

namespace {

// Converts a UTF-8 literal to QString, so that "é" and "€" in the expectations below reach the
// code as those characters.
QString u8(const char* text) { return QString::fromUtf8(text); }

// A value per field, each with a character past ASCII but within Latin-1.
std::array<QString, Profile::kFieldCount> sampleValues() {
  // Each value carries its own index, a non-ASCII letter, a quote and a backslash, so a round trip
  // checks JSON escaping and the Latin-1 range, and a field stored under another field's key shows
  // up as a mismatch.
  std::array<QString, Profile::kFieldCount> values;
  for (int i = 0; i < Profile::kFieldCount; ++i) values[i] = u8("välue ") + QString::number(i) + u8(" \"q\" \\");
  return values;
}

// The index order here must match getAll's, because the tests compare whole arrays; lookups such
// as values[Profile::TrevalaPassword] also rely on the enum following this order.
void setAll(Profile& p, const std::array<QString, Profile::kFieldCount>& v) {
  p.setTrevalaUsername(v[0]);
  p.setTrevalaPassword(v[1]);
  p.setVantrelLocation(v[2]);
  p.setVantrelSharedSecret(v[3]);
  p.setVantrelFlags(v[4]);
  p.setVantrelCardClass(v[5]);
  p.setLoggingLogDir(v[6]);
  p.setDeviceConnectivity(v[7]);
  p.setDevicePath(v[8]);
  p.setDeviceType(v[9]);
  p.setDevieIdleMessage(v[10]);
  p.setTAdminLocation(v[11]);
  p.setTAdminLogLevel(v[12]);
  p.setTestPlanFilename(v[13]);
}

std::array<QString, Profile::kFieldCount> getAll(const Profile& p) {
  return {p.getTrevalaUsername(),  p.getTrevalaPassword(),    p.getVantrelLocation(), p.getVantrelSharedSecret(),
          p.getVantrelFlags(),     p.getVantrelCardClass(),   p.getLoggingLogDir(),   p.getDeviceConnectivity(),
          p.getDevicePath(),       p.getDeviceType(),         p.getDevieIdleMessage(), p.getTAdminLocation(),
          p.getTAdminLogLevel(),   p.getTestPlanFilename()};
}

// A file that is missing, unparsable or not a JSON object gives an empty QJsonObject, since the
// object of a null QJsonDocument is empty.
QJsonObject jsonOf(const std::string& path) { return QJsonDocument::fromJson(QByteArray::fromStdString(TesterHome::get(path))).object(); }

class ProfileTest : public TesterHome {};

TEST_F(ProfileTest, SavedValuesComeBackAndTheFileIsPrivate) {
  const auto values = sampleValues();
  {
    // The inner scope ends this Profile before the check, and the check reads through a fresh
    // Profile, so the values must come back from the file rather than from memory.
    Profile profile(u8("shop"));
    setAll(profile, values);
    profile.saveProfile();
  }
  EXPECT_EQ(getAll(Profile(u8("shop"))), values);

  // Every group and member, and no tadmin user name or password.
  const QJsonObject file = jsonOf(profilesDir() + "/shop.json");
  // QJsonObject::keys() is sorted, so these lists are alphabetical; the tadmin group holds exactly
  // location and loglevel.
  EXPECT_EQ(file.keys(), (QStringList{"device", "logging", "tadmin", "testplan", "trevala", "vantrel"}));
  EXPECT_EQ(file["device"].toObject().keys(), (QStringList{"connectivity", "idlemessage", "path", "type"}));
  EXPECT_EQ(file["tadmin"].toObject().keys(), (QStringList{"location", "loglevel"}));
  EXPECT_EQ(file["trevala"].toObject()["password"].toString(), values[Profile::TrevalaPassword]);
  // It holds the payment-server password and the shared secret.
  EXPECT_EQ(modeOf(profilesDir() + "/shop.json"), 0600u);
  EXPECT_EQ(modeOf(profilesDir()), 0700u);
  EXPECT_EQ(modeOf(at("cfg")), 0700u);

  // Saving again over an existing file at another mode rewrites every member at 0600.
  ::chmod((profilesDir() + "/shop.json").c_str(), 0644);
  // Only two fields change on a profile loaded from the file; VantrelFlags, checked below, shows
  // that the untouched fields are written back with their loaded values.
  Profile again(u8("shop"));
  again.setTrevalaPassword(QString());
  again.setDevieIdleMessage(u8("Welcome € 5"));
  again.saveProfile();
  const Profile reread(u8("shop"));
  EXPECT_EQ(reread.getTrevalaPassword(), QString());
  // "ä" in the sample values survived, but "€" lies outside Latin-1 and comes back as "?".
  EXPECT_EQ(reread.getDevieIdleMessage(), u8("Welcome ? 5"));
  EXPECT_EQ(reread.getVantrelFlags(), values[Profile::VantrelFlags]);
  EXPECT_EQ(modeOf(profilesDir() + "/shop.json"), 0600u);
}

TEST_F(ProfileTest, OddFilesLoadWhatTheyCan) {
  // Every member in the fixtures below holds this value, so a field reads either "x" (loaded) or
  // empty.
  const QString kLoaded = u8("x");
  struct Case {
    const char* name;
    std::string content;
    bool othersLoaded;  // the groups beside "device" hold "x"
    bool deviceLoaded;
  } cases[] = {
      {"device is a string",
       R"({"trevala":{"username":"x","password":"x"},"vantrel":{"location":"x","sharedsecret":"x","flags":"x",
          "cardclass":"x"},"logging":{"logdir":"x"},"device":"x","tadmin":{"location":"x","loglevel":"x"},
          "testplan":{"filename":"x"}})",
       true, false},
      {"all groups", R"({"trevala":{"username":"x","password":"x"},"vantrel":{"location":"x","sharedsecret":"x",
          "flags":"x","cardclass":"x"},"logging":{"logdir":"x"},"device":{"connectivity":"x","path":"x","type":"x",
          "idlemessage":"x"},"tadmin":{"location":"x","loglevel":"x"},"testplan":{"filename":"x"},"extra":1})",
       true, true},
      {"empty object", "{}", false, false},
      {"not JSON", "trevala=x", false, false},
      {"an array", R"([{"device":{"path":"x"}}])", false, false},
      {"empty file", "", false, false},
  };
  for (const auto& c : cases) {
    put(profilesDir() + "/p.json", c.content);
    const auto values = getAll(Profile(u8("p")));
    for (int i = 0; i < Profile::kFieldCount; ++i) {
      // The device fields are the enum range DeviceConnectivity..DeviceIdleMessage; in "device is
      // a string" only these four read empty while every other group still loads.
      const bool device = i >= Profile::DeviceConnectivity && i <= Profile::DeviceIdleMessage;
      EXPECT_EQ(values[i], (device ? c.deviceLoaded : c.othersLoaded) ? kLoaded : QString()) << c.name << " field " << i;
    }
  }

  // A member that is not a string reads as empty; a missing one too.
  put(profilesDir() + "/p.json", R"({"device":{"path":5,"type":"t"}})");
  // A non-string member reads as empty without stopping its siblings: path is 5 and reads "", type
  // reads "t".
  const Profile numbers(u8("p"));
  EXPECT_EQ(numbers.getDevicePath(), QString());
  EXPECT_EQ(numbers.getDeviceType(), u8("t"));
  EXPECT_EQ(numbers.getDeviceConnectivity(), QString());
}

TEST_F(ProfileTest, Listing) {
  // With no profiles folder, the list is empty and an unknown profile reads as an array of empty
  // strings.
  EXPECT_TRUE(Profile::getProfileNames().isEmpty());  // no profiles folder
  EXPECT_EQ(getAll(Profile(u8("none"))), decltype(sampleValues()){});

  // Of these files, "c.txt", ".hidden.json", "json" and the folder named "folder.json" are not
  // listed; "b.JSON" keeps its suffix and "e.json.json" lists as "e".
  for (const char* file : {"a.json", "b.JSON", "c.txt", ".hidden.json", "e.json.json", "json"}) put(profilesDir() + "/" + file, "{}");
  std::filesystem::create_directories(profilesDir() + "/folder.json");
  const QStringList names = Profile::getProfileNames();
  // The comparison uses a set because the listing order is not fixed; the size check then rules
  // out duplicates.
  EXPECT_EQ(QSet<QString>(names.begin(), names.end()), (QSet<QString>{"a", "b.JSON", "e"}));
  EXPECT_EQ(names.size(), 3);
}

TEST_F(ProfileTest, NamesThatAreNotFileNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"shop", true}, {"shop 1.2", true}, {"..x", true}, {"", false}, {".", false}, {"..", false},
      {"../x", false}, {"a/b", false}, {"a\\b", false},
  };
  // For each case, getProfilePath is empty exactly when the name is invalid; "..x" stays valid,
  // while "", ".", ".." and any name containing "/" or "\" are not.
  for (const auto& c : cases) {
    EXPECT_EQ(Profile::isValidName(u8(c.name)), c.valid) << c.name;
    EXPECT_EQ(Profile::getProfilePath(u8(c.name)).isEmpty(), !c.valid) << c.name;
  }
  // A name with an embedded NUL character is rejected as well.
  EXPECT_FALSE(Profile::isValidName(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b")));
  EXPECT_EQ(Profile::getProfilePath(u8("shop")), QString::fromStdString(profilesDir() + "/shop.json"));

  // Such a name neither reads nor writes anything, inside the profiles folder or outside it.
  put(testerDir() + "/x.json", R"({"trevala":{"username":"outside"}})");
  // "../x" would resolve to the x.json placed beside the profiles folder, so the read must come
  // back empty, the save must leave that file unchanged, and no profiles folder may be created.
  Profile outside(u8("../x"));
  EXPECT_EQ(outside.getTrevalaUsername(), QString());
  outside.setTrevalaUsername(u8("changed"));
  outside.saveProfile();
  EXPECT_EQ(jsonOf(testerDir() + "/x.json")["trevala"].toObject()["username"].toString(), u8("outside"));
  EXPECT_FALSE(std::filesystem::exists(profilesDir()));
}

class SettingsTest : public TesterHome {};

TEST_F(SettingsTest, FirstRunAndTheFileWrittenFromIt) {
  {
    Settings settings;
    // qat("") ends with a slash, so each getter's value gains one before the comparison: on a
    // first run, both last folders default to the tester home.
    const QString home = qat("");
    EXPECT_EQ(settings.getLastLogDir() + u8("/"), home);
    EXPECT_EQ(settings.getLastTestPlanDir() + u8("/"), home);
    EXPECT_EQ(settings.getLastProfile(), QString());
    EXPECT_FALSE(settings.getRememberProfile());
    settings.saveSettings();
  }
  const std::string file = testerDir() + "/settings.json";
  // The home-folder defaults are not written out; the saved file holds empty strings for both
  // folders, with remember false.
  const QJsonObject expected{{"lastdirs", QJsonObject{{"log", ""}, {"testplan", ""}}},
                             {"profile", QJsonObject{{"remember", false}, {"last", ""}}}};
  EXPECT_EQ(jsonOf(file), expected);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(testerDir()), 0700u);
}

TEST_F(SettingsTest, ValuesRoundTripAndTheRulesOfTheSetters) {
  {
    Settings settings;
    settings.setLastLogDir(u8("/logs/é"));
    // An empty log folder is ignored, so "/logs/é" stays, whereas an empty last profile, set
    // below, clears the stored one.
    settings.setLastLogDir(QString());  // ignored
    settings.setLastTestPlanDir(u8("/plans"));
    settings.setLastProfile(u8("shop"));
    settings.setRememberProfile(true);
    settings.saveSettings();
  }
  {
    Settings settings;
    EXPECT_EQ(settings.getLastLogDir(), u8("/logs/é"));
    EXPECT_EQ(settings.getLastTestPlanDir(), u8("/plans"));
    EXPECT_EQ(settings.getLastProfile(), u8("shop"));
    EXPECT_TRUE(settings.getRememberProfile());
    settings.setLastProfile(QString());  // forgets it
    settings.saveSettings();
  }
  const QJsonObject file = jsonOf(testerDir() + "/settings.json");
  EXPECT_EQ(file["profile"].toObject(), (QJsonObject{{"remember", true}, {"last", ""}}));
  EXPECT_EQ(file["lastdirs"].toObject(), (QJsonObject{{"log", u8("/logs/é")}, {"testplan", "/plans"}}));
}

TEST_F(SettingsTest, GroupsThatAreNotObjects) {
  // The lastdirs group is a string, so both folders fall back to the home folder, while the
  // profile group still yields its "last" member.
  put(testerDir() + "/settings.json", R"({"lastdirs":"/logs","profile":{"remember":"yes","last":"shop"}})");
  Settings settings;
  EXPECT_EQ(settings.getLastLogDir() + u8("/"), qat(""));
  EXPECT_EQ(settings.getLastTestPlanDir() + u8("/"), qat(""));
  EXPECT_EQ(settings.getLastProfile(), u8("shop"));
  // "yes" is a string, not a JSON boolean, so remember stays false.
  EXPECT_FALSE(settings.getRememberProfile());  // only a JSON true sets it
}

}  // namespace
