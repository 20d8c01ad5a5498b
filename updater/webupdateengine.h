// The web update engine as the flow sees it, with the engine's events bound
// to the flow's handlers. OnBeforeDownload, OnAfterGetInfo and
// OnCannotExecute stay unbound.
#pragma once

#include "mxWebUpdate.h"
#include "updateflow.h"

namespace korvalis::updater {

class WebUpdateEngine : public UpdateEngine {
 public:
  // Gives `engine` the updater's stored settings: uoTerminate and uoOverwrite
  // (never uoRunUpdate: the flow unpacks the package itself), URL "http://",
  // installed version "0.1".
  explicit WebUpdateEngine(TmxWebUpdate& engine);

  void bind(UpdateFlow& flow);

  void setInstalledVersion(const std::string& version) override;
  void setURL(const std::string& url) override;
  void setTargetFolder(const std::string& folder) override;
  void checkForAnUpdate() override;
  std::string productVersion() const override;
  std::string updateURL() const override;
  bool downloadResult() const override;

 private:
  TmxWebUpdate& engine_;
};

}  // namespace korvalis::updater
