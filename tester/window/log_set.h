// Writing one log set into the log folder whole or not at all, and never over another file.
//
// A set is a few files "<base><suffix>.txt" in one folder. They are first written complete and
// synced into a staging folder of their own inside the log folder (".logset-XXXXXX", mode 0700,
// locked while it is in use), beside a note of the base name they are about to take. Then each
// is moved to its name by a rename that never replaces an existing file: a name some other set
// took in the meantime makes the writer move its files back and try the next base name. Once
// every file is in place, the staging folder is renamed to ".logset-XXXXXX.done" (the commit)
// and removed.
//
// A writer stopped half-way (a crash, a kill) leaves its staging folder behind;
// recoverLogSets() settles it: before the commit, the files it had moved out are removed (the
// set was never written); after it, only the staging folder goes (the set is whole). A staging
// folder still locked by a live writer is left alone.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

struct LogSetFile {
  QString suffix;  // "_req" ...: the file is "<base><suffix>.txt"
  QByteArray data;
};

// Offers base names in turn, each free as far as the caller can tell; empty: no more to try.
using LogSetNames = std::function<QString()>;

// Called once each file is in place (with the count placed so far) and once after the commit
// (with -1): tests stop the process there to play a crash. Null in the program.
using LogSetStep = std::function<void(int linked)>;

// Writes the files into `dir` (made, mode 0700, when missing) under the first base name of
// `names` whose every file name was free; files are mode 0600. The base name used, or empty
// when nothing was written (the set is empty, the folder cannot be written, or `names` gave out).
QString publishLogSet(const QString& dir, const QList<LogSetFile>& files, const LogSetNames& names,
                      const LogSetStep& step = {});

// Settles what stopped writers left in `dir` (see above). Returns how many staging folders went.
int recoverLogSets(const QString& dir);
