// Limits the automatic reloads after a renderer crash, so a crash loop cannot
// spin: at most one reload per window.
#pragma once

#include <chrono>
#include <optional>

namespace korvalis::client {

class ReloadThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReloadThrottle(Clock::duration window = std::chrono::seconds(10)) : window_(window) {}

  // How long to wait before reloading for a crash reported at `now`; zero to
  // reload at once. std::nullopt when a reload is already scheduled.
  // A reload counts from the moment it is due.
  std::optional<Clock::duration> schedule(Clock::time_point now);

 private:
  Clock::duration window_;
  std::optional<Clock::time_point> lastDue_;
};

}  // namespace korvalis::client
