/*
 * Checks the two steps of the status command that need no running agent: building the URL to ask
 * and turning the JSON answer into text. The URL cases compare whole strings. The summary test
 * passes a scripted answer and a fixed clock to statusSummary and compares the entire text, so a
 * change in wording, spacing or units shows up here. Input that is not a status answer must come
 * back as an error.
 */
#include "runtime/status_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::runtime {
namespace {

// A wildcard address can be listened on but is no destination, so the loopback of the same family
// takes its place. IPv6 addresses need brackets to keep their colons apart from the port's.
TEST(StatusCommandTest, AsksTheLoopbackForAWildcardAddress) {
  struct Case {
    std::string address;
    int64_t port;
    std::string want;
  } cases[] = {
      {"", 9099, "http://127.0.0.1:9099/v1/status"},
      {"0.0.0.0", 9099, "http://127.0.0.1:9099/v1/status"},
      {"::", 8080, "http://[::1]:8080/v1/status"},
      {"10.0.0.5", 9099, "http://10.0.0.5:9099/v1/status"},
      {"fe80::1", 9099, "http://[fe80::1]:9099/v1/status"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusURL(c.address, c.port), c.want) << c.address;
}

TimePoint at(int64_t seconds) {
  // An int64_t of nanoseconds reaches about 9.2 billion seconds, so the 1.8 billion used below
  // fits.
  return UTCTimeFromUnixNanos(seconds * 1'000'000'000);
}

// The summary a person reads: who runs, the platform contact, the backlog, one line per
// upload with a bar, retention, the disks.
TEST(StatusCommandTest, SummarizesTheAnswer) {
  nlohmann::json s = {
      {"version", "1.2.0"},
      {"uptimeSeconds", 7500},
      {"mode", "self-managed"},
      {"device", {{"id", "dev-1"}, {"name", "robot-7"}}},
      {"site", nullptr},
      {"platform",
       {{"connected", false},
        {"lastSuccessAt", "2027-01-15T07:25:00Z"},
        {"lastError", "got 503 response"},
        {"consecutiveFailures", 12}}},
      {"backlog",
       {{"unreported", 1000},
        {"unreportedCapped", true},
        {"importsWaiting", 3},
        {"failedImports", 1},
        {"importsPausedForSpace", 1},
        {"uploads",
         {{{"path", "a/b.mcap"},
           {"destination", "inbox"},
           {"bytesSent", 1 << 20},
           {"bytesTotal", 4 << 20},
           {"bytesPerSecond", 512 * 1024},
           {"etaSeconds", 6},
           {"attempt", 2},
           {"resumedFromBytes", 512 * 1024}}}}}},
      {"retention",
       {{"periodSeconds", 604800},
        {"profile", "device"},
        {"due", 4},
        {"deletionsWaitingCount", 1}}},
      {"storage",
       {{"root", {{"path", "/data"}, {"freeBytes", 10 << 20}, {"totalBytes", 100 << 20}}},
        {"vardir", {{"path", "/var"}, {"freeBytes", nullptr}, {"totalBytes", nullptr}}},
        {"databaseBytes", 2048}}},
      {"watch", {{"enabled", true}, {"root", "/data"}, {"state", "watching"}}},
      {"indexError", nullptr},
  };
  // This instant is 2027-01-15T08:00:00Z, 35 minutes after lastSuccessAt; a fixed clock keeps the
  // printed age constant.
  auto out = statusSummary(s.dump(), at(1'800'000'000));
  ASSERT_TRUE(out.ok()) << out.error().message();
  // 1 MiB of 4 MiB is 25%, hence 5 of the bar's 20 cells. The null sizes of vardir read "not
  // measured" rather than 0.
  EXPECT_EQ(
      *out,
      "Tarnwick Agent 1.2.0, up 2h 5m, mode self-managed, device robot-7 (dev-1)\n"
      "Platform:  CUT OFF, 12 calls failed in a row, last contact 35m 0s ago\n"
      "           last error: got 503 response\n"
      "Backlog:   more than 1000 not yet reported, 3 imports waiting, 1 failed imports waiting (1 "
      "paused for a full inbox)\n"
      "Uploads:   1 in progress\n"
      "  [#####---------------]  25%  1.0 MiB of 4.0 MiB, 512.0 KiB/s, about 6s left  "
      "a/b.mcap -> inbox (attempt 2, resumed at 512.0 KiB)\n"
      "Retention: 7d 0h (device profile), 4 due, 1 failed deletions waiting\n"
      "Disk:      storage root /data 10.0 MiB free of 100.0 MiB (10%)\n"
      "           vardir /var not measured, index 2.0 KiB\n"
      "Watch:     watching /data\n");
  // Well-formed JSON is not enough: an object without the status members is refused too.
  EXPECT_FALSE(statusSummary("{\"status\": \"ok\"}", at(0)).ok()) << "no status answer";
  EXPECT_FALSE(statusSummary("<html>", at(0)).ok());
}

}  // namespace
}  // namespace tarnwick::runtime
