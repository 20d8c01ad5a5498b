// One release into a site folder: the package of the client folder under
// releases/, its detached signature beside it, and the update page that
// offers it.
#pragma once

#include <filesystem>
#include <string>

namespace korvalis::publish {

struct ReleaseRequest {
  std::filesystem::path clientDir;      // the files the players get
  std::filesystem::path siteDir;        // the web server's root
  std::filesystem::path secretKeyFile;  // minisign secret key, unencrypted
  std::string version;                  // dotted numbers
  std::string baseUrl;                  // e.g. http://127.0.0.1:18090, where siteDir is served
  std::string product = "Korvalis";
  std::string runParameters;
};

struct ReleaseResult {
  std::filesystem::path package, signature, page;
  bool reused = false;  // the same package had been published under this version already
};

inline constexpr const char* kUpdatePageName = "webupdate.php";
inline constexpr const char* kReleasesFolder = "releases";

// Package file name of a version: korvalis-<version>.zip.
std::string packageFileName(const std::string& version);

// A version already published with other content is refused: players who have
// it would never get the new files.
ReleaseResult publishRelease(const ReleaseRequest& request);

}  // namespace korvalis::publish
