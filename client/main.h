// TMainForm: the client's only window. Its whole client area is the browser;
// it shows the loading page, settles the game server and opens the game site.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reloadthrottle.h"

class QAction;
class QMenuBar;
class QStatusBar;
class QTimer;
class QWebEngineDownloadRequest;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;

namespace korvalis::client {

class TGameView;
class TPopupWindow;

struct TClientEnvironment {
  QWebEngineProfile* profile = nullptr;  // outlives the window
  QString programFolder;                 // with or without a trailing separator
  std::vector<std::string> arguments;    // the command line after the program name
  std::vector<std::string> discoveryAddresses;  // empty: the built-in ones
};

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainForm(TClientEnvironment environment, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Services the window calls out to. The defaults do the real thing; tests
  // replace them.
  // Asked before each attempt to create the browser; false refuses it and the
  // attempt is repeated every second.
  std::function<bool()> browserCanBeCreated = [] { return true; };
  // Runs on a worker thread: {server host, site host}, empty when none.
  std::function<std::pair<std::string, std::string>()> discoverServers;
  std::function<void(const QString&)> showMessage;
  std::function<void()> terminateApplication;
  std::function<void(const std::string&)> shellOpen;
  // The save dialog: gets the proposed path, returns the chosen one or empty.
  std::function<QString(const QString&)> chooseSavePath;
  std::function<ReloadThrottle::Clock::time_point()> now = [] { return ReloadThrottle::Clock::now(); };

  // Events.
  std::function<void()> onClosed;  // the window really closed (after the handshake)
  std::function<void(const QUrl&)> onLoadURL;  // an address handed to the browser

  // Menu commands.
  void N1Click();
  void actReloadExecute();
  void N3Click();

  // For tests and the menu owner.
  TGameView* browser() const;
  QString statusText() const;
  const std::string& serverHost() const { return ServerHost; }
  const std::string& siteServerHost() const { return SiteServerHost; }
  QList<TPopupWindow*> popups() const;
  bool closing() const { return FClosing; }
  QUrl loadingPageUrl() const;
  QUrl gamePageUrl() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  void FormCloseQuery(bool& CanClose);
  void Timer1Timer();
  bool CreateBrowser();
  void crmAfterCreated();
  void BrowserCreatedMsg();
  void crmBeforeClose();
  void FinishStart(std::string server, std::string site);

  void LoadURL(const QUrl& url);
  void setStatusText(const QString& text);
  void crmBeforeDownload(QWebEngineDownloadRequest* download);
  void crmDownloadUpdated(QWebEngineDownloadRequest* download);
  void crmNewWindowRequested(QWebEngineNewWindowRequest& request);
  void crmRenderProcessTerminated();
  void watchPage(QWebEnginePage* page);

  TClientEnvironment env;
  QString folder;  // program folder, no trailing separator

  QMenuBar* MainMenu = nullptr;
  QAction* N1 = nullptr;
  QAction* N2 = nullptr;
  QAction* N3 = nullptr;
  QStatusBar* StatusBar = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* closeSafety = nullptr;
  QPointer<TGameView> crm;
  QList<QPointer<TPopupWindow>> popupWindows;

  std::string ServerHost;
  std::string SiteServerHost;
  bool FCanClose = false;
  bool FClosing = false;
  bool shown = false;
  bool started = false;
  bool gameLoaded = false;
  ReloadThrottle crashReloads;
};

}  // namespace korvalis::client
