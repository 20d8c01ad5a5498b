// nginx configuration of a deployment: discovery addresses that answer
// /servers/, and game hosts that answer the ping, the update page, the
// packages and the game site. Everything nginx writes (pid, logs, temp files)
// stays in one runtime folder, so no root rights are needed to run it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvalis::publish {

struct NginxDeployment {
  std::filesystem::path runtimeDir;           // absolute; pid, logs, temp files
  std::filesystem::path siteDir;              // absolute; the served files
  std::vector<std::string> discoveryListen;   // host:port answering /servers/
  // host:port held by nginx but answering 503: counts as no answer, and no
  // other program can take the address meanwhile.
  std::vector<std::string> failingDiscoveryListen;
  std::vector<std::string> gameListen;        // host:port serving the site
  std::string pingToken;                      // the wsa header value pings must carry
  bool daemon = true;
  std::string packageRate;                    // limit_rate for /releases/, e.g. "200k"; empty: none
};

// Access log lines: <client> <address:port> "<request>" <status> <bytes> wsa="<header>" ua="<agent>"
inline constexpr const char* kAccessLogName = "access.log";
inline constexpr const char* kErrorLogName = "error.log";
inline constexpr const char* kPidFileName = "nginx.pid";

std::string renderNginxConfig(const NginxDeployment& deployment);

}  // namespace korvalis::publish
