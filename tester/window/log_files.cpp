#include "tester/window/log_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <sys/stat.h>

#include <climits>
#include <set>

#include "tester/window/tester_files.h"

const QStringList logfile_postfixes{QStringLiteral("_req"), QStringLiteral("_rsp"), QStringLiteral("_rct"),
                                    QStringLiteral("_tvl"), QStringLiteral("_lnv")};

namespace {

// The suffixes as a regular expression's alternatives (they hold no special character).
QString suffixAlternatives() { return logfile_postfixes.join(QLatin1Char('|')); }

const QString kStatus = QStringLiteral("status");
const QString kComments = QStringLiteral("comments");
const QString kTimestamp = QStringLiteral("timestamp");

// The name of a numbered log file. The dot before "txt" is any character, as it always was.
const QRegularExpression kNumberedLog(QStringLiteral("^(\\d+)(%1).txt$").arg(suffixAlternatives()));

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

// A bare number: the name of a numbered set, never a test's.
const QRegularExpression kBareNumber(QStringLiteral("^\\d+$"));
// Names tried for one set before giving up: far more than runs of one test meet.
constexpr int kNameTries = 1000;

// Whether any file of the set is in the folder (a dangling link too: it holds the name).
bool setHasFile(const QString& dir, const QString& base) {
  for (const QString& suffix : logfile_postfixes) {
    struct stat st {};
    if (::lstat(toFsPath(logFilePath(dir, base, suffix)).c_str(), &st) == 0) return true;
  }
  return false;
}

// A later run's set: "<test> (<run>)". One pass: a "%" in the name stays text.
QString runSetName(const QString& test, unsigned long run) {
  return QStringLiteral("%1 (%2)").arg(test, QString::number(run));
}

QString testSetName(const QString& test, unsigned long run) {
  if (run == 1 && !kBareNumber.match(test).hasMatch()) return test;
  return runSetName(test, run);
}

// The sets of one test in the folder: whether its own name has one, and the numbers of its runs.
struct TestSets {
  bool own = false;
  std::set<unsigned long> runs;
};

TestSets testSets(const QString& dir, const QString& test) {
  TestSets sets;
  sets.own = !kBareNumber.match(test).hasMatch() && setHasFile(dir, test);
  const QRegularExpression run(QStringLiteral("^%1 \\(([1-9]\\d*)\\)(?:%2)\\.txt$")
                                   .arg(QRegularExpression::escape(test), suffixAlternatives()));
  const QStringList files = QDir(dir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QString& file : files) {
    const QRegularExpressionMatch match = run.match(file);
    if (!match.hasMatch()) continue;
    bool ok = false;
    const qulonglong number = match.capturedView(1).toULongLong(&ok);
    if (ok && number < ULONG_MAX) sets.runs.insert(static_cast<unsigned long>(number));
  }
  return sets;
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
  // A set half-written when a tester stopped is taken back, or kept when it was whole, before
  // its numbers count.
  recoverLogSets(currentLogDir);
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

QString LogFiles::writeLogSet(const QList<QPair<QString, QString>>& suffixTexts, bool testPlanLoaded,
                              const QList<testplan_test_t>& testPlanQueue, const LogSetStep& step) {
  if (currentLogDir.isEmpty() || suffixTexts.isEmpty()) return {};
  QList<LogSetFile> files;
  for (const auto& [suffix, text] : suffixTexts) {
    files.append({suffix, (maskLogSecrets(text) + QLatin1Char('\n')).toUtf8()});
  }

  if (testPlanLoaded) {
    if (testPlanQueue.isEmpty()) return {};
    const QString test = testPlanQueue.first().name;
    if (!isSafeBaseName(test)) return {};
    const TestSets sets = testSets(currentLogDir, test);
    // One above the test's highest set; its own name counts as the first.
    unsigned long run = sets.runs.empty() ? (sets.own ? 1 : 0) : *sets.runs.rbegin();
    return publishLogSet(currentLogDir, files, [&]() -> QString {
      for (int tries = 0; tries < kNameTries && run < ULONG_MAX; ++tries) {
        const QString name = testSetName(test, ++run);
        if (!setHasFile(currentLogDir, name)) return name;
      }
      return {};
    }, step);
  }

  unsigned long next = logCounter;
  const QString written = publishLogSet(currentLogDir, files, [&]() -> QString {
    while (next < ULONG_MAX && setHasFile(currentLogDir, QString::number(next))) ++next;
    return next < ULONG_MAX ? QString::number(next++) : QString();
  }, step);
  if (!written.isEmpty()) logCounter = next;  // the name published was the last one offered
  return written;
}

QStringList LogFiles::testLogSets(const QString& name) const {
  if (currentLogDir.isEmpty() || !isSafeBaseName(name)) return {};
  const TestSets sets = testSets(currentLogDir, name);
  QStringList out;
  if (sets.own) out.append(name);
  for (const unsigned long run : sets.runs) out.append(runSetName(name, run));
  return out;
}

QString LogFiles::logToOpen(const QString& name, const QString& suffix, bool testPlanLoaded,
                            const QList<testplan_test_t>& testPlanQueue) const {
  if (currentLogDir.isEmpty()) return {};
  QString test = name;
  if (test.isEmpty() && testPlanLoaded) {
    if (testPlanQueue.isEmpty()) return {};
    test = testPlanQueue.first().name;
  }
  QString baseName;
  if (!test.isEmpty()) {
    const QStringList sets = testLogSets(test);
    if (sets.isEmpty()) return {};
    baseName = sets.last();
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
