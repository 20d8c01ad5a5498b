/*
 * Implements FlowSystem for the running program: each call but one is passed unchanged to the
 * platform layer or the zip installer, and fetchSignature downloads a signature into memory
 * itself.
 */
#include "flowsystem.h"

#include "httpclient.h"
#include "mxWebUpdate.h"
#include "platform.h"
#include "zipinstall.h"

namespace korvalis::updater {

std::filesystem::path PlatformFlowSystem::programFolder() { return platform::programFolder(); }

std::string PlatformFlowSystem::clientImageName() { return platform::clientImageName(); }

std::int32_t PlatformFlowSystem::killProcessesByName(const std::string& imageName) {
  return platform::killProcessesByName(imageName);
}

std::string PlatformFlowSystem::readProfileString(const std::filesystem::path& file, const std::string& section,
                                                  const std::string& key, const std::string& defaultValue) {
  return platform::readProfileString(file, section, key, defaultValue);
}

void PlatformFlowSystem::writeProfileString(const std::filesystem::path& file, const std::string& section,
                                            const std::string& key, const std::string& value) {
  platform::writeProfileString(file, section, key, value);
}

bool PlatformFlowSystem::startClient(const std::filesystem::path& folder, const std::string& imageName,
                                     const std::string& server, const std::string& site) {
  return platform::startClient(folder, imageName, server, site);
}

void PlatformFlowSystem::extractZipFile(const std::filesystem::path& archive,
                                        const std::filesystem::path& destination) {
  // Qualified with the namespace so the call reaches the free function; unqualified, the name
  // would find this member and call itself.
  korvalis::extractZipFile(archive, destination);
}

std::string PlatformFlowSystem::fetchSignature(const std::string& url) {
  HttpClient client;
  // The body is capped at the size TmxWebUpdate allows a signature; a failed transfer escapes to
  // the caller, as nothing here catches it.
  StringSink sink(TmxWebUpdate::kMaxSignatureBytes);
  client.get(url, sink);
  return sink.take();
}

}  // namespace korvalis::updater
