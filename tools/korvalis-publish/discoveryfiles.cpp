/*
 * Checks each game host as a plain host[:port], joins the hosts with commas and writes that list,
 * plus the fixed ping body, below the site folder. writeDiscoveryFiles renders the list before it
 * creates any folder or file, so an empty or malformed host list leaves the site untouched. Both
 * files are written through writeFileAtomically.
 */
#include "discoveryfiles.h"

#include "filewrite.h"
#include "publisherror.h"

#include <regex>
#include <system_error>

namespace korvalis::publish {

bool isPlainHost(std::string_view host) {
  // A name must start and end with a letter or digit, may hold dots and hyphens in between, and
  // may end with a colon and one to five digits: "host1:7777" matches, while "-host", "a b" and ""
  // do not.
  static const std::regex plain("[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?");
  return std::regex_match(host.begin(), host.end(), plain);
}

std::string renderHostList(const std::vector<std::string>& hosts) {
  if (hosts.empty()) throw PublishError("the host list needs at least one game host");
  std::string list;
  for (const std::string& h : hosts) {
    if (!isPlainHost(h)) throw PublishError("not a plain host[:port]: \"" + h + "\"");
    // A comma goes between hosts only, so {"a","b"} gives "a,b" with no trailing comma.
    if (!list.empty()) list += ',';
    list += h;
  }
  return list;
}

void writeDiscoveryFiles(const std::filesystem::path& siteDir, const std::vector<std::string>& hosts) {
  const std::string list = renderHostList(hosts);
  const std::filesystem::path listFile = siteDir / kHostListFile;
  std::error_code ec;
  std::filesystem::create_directories(listFile.parent_path(), ec);
  if (ec) throw PublishError("cannot create " + listFile.parent_path().string() + ": " + ec.message());
  writeFileAtomically(listFile, list);
  writeFileAtomically(siteDir / kPingFile, kPingBody);
}

}  // namespace korvalis::publish
