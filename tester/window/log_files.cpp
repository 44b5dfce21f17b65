#include "tester/window/log_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <climits>

#include "tester/window/tester_files.h"

const QStringList logfile_postfixes{QStringLiteral("_req"), QStringLiteral("_rsp"), QStringLiteral("_rct"),
                                    QStringLiteral("_tvl"), QStringLiteral("_lnv")};

namespace {

const QString kStatus = QStringLiteral("status");
const QString kComments = QStringLiteral("comments");
const QString kTimestamp = QStringLiteral("timestamp");

// The name of a numbered log file. The dot before "txt" is any character, as it always was.
const QRegularExpression kNumberedLog(QStringLiteral("^(\\d+)(_req|_rsp|_rct|_tvl|_lnv).txt$"));

const QRegularExpression kSecretLine(
    QStringLiteral("^([ \\t]*(?:password|v_sharedsecret|cvv|cvv2|cv|pin|pinblock|trackdata)[ \\t]*=[ \\t]*)[^\\r\\n]*"),
    QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);

// An account line: its value keeps its last four digits when it holds a whole card number.
const QRegularExpression kAccountLine(QStringLiteral("^([ \\t]*account[ \\t]*=[ \\t]*)([^\\r\\n]*)"),
                                      QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
constexpr int kCardDigits = 12, kShownDigits = 4;

QString maskAccount(QString value) {
  int digits = 0;
  for (const QChar c : value) digits += c.isDigit() ? 1 : 0;
  if (digits < kCardDigits) return value;
  int seen = 0;
  for (QChar& c : value) {
    if (c.isDigit() && seen++ < digits - kShownDigits) c = QLatin1Char('X');
  }
  return value;
}

}  // namespace

QString logFilePath(const QString& dir, const QString& baseName, const QString& suffix) {
  return QStringLiteral("%1/%2%3.txt").arg(dir, baseName, suffix);
}

QString resultFilePath(const QString& dir, const QString& name) { return QStringLiteral("%1/%2.json").arg(dir, name); }

bool isSafeBaseName(const QString& name) {
  return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

std::optional<StoredResult> readTestPlanResult(const QString& dir, const QString& name) {
  if (dir.isEmpty() || !isSafeBaseName(name)) return std::nullopt;
  const auto document = readJsonFile(resultFilePath(dir, name));
  if (!document) return std::nullopt;
  const QJsonObject root = document->object();
  return StoredResult{latin1Member(root, kStatus), latin1Member(root, kComments), root.value(kTimestamp).toInteger()};
}

void LogFiles::updateLogDirCnt() {
  logCounter = 1;
  if (currentLogDir.isEmpty()) return;
  const QStringList files = QDir(currentLogDir).entryList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QString& file : files) {
    const QRegularExpressionMatch match = kNumberedLog.match(file);
    if (!match.hasMatch()) continue;
    bool ok = false;
    const qulonglong number = match.capturedView(1).toULongLong(&ok);
    // A number the counter cannot pass (too long, or the largest) would wrap it to 0.
    if (!ok || number >= ULONG_MAX) continue;
    logCounter = std::max<unsigned long>(logCounter, static_cast<unsigned long>(number) + 1);
  }
}

bool LogFiles::writeLog(const QString& text, const QString& suffix, bool testPlanLoaded,
                        const QList<testplan_test_t>& testPlanQueue) const {
  if (currentLogDir.isEmpty()) return false;
  QString baseName;
  if (testPlanLoaded) {
    if (testPlanQueue.isEmpty()) return false;
    baseName = testPlanQueue.first().name;
  } else {
    baseName = QString::number(logCounter);
  }
  if (!isSafeBaseName(baseName)) return false;
  return writePrivateFile(logFilePath(currentLogDir, baseName, suffix), (maskLogSecrets(text) + QLatin1Char('\n')).toUtf8());
}

QString LogFiles::logToOpen(const QString& name, const QString& suffix, bool testPlanLoaded,
                            const QList<testplan_test_t>& testPlanQueue) const {
  if (currentLogDir.isEmpty()) return {};
  QString baseName = name;
  if (baseName.isEmpty() && testPlanLoaded) {
    if (testPlanQueue.isEmpty()) return {};
    baseName = testPlanQueue.first().name;
  }
  if (baseName.isEmpty()) baseName = logPrefix;
  if (baseName.isEmpty()) baseName = QString::number(logCounter - 1);
  const QString path = logFilePath(currentLogDir, baseName, suffix);
  return QFileInfo::exists(path) ? path : QString();
}

WindowMessage LogFiles::renameLogFiles(const QString& prefix) {
  if (prefix.isEmpty()) return {WindowMessage::Kind::critical, QStringLiteral("Error"), QStringLiteral("Prefix cannot be empty")};
  if (!currentLogDir.isEmpty()) {
    const QString last = QString::number(logCounter - 1);
    for (const QString& suffix : logfile_postfixes) {
      const QString from = logFilePath(currentLogDir, last, suffix);
      // QFile::rename never replaces an existing file.
      if (QFileInfo::exists(from)) QFile::rename(from, logFilePath(currentLogDir, prefix, suffix));
    }
  }
  logPrefix = prefix;
  return {WindowMessage::Kind::information, QStringLiteral("Complete"), QStringLiteral("Log files renamed")};
}

bool LogFiles::writeTestPlanResult(const QString& name, testplan_test_status_t status, bool setStatus,
                                   const QString& comments, bool setComments, qint64 timestamp, bool setTimestamp) const {
  if (currentLogDir.isEmpty() || !isSafeBaseName(name)) return false;
  // A missing or unparsable file counts as a verdict of "Unknown"; one that parses but has no
  // status counts as not run.
  const StoredResult stored =
      readTestPlanResult(currentLogDir, name).value_or(StoredResult{testPlanStatusToString(TESTPLAN_TEST_STATUS_UNKNOWN), {}, 0});
  const QJsonObject result{
      {kStatus, testPlanStatusToString(setStatus ? status : testPlanStatusFromString(stored.status))},
      {kComments, toLatin1Text(setComments ? comments : stored.comments)},
      {kTimestamp, setTimestamp ? timestamp : stored.timestamp},
  };
  return writeJsonFile(resultFilePath(currentLogDir, name), result);
}

QString maskLogSecrets(const QString& text) {
  QString masked = text;
  masked.replace(kSecretLine, QStringLiteral("\\1****"));
  QString out;
  qsizetype done = 0;
  for (auto it = kAccountLine.globalMatch(masked); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += masked.mid(done, m.capturedStart(2) - done) + maskAccount(m.captured(2));
    done = m.capturedEnd(2);
  }
  return out + masked.mid(done);
}
