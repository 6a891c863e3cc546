/*
 * Checks the exact text of a log line and what the logging calls send to a sink. The LogLineTest
 * cases call encodeLine directly with a given time, so that a line can be compared whole or parsed
 * back. The other suites log through the public calls and read the result from a LogCapture, which
 * must be created before the lines it is to count. The debug switch and the registered secrets
 * outlast a single call, so the tests that change them reset them before they end.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "logging/close.h"
#include "testing/log_capture.h"
#include "util/safe_text.h"

namespace tarnwick::logging {
namespace {

using testing::LogCapture;

const TimePoint kWhen = UTCTimeFromUnixNanos(1730323639123456789);

TEST(LogLineTest, MembersSortedAndEncodedExactly) {
  Tags tags = {{"requestID", std::string("abc")}};
  EXPECT_EQ(encodeLine(tags, Severity::kInfo, "serving at :9099", {}, kWhen),
            "{\"message\":\"serving at :9099\",\"requestID\":\"abc\",\"severity\":\"INFO\","
            "\"timestamp\":\"2024-10-30T21:27:19.123456789Z\"}");
  EXPECT_EQ(encodeLine({}, Severity::kWarn, "<b> & \xff", {}, UTCTimeFromUnixNanos(0)),
            "{\"message\":\"\\u003cb\\u003e \\u0026 \xef\xbf\xbd\",\"severity\":\"WARN\","
            "\"timestamp\":\"1970-01-01T00:00:00Z\"}");
}

TEST(LogLineTest, PairValuesAndOverrides) {
  Tags tags = {{"Zeta", int64_t{1}}, {"dup", std::string("tag")}};
  // A pair beats a tag of the same key, so dup is "pair", but it can't replace the message
  // argument. The largest uint64 must not pass through a signed or floating type. The raw body
  // loses its spaces but keeps z before a. 1500000000 ns is 1.5 s, written as "01.5Z" without
  // trailing zeros.
  Pairs pairs = {{"dup", "pair"},
                 {"message", "ignored"},
                 {"n", -3},
                 {"u", uint64_t{18446744073709551615ULL}},
                 {"list", LogList{"a", 1}},
                 {"body", RawJSON{"{ \"z\": 1, \"a\": [1, 2] }"}},
                 {"at", UTCTimeFromUnixNanos(1500000000)}};
  std::string line = encodeLine(tags, Severity::kError, "msg", pairs, kWhen);
  EXPECT_EQ(line,
            "{\"Zeta\":1,\"at\":\"1970-01-01T00:00:01.5Z\",\"body\":{\"z\":1,\"a\":[1,2]},"
            "\"dup\":\"pair\",\"list\":[\"a\",1],\"message\":\"msg\",\"n\":-3,\"severity\":"
            "\"ERROR\",\"timestamp\":\"2024-10-30T21:27:19.123456789Z\",\"u\":"
            "18446744073709551615}");
}

TEST(LogLineTest, UnencodableLineFallsBack) {
  Tags tags = {{"requestID", std::string("r1")}};
  // The body is not valid JSON, so inserting it would spoil the whole line. The line is replaced
  // by one that parses, keeps the tags and severity, and carries the original message and data as
  // text.
  std::string line =
      encodeLine(tags, Severity::kInfo, "request", {{"body", RawJSON{"{not json"}}}, kWhen);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["message"], "failed to marshal log line");
  EXPECT_EQ(j["originalMessage"], "request");
  EXPECT_EQ(j["requestID"], "r1");
  EXPECT_EQ(j["severity"], "INFO");
  EXPECT_TRUE(j["error"].is_string());
  std::string data = j["originalData"];
  EXPECT_NE(data.find("body:{not json"), std::string::npos) << data;
  EXPECT_NE(data.find("requestID:r1"), std::string::npos) << data;
  // JSON has no number for NaN, so this value takes the same fallback as a broken body.
  auto nan =
      nlohmann::json::parse(encodeLine({}, Severity::kInfo, "m", {{"x", std::nan("")}}, kWhen));
  EXPECT_EQ(nan["message"], "failed to marshal log line");
  EXPECT_EQ(nan["error"], "json: unsupported value: NaN");
}

// Every member that can carry outside input is bounded, with a marker that it was cut.
TEST(LogLineTest, OutsideTextsAreBounded) {
  const std::string big(600 * 1024, 'x');
  // The marker gives the uncut size, 600 * 1024 = 614400 bytes, after an ellipsis of three UTF-8
  // bytes.
  const std::string cut = "\xe2\x80\xa6(cut, 614400 bytes)";
  struct Case {
    const char* name;
    Tags tags;
    Pairs pairs;
    std::string message;
    const char* member;
    size_t wantSize;  // of the member's text
  };
  const Case cases[] = {
      {"tag", {{"requestID", big}}, {}, "m", "requestID", kMaxLogValue + cut.size()},
      {"pair", {}, {{"error", big}}, "m", "error", kMaxLogValue + cut.size()},
      {"list element",
       {},
       {{"list", LogList{LogValue(big)}}},
       "m",
       "list",
       kMaxLogValue + cut.size()},
      {"message", {}, {}, big, "message", kMaxLogMessage + cut.size()},
      {"long JSON body",
       {},
       {{"params", RawJSON{"[\"" + big + "\"]"}}},
       "m",
       "params",
       kMaxLogValue + cut.size() + 4 /* the two brackets and quotes */ - 4 + 0},
  };
  for (const Case& c : cases) {
    std::string line = encodeLine(c.tags, Severity::kInfo, c.message, c.pairs, kWhen);
    EXPECT_LE(line.size(), kMaxLogLine) << c.name;
    auto j = nlohmann::json::parse(line);
    const auto& v = j[c.member];
    // A list stays an array and its element is cut. A long JSON body cut short would no longer
    // parse, so it arrives as a string.
    std::string text = v.is_array() ? v[0].get<std::string>() : v.get<std::string>();
    // The lower bound catches a cut that removes too much; it is kMaxLogValue for the message as
    // well. The 8 spare bytes above allow for small differences at the cut.
    EXPECT_GE(text.size(), kMaxLogValue) << c.name;
    EXPECT_LE(text.size(), c.wantSize + 8) << c.name;
    EXPECT_NE(text.find("\xe2\x80\xa6(cut, "), std::string::npos) << c.name;
  }
}

// Whatever a line quotes, the agent's own secrets never reach a sink: message, tags, pairs
// (lists and JSON text included) and the credential after an authorization scheme.
TEST(LogLineTest, TheAgentsSecretsAreRemovedFromEveryText) {
  // Secrets are shared by the process. Clearing them before and after keeps this test independent
  // of others and stops its token from being redacted in their lines.
  clearSecretsForTesting();
  addSecret("dev-tok-42");
  Tags tags = {{"peer", std::string("echo dev-tok-42")}};
  Pairs pairs = {{"body", RawJSON{R"({"got":"DeviceToken dev-tok-42"})"}},
                 {"list", LogList{LogValue("dev-tok-42")}},
                 {"header", "Authorization: SiteToken other-token"}};
  std::string line = encodeLine(tags, Severity::kError,
                                "got 403 response fetching recordings: dev-tok-42", pairs, kWhen);
  clearSecretsForTesting();
  EXPECT_EQ(line.find("dev-tok-42"), std::string::npos) << line;
  EXPECT_EQ(line.find("other-token"), std::string::npos) << line;
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["message"], "got 403 response fetching recordings: REDACTED");
  EXPECT_EQ(j["body"]["got"], "DeviceToken REDACTED");
  EXPECT_EQ(j["peer"], "echo REDACTED");
  EXPECT_EQ(j["header"], "Authorization: SiteToken REDACTED");
}

TEST(LogLineTest, DeeplyNestedBodyIsWrittenAsText) {
  // Valid JSON, 1000 arrays deep, so it is the nesting and not a syntax error that turns it into
  // text.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  auto j = nlohmann::json::parse(
      encodeLine({}, Severity::kInfo, "new request", {{"params", RawJSON{deep}}}, kWhen));
  EXPECT_EQ(j["message"], "new request");
  ASSERT_TRUE(j["params"].is_string());
  // Searching backwards from position 0 makes this a test of the beginning: the text must start
  // with at least 100 brackets.
  EXPECT_EQ(j["params"].get<std::string>().rfind(std::string(100, '['), 0), 0u);
  // A small body within the bound is still inserted as JSON.
  auto small = nlohmann::json::parse(encodeLine({}, Severity::kInfo, "new request",
                                                {{"params", RawJSON{"{ \"a\": [1] }"}}}, kWhen));
  EXPECT_EQ(small["params"]["a"][0], 1);
}

TEST(LogLineTest, NoLineExceedsTheLineBound) {
  Pairs pairs;
  // The values alone come to 40 * 4000 = 160000 bytes, so it is their sum that has to be limited.
  // The message and severity must survive, and lineCut must hold a number above the bound.
  for (int i = 0; i < 40; ++i)
    pairs.emplace_back("k" + std::to_string(i), std::string(4000, 'v'));
  std::string line = encodeLine({}, Severity::kError, "many values", pairs, kWhen);
  EXPECT_LE(line.size(), kMaxLogLine);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["message"], "many values");
  EXPECT_EQ(j["severity"], "ERROR");
  EXPECT_GT(j["lineCut"].get<uint64_t>(), kMaxLogLine);
}

TEST(LoggerTest, DebugSwitchAndTagsFromContext) {
  LogCapture cap;
  Context ctx = AddTags(Context::background(), {{"requestID", std::string("id-1")}});
  // The switch is global, so it is set before each Debugf and turned off again for later tests.
  setDebugForTesting(false);
  Debugf(ctx, "hidden %d", 1);
  setDebugForTesting(true);
  Debugf(ctx, "shown %d", 2);
  setDebugForTesting(false);
  Infof(Context::background(), "plain");
  ASSERT_EQ(cap.texts().size(), 2u);
  auto j = cap.lines()[0];
  EXPECT_EQ(j["message"], "shown 2");
  EXPECT_EQ(j["severity"], "DEBUG");
  EXPECT_EQ(j["requestID"], "id-1");
  // Tags travel with the context, so a line logged with the background context must not pick up
  // requestID.
  EXPECT_FALSE(cap.lines()[1].contains("requestID"));
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  LogCapture cap;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        Infof(Context::background(), "thread %d line %d", t, i);
    });
  }
  // Destroying a jthread joins it, so all 4 * 200 lines are written before they are counted.
  // Without this the count could be taken too early.
  threads.clear();
  ASSERT_EQ(cap.texts().size(), 800u);
  // Two lines mixed together would not parse as one JSON value, even if the count were right.
  for (const auto& l : cap.texts())
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

TEST(MainTest, ExitRequestBecomesStatusAndStopsTheRoutine) {
  LogCapture cap;
  bool after = false;
  // Panicf does not return to the routine: it logs a FATAL line and Main turns the request into
  // exit status 1. The flag after it shows that the rest was skipped. A routine that simply
  // returns gives 0.
  int code = Main([&] {
    Panicf(Context::background(), "failed to bind config: %s", "boom");
    after = true;
  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(after);
  ASSERT_EQ(cap.texts().size(), 1u);
  auto j = cap.lines().back();
  EXPECT_EQ(j["severity"], "FATAL");
  EXPECT_EQ(j["message"], "failed to bind config: boom");
  EXPECT_EQ(Main([] {}), 0);
}

// Has just the close() that CloseSilencingError needs, and always fails, so the error must show up
// as a warning and not reach the caller.
struct FailingCloser {
  Status close() { return Fail("disk gone"); }
};

TEST(CloseSilencingErrorTest, LogsTheWarning) {
  LogCapture cap;
  FailingCloser c;
  CloseSilencingError(Context::background(), c, "run.mcap");
  ASSERT_EQ(cap.texts().size(), 1u);
  auto j = cap.lines()[0];
  EXPECT_EQ(j["message"], "closing 'run.mcap' resulted in an error: disk gone");
  EXPECT_EQ(j["severity"], "WARN");
}

}  // namespace
}  // namespace tarnwick::logging
