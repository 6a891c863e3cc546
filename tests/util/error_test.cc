/*
 * Pins down how errors carry a kind, a detail and a message through wrapping, and how Result and
 * Status enforce that failures are looked at. The small functions half() and quarter() supply real
 * failures to propagate. Misuse ends the process, so those cases run as death tests, which execute
 * the statement in a child process.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/format.h"
#include "util/result.h"

namespace tarnwick {
namespace {

inline constexpr ErrorKind kThing{"thing not found"};

TEST(ErrorTest, WrappingKeepsKindAndBuildsMessage) {
  Error base = Error::of(kThing);
  Error once = wrap("failed to read", base);
  Error twice = errorf("outer %s: %w", "step", once);
  EXPECT_EQ(twice.message(), "outer step: failed to read: thing not found");
  EXPECT_TRUE(isKind(twice, kThing));
  EXPECT_FALSE(isKind(twice, kCancelled));
  // This error has the same text as kThing but was made without a kind.
  EXPECT_FALSE(isKind(Error("thing not found"), kThing)) << "kinds are not matched by text";
}

TEST(ErrorTest, TwoWrappedCausesAreBothReachable) {
  Error rollback("rollback boom", kCancelled);
  Error original = Error::of(kThing);
  // Each %w both prints its error and links it as a cause, so both kinds are found in the one
  // result.
  Error e = errorf("rollback failed with %w - original error: %w", rollback, original);
  EXPECT_EQ(e.message(), "rollback failed with rollback boom - original error: thing not found");
  EXPECT_TRUE(isKind(e, kCancelled));
  EXPECT_TRUE(isKind(e, kThing));
}

TEST(ErrorTest, DetailIsFoundThroughWrapping) {
  Error e = wrap("outer", Error("inner").withDetail(404));
  ASSERT_NE(findDetail<int>(e), nullptr);
  EXPECT_EQ(*findDetail<int>(e), 404);
  // The lookup goes by type: an int detail is not found as a string.
  EXPECT_EQ(findDetail<std::string>(e), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Fail(errorf("odd value %d", v));
  return v / 2;
}

Result<int> quarter(int v) {
  TW_ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

TEST(ResultTest, ValuesAndPropagation) {
  auto ok = quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  // half(6) gives 3, then half(3) fails; quarter(8) goes 8, 4, 2.
  auto bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd value 3");
}

// A misread result stops the process with the error's text in every build.
TEST(ResultDeathTest, MisreadResultsAbortWithTheErrorText) {
  // Calling ok() first marks the result as checked, so the abort comes from reading the value and
  // not from dropping an unchecked failure.
  EXPECT_DEATH(
      {
        auto r = half(3);
        (void)r.ok();
        (void)*r;
      },
      "value of a failed result used: odd value 3");
  EXPECT_DEATH(
      {
        Result<std::string> r = Fail("no text");
        (void)r.ok();
        (void)r->size();
      },
      "value of a failed result used: no text");
  EXPECT_DEATH((void)half(4).error(), "error of a successful result asked for");
  // A default Status is a success, so it has no error to give.
  EXPECT_DEATH((void)Status().error(), "error of a successful result asked for");
}

TEST(ResultTest, IgnoredFailuresAreLookedAt) {
  // ignore() counts as looking at the failure; without it, a debug build would abort when the
  // temporary is destroyed.
  half(3).ignore();
  Status(Fail("dropped on purpose")).ignore();
}

#ifndef NDEBUG
TEST(ResultDeathTest, DroppedErrorAbortsInDebugBuilds) {
  EXPECT_DEATH({ (void)half(3); }, "dropped without being checked: odd value 3");
  // Overwriting an unchecked failure drops it just the same.
  EXPECT_DEATH(
      {
        auto r = half(3);
        r = half(4);
        (void)r.ok();
      },
      "overwritten without being checked: odd value 3");
  EXPECT_DEATH(
      {
        Status st = Fail("first");
        st = OkStatus();
      },
      "overwritten without being checked: first");
  // A checked failure may be overwritten.
  auto r = half(3);
  // This ok() call is the check that makes the assignment below allowed.
  ASSERT_FALSE(r.ok());
  r = half(4);
  EXPECT_EQ(*r, 2);
}
#endif

}  // namespace
}  // namespace tarnwick
