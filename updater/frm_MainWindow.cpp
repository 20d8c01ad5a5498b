#include "frm_MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace korvalis::updater {

Tform_MainWindow::Tform_MainWindow(FlowSystem& system, ServerDiscovery& serverFinder)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      engine_(mxWebUpdate),
      flow_(system, serverFinder, engine_, *this) {
  setFixedSize(kClientWidth, kClientHeight);
  move(kLeft, kTop);
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  setFont(font);
  setWindowTitle(QString());

  ProgressBar = new QProgressBar(this);
  ProgressBar->setGeometry(15, 42, 321, 16);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);

  engine_.bind(flow_);
  flow_.FormCreate();
}

Tform_MainWindow::~Tform_MainWindow() = default;

QString Tform_MainWindow::applicationTitle() { return QCoreApplication::applicationName(); }

void Tform_MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  // After the show event, so that the window is on screen while the flow runs.
  QTimer::singleShot(0, this, [this] { FormShow(); });
}

void Tform_MainWindow::closeEvent(QCloseEvent* event) {
  // The window has no close control and the flow ends every run itself; a
  // close from outside is taken only when no flow is under way, and ends the
  // run rather than leaving it without a window.
  if (flowRunning_) {
    event->ignore();
    return;
  }
  event->accept();
  requestEnd();
}

void Tform_MainWindow::FormShow() {
  QElapsedTimer waited;
  waited.start();
  while (windowHandle() && !windowHandle()->isExposed() && waited.elapsed() < 1000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  flowRunning_ = true;
  try {
    flow_.FormShow();
  } catch (const std::exception& e) {
    reportError(e.what());
    requestEnd();
  } catch (...) {
    reportError("Unexpected error");
    requestEnd();
  }
  flowRunning_ = false;
  // Acted on only now that the flow is done, as a queued quit would be.
  if (endRequested_) QCoreApplication::exit(0);
}

void Tform_MainWindow::setCaption(const std::string& text) {
  setWindowTitle(QString::fromStdString(text));
  repaint();
  QCoreApplication::processEvents();
}

void Tform_MainWindow::setProgressMaximum(std::int32_t maximum) {
  // 0 (no length announced) leaves a busy bar.
  ProgressBar->setRange(0, std::max<std::int32_t>(maximum, 0));
}

void Tform_MainWindow::setProgressPosition(std::int32_t position) { ProgressBar->setValue(position); }

void Tform_MainWindow::showMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, applicationTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
  box.exec();
}

void Tform_MainWindow::showError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, applicationTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
  box.exec();
}

void Tform_MainWindow::reportError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, applicationTitle(), QString::fromStdString(text), QMessageBox::Ok, this);
  box.exec();
}

void Tform_MainWindow::requestEnd() {
  endRequested_ = true;
  if (!flowRunning_)
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void Tform_MainWindow::runAside(const std::function<void()>& work) {
  QEventLoop loop;
  std::atomic<bool> done{false};
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // `done` first: the loop below never waits for a quit that was already taken.
    done = true;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  while (!done) loop.exec();
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace korvalis::updater
