/*
 * Loads and saves a profile's fourteen values through one table, kMembers, which ties each field
 * to a group object and a key in the JSON file. Loading walks kGroups and fills the fields of each
 * group that is an object. Saving builds every group from the same table, so the file's layout
 * follows kMembers' order. Paths are built only for names isValidName accepts.
 */
#include "tester/window/profile.h"

#include <QDir>
#include <QJsonObject>

#include "tester/window/tester_files.h"

namespace {

// One row of the layout: the field, the group object that holds it, and its key there.
struct Member {
  Profile::Field field;
  const char* group;
  const char* key;
};

// The file's layout: groups in this order, each holding its members in this order.
constexpr std::array<Member, Profile::kFieldCount> kMembers{{
    {Profile::TrevalaUsername, "trevala", "username"},
    {Profile::TrevalaPassword, "trevala", "password"},
    {Profile::VantrelLocation, "vantrel", "location"},
    {Profile::VantrelSharedSecret, "vantrel", "sharedsecret"},
    {Profile::VantrelFlags, "vantrel", "flags"},
    {Profile::VantrelCardClass, "vantrel", "cardclass"},
    {Profile::LoggingLogDir, "logging", "logdir"},
    {Profile::DeviceConnectivity, "device", "connectivity"},
    {Profile::DevicePath, "device", "path"},
    {Profile::DeviceType, "device", "type"},
    {Profile::DeviceIdleMessage, "device", "idlemessage"},
    {Profile::TAdminLocation, "tadmin", "location"},
    {Profile::TAdminLogLevel, "tadmin", "loglevel"},
    {Profile::TestPlanFilename, "testplan", "filename"},
}};

// Both loops visit groups in this order and pick kMembers rows by comparing group strings, so a
// row whose group is not listed here is never read or written.
constexpr const char* kGroups[] = {"trevala", "vantrel", "logging", "device", "tadmin", "testplan"};

const QString kSuffix = QStringLiteral(".json");

}  // namespace

Profile::Profile(const QString& name) : path_(getProfilePath(name)) { loadProfile(); }

void Profile::loadProfile() {
  const auto document = readJsonFile(path_);
  if (!document) return;
  const QJsonObject root = document->object();
  for (const char* group : kGroups) {
    const QJsonValue node = root.value(QLatin1String(group));
    // A group that is missing or not an object leaves its fields unchanged.
    if (!node.isObject()) continue;
    const QJsonObject object = node.toObject();
    for (const Member& member : kMembers) {
      if (qstrcmp(member.group, group) == 0) values_[member.field] = latin1Member(object, QLatin1String(member.key));
    }
  }
}

void Profile::saveProfile() {
  QJsonObject root;
  for (const char* group : kGroups) {
    QJsonObject object;
    for (const Member& member : kMembers) {
      // Every field is written, empty ones included.
      if (qstrcmp(member.group, group) == 0) object.insert(QLatin1String(member.key), toLatin1Text(values_[member.field]));
    }
    root.insert(QLatin1String(group), object);
  }
  writeJsonFile(path_, root);
}

QString Profile::getProfilesDir() {
  const QString dir = testerConfigDir();
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/profiles");
}

QStringList Profile::getProfileNames() {
  const QString dir = getProfilesDir();
  if (dir.isEmpty()) return {};
  QStringList names = QDir(dir).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable | QDir::NoDotAndDotDot,
                                          QDir::NoSort);
  // remove is case-sensitive and takes out every occurrence: "a.json.json" gives "a", while
  // "A.JSON", matched by the pattern, keeps ".JSON".
  for (QString& name : names) name.remove(kSuffix);
  return names;
}

bool Profile::isValidName(const QString& name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(u'\0'));
}

QString Profile::getProfilePath(const QString& name) {
  const QString dir = getProfilesDir();
  if (dir.isEmpty() || !isValidName(name)) return {};
  // The multi-argument arg fills both slots in one pass, so a name such as "a%1" stays as written.
  return QStringLiteral("%1/%2.json").arg(dir, name);
}
