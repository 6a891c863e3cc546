/*
 * Checks that contexts form a tree: tags and cancellation pass from a parent to what is derived
 * from it, never upwards or sideways. It also checks that both ways of ending a context, cancel
 * and deadline, cut a sleep short and leave their own error kind.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, TagsAreInheritedButNotShared) {
  Context root = Context::background().withTags({{"a", std::string("1")}});
  Context left = root.withTags({{"b", int64_t{2}}});
  Context right = root.withTags({{"c", std::string("3")}});
  EXPECT_EQ(root.tags().size(), 1u);
  ASSERT_EQ(left.tags().size(), 2u);
  EXPECT_EQ(left.tags()[1].first, "b");
  ASSERT_EQ(right.tags().size(), 2u);
  EXPECT_EQ(right.tags()[1].first, "c");
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = Context::background().withCancel();
  // The withTags step in between makes the child a grandchild, yet cancelling it must leave parent
  // running.
  auto [child, cancelChild] = parent.withTags({{"k", int64_t{1}}}).withCancel();
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  auto [child2, cancel2] = parent.withCancel();
  cancelParent();
  EXPECT_TRUE(child2.done());
  ASSERT_TRUE(child2.err().has_value());
  EXPECT_TRUE(isKind(*child2.err(), kCancelled));
  EXPECT_FALSE(Context::background().done());
}

TEST(ContextTest, DeadlineEndsContextAndSleep) {
  auto [ctx, cancel] = Context::background().withTimeout(20ms);
  // False means the context ended first: 20 ms against a sleep of 10 s.
  EXPECT_FALSE(ctx.sleepFor(10s)) << "sleep ends at the deadline";
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(isKind(*ctx.err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(ContextTest, CancelWakesASleeper) {
  auto [ctx, cancel] = Context::background().withCancel();
  // The cancel may come before or during the sleep; the result must be false in either order.
  std::jthread t([c = cancel] { c(); });
  EXPECT_FALSE(ctx.sleepFor(60s));
}

}  // namespace
}  // namespace tarnwick
