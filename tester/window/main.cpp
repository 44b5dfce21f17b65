// VantrelTester: the command line's answers (help, the profile list, its errors), or the window.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <memory>

#include "libtrevala/tester_api.h"
#include "tester/window/command_line.h"
#include "tester/window/vantrel_tester.h"

namespace {

// Plug-ins shipped beside the program are added to Qt's own list, never in place of it: the
// system's platform and print-support plug-ins stay reachable.
void addShippedPlugIns() {
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../PlugIns");
  if (QFileInfo(dir).isDir()) QCoreApplication::addLibraryPath(QDir(dir).absolutePath());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine commandLine = parseCommandLine(arguments);
  if (commandLine.exitCode) {
    std::fputs(commandLine.output.toLocal8Bit().constData(), stdout);
    return *commandLine.exitCode;
  }

  K_InitEngine_ex(2);
  QApplication app(argc, argv);
  auto window = std::make_unique<VantrelTester>(commandLine.cmdParams);
  addShippedPlugIns();
  window->show();
  // The window waits for its workers when the loop ends (aboutToQuit), so none runs past here.
  const int code = app.exec();
  K_DestroyEngine();
  window.reset();
  return code;
}
