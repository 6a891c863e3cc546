// The agent binary against the platform simulator binary scripted to answer as a broken
// gateway or a buggy platform would: bodies that quote the agent's credentials back,
// answers that trickle, lists of wanted recordings far larger than the index, and a
// gateway that refuses large submissions. Whatever the answer, the agent keeps its
// secrets, keeps every loop moving and reports what it indexed.
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "e2e/sync_fixture.h"

namespace tarnwick::e2e {
namespace {

// Log lines of the agent, parsed.
std::vector<json> logLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

size_t linesStartingWith(const std::string& log, const std::string& prefix) {
  size_t n = 0;
  for (const json& l : logLines(log))
    n += l.value("message", "").rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class PlatformAnswersTest : public SyncE2ETest {
 protected:
  // Indexes three recordings whose reports take about 4 KiB each (their paths are long),
  // then five small ones, and restarts the agent to report them every second.
  void indexBigThenSmall(std::vector<std::string>& big, std::vector<std::string>& small) {
    startAgent({false, "hosted", {"--recording-polling-interval", "3600"}});
    std::string deep;
    for (int i = 0; i < 14; ++i)
      deep += std::string(200, static_cast<char>('a' + i)) + "/";
    for (int i = 0; i < 3; ++i)
      big.push_back(addRecording(deep + "big" + std::to_string(i) + ".mcap"));
    for (int i = 0; i < 5; ++i)
      small.push_back(addRecording("small" + std::to_string(i) + ".mcap"));
    agent_->stop();
    startAgent();
  }

  // The bodies of the submissions the platform received.
  std::vector<uint64_t> submissionBodies() {
    std::vector<uint64_t> out;
    json state = simState();
    for (const json& r : state["requests"]) {
      if (r["method"] == "POST" &&
          r["target"] == "/internal/platform/v1/recordings?acceptPartialResult=true")
        out.push_back(r["bodyBytes"].get<uint64_t>());
    }
    return out;
  }
};

// A platform (or a proxy in front of it) that quotes the request's Authorization header
// in its error bodies: the token reaches neither the log nor the errorInfo the agent
// sends back.
TEST_F(PlatformAnswersTest, QuotedCredentialsNeverReachTheLogOrTheReports) {
  startSimulator();
  const std::string quoted = json{
      {"error", "bad token"},
      {"got", std::string("DeviceToken ") + kDeviceToken},
      {"echo", std::string("token was ") +
                   kDeviceToken}}.dump();
  admin("/admin/faults", {{"action", "status"},
                          {"status", 403},
                          {"body", quoted},
                          {"count", 3},
                          {"method", "GET"},
                          {"path", "/internal/platform/v1/recordings"}});
  // The signed link itself quotes the token; the import fails on the link's scheme.
  admin("/admin/faults",
        {{"action", "status"},
         {"status", 200},
         {"body", json{{"link", std::string("gopher://gw/") + kDeviceToken}}.dump()},
         {"method", "POST"},
         {"path", "/v1/data/upload"}});
  startAgent();
  std::string id = addRecording("run.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "importFailed")) << readFile(dir_ / "logs" / "agent.err");

  std::string log = readFile(dir_ / "logs" / "agent.err");
  EXPECT_EQ(linesStartingWith(log,
                              "failed to check commands: failed to fetch recordings: got 403 "
                              "response fetching recordings: "),
            3u)
      << log;
  EXPECT_EQ(log.find(kDeviceToken), std::string::npos) << log;
  EXPECT_NE(log.find("DeviceToken REDACTED"), std::string::npos) << log;
  json info = simRecording(id)["uploadError"];
  ASSERT_TRUE(info.is_object()) << info.dump();
  std::string message = info.value("message", "");
  EXPECT_NE(message.find("unsupported link"), std::string::npos) << message;
  EXPECT_EQ(message.find(kDeviceToken), std::string::npos) << message;
  expectAgentHealthy();
}

// A command poll answered at 2 KiB/s without end (above the low-speed limit) ends at the
// request's time limit (shortened here by the test-only setting), and the import asked
// for meanwhile is taken up by the next poll instead of waiting for ever.
TEST_F(PlatformAnswersTest, ATrickledPollEndsAtItsTimeLimitAndTheNextOneServes) {
  startSimulator();
  extraEnv_["TARNWICK_TEST_PLATFORM_DEADLINE_MS"] = "3000";
  startAgent();
  std::string id = addRecording("run.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/faults", {{"action", "trickle"},
                          {"status", 200},
                          {"bytesPerSecond", 2048},
                          {"method", "GET"},
                          {"path", "/internal/platform/v1/recordings"}});
  ASSERT_TRUE(eventually([&] { return simState()["pendingFaults"].empty(); }, kDeadline));
  admin("/admin/request-import", {{"contentId", id}});
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(awaitStatus({id}, "imported")) << readFile(dir_ / "logs" / "agent.err");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  std::string log = readFile(dir_ / "logs" / "agent.err");
  EXPECT_EQ(linesStartingWith(
                log,
                "failed to check commands: failed to fetch recordings: failed to parse recordings "
                "response: Get \""),
            1u)
      << log;
  EXPECT_NE(log.find("no whole answer within the request's limit of 3s"), std::string::npos) << log;
  expectAgentHealthy();
}

// A gateway that answers 413 to submissions over its limit (3000 bytes here): the agent
// halves its batches until they pass, passes over (once, in the log) each recording whose
// report alone is over the limit, and reports every recording behind them.
TEST_F(PlatformAnswersTest, AGatewaysSizeLimitSplitsBatchesAndPassesOverWhatCannotGo) {
  startSimulator();
  admin("/admin/faults", {{"action", "status"},
                          {"status", 413},
                          {"body", "Request Entity Too Large"},
                          {"count", 0},
                          {"method", "POST"},
                          {"path", "/internal/platform/v1/recordings"},
                          {"minBodyBytes", 3000}});
  std::vector<std::string> big, small;
  indexBigThenSmall(big, small);
  ASSERT_TRUE(awaitStatus(small, "reported")) << readFile(dir_ / "logs" / "agent.err");
  std::string later = addRecording("later.mcap");
  ASSERT_TRUE(awaitStatus({later}, "reported"));

  for (const std::string& id : big)
    EXPECT_EQ(simStatus(id), "") << "never accepted";
  size_t accepted = 0;
  for (uint64_t bytes : submissionBodies())
    accepted += bytes < 3000;
  EXPECT_GE(accepted, 3u);
  std::string log = readFile(dir_ / "logs" / "agent.err");
  EXPECT_EQ(linesStartingWith(log, "Recording could not be submitted"), 3u) << log;
  for (const json& l : logLines(log)) {
    if (l.value("message", "") != "Recording could not be submitted") continue;
    EXPECT_EQ(l.value("severity", ""), "ERROR");
    EXPECT_NE(l.value("error", "").find("unexpected 413 post response"), std::string::npos)
        << l.dump();
  }
  expectAgentHealthy();
}

// With the bound on a submission's body lowered below the recordings' reports (test-only
// setting), batches stay within it and the recordings larger than it are never sent.
TEST_F(PlatformAnswersTest, SubmissionsStayWithinTheirBoundInBytes) {
  startSimulator();
  extraEnv_["TARNWICK_TEST_SUBMISSION_MAX_BYTES"] = "3000";
  std::vector<std::string> big, small;
  indexBigThenSmall(big, small);
  ASSERT_TRUE(awaitStatus(small, "reported")) << readFile(dir_ / "logs" / "agent.err");
  std::vector<uint64_t> bodies = submissionBodies();
  EXPECT_GE(bodies.size(), 2u) << "five small reports do not fit in one body";
  for (uint64_t bytes : bodies)
    EXPECT_LE(bytes, 3000u);
  for (const std::string& id : big)
    EXPECT_EQ(simStatus(id), "");
  std::string log = readFile(dir_ / "logs" / "agent.err");
  size_t passedOver = 0;
  for (const json& l : logLines(log)) {
    if (l.value("message", "") != "Recording could not be submitted") continue;
    ++passedOver;
    EXPECT_NE(l.value("error", "").find("more than the 3000 bytes a submission may take"),
              std::string::npos)
        << l.dump();
  }
  EXPECT_EQ(passedOver, 3u) << log;
  expectAgentHealthy();
}

// A command poll that lists 12,000 recordings the agent never had, with the one real
// recording among them, in an answer far larger than any answer the agent keeps whole
// (lowered here to 64 KiB by the test-only setting): the answer is read as a stream, the
// real recording is imported at once, no request is stored for the others, and each of
// them is reported once as not found (not retryable), in a few WARN lines.
TEST_F(PlatformAnswersTest, AHugeListOfUnknownRecordingsNeitherBuriesNorBlocksTheRealOne) {
  startSimulator();
  extraEnv_["TARNWICK_TEST_MAX_RESPONSE_BYTES"] = "65536";
  startAgent();
  std::string real = addRecording("real.mcap");
  ASSERT_TRUE(awaitStatus({real}, "reported"));
  constexpr int kUnknown = 12000;
  json data = json::array();
  json withReal = json::array();
  std::set<std::string> unknown;
  for (int i = 0; i < kUnknown; ++i) {
    if (i == 9000) {
      withReal.push_back(
          {{"contentId", real}, {"device", {{"id", "device-1"}, {"name", "robot-1"}}}});
    }
    char id[40];
    std::snprintf(id, sizeof id, "%032x", i);
    unknown.insert(id);
    json item = {{"contentId", id}, {"device", {{"id", "device-1"}, {"name", "robot-1"}}}};
    data.push_back(item);
    withReal.push_back(item);
  }
  std::string body = json{{"data", withReal}}.dump();
  ASSERT_GT(body.size(), 500000u);
  // The first poll lists the real one among the others; every later one (as a platform
  // that has its upload would) the others alone.
  admin("/admin/faults", {{"action", "status"},
                          {"status", 200},
                          {"body", body},
                          {"method", "GET"},
                          {"path", "/internal/platform/v1/recordings"}});
  admin("/admin/faults", {{"action", "status"},
                          {"status", 200},
                          {"body", json{{"data", data}}.dump()},
                          {"count", 0},
                          {"method", "GET"},
                          {"path", "/internal/platform/v1/recordings"}});
  ASSERT_TRUE(eventually([&] { return !receivedUploads().empty(); }, kDeadline))
      << readFile(dir_ / "logs" / "agent.err");
  EXPECT_EQ(receivedUploads()[real], 1);

  // Each unknown one is reported once, with the outcome an import of it would report.
  auto reportedNotFound = [&] {
    std::map<std::string, int> seen;
    json state = simState();
    for (const json& patch : state["patches"]) {
      for (const json& up : patch.value("pendingUploads", json::array())) {
        std::string id = up.value("contentId", "");
        if (!unknown.contains(id)) continue;
        ++seen[id];
        EXPECT_EQ(up["errorInfo"]["retryable"], false) << up.dump();
      }
    }
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return reportedNotFound().size() == unknown.size(); }, kDeadline));
  size_t polls = requestsTo("GET", "/internal/platform/v1/recordings");
  ASSERT_TRUE(
      eventually([&] { return requestsTo("GET", "/internal/platform/v1/recordings") >= polls + 2; },
                 kDeadline));
  for (const auto& [id, n] : reportedNotFound())
    ASSERT_EQ(n, 1) << id;
  EXPECT_LE(dbCount("select count(*) from import_requests"), 1);

  std::string log = readFile(dir_ / "logs" / "agent.err");
  // At most 10,000 a poll: two polls report them all.
  EXPECT_EQ(linesStartingWith(log, "Reporting 10000 wanted recordings as not found"), 1u) << log;
  EXPECT_EQ(linesStartingWith(log, "Reporting 2000 wanted recordings as not found"), 1u) << log;
  size_t errors = 0;
  for (const json& l : logLines(log))
    errors += l.value("severity", "") == "ERROR";
  EXPECT_EQ(errors, 0u) << log;
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
