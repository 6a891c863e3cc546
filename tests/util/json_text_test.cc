#include "util/json_text.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(JsonTextTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>&", "\"\\u003cb\\u003e\\u0026\""},       {"tab\tnl\n\x01", "\"tab\\tnl\\n\\u0001\""},
      {"bad\xff utf8", "\"bad\xef\xbf\xbd utf8\""}, {"\xe2\x80\xa8", "\"\\u2028\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jsonString(c.in), c.want);
}

TEST(JsonTextTest, CompactKeepsOrderAndRejectsInvalid) {
  auto c = compactJSON("{ \"z\": 1,\n \"a\" : [1, 2], \"s\": \"a b <\" }");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "{\"z\":1,\"a\":[1,2],\"s\":\"a b \\u003c\"}");
  EXPECT_FALSE(compactJSON("{\"a\":").ok());
  nlohmann::ordered_json j = {{"path", "a&b"}, {"n", 1}};
  EXPECT_EQ(dumpJSON(j), "{\"path\":\"a\\u0026b\",\"n\":1}");
}

}  // namespace
}  // namespace tarnwick
