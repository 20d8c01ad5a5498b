// The client package: a zip of a folder, names relative to it, deflated, every
// entry flagged UTF-8. The same folder content always gives the same bytes:
// entries are sorted, and times and attributes are fixed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvalis::publish {

struct PackageEntry {
  std::string name;  // relative, '/'-separated, UTF-8; folders end in '/'
  std::filesystem::path source;
  bool executable = false;
};

// Every folder and regular file below `folder`, sorted by name byte by byte.
// Symbolic links and special files are refused: a package holds plain files.
std::vector<PackageEntry> listPackageEntries(const std::filesystem::path& folder);

// Writes the package of `folder` to `zipPath` (replaced as a whole, never left
// half written). `zipPath` must lie outside `folder`.
void writePackageZip(const std::filesystem::path& folder, const std::filesystem::path& zipPath);

}  // namespace korvalis::publish
