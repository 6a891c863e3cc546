// Time and duration texts used across the agent: the timestamp text (RFC 3339 in UTC with
// up to nine fractional digits, trailing zeros dropped, zone "Z") stored in the index and
// sent to the platform, its parser, and the duration text of log lines ("850ms", "1.5s",
// "2m3.004s"). Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwick {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline TimePoint nowUTC() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The instant nanos nanoseconds after the Unix epoch.
TimePoint UTCTimeFromUnixNanos(int64_t nanos);
int64_t unixNanos(TimePoint t);

// "2024-03-05T07:08:09.5Z".
std::string formatTimestamp(TimePoint t);
// Whole seconds only: "2024-03-05T07:08:09Z".
std::string formatTimestampSeconds(TimePoint t);
// Parses RFC 3339 with an optional fraction and a "Z" or "+hh:mm" zone.
Result<TimePoint> parseTimestamp(std::string_view text);

// Duration text: "0s", "850ns", "12.5µs", "1.234567ms", "1.5s", "2m0s", "1h0m0.25s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tarnwick
