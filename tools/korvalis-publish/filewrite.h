// Writing whole files so that a failure never leaves a half-written one behind.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace korvalis::publish {

// Writes `content` to a temporary file beside `target` and renames it over
// `target`. The new file gets `mode` (before the umask).
void writeFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode = 0644);

// Creates `target` with mode 0600 and writes `content`; refuses an existing file
// so that a key is never overwritten by mistake.
void writeNewPrivateFile(const std::filesystem::path& target, std::string_view content);

std::string readWholeFile(const std::filesystem::path& file);

}  // namespace korvalis::publish
