#include "util/safe_text.h"

#include <gtest/gtest.h>

#include "util/json_text.h"

namespace tarnwick {
namespace {

TEST(CutTextTest, BoundsWithAVisibleMarker) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"0123456789abc", 10, "0123456789\xe2\x80\xa6(cut, 13 bytes)"},
      // A cut never splits a UTF-8 sequence: "é" is two bytes at offsets 3 and 4.
      {"abc\xc3\xa9xyz", 4, "abc\xe2\x80\xa6(cut, 8 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cutText(c.in, c.max), c.want) << c.in;
  EXPECT_LE(cutText(std::string(600000, 'x')).size(), kMaxOutsideText + 32);
}

TEST(RedactTest, URLsLoseUserInfoAndQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host:1/a/b?sig=1#x", "https://host:1/a/b"},
      {"https://acct.blob.core.windows.net/c/b?sv=2020&se=x&sp=r&sig=abc%2F",
       "https://acct.blob.core.windows.net/c/b"},
      {"https://s3.example/b/k?X-Amz-Algorithm=A&X-Amz-Signature=f00d", "https://s3.example/b/k"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://host", "http://host"},
      {"host:9000", "host:9000"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(redactURL(in), want) << in;
}

TEST(RedactTest, SecretsInErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"PUT https://u:p@h/x?sig=abc: RESPONSE 403", "PUT https://h/x: RESPONSE 403"},
      {"got 401 response: Authorization: Bearer eyJhbGci.x.y rejected",
       "got 401 response: Authorization: Bearer REDACTED rejected"},
      {"upload to \"https://a.b/c?token=t0k\" failed", "upload to \"https://a.b/c\" failed"},
      {"body: sv=2020&sig=s3cret&se=1", "body: sv=2020&sig=REDACTED&se=1"},
      {"X-Amz-Signature=deadbeef&x=1", "X-Amz-Signature=REDACTED&x=1"},
      {"{\"access_token=\": 1, \"password=hunter2\"}",
       "{\"access_token=\": 1, \"password=REDACTED\"}"},
      {"design=ok, signature=no", "design=ok, signature=REDACTED"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(redactSecrets(in), want) << in;
}

// The agent's own credentials: the value after each of its authorization schemes, and
// every registered token or key wherever it appears, also inside URLs and other words.
TEST(RedactTest, TheAgentsOwnSecretsGoWhereverTheyAppear) {
  clearSecretsForTesting();
  addSecret("tok-1234567");
  addSecret("S3cretKey/+=");
  addSecret("short");  // too short to be told from ordinary text: ignored
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"bad token","got":"DeviceToken tok-1234567"})",
       R"({"error":"bad token","got":"DeviceToken REDACTED"})"},
      {"authorization: sitetoken abc.def, retry", "authorization: sitetoken REDACTED, retry"},
      {"SiteToken xyz", "SiteToken REDACTED"},
      {"echo=tok-1234567tok-1234567;", "echo=REDACTEDREDACTED;"},
      {"key S3cretKey/+= in https://h/p/S3cretKey/+=/x", "key REDACTED in https://h/p/REDACTED/x"},
      {"a short text", "a short text"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(removeSecrets(in), want) << in;
    EXPECT_EQ(redactSecrets(in), want) << in;
  }
  EXPECT_EQ(outsideText("got DeviceToken tok-1234567"), "got DeviceToken REDACTED");
  clearSecretsForTesting();
  EXPECT_EQ(removeSecrets("x tok-1234567"), "x tok-1234567");
}

TEST(RedactTest, OutsideTextIsRedactedThenCut) {
  std::string body = "Bearer abc " + std::string(10000, 'z');
  std::string out = outsideText(body);
  EXPECT_EQ(out.rfind("Bearer REDACTED ", 0), 0u) << out.substr(0, 40);
  EXPECT_NE(out.find("(cut, 10016 bytes)"), std::string::npos);
  EXPECT_LE(out.size(), kMaxOutsideText + 32);
}

TEST(JSONDepthTest, RefusesDeepNestingOutsideStrings) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(32, '[') + std::string(32, ']'), true},
      {std::string(33, '[') + std::string(33, ']'), false},
      {std::string(1 << 20, '['), false},
      {"{\"a\":\"" + std::string(100, '[') + "\"}", true},        // brackets inside a string
      {"\"\\\"" + std::string(100, '{') + "\"", true},            // after an escaped quote
      {"[" + std::string(40, ']') + std::string(20, '['), true},  // closers never go below 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkJSONDepth(c.text).ok(), c.ok) << c.text.substr(0, 50);
  auto parsed = parseJSON(std::string(100, '[') + std::string(100, ']'));
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "json: nesting depth exceeds 32");
  EXPECT_FALSE(compactJSON(std::string(40, '{')).ok());
}

}  // namespace
}  // namespace tarnwick
