#include "reloadthrottle.h"

namespace korvalis::client {

std::optional<ReloadThrottle::Clock::duration> ReloadThrottle::schedule(Clock::time_point now) {
  if (!lastDue_ || now >= *lastDue_ + window_) {
    lastDue_ = now;
    return Clock::duration::zero();
  }
  if (*lastDue_ > now) return std::nullopt;  // the pending reload covers this crash too
  lastDue_ = *lastDue_ + window_;
  return *lastDue_ - now;
}

}  // namespace korvalis::client
