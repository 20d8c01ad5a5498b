// One pass of the updater: terminate running clients, read the installed
// version, find a server, let the engine check for an update, install it,
// start the client, end. Plain C++; the window (frm_MainWindow) only forwards
// its events here and implements FlowUi.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvalis::updater {

inline constexpr const char* kMutexName = "KorvalisUpdater";
inline constexpr const char* kSettingsFile = "settings.ini";
inline constexpr const char* kDefaultVersion = "0.1";

inline constexpr const char* kSearchingCaption = "Поиск сервера...";
inline constexpr const char* kNoServerText = "Сервер недоступен. Проверьте подключение к интернету.";
inline constexpr const char* kDownloadErrorText = "Ошибка загрузки обновления.";
inline constexpr const char* kCannotStartText = "Невозможно запустить приложение. Ошибка 11.";

// The operating system and libraries the flow acts through.
class FlowSystem {
 public:
  virtual ~FlowSystem() = default;
  virtual std::filesystem::path programFolder() = 0;
  virtual std::string clientImageName() = 0;
  virtual std::int32_t killProcessesByName(const std::string& imageName) = 0;
  virtual std::string readProfileString(const std::filesystem::path& file, const std::string& section,
                                        const std::string& key, const std::string& defaultValue) = 0;
  // Throws std::exception with a readable text.
  virtual void writeProfileString(const std::filesystem::path& file, const std::string& section,
                                  const std::string& key, const std::string& value) = 0;
  virtual bool startClient(const std::filesystem::path& folder, const std::string& imageName,
                           const std::string& server, const std::string& site) = 0;
  // Throws std::exception with a readable text.
  virtual void extractZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination) = 0;
  // The body of a small text resource; throws std::exception on any failure.
  virtual std::string fetchSignature(const std::string& url) = 0;
};

// Server discovery (FindServerClass in the program).
class ServerDiscovery {
 public:
  virtual ~ServerDiscovery() = default;
  virtual std::string getServer() = 0;
  virtual std::string getSiteServer() = 0;
};

// The part of the web update engine the flow drives. The engine's events are
// bound to the flow's handlers by whoever owns both (see webupdateengine.h).
class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  virtual void setInstalledVersion(const std::string& version) = 0;  // ProductInfo.Version
  virtual void setURL(const std::string& url) = 0;                    // ProductInfo.URL
  virtual void setTargetFolder(const std::string& folder) = 0;
  virtual void checkForAnUpdate() = 0;
  virtual std::string productVersion() const = 0;
  virtual std::string updateURL() const = 0;
  // Inside OnAfterDownload: whether the package transfer succeeded.
  virtual bool downloadResult() const = 0;
};

// What the player sees. Every show* call is modal and returns after OK.
class FlowUi {
 public:
  virtual ~FlowUi() = default;
  virtual void setCaption(const std::string& text) = 0;
  virtual void setProgressMaximum(std::int32_t maximum) = 0;  // 0: busy
  virtual void setProgressPosition(std::int32_t position) = 0;
  // Plain message: OK button, no icon.
  virtual void showMessage(const std::string& text) = 0;
  // Error message: error icon, OK button.
  virtual void showError(const std::string& text) = 0;
  // The application's error report: the error's own text under the
  // application's title.
  virtual void reportError(const std::string& text) = 0;
  // Asks the application to end once the current event is done; returns at once.
  virtual void requestEnd() = 0;
  // Runs `work` off the GUI thread and returns when it is done, keeping the
  // window live meanwhile. Rethrows what `work` throws.
  virtual void runAside(const std::function<void()>& work) = 0;
};

class UpdateFlow {
 public:
  UpdateFlow(FlowSystem& system, ServerDiscovery& serverFinder, UpdateEngine& engine, FlowUi& ui);

  void FormCreate();
  void FormShow();
  void runGame();

  // Engine event handlers.
  void mxWebUpdateBeforeGetInfo();
  void mxWebUpdateDownload(std::int32_t Total, std::int32_t Downloaded);
  void mxWebUpdateDownloadError();
  void mxWebUpdateNoUpdateFound();
  void mxWebUpdateUpdateAvailable(const std::string& ActualVersion, const std::string& NewVersion, bool& CanUpdate);
  void mxWebUpdateBeforeShowInfo(bool& ShowInfo, bool& CheckForUpdate);
  void mxWebUpdateAfterShowInfo(bool CheckForUpdate);
  void mxWebUpdateGetClientFileName(std::string& FileName);
  void mxWebUpdateClientFileExists(std::string& FileName, bool& Overwrite);
  void mxWebUpdateAfterDownload(const std::string& FileName);

  const std::string& serverHost() const { return ServerHost; }
  const std::string& siteServerHost() const { return SiteServerHost; }
  bool downloadErrorShown() const { return DownloadErrorShown; }

 private:
  void installPackage(const std::filesystem::path& package);
  // The path where a package that has not been verified yet is stored.
  static std::string stagingPath(const std::string& packagePath);

  FlowSystem& system_;
  ServerDiscovery& ServerFinder;
  UpdateEngine& mxWebUpdate;
  FlowUi& ui_;

  std::string ServerHost;
  std::string SiteServerHost;
  bool DownloadErrorShown = false;
  std::filesystem::path SettingsIni;

  // Set when the program folder holds a publisher key: every package must
  // then verify with it before it is put in place and unpacked.
  std::optional<std::string> publisherKey_;
  bool keyRead_ = false;
  // The package's own path while the engine downloads it to a staging name.
  std::string packagePath_;
};

}  // namespace korvalis::updater
