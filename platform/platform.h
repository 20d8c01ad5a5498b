// The OS services both programs need, behind one small interface.
// posix.cpp and win32.cpp implement it; exactly one is linked.
// Text is UTF-8; paths are std::filesystem::path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvalis::platform {

// UTF-8 text <-> path, the same on every platform.
std::filesystem::path pathFromUtf8(const std::string& text);
std::string pathToUtf8(const std::filesystem::path& path);

enum class InstanceLock { Acquired, AlreadyRunning, Failed };

// Takes the per-user single-instance lock `name` for the rest of the process's
// life. The OS releases it when the process ends, however it ends; started
// children do not inherit it. AlreadyRunning when another process holds it.
InstanceLock createSingleInstanceLock(const std::string& name);

// The client's executable name on this platform: "Korvalis.exe" / "Korvalis".
const char* clientImageName();

// Terminates every process whose executable name matches `imageName`
// (ASCII-only case folding; file-name part first, then the whole name).
// Returns the result of the last attempt: nonzero on success, 0 on failure or
// when nothing matched. Never terminates the calling process.
std::int32_t killProcessesByName(const std::string& imageName);

// Folder of the running executable, with a trailing separator.
std::filesystem::path programFolder();
// The system's folder for temporary files, with a trailing separator;
// empty when the system cannot report one.
std::filesystem::path tempFolder();

// settings.ini-style profile file.
// Returns the value, or `defaultValue` only when the key is missing.
// Section and key match without regard to letter case; at most 2047 characters.
std::string readProfileString(const std::filesystem::path& file, const std::string& section,
                              const std::string& key, const std::string& defaultValue);
// Replaces or adds the key, keeping every other byte; creates a missing file.
// Throws std::runtime_error with a readable text when the write fails.
void writeProfileString(const std::filesystem::path& file, const std::string& section,
                        const std::string& key, const std::string& value);

// Starts folder + imageName with the two hosts as its arguments, inheriting
// environment and current directory, no shell. Windows command line:
// imageName + " " + server + " " + site. Returns false when it cannot start.
bool startClient(const std::filesystem::path& folder, const std::string& imageName,
                 const std::string& server, const std::string& site);

// Hands `target` (a URL or a file) to the system's "open" with `parameters`.
// Returns false when the system reports failure. On Linux xdg-open does the
// opening; it takes no parameters, so they are dropped there.
bool shellOpen(const std::string& target, const std::string& parameters = {});

}  // namespace korvalis::platform
