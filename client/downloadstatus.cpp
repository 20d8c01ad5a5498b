#include "downloadstatus.h"

#include <algorithm>

namespace korvalis::client {

std::string downloadStatusText(const DownloadProgress& progress, const std::string& previous) {
  if (!progress.inProgress) return {};
  if (progress.totalBytes <= 0) return previous;
  const std::int64_t received = std::clamp<std::int64_t>(progress.receivedBytes, 0, progress.totalBytes);
  // Whole percent, rounded down, so "100%" only shows once every byte is in.
  // Divide first where the product could overflow.
  const std::int64_t percent = received <= INT64_MAX / 100
                                   ? received * 100 / progress.totalBytes
                                   : received / (progress.totalBytes / 100);
  return std::to_string(std::min<std::int64_t>(percent, 100)) + "%";
}

}  // namespace korvalis::client
