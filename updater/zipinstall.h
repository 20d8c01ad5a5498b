// Unpacks an update package (a zip archive) over the program folder.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace korvalis {

// Why an unpacking stopped. what() is a text for the player, naming the entry.
class ZipInstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes every entry of `archive` under `destination`, in central-directory
// order. Stops at the first entry that cannot be written and throws
// ZipInstallError; the entries before it stay in place. Each file appears
// whole or not at all: it is written under a temporary name beside its
// target and renamed over it.
void extractZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace korvalis
