/*
 * Caps the wall clock at its first sane reading plus the boot time elapsed since.
 */
#include "util/trusted_clock.h"

#include <time.h>

#include <algorithm>

namespace tarnwick {

std::chrono::nanoseconds bootClock() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::optional<TimePoint> TrustedClock::now() {
  TimePoint wall = wall_();
  std::chrono::nanoseconds mono = monotonic_();
  if (wall < kSaneClockFloor) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!first_) {
    first_.emplace(wall, mono);
    return wall;
  }
  // If the first reading was 12:00 and the boot clock has since counted 60 s, a wall reading of
  // 15:00 returns 12:01.
  TimePoint bound = first_->first + (mono - first_->second);
  return std::min(wall, bound);
}

}  // namespace tarnwick
