// Preloaded into the programs under test: records every message box as it is
// shown to the player (title and text), so a test can check the text before
// it presses OK. The programs themselves are unchanged.
//
// KORVALIS_E2E_UI_LOG names the file that receives one line per event:
//   <pid> shown|hidden <title><TAB><text>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QMessageBox>
#include <QObject>

#include <cstdlib>
#include <unistd.h>

namespace {

class MessageBoxSpy : public QObject {
 public:
  explicit MessageBoxSpy(QString logPath) : QObject(QCoreApplication::instance()), logPath_(std::move(logPath)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (type == QEvent::Show || type == QEvent::Hide) {
      if (auto* box = qobject_cast<QMessageBox*>(watched); box && box->isWindow()) {
        QString line = QString::number(::getpid()) + (type == QEvent::Show ? " shown " : " hidden ") +
                       box->windowTitle() + QLatin1Char('\t') + box->text() + QLatin1Char('\n');
        QFile log(logPath_);
        if (log.open(QIODevice::Append)) log.write(line.toUtf8());
      }
    }
    return false;
  }

 private:
  QString logPath_;
};

void installSpy() {
  const char* path = std::getenv("KORVALIS_E2E_UI_LOG");
  // Only the program started by the test: what it starts runs unobserved.
  ::unsetenv("LD_PRELOAD");
  if (!path || !*path) return;
  QCoreApplication::instance()->installEventFilter(new MessageBoxSpy(QString::fromLocal8Bit(path)));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installSpy)
