// KorvalisUpdater: updates the game client when a newer package is offered,
// then starts it. Takes no arguments; the exit code is always 0.
#include <QApplication>

#include "flowsystem.h"
#include "frm_MainWindow.h"
#include "platform.h"
#include "updateflow.h"

int main(int argc, char** argv) {
  using namespace korvalis;
  if (platform::createSingleInstanceLock(updater::kMutexName) == platform::InstanceLock::AlreadyRunning) return 0;

  // Only the program name reaches Qt: the updater reads no arguments.
  int qtArgc = argc > 0 ? 1 : 0;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("KorvalisUpdater"));
  app.setQuitOnLastWindowClosed(false);

  updater::PlatformFlowSystem system;
  updater::FinderDiscovery serverFinder;
  updater::Tform_MainWindow form(system, serverFinder);
  form.show();
  app.exec();
  return 0;
}
