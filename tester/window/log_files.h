// The files every transaction of the tester leaves in the log folder, and the result file of
// each test of a plan.
//
// A transaction's log set is five text files "<folder>/<base><suffix>.txt", one per suffix of
// logfile_postfixes. Outside a test plan the sets are numbered 1, 2, 3 ... (the last one may be
// renamed with a prefix); during a plan each set is named after the running test. A test's
// result file "<folder>/<name>.json" holds the operator's verdict:
//   {"status": "Pass", "comments": "...", "timestamp": 1700000000}
// Texts of result files are Latin-1.
//
// Base names become file names: a name that is empty or holds "/" or NUL never names a file,
// and with no log folder no file is read, written, renamed or opened. Files that cannot be
// written, renamed or read are skipped without a message.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "tester/tester_types.h"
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

  // logCounter = 1 + the highest number of a numbered log file in the folder (regular files
  // only), or 1 when there is none.
  void updateLogDirCnt();

  // Writes the text and one line end to the current set's file with this suffix: the set of
  // the first queued test while a plan is open (none with an empty queue), else the set
  // numbered logCounter. The values of "password" and "v_sharedsecret" lines are written as
  // "****". False when nothing was written.
  bool writeLog(const QString& text, const QString& suffix, bool testPlanLoaded,
                const QList<testplan_test_t>& testPlanQueue) const;

  // The log file the window opens for this suffix, named by the first that applies: `name`;
  // while a plan is open, the first queued test (none with an empty queue); logPrefix; the set
  // numbered logCounter - 1. Empty when there is none or the file does not exist.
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
