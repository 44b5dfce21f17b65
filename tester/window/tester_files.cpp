/*
 * Gathers the tester's file helpers: the per-user folder path, conversion between QString and the
 * file system's byte encoding, Latin-1 narrowing of JSON texts, and size-capped JSON reads with
 * private atomic writes. Every path passes through toFsPath before it reaches the base:: file
 * calls. writeJsonFile is a thin layer over writePrivateFile, so both share its folder and mode
 * handling.
 */
#include "tester/window/tester_files.h"

#include <QFile>

#include "base/paths.h"

namespace {

constexpr std::string_view kTesterFolder = "Quorvane/VantrelTester";
// Far above any profile, settings or result file; the cap keeps a stray huge file from being
// read whole.
constexpr std::size_t kMaxJsonBytes = 16 * 1024 * 1024;

}  // namespace

QString testerConfigDir() {
  const auto config = base::user_config_dir();
  // A failure to find the config folder, or to normalise the joined path, yields an empty string;
  // readJsonFile and writePrivateFile both refuse an empty path.
  if (!config) return {};
  const auto dir = base::normalize_path(base::join_path(*config, kTesterFolder));
  return dir ? fromFsPath(*dir) : QString();
}

std::string toFsPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString fromFsPath(std::string_view path) {
  return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

// The round trip keeps U+0000 to U+00FF unchanged: "é" survives, while "€" does not.
QString toLatin1Text(const QString& text) { return QString::fromLatin1(text.toLatin1()); }

QString latin1Member(const QJsonObject& object, const QString& key) { return toLatin1Text(object.value(key).toString()); }

std::optional<QJsonDocument> readJsonFile(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  std::string bytes;
  if (!base::read_file(toFsPath(path), bytes, kMaxJsonBytes)) return std::nullopt;
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &error);
  // Any parse error gives nothing, even when fromJson has built part of a document.
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  return document;
}

bool writeJsonFile(const QString& path, const QJsonObject& object) {
  return writePrivateFile(path, QJsonDocument(object).toJson(QJsonDocument::Indented));
}

bool writePrivateFile(const QString& path, QByteArrayView data) {
  if (path.isEmpty()) return false;
  const std::string file = toFsPath(path);
  // Parent folders are created before the write, so a path in a folder that does not exist yet can
  // be saved the first time.
  if (!base::make_dirs(base::dir_name(file), 0700)) return false;
  base::AtomicWriteOptions options;
  options.mode = 0600;
  // With keep_mode false, the 0600 set above applies even when the file being replaced had a
  // looser mode.
  options.keep_mode = false;
  return base::write_file_atomic(file, std::string_view(data.data(), static_cast<std::size_t>(data.size())), options).ok();
}
