// The status text a download shows while it runs.
#pragma once

#include <cstdint>
#include <string>

namespace korvalis::client {

struct DownloadProgress {
  bool inProgress = false;
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = -1;  // negative or 0: unknown
};

// "N%" while in progress with a known total; the previous text while the total
// is unknown; empty once the download has stopped.
std::string downloadStatusText(const DownloadProgress& progress, const std::string& previous);

}  // namespace korvalis::client
