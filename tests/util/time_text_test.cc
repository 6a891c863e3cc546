#include "util/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick {
namespace {

using std::chrono::nanoseconds;

TEST(TimeTextTest, TimestampDropsTrailingZeros) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1709622489500000000, "2024-03-05T07:08:09.5Z"},
      {1730323639123456789, "2024-10-30T21:27:19.123456789Z"},
      {1730323639000000000, "2024-10-30T21:27:19Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1000000, "1970-01-01T00:00:00.001Z"},
      {951782400000000000, "2000-02-29T00:00:00Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(UTCTimeFromUnixNanos(c.nanos)), c.want);
    auto back = parseTimestamp(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(unixNanos(*back), c.nanos);
  }
}

TEST(TimeTextTest, ParseAcceptsOffsetsAndRejectsJunk) {
  auto t = parseTimestamp("2024-03-05T09:08:09.5+02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(formatTimestamp(*t), "2024-03-05T07:08:09.5Z");
  for (const char* bad : {"", "2024-03-05", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                          "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09Zjunk",
                          // Beyond what 64-bit nanoseconds hold (found by fuzzing a cloud
                          // credentials answer): an error, never an overflow.
                          "5633-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseTimestamp(bad).ok()) << bad;
  }
}

TEST(TimeTextTest, DurationText) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {12500, "12.5\xc2\xb5s"},
      {1234567, "1.234567ms"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {120000000000, "2m0s"},
      {123004000000, "2m3.004s"},
      {3600250000000, "1h0m0.25s"},
      {-1500000000, "-1.5s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(nanoseconds(c.nanos)), c.want);
}

}  // namespace
}  // namespace tarnwick
