// The x11 tests drive and read the X server through xdotool.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs an xdotool command; its output, trimmed, or empty when it failed.
inline QString xdotool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return {};
  return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}
