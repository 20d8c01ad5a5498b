// The update info page (webupdate.php): static HTML whose META lines carry
// the release, one per line, in the single form the updater reads:
//   <META NAME="mxVersion" CONTENT="1.2">
#pragma once

#include <string>

namespace korvalis::publish {

struct UpdatePage {
  std::string product;         // mxProduct
  std::string version;         // mxVersion: dotted numbers, e.g. 1.2.3
  std::string download;        // mxDownload: absolute http(s) URL of the package
  std::string clientFileName;  // mxClientSideName: a bare file name
  std::string runParameters;   // mxRunParameters: may be empty
};

// Longest value the updater reads whole from a META line.
inline constexpr std::size_t kMaxMetaValue = 254;

// Refuses a value the updater would misread (a double quote, a line break,
// too long) and any field that is missing or malformed.
std::string renderUpdatePage(const UpdatePage& page);

// True for dotted decimal versions such as "1", "1.2", "0.10.3".
bool isDottedVersion(const std::string& version);

}  // namespace korvalis::publish
