/*
 * Compares formatted output with exact expected text, one table row per verb or edge case,
 * including a missing argument, which is reported inside the text.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(FormatTest, Verbs) {
  // In hex these bytes are 89, 4d and 43, which %x joins without separators.
  std::vector<uint8_t> bytes = {137, 77, 67};
  struct Case {
    std::string got, want;
  } cases[] = {
      {sprintf("%s and %d", "a", 42), "a and 42"},
      {sprintf("%x", 255), "ff"},
      {sprintf("%x", bytes), "894d43"},
      {sprintf("%v", bytes), "[137 77 67]"},
      {sprintf("%v %v", true, 1.5), "true 1.5"},
      {sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {sprintf("100%%"), "100%"},
      {sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {sprintf("%s", Error("boom")), "boom"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tarnwick
