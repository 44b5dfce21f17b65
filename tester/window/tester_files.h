// What the tester's files share: the tester's folder in the per-user configuration folder, the
// Latin-1 texts of its JSON files, and reading and writing those files.
//
// Everything the tester writes may hold a password, a shared secret or a merchant's test
// results, so files are written at mode 0600 and the folders made for them at mode 0700.
#pragma once

#include <QByteArrayView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

// "Quorvane/VantrelTester" in the per-user configuration folder, normalised; empty when the
// configuration folder cannot be worked out. Worked out afresh on every call.
QString testerConfigDir();

// Paths between Qt's texts and the file system's bytes.
std::string toFsPath(const QString& path);
QString fromFsPath(std::string_view path);

// The tester's JSON texts are Latin-1: a character outside it becomes "?".
QString toLatin1Text(const QString& text);
// A member's text through Latin-1; a member that is missing or not a string gives "".
QString latin1Member(const QJsonObject& object, const QString& key);

// The file's JSON document; nothing when the file is missing, unreadable, over 16 MiB or not
// JSON. A document need not hold an object: object() of it is then empty.
std::optional<QJsonDocument> readJsonFile(const QString& path);
// The object as indented JSON, replacing the file atomically (see writePrivateFile).
bool writeJsonFile(const QString& path, const QJsonObject& object);
// Makes the file's missing folders (mode 0700), then writes the bytes to a temporary file and
// renames it over the path, at mode 0600 whatever mode a replaced file had. An empty path
// writes nothing. False when anything fails.
bool writePrivateFile(const QString& path, QByteArrayView data);
