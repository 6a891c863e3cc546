// The wall clock as retention trusts it. A robot without a real-time clock starts in 1970
// until the network sets the time, and a clock may jump forward by days and back: a time
// taken before a sane floor means "not set", and the time this clock gives is never ahead
// of its first sane reading plus what the boot clock (which never jumps, and counts a
// suspend) has counted since. A forward jump therefore moves nothing forward until the
// agent restarts; a backward jump is taken as it comes (times then look younger, which
// deletes nothing early).
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "util/time_text.h"

namespace tarnwick {

// No time before this is a real one on a machine running this agent (2020-01-01T00:00:00Z).
inline constexpr TimePoint kSaneClockFloor{std::chrono::seconds(1577836800)};

// The boot clock: time since boot, suspends included, never set or slewed.
std::chrono::nanoseconds bootClock();

class TrustedClock {
 public:
  using WallFn = std::function<TimePoint()>;
  using MonotonicFn = std::function<std::chrono::nanoseconds()>;

  explicit TrustedClock(WallFn wall = nowUTC, MonotonicFn monotonic = bootClock)
      : wall_(std::move(wall)), monotonic_(std::move(monotonic)) {}

  // The current time, or nullopt while the wall clock reads a time before kSaneClockFloor.
  std::optional<TimePoint> now();
  // The wall clock's reading as it is.
  TimePoint wall() const { return wall_(); }
  // True when t may be a real time at now: not before the floor and not after now.
  static bool plausible(TimePoint t, TimePoint now) { return t >= kSaneClockFloor && t <= now; }

 private:
  const WallFn wall_;
  const MonotonicFn monotonic_;
  std::mutex mu_;
  // The first sane reading: the wall time and the boot clock at that moment.
  std::optional<std::pair<TimePoint, std::chrono::nanoseconds>> first_;  // guarded by mu_
};

}  // namespace tarnwick
