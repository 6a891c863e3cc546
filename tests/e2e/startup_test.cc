// The agent binary's start-up against the platform simulator: the fatal checks with their
// messages and exit status, and the first end-to-end path from file to index to listing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/agent_fixture.h"
#include "platform_simulator/simulator.h"
#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/subprocess.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using e2e::agentEnv;
using testing::runProgram;

// The FATAL line of a failed start (other tasks may still write a line after it).
nlohmann::json fatalLine(const std::string& text) {
  // Walks the text line by line and returns the first JSON object whose severity is FATAL, so
  // startup lines before it and stray lines after it don't matter.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    // With exceptions turned off, a line that isn't JSON parses to a discarded value, which
    // is_object() rejects, so plain text mixed into the log is skipped.
    auto line = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (line.is_object() && line.value("severity", "") == "FATAL") return line;
    pos = nl + 1;
  }
  // An empty object lets callers look up "message" without a crash; the comparison then fails as
  // an ordinary test failure.
  return nlohmann::json::object();
}

// The agent's start-up against the in-process simulator.
class StartupTest : public e2e::AgentFixture {};

// Runs the agent once per case, each with its own arguments and environment, and compares the exit
// status and the FATAL message. Since runProgram collects the exit code, every configuration here
// has to make the agent end by itself.
TEST_F(StartupTest, FatalChecks) {
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string want;  // the FATAL message, or its beginning when it ends in "*"
  } cases[] = {
      {{"--database-connection-string", "postgres://db/agent"},
       {{"TARNWICK_DEVICE_TOKEN", "dev-token"}},
       "unsupported connection string: postgres://db/agent"},
      {{"--vardir", "/nonexistent-dir/x"},
       {{"TARNWICK_DEVICE_TOKEN", "dev-token"}},
       "failed to create database file at /nonexistent-dir/x/controller.db: *"},
      {{}, {}, "Missing required auth token (TARNWICK_SITE_TOKEN or TARNWICK_DEVICE_TOKEN)"},
      {{},
       {{"SITE_TOKEN", "site-token"}, {"TARNWICK_DEVICE_TOKEN", "dev-token"}},
       "Multiple auth tokens supplied (TARNWICK_SITE_TOKEN and TARNWICK_DEVICE_TOKEN)"},
      {{"--primary-site-mode", "Hosted"},
       {{"TARNWICK_DEVICE_TOKEN", "dev-token"}},
       "Invalid primary site mode 'Hosted' (choices are hosted, on-prem)"},
      {{"--primary-site-mode", "on-prem", "--inbox-storage-provider", "floppy"},
       {{"TARNWICK_DEVICE_TOKEN", "dev-token"}},
       "Failed to associate object store for on-prem primary site: unrecognized storage "
       "provider: floppy"},
      {{"--watch-auto-import-pattern", "[abc"},
       {{"TARNWICK_DEVICE_TOKEN", "dev-token"}},
       "invalid watch_auto_import_pattern: *"},
      {{"--watch-mode"},
       {{"TARNWICK_SITE_TOKEN", "site-token"}},
       "tarnwick_device_token must be set when running in watch mode"},
  };
  for (const auto& c : cases) {
    auto r = runProgram(agentArgs(c.extra), agentEnv(c.env));
    EXPECT_EQ(r.exitCode, 1) << c.want << "\n" << r.err;
    if (r.err.empty()) continue;
    auto line = fatalLine(r.err);
    std::string msg = line.value("message", "");
    // Reads the last character, so want must never be empty.
    if (c.want.back() == '*') {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. "invalid watch_auto_import_pattern: *" loses its star and the message must begin
      // with the remaining 35 characters, leaving the system's or library's own wording open.
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST_F(StartupTest, RegistersAndListsRecordingsOverTheLocalAPI) {
  fs::copy_file(fs::path(TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures/zstd_chunks.mcap",
                dir_ / "root/run.mcap");
  int port = testing::freePort();
  auto agent = testing::BackgroundProcess::start(agentArgs({"--port", std::to_string(port)}),
                                                 agentEnv({{"TARNWICK_DEVICE_TOKEN", "dev-token"}}),
                                                 (dir_ / "agent.out").string(),
                                                 (dir_ / "agent.log").string());
  httplib::Client cli("127.0.0.1", port);
  bool live = false;
  testing::eventually(
      [&] { return (live = static_cast<bool>(cli.Get("/v1/liveness"))) || !agent->running(); },
      std::chrono::seconds(30));
  ASSERT_TRUE(live) << agent->err();

  // Concurrent registrations of one file: one wins, the others are told it is indexed.
  std::mutex mu;
  // Counts answers by HTTP status, with -1 for a request that got none. Guarded by mu while the
  // clients run.
  std::map<int, int> statuses;
  {
    // The jthreads join when this vector goes out of scope, so the counts below are complete and
    // can be read without the lock.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&] {
        // Each thread has its own client, so the requests travel on separate connections and
        // really compete.
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        auto r = c.Post("/v1/recordings", "{\"path\":\"run.mcap\"}", "application/json");
        std::lock_guard lock(mu);
        statuses[r ? r->status : -1]++;
      });
    }
  }
  // 1 + 199 accounts for all 200 requests, which leaves no room for a timeout or any other status.
  EXPECT_EQ(statuses[200], 1);
  EXPECT_EQ(statuses[409], 199);
  // A path that climbs out of the recordings root is refused as a bad request.
  auto outside = cli.Post("/v1/recordings", "{\"path\":\"../../etc/passwd\"}", "application/json");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 400) << outside->body;
  // A different spelling of the same file must still count as a duplicate: the answer names
  // run.mcap, without the "./".
  auto again = cli.Post("/v1/recordings", "{\"path\":\"./run.mcap\"}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"message\":\"recording run.mcap is already indexed\"}");
  auto missing = cli.Post("/v1/recordings", "{\"path\":\"nope.mcap\"}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);

  auto list = cli.Get("/v1/recordings");
  ASSERT_TRUE(list);
  auto rows = nlohmann::json::parse(list->body);
  // A single row shows that neither the 199 losers nor the refused paths left an entry behind.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "run.mcap");
  EXPECT_EQ(rows[0]["deviceName"], "robot-1");
  EXPECT_FALSE(rows[0].contains("bucket"));
  EXPECT_EQ(rows[0]["contentId"].get<std::string>().size(), 32u);

  // A second agent on the same port ends with the listener's error.
  auto second =
      runProgram(agentArgs({"--port", std::to_string(port), "--vardir", (dir_ / "root").string()}),
                 agentEnv({{"TARNWICK_DEVICE_TOKEN", "dev-token"}}));
  EXPECT_EQ(second.exitCode, 1);
  // The port is part of the expected text, so the message must name the very port the first agent
  // holds.
  EXPECT_EQ(fatalLine(second.err)["message"],
            sprintf("listen tcp :%d: bind: address already in use", port));
  // The failed second start must not bring down the agent already serving.
  EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace tarnwick
