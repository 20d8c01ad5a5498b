/*
 * Runs the client's main window. On first show it creates the browser view, retrying every second
 * while that is not yet possible. A queued step then loads the local loading page, takes the
 * server and site hosts from two command-line arguments or from discovery on a worker thread, and
 * loads the game page. Closing is a handshake: the first close request hides the window, closes
 * pop-ups and deletes the view, and the page's destruction triggers the close that is accepted,
 * with a 10 s timer forcing it otherwise. Messages, quitting, opening, save dialogs and discovery
 * go through replaceable function members.
 */
#include "main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>

#include <memory>

#include "browserview.h"
#include "downloadstatus.h"
#include "findserver.h"
#include "newwindowtarget.h"
#include "platform.h"
#include "popupwindow.h"

namespace korvalis::client {
namespace {

// The delay before trying again to create the browser when it cannot be created yet.
constexpr int kRetryMs = 1000;
// The page is normally gone within a moment; a window that stays hidden and
// alive for longer than this is closed regardless.
constexpr int kCloseSafetyMs = 10000;

// With no addresses the finder is default-constructed. An empty server in the result is taken by
// FinishStart as no server found.
std::pair<std::string, std::string> runDiscovery(const std::vector<std::string>& addresses) {
  FindServerClass finder = addresses.empty() ? FindServerClass() : FindServerClass(addresses);
  std::string server = finder.getServer();
  return {server, finder.getSiteServer()};
}

}  // namespace

TMainForm::TMainForm(TClientEnvironment environment, QWidget* parent)
    : QMainWindow(parent), env(std::move(environment)) {
  folder = QDir::cleanPath(env.programFolder);

  // The lambda captures a copy of the addresses, so the worker thread never reads env.
  discoverServers = [addresses = env.discoveryAddresses] { return runDiscovery(addresses); };
  showMessage = [this](const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, this);
    box.exec();
  };
  // exit() rather than quit(): quit() would first ask every window to close,
  // which starts the close handshake.
  terminateApplication = [] { QCoreApplication::exit(0); };
  shellOpen = [](const std::string& target) { korvalis::platform::shellOpen(target); };
  // An empty result means the user cancelled, and the download is then cancelled.
  chooseSavePath = [this](const QString& proposed) {
    return QFileDialog::getSaveFileName(this, QString(), proposed);
  };

  setWindowTitle(QStringLiteral("Загрузка..."));
  QPalette pal = palette();
  // The window background takes the button colour.
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) setFont(QFont(QStringLiteral("Tahoma"), 8));

  MainMenu = menuBar();
  N1 = MainMenu->addAction(QStringLiteral("Профиль"));
  N2 = MainMenu->addAction(QStringLiteral("Обновить страницу"));
  N3 = MainMenu->addAction(QStringLiteral("Открыть рабочий сайт"));
  N2->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_F5)});
  addAction(N2);
  connect(N1, &QAction::triggered, this, &TMainForm::N1Click);
  connect(N2, &QAction::triggered, this, &TMainForm::actReloadExecute);
  connect(N3, &QAction::triggered, this, &TMainForm::N3Click);

  StatusBar = statusBar();
  // The bar stays hidden, but its message is still kept and read back by statusText.
  StatusBar->setVisible(false);

  Timer1 = new QTimer(this);
  Timer1->setInterval(kRetryMs);
  // Single-shot: Timer1Timer starts it again as long as the browser is still missing.
  Timer1->setSingleShot(true);
  connect(Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);

  closeSafety = new QTimer(this);
  closeSafety->setInterval(kCloseSafetyMs);
  closeSafety->setSingleShot(true);
  // Setting FCanClose first lets the forced close pass FormCloseQuery, which has FClosing set by
  // then.
  connect(closeSafety, &QTimer::timeout, this, [this] {
    FCanClose = true;
    close();
  });

  // Without a profile, downloads are never connected to this window.
  if (env.profile)
    connect(env.profile, &QWebEngineProfile::downloadRequested, this, &TMainForm::crmBeforeDownload);

  // Restored client area 1008 x 710 below the menu bar.
  resize(1008, 710 + MainMenu->sizeHint().height());
}

TMainForm::~TMainForm() {
  // Pages go before the window's own teardown, while their handlers are safe.
  for (const auto& popup : popupWindows) delete popup.data();
  if (crm) {
    // The disconnect keeps the page's destroyed signal from reaching crmBeforeClose on a
    // half-destroyed window.
    disconnect(crm->page(), nullptr, this, nullptr);
    delete crm.data();
  }
}

TGameView* TMainForm::browser() const { return crm.data(); }

QString TMainForm::statusText() const { return StatusBar->currentMessage(); }

QList<TPopupWindow*> TMainForm::popups() const {
  QList<TPopupWindow*> open;
  for (const auto& popup : popupWindows)
    if (popup) open << popup.data();
  return open;
}

QUrl TMainForm::loadingPageUrl() const {
  return QUrl::fromLocalFile(folder + QStringLiteral("/loading.html"));
}

QUrl TMainForm::gamePageUrl() const { return QUrl(QString::fromStdString("http://" + ServerHost)); }

// --- Creating the browser ---------------------------------------------------

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Only the first show starts the browser; a later show after a hide or restore does nothing.
  if (shown) return;
  shown = true;
  FormShow();
}

void TMainForm::FormShow() {
  if (!CreateBrowser()) Timer1->start();
}

void TMainForm::Timer1Timer() {
  Timer1->stop();
  // Retrying stops once the view exists or closing has begun.
  if (!CreateBrowser() && !crm && !FClosing) Timer1->start();
}

bool TMainForm::CreateBrowser() {
  // There is at most one view, and none is made once closing has begun.
  if (crm || FClosing) return false;
  if (!browserCanBeCreated()) return false;
  crm = new TGameView(env.profile, this);
  setCentralWidget(crm);
  QWebEnginePage* page = crm->page();
  watchPage(page);
  // The page's destruction drives the close handshake in crmBeforeClose.
  connect(page, &QObject::destroyed, this, &TMainForm::crmBeforeClose);
  connect(page, &QWebEnginePage::renderProcessTerminated, this, &TMainForm::crmRenderProcessTerminated);
  crmAfterCreated();
  return true;
}

void TMainForm::crmAfterCreated() {
  // The call is queued, so loading starts only after the current event has been handled and the
  // view is in place.
  QMetaObject::invokeMethod(this, &TMainForm::BrowserCreatedMsg, Qt::QueuedConnection);
}

void TMainForm::BrowserCreatedMsg() {
  // started keeps a second queued call from loading everything again.
  if (started || FClosing || !crm) return;
  started = true;
  LoadURL(loadingPageUrl());
  setWindowTitle(QStringLiteral("Korvalis"));

  if (env.arguments.size() == 2) {
    ServerHost = env.arguments[0];
    SiteServerHost = env.arguments[1];
    LoadURL(gamePageUrl());
    gameLoaded = true;
    return;
  }

  // Discovery blocks for as long as the network makes it; the GUI thread has
  // to keep drawing the loading page meanwhile.
  auto result = std::make_shared<std::pair<std::string, std::string>>();
  // The shared result outlives both the thread and this call. discoverServers is copied into the
  // lambda, so the worker never reads the member.
  QThread* worker = QThread::create([result, discover = discoverServers] {
    try {
      *result = discover();
    } catch (...) {
      *result = {};  // treated as no server
    }
  });
  // Because `this` is the context object, FinishStart runs on the GUI thread even though finished
  // is emitted from the worker.
  connect(worker, &QThread::finished, this, [this, result] { FinishStart(result->first, result->second); });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void TMainForm::FinishStart(std::string server, std::string site) {
  // If closing began while discovery ran, the result is dropped.
  if (FClosing) return;
  ServerHost = std::move(server);
  SiteServerHost = std::move(site);
  if (ServerHost.empty()) {
    showMessage(QStringLiteral("Loading error"));
    terminateApplication();
    return;
  }
  LoadURL(gamePageUrl());
  gameLoaded = true;
}

void TMainForm::LoadURL(const QUrl& url) {
  // The onLoadURL hook, when set, sees every address before the view loads it.
  if (!crm || FClosing) return;
  if (onLoadURL) onLoadURL(url);
  crm->load(url);
}

// --- Closing ------------------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = false;
  FormCloseQuery(canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  event->accept();
  closeSafety->stop();
  if (onClosed) onClosed();
}

void TMainForm::FormCloseQuery(bool& CanClose) {
  // With no browser there is nothing to wait for, so the first request closes at once.
  if (!crm && !FClosing) {
    // No browser yet: nothing to wait for.
    Timer1->stop();
    FClosing = true;
    FCanClose = true;
  }
  CanClose = FCanClose;
  // Requests made while the handshake runs only report whether the page is gone yet.
  if (FClosing) return;

  FClosing = true;
  hide();
  for (const auto& popup : popupWindows)
    if (popup) popup->close();
  closeSafety->start();
  // Deleting the view drops the page without its leave-page prompt; the
  // page's destruction is the signal that the browser is gone.
  crm->deleteLater();
}

void TMainForm::crmBeforeClose() {
  // A page destroyed outside a close, for example during window teardown, changes nothing.
  if (!FClosing) return;
  FCanClose = true;
  // The close is queued, so it runs after the page's destruction has finished.
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// --- Menu ---------------------------------------------------------------------

void TMainForm::N1Click() {
  // Before the server is known the address would be a bare path, which the
  // engine would take for a local file.
  if (!crm || ServerHost.empty()) return;
  // No scheme: the engine completes the address as its address bar would.
  LoadURL(QUrl::fromUserInput(QString::fromStdString(ServerHost + "/users/profile")));
}

void TMainForm::actReloadExecute() {
  if (!crm || FClosing) return;
  crm->reload();
}

void TMainForm::N3Click() { shellOpen("http://" + SiteServerHost); }

// --- Page events ----------------------------------------------------------------

void TMainForm::setStatusText(const QString& text) {
  if (text.isEmpty())
    StatusBar->clearMessage();
  else
    StatusBar->showMessage(text);
}

void TMainForm::watchPage(QWebEnginePage* page) {
  connect(page, &QWebEnginePage::linkHovered, this, &TMainForm::setStatusText);
  connect(page, &QWebEnginePage::newWindowRequested, this, &TMainForm::crmNewWindowRequested);
}

void TMainForm::crmBeforeDownload(QWebEngineDownloadRequest* download) {
  // The dialog proposes the program folder plus the name the server suggested.
  const QString proposed = folder + u'/' + download->suggestedFileName();
  const QString chosen = chooseSavePath(proposed);
  if (chosen.isEmpty()) {
    download->cancel();
    return;
  }
  const QFileInfo target(chosen);
  download->setDownloadDirectory(target.absolutePath());
  download->setDownloadFileName(target.fileName());
  // One handler serves progress, total and state changes alike.
  const auto update = [this, download] { crmDownloadUpdated(download); };
  connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, this, update);
  connect(download, &QWebEngineDownloadRequest::totalBytesChanged, this, update);
  connect(download, &QWebEngineDownloadRequest::stateChanged, this, update);
  download->accept();
}

void TMainForm::crmDownloadUpdated(QWebEngineDownloadRequest* download) {
  const DownloadProgress progress{download->state() == QWebEngineDownloadRequest::DownloadInProgress,
                                  download->receivedBytes(), download->totalBytes()};
  // The current text is passed in, so while the total is unknown the last percentage stays shown.
  // Example: 50 of 200 bytes gives "25%".
  setStatusText(QString::fromStdString(downloadStatusText(progress, statusText().toStdString())));
}

void TMainForm::crmNewWindowRequested(QWebEngineNewWindowRequest& request) {
  if (FClosing) return;
  const QUrl url = request.requestedUrl();
  // The scheme is lower-cased before it is classified.
  switch (newWindowTarget(url.scheme().toLower().toStdString())) {
    case NewWindowTarget::PopUp: {
      auto* popup = new TPopupWindow(env.profile);
      // Entries of closed pop-ups are dropped before the new one is added, so the list does not
      // grow with every pop-up.
      popupWindows.removeAll(nullptr);
      popupWindows << popup;
      // The pop-up's hovered links also show in the main status bar, and its own new-window
      // requests come back here.
      watchPage(popup->view()->page());
      request.openIn(popup->view()->page());
      popup->show();
      break;
    }
    case NewWindowTarget::SystemHandler:
      shellOpen(url.toString(QUrl::FullyEncoded).toStdString());
      break;
    case NewWindowTarget::Nothing:
      break;
  }
}

void TMainForm::crmRenderProcessTerminated() {
  if (FClosing) return;
  // crashReloads decides from the current time whether to reload and after what delay; without a
  // delay, the crash is left as it is.
  const auto delay = crashReloads.schedule(now());
  if (!delay) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count();
  QTimer::singleShot(static_cast<int>(ms), this, [this] {
    // The view may be gone, or closing may have begun, by the time the delay ends.
    if (crm && !FClosing) crm->reload();
  });
}

}  // namespace korvalis::client
