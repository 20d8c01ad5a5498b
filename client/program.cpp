// Program entry of the game client.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QWebEngineProfile>

#include <string>
#include <vector>

#include "arguments.h"
#include "enginecheck.h"
#include "enginesetup.h"
#include "main.h"
#include "platform.h"

using namespace korvalis::client;

int main(int argc, char** argv) {
  const CommandLine line = readCommandLine(argc, argv);
  // The engine runs its children from its own helper executable; if we are
  // started as one anyway there is nothing for us to do.
  if (line.engineChild) return 0;

  QString folder = QDir::cleanPath(
      QString::fromStdString(korvalis::platform::pathToUtf8(korvalis::platform::programFolder())));
  if (folder.isEmpty() && argc > 0 && argv[0])
    folder = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath();
  redirectEngineLog(folder + QStringLiteral("/debug.log"));

  // The hosts stay out of the argv the application (and so the engine) sees:
  // a "host" such as --renderer-cmd-prefix=... would otherwise run a command.
  std::vector<std::string> appArgs = engineArguments(argc > 0 && argv[0] ? argv[0] : "Korvalis");
  std::vector<char*> appArgv;
  for (auto& arg : appArgs) appArgv.push_back(arg.data());
  appArgv.push_back(nullptr);
  int appArgc = static_cast<int>(appArgs.size());

  limitQtLogToErrors();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(appArgc, appArgv.data());
  QApplication::setApplicationName(QStringLiteral("Korvalis"));
  QApplication::setQuitOnLastWindowClosed(false);

  if (const QString problem = engineStartProblem(); !problem.isEmpty()) {
    QMessageBox::critical(nullptr, QStringLiteral("Korvalis"), problem);
    return 1;
  }

  QWebEngineProfile* profile = createGameProfile(folder + QStringLiteral("/cache"));
  int rc = 0;
  {
    TMainForm form({profile, folder, line.arguments});
    form.onClosed = [] { QCoreApplication::exit(0); };
    form.showMaximized();
    rc = app.exec();
  }
  delete profile;
  return rc;
}
