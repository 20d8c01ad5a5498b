// What the discovery addresses and game hosts serve for server discovery:
// the host list behind /servers/ and ping.html, whose body is exactly "OK".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvalis::publish {

inline constexpr std::string_view kPingBody = "OK";
// Where the host list lies below the site folder; the web server answers
// /servers/ with it.
inline constexpr std::string_view kHostListFile = "servers/index.txt";
inline constexpr std::string_view kPingFile = "ping.html";

// True for host[:port] with a plain host name or IPv4 address.
bool isPlainHost(std::string_view host);

// "host1,host2": the first listed host that answers becomes the game server,
// the last one the site host.
std::string renderHostList(const std::vector<std::string>& hosts);

// Writes the host list and ping.html below `siteDir`.
void writeDiscoveryFiles(const std::filesystem::path& siteDir, const std::vector<std::string>& hosts);

}  // namespace korvalis::publish
