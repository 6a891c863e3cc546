#include "util/trusted_clock.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A wall clock and a boot clock the test sets by hand.
struct Clocks {
  TimePoint wall;
  std::chrono::nanoseconds boot{};
  TrustedClock clock{[this] { return wall; }, [this] { return boot; }};
  void pass(std::chrono::nanoseconds d) {
    wall += d;
    boot += d;
  }
};

const TimePoint kJan2027{seconds(1798761600)};  // 2027-01-01T00:00:00Z

TEST(TrustedClockTest, AClockBeforeTheFloorIsNotSetAndTheFirstSaneReadingCounts) {
  Clocks c;
  c.wall = TimePoint{seconds(10)};  // 1970: no real-time clock, no network time yet
  EXPECT_EQ(c.clock.now(), std::nullopt);
  c.pass(seconds(30));
  EXPECT_EQ(c.clock.now(), std::nullopt);
  c.wall = kJan2027;  // the network sets the time
  EXPECT_EQ(c.clock.now(), kJan2027);
  c.pass(hours(5));
  EXPECT_EQ(c.clock.now(), kJan2027 + hours(5));
}

TEST(TrustedClockTest, AForwardJumpMovesNothingForwardAndABackwardJumpIsTaken) {
  Clocks c;
  c.wall = kJan2027;
  ASSERT_EQ(c.clock.now(), kJan2027);
  c.pass(seconds(10));
  c.wall += hours(24 * 400);  // a jump of 400 days
  EXPECT_EQ(c.clock.now(), kJan2027 + seconds(10)) << "bounded by the boot clock";
  c.pass(seconds(5));
  c.wall -= hours(24 * 400);  // and back
  EXPECT_EQ(c.clock.now(), kJan2027 + seconds(15));
  c.wall -= hours(1);  // behind: taken as it is (recordings look younger)
  EXPECT_EQ(c.clock.now(), kJan2027 + seconds(15) - hours(1));
  c.pass(hours(2));
  EXPECT_EQ(c.clock.now(), kJan2027 + seconds(15) + hours(1));
}

TEST(TrustedClockTest, PlausibleTimesLieBetweenTheFloorAndNow) {
  struct Case {
    TimePoint t;
    bool plausible;
  } cases[] = {
      {TimePoint{seconds(10)}, false},
      {kSaneClockFloor - seconds(1), false},
      {kSaneClockFloor, true},
      {kJan2027 - hours(1), true},
      {kJan2027, true},
      {kJan2027 + seconds(1), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrustedClock::plausible(c.t, kJan2027), c.plausible) << formatTimestamp(c.t);
}

TEST(TrustedClockTest, TheBootClockAdvances) {
  auto a = bootClock();
  auto b = bootClock();
  EXPECT_GT(a.count(), 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace tarnwick
