/*
 * Checks which paths a glob pattern matches and which patterns are refused. BuildMatcher returns
 * either an error or a callable, so each test looks at the result before it uses the matcher.
 */
#include "pathmatch/pathmatch.h"

#include <gtest/gtest.h>

namespace tarnwick::pathmatch {
namespace {

TEST(BuildMatcherTest, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*.mcap", "run.mcap", true},
      {"*.mcap", "logs/run.mcap", false},
      {"**.mcap", "run.mcap", true},
      {"**.mcap", "logs/deep/run.mcap", true},
      {"**/*.bag", "a/b/c.bag", true},
      {"**/*.bag", "c.bag", false},
      {"run?.mcap", "run1.mcap", true},
      {"run?.mcap", "run/.mcap", false},
      {"run?.mcap", "run\xc3\xa9.mcap", true},
      {"run[0-9].mcap", "run7.mcap", true},
      {"run[0-9].mcap", "runx.mcap", false},
      {"run[!0-9].mcap", "runx.mcap", true},
      {"run[!0-9].mcap", "run7.mcap", false},
      {"*.{mcap,bag}", "x.bag", true},
      {"*.{mcap,bag}", "x.db3", false},
      {"{a,b/{c,d}}/*.mcap", "b/d/x.mcap", true},
      {"{a,b/{c,d}}/*.mcap", "b/e/x.mcap", false},
      {"\\*.mcap", "*.mcap", true},
      {"\\*.mcap", "x.mcap", false},
      {"data(1)+.mcap", "data(1)+.mcap", true},
      {"data.mcap", "dataxmcap", false},
      {"sub/run.mcap", "sub/run.mcap", true},
      {"*", "", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
  };
  for (const auto& c : cases) {
    auto m = BuildMatcher(c.pattern);
    ASSERT_TRUE(m.ok()) << c.pattern << ": " << m.error().message();
    EXPECT_EQ((*m)(c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// Unlike *, which matches the empty path, an empty pattern is valid but matches not even that.
TEST(BuildMatcherTest, EmptyPatternMatchesNothing) {
  auto m = BuildMatcher("");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)(""));
  EXPECT_FALSE((*m)("run.mcap"));
}

TEST(BuildMatcherTest, InvalidPatterns) {
  for (const char* bad : {"[abc", "{a,b", "a}", "trailing\\", "[z-a]", "[!"}) {
    auto m = BuildMatcher(bad);
    EXPECT_FALSE(m.ok()) << bad;
  }
}

TEST(BuildMatcherTest, PathologicalPatternStaysLinear) {
  // With eight a's to place among 5000, a backtracking matcher would try a huge number of
  // combinations before finding that no b follows.
  auto m = BuildMatcher("**a**a**a**a**a**a**a**a**b");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)(std::string(5000, 'a')));
}

}  // namespace
}  // namespace tarnwick::pathmatch
