// The flow's services in the program: the platform layer, the zip installer,
// an HTTP client for signatures, and FindServerClass for discovery.
#pragma once

#include "findserver.h"
#include "updateflow.h"

namespace korvalis::updater {

class PlatformFlowSystem : public FlowSystem {
 public:
  std::filesystem::path programFolder() override;
  std::string clientImageName() override;
  std::int32_t killProcessesByName(const std::string& imageName) override;
  std::string readProfileString(const std::filesystem::path& file, const std::string& section,
                                const std::string& key, const std::string& defaultValue) override;
  void writeProfileString(const std::filesystem::path& file, const std::string& section, const std::string& key,
                          const std::string& value) override;
  bool startClient(const std::filesystem::path& folder, const std::string& imageName, const std::string& server,
                   const std::string& site) override;
  void extractZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination) override;
  std::string fetchSignature(const std::string& url) override;
};

// Used from one thread at a time: the flow runs it off the GUI thread.
class FinderDiscovery : public ServerDiscovery {
 public:
  std::string getServer() override { return finder_.getServer(); }
  std::string getSiteServer() override { return finder_.getSiteServer(); }

 private:
  FindServerClass finder_;
};

}  // namespace korvalis::updater
