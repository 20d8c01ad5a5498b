// Server discovery: asks the discovery addresses for the host list, then pings
// every listed host and keeps those that answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpclient.h"

class FindServerClass {
 public:
  // Uses the compiled-in discovery addresses. No network traffic.
  FindServerClass();
  // For tests and tools.
  explicit FindServerClass(std::vector<std::string> discoveryAddresses);
  // For tests: shorter time limits.
  FindServerClass(std::vector<std::string> discoveryAddresses, korvalis::HttpLimits limits);
  ~FindServerClass();

  // Runs the whole discovery; returns the first live host, or "".
  std::string getServer();
  // The last live host found by getServer(), or "". No traffic.
  std::string getSiteServer();

 private:
  std::unique_ptr<korvalis::HttpClient> http;
  std::vector<std::string> iplist;
  std::vector<std::string> hostlist;
  std::vector<std::string> enablelist;
};

namespace korvalis {
// The host-list splitting rule (comma delimiter, double-quote quoting, blanks
// and control characters separate entries too).
std::vector<std::string> splitHostList(const std::string& text);
// True for a plain host[:port]: a hostname or IPv4 literal, optional port 1..65535.
bool isPlainHost(const std::string& entry);
}  // namespace korvalis
