// The files every transaction of the tester leaves in the log folder, and the result file of
// each test of a plan.
//
// A transaction's log set is up to five text files "<folder>/<base><suffix>.txt", one per
// suffix of logfile_postfixes, written whole or not at all (log_set.h). A set never takes a
// name another set in the folder has, nor writes over one:
// - outside a test plan the sets are numbered 1, 2, 3 ..., a number whose set has a file left
//   out (the last one may be renamed with a prefix);
// - during a plan each set is named after the running test: the test's name for its first set,
//   then "<name> (2)", "<name> (3)" ... for the next runs (a retry, the plan run again), each
//   one above the highest the folder holds. A test named by a bare number ("1", "007") never
//   takes that name, which belongs to the numbered sets: its sets start at "<name> (1)". The
//   log buttons open a test's set of the highest number, its latest.
// A test's result file "<folder>/<name>.json" holds the operator's verdict:
//   {"status": "Pass", "comments": "...", "timestamp": 1700000000}
// Texts of result files are Latin-1.
//
// Base names become file names: a name that is empty or holds "/" or NUL never names a file,
// and with no log folder no file is read, written, renamed or opened. Files that cannot be
// written, renamed or read are skipped without a message.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include "tester/tester_types.h"
#include "tester/window/log_set.h"
#include "tester/window/window_message.h"

// "_req" request, "_rsp" response, "_rct" receipt, "_tvl" payment-server log, "_lnv" device
// library log: the order in which sets are renamed and deleted.
extern const QStringList logfile_postfixes;

// "%1/%2%3.txt" and "%1/%2.json": folder, base name (and suffix).
QString logFilePath(const QString& dir, const QString& baseName, const QString& suffix);
QString resultFilePath(const QString& dir, const QString& name);
// A base name that stays inside its folder: not empty, no "/" and no NUL.
bool isSafeBaseName(const QString& name);

// A result file as stored; members that are missing read as empty or 0.
struct StoredResult {
  QString status;  // as written; testPlanStatusFromString reads it
  QString comments;
  qint64 timestamp = 0;
};
// Nothing when there is no folder or name, or the file is missing or not JSON.
std::optional<StoredResult> readTestPlanResult(const QString& dir, const QString& name);

// The log folder in force and the numbering of the log sets: the window's members.
struct LogFiles {
  QString currentLogDir;       // empty: no logs are written
  unsigned long logCounter = 1;  // number of the next numbered set
  QString logPrefix;           // name given to the last numbered set by renaming

  // Settles the sets that a tester stopped half-way left in the folder (recoverLogSets), then
  // logCounter = 1 + the highest number of a numbered log file in the folder (regular files
  // only), or 1 when there is none.
  void updateLogDirCnt();

  // Writes one set: each text with one line end, its secrets masked (maskLogSecrets). While a
  // plan is open the set is the first queued test's next (none with an empty queue); else it
  // is the first numbered set from logCounter on that has no file, and logCounter goes on after
  // it. The base name written, or empty when nothing was.
  QString writeLogSet(const QList<QPair<QString, QString>>& suffixTexts, bool testPlanLoaded,
                      const QList<testplan_test_t>& testPlanQueue, const LogSetStep& step = {});

  // The sets of a test in the folder, its latest last: its own name (unless a bare number) and
  // "<name> (n)" in the order of n. Empty without a folder or for an unsafe name.
  QStringList testLogSets(const QString& name) const;

  // The log file the window opens for this suffix, of the set named by the first that applies:
  // the latest set of the test `name`; while a plan is open, the latest of the first queued
  // test (none with an empty queue); logPrefix; the set numbered logCounter - 1. Empty when
  // there is none or the file does not exist.
  QString logToOpen(const QString& name, const QString& suffix, bool testPlanLoaded,
                    const QList<testplan_test_t>& testPlanQueue) const;

  // Renames the files of the set numbered logCounter - 1 to the prefix, never over an existing
  // file, and keeps the prefix. Returns the box to show.
  WindowMessage renameLogFiles(const QString& prefix);

  // Read, merge, write: each value is the given one when its flag is set, else the stored one
  // (status "Unknown", no comments and 0 when there is no readable file). Nothing is stored
  // for an empty name. False when nothing was written.
  bool writeTestPlanResult(const QString& name, testplan_test_status_t status, bool setStatus, const QString& comments,
                           bool setComments, qint64 timestamp, bool setTimestamp) const;
};

// The text with the value of every "password = ..." and "v_sharedsecret = ..." line (any
// case, any blanks around the key and "=") replaced by "****"; so are the card data lines
// (cvv, cvv2, cv, pin, pinblock, trackdata), and an "account = ..." holding a whole card number
// keeps only its last four digits.
QString maskLogSecrets(const QString& text);
