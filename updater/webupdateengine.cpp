/*
 * Adapts a TmxWebUpdate to the UpdateEngine interface the flow drives, passing each setter and
 * query straight through to the engine or its ProductInfo. The constructor stores the updater's
 * options, placeholder URL and default version; bind then routes ten engine events to the matching
 * UpdateFlow handlers, dropping the engine argument each event carries.
 */
#include "webupdateengine.h"

namespace korvalis::updater {

WebUpdateEngine::WebUpdateEngine(TmxWebUpdate& engine) : engine_(engine) {
  engine_.SetOptions({uoTerminate, uoOverwrite});
  engine_.ProductInfo().SetURL("http://");
  // This version stays in effect until setInstalledVersion replaces it with the one read from the
  // settings.
  engine_.ProductInfo().SetVersion(kDefaultVersion);
}

// The lambdas hold flow by reference, so flow must outlive every event the engine fires
// afterwards; by-reference arguments such as canUpdate, fileName and overwrite reach the handlers
// unchanged, letting them write their decisions back to the engine.
void WebUpdateEngine::bind(UpdateFlow& flow) {
  engine_.OnBeforeGetInfo = [&flow](TmxWebUpdate&) { flow.mxWebUpdateBeforeGetInfo(); };
  engine_.OnDownload = [&flow](TmxWebUpdate&, std::int32_t total, std::int32_t downloaded) {
    flow.mxWebUpdateDownload(total, downloaded);
  };
  engine_.OnDownloadError = [&flow](TmxWebUpdate&) { flow.mxWebUpdateDownloadError(); };
  engine_.OnNoUpdateFound = [&flow](TmxWebUpdate&) { flow.mxWebUpdateNoUpdateFound(); };
  engine_.OnUpdateAvailable = [&flow](TmxWebUpdate&, const std::string& actual, const std::string& offered,
                                      bool& canUpdate) { flow.mxWebUpdateUpdateAvailable(actual, offered, canUpdate); };
  engine_.OnBeforeShowInfo = [&flow](TmxWebUpdate&, bool& showInfo, bool& checkForUpdate) {
    flow.mxWebUpdateBeforeShowInfo(showInfo, checkForUpdate);
  };
  engine_.OnAfterShowInfo = [&flow](TmxWebUpdate&, bool checkForUpdate) {
    flow.mxWebUpdateAfterShowInfo(checkForUpdate);
  };
  engine_.OnGetClientFileName = [&flow](TmxWebUpdate&, std::string& fileName) {
    flow.mxWebUpdateGetClientFileName(fileName);
  };
  engine_.OnClientFileExists = [&flow](TmxWebUpdate&, std::string& fileName, bool& overwrite) {
    flow.mxWebUpdateClientFileExists(fileName, overwrite);
  };
  engine_.OnAfterDownload = [&flow](TmxWebUpdate&, const std::string& fileName) {
    flow.mxWebUpdateAfterDownload(fileName);
  };
}

void WebUpdateEngine::setInstalledVersion(const std::string& version) { engine_.ProductInfo().SetVersion(version); }
void WebUpdateEngine::setURL(const std::string& url) { engine_.ProductInfo().SetURL(url); }
void WebUpdateEngine::setTargetFolder(const std::string& folder) { engine_.SetTargetFolder(folder); }
void WebUpdateEngine::checkForAnUpdate() { engine_.CheckForAnUpdate(); }
std::string WebUpdateEngine::productVersion() const { return engine_.ProductVersion(); }
std::string WebUpdateEngine::updateURL() const { return engine_.UpdateURL(); }
bool WebUpdateEngine::downloadResult() const { return engine_.DownloadResult(); }

}  // namespace korvalis::updater
