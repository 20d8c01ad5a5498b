#include "updateflow.h"

#include <exception>
#include <system_error>

#include "packagecheck.h"
#include "platform.h"

namespace korvalis::updater {

namespace fs = std::filesystem;

UpdateFlow::UpdateFlow(FlowSystem& system, ServerDiscovery& serverFinder, UpdateEngine& engine, FlowUi& ui)
    : system_(system), ServerFinder(serverFinder), mxWebUpdate(engine), ui_(ui) {}

void UpdateFlow::FormCreate() {
  DownloadErrorShown = false;
  SettingsIni = system_.programFolder() / kSettingsFile;
  mxWebUpdate.setInstalledVersion(system_.readProfileString(SettingsIni, "version", "version", kDefaultVersion));
  system_.killProcessesByName(system_.clientImageName());
}

void UpdateFlow::FormShow() {
  ui_.setCaption(kSearchingCaption);
  ui_.runAside([this] {
    ServerHost = ServerFinder.getServer();
    SiteServerHost = ServerFinder.getSiteServer();
  });
  if (ServerHost.empty()) {
    ui_.showMessage(kNoServerText);
    ui_.requestEnd();
    return;
  }
  mxWebUpdate.setURL("http://" + ServerHost + "/webupdate.php");
  mxWebUpdate.setTargetFolder(platform::pathToUtf8(system_.programFolder()));
  mxWebUpdate.checkForAnUpdate();
}

void UpdateFlow::runGame() {
  if (!system_.startClient(system_.programFolder(), system_.clientImageName(), ServerHost, SiteServerHost))
    ui_.showMessage(kCannotStartText);
  ui_.requestEnd();
}

void UpdateFlow::mxWebUpdateBeforeGetInfo() {}

void UpdateFlow::mxWebUpdateDownload(std::int32_t Total, std::int32_t Downloaded) {
  ui_.setProgressMaximum(Total);
  ui_.setProgressPosition(Downloaded);
}

void UpdateFlow::mxWebUpdateDownloadError() {
  // The engine reports a failed page fetch twice; the player hears of it once.
  if (DownloadErrorShown) return;
  DownloadErrorShown = true;
  ui_.showError(kDownloadErrorText);
  runGame();
}

void UpdateFlow::mxWebUpdateNoUpdateFound() {
  runGame();
  ui_.requestEnd();
}

void UpdateFlow::mxWebUpdateUpdateAvailable(const std::string&, const std::string&, bool& CanUpdate) {
  CanUpdate = true;
}

void UpdateFlow::mxWebUpdateBeforeShowInfo(bool& ShowInfo, bool&) { ShowInfo = false; }

void UpdateFlow::mxWebUpdateAfterShowInfo(bool) {}

void UpdateFlow::mxWebUpdateGetClientFileName(std::string& FileName) {
  publisherKey_ = readPublisherKey(system_.programFolder());
  keyRead_ = true;
  packagePath_ = FileName;
  // An unverified download must not replace any file of the program folder
  // (it could be named like the client), so it lands under a name of its own.
  if (publisherKey_ && !platform::pathFromUtf8(FileName).filename().empty()) FileName = stagingPath(FileName);
}

void UpdateFlow::mxWebUpdateClientFileExists(std::string&, bool& Overwrite) { Overwrite = true; }

void UpdateFlow::mxWebUpdateAfterDownload(const std::string& FileName) {
  const fs::path received = platform::pathFromUtf8(FileName);
  const bool staged = !packagePath_.empty() && FileName != packagePath_;
  std::error_code ec;
  // A failed transfer was reported already and the client started; the file
  // here is missing, partial or an old package.
  if (!mxWebUpdate.downloadResult()) {
    if (staged) fs::remove(received, ec);
    return;
  }
  const std::optional<std::string> key = keyRead_ ? publisherKey_ : readPublisherKey(system_.programFolder());
  fs::path package = received;
  if (key) {
    // The reason is not shown: the player gets the download error either way.
    bool verified = false;
    std::string signature;
    try {
      const std::string url = mxWebUpdate.updateURL() + kSignatureSuffix;
      ui_.runAside([&] { signature = system_.fetchSignature(url); });
      verified = packageRejection(received, signature, *key, mxWebUpdate.productVersion()).empty();
    } catch (const std::exception&) {
      verified = false;
    }
    if (!verified) {
      fs::remove(received, ec);
      mxWebUpdateDownloadError();
      return;
    }
    if (staged) {
      package = platform::pathFromUtf8(packagePath_);
      if (fs::rename(received, package, ec); ec) {
        // Not saved, so a failed download: the folder is as it was.
        fs::remove(received, ec);
        mxWebUpdateDownloadError();
        return;
      }
    }
    // Kept beside the package, so that anyone can check it with minisign.
    keepSignature(package, signature);
  }
  installPackage(package);
}

void UpdateFlow::installPackage(const fs::path& package) {
  try {
    system_.extractZipFile(package, system_.programFolder());
    system_.writeProfileString(SettingsIni, "version", "version", mxWebUpdate.productVersion());
  } catch (const std::exception& e) {
    // Nothing is started on a half-installed folder; the run ends after OK.
    ui_.reportError(e.what());
    ui_.requestEnd();
    return;
  }
  runGame();
  ui_.requestEnd();
}

std::string UpdateFlow::stagingPath(const std::string& packagePath) { return packagePath + ".unverified"; }

}  // namespace korvalis::updater
