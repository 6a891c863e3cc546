// The status of the real agent against the platform simulator, as GET /v1/status and
// `tarnwick-agent status` show it: an import in progress with its bytes growing, a platform
// outage (failures in a row, no contact) and its end, and the command's exit statuses for
// an agent in contact, one cut off and one not running.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "testing/subprocess.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The command's exit statuses (docs/status.md).
constexpr int kConnected = 0;
constexpr int kNotRunning = 3;
constexpr int kCutOff = 4;

class StatusE2ETest : public SyncE2ETest {
 protected:
  json status() {
    auto r = httplib::Client("127.0.0.1", apiPort_).Get("/v1/status");
    if (!r || r->status != 200) return json();
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return json::parse(r->body);
  }
  // The status command as an operator runs it, with the agent's port in the environment
  // (as a .env or the unit's environment gives it).
  testing::RunResult statusCommand(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kAgent, "status"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::runProgram(argv, {{"PORT", std::to_string(apiPort_)}, {"LISTEN_ADDRESS", ""}});
  }
  int metricsPort_ = 0;
  double gauge(const std::string& name) {
    auto r = httplib::Client("127.0.0.1", metricsPort_).Get("/metrics");
    if (!r) return -1;
    std::istringstream in(r->body);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return -1;
  }
};

// A hosted import bounded to 2 MiB/s shows as one upload whose bytes grow, in the answer
// and as a progress bar in the command's summary; once done, the list is empty and the
// upload kind of call has succeeded. A failed import is counted as such.
TEST_F(StatusE2ETest, AnImportInProgressShowsWithGrowingBytes) {
  startSimulator();
  startAgent({false, "hosted", {"--upload-max-bytes-per-second", std::to_string(2 * kMiB)}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 10 * kMiB);
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  const auto size = static_cast<int64_t>(fs::file_size(dir_ / "recordings" / "big" / "run.mcap"));
  EXPECT_TRUE(eventually([&] { return status()["backlog"]["unreported"] == 0; }, kDeadline));
  admin("/admin/request-import", {{"contentId", id}});

  json upload, during;
  ASSERT_TRUE(eventually(
      [&] {
        json s = during = status();
        if (s.is_null() || s["backlog"]["uploads"].empty()) return false;
        upload = s["backlog"]["uploads"][0];
        return upload["bytesSent"].get<int64_t>() > 0;
      },
      kDeadline))
      << status().dump();
  EXPECT_EQ(during["backlog"]["importsWaiting"], 0) << "the one request is being uploaded";
  EXPECT_EQ(upload["contentId"], id);
  EXPECT_EQ(upload["path"], "big/run.mcap");
  EXPECT_EQ(upload["destination"], "platform");
  EXPECT_EQ(upload["bytesTotal"], size);
  EXPECT_EQ(upload["attempt"], 1);
  EXPECT_EQ(upload["resumedFromBytes"], 0);
  const int64_t first = upload["bytesSent"];
  EXPECT_TRUE(eventually(
      [&] {
        json uploads = status()["backlog"]["uploads"];
        return !uploads.empty() && uploads[0]["bytesSent"].get<int64_t>() > first &&
               uploads[0]["bytesPerSecond"].get<double>() > 0 &&
               uploads[0]["etaSeconds"].is_number();
      },
      kDeadline))
      << "the bytes sent grow while the upload runs";

  testing::RunResult shown = statusCommand();
  EXPECT_EQ(shown.exitCode, kConnected) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("Uploads:   1 in progress"), std::string::npos) << shown.out;
  EXPECT_TRUE(std::regex_search(shown.out, std::regex(R"(\n  \[[#-]{20}\] +[0-9]+%  )")))
      << "a progress bar: " << shown.out;
  EXPECT_NE(shown.out.find("big/run.mcap -> platform"), std::string::npos) << shown.out;

  ASSERT_TRUE(awaitStatus({id}, "imported"));
  EXPECT_TRUE(eventually([&] { return status()["backlog"]["uploads"].empty(); }, kDeadline));
  json s = status();
  EXPECT_TRUE(s["platform"]["calls"]["upload"]["lastSuccessAt"].is_string()) << s.dump();
  EXPECT_EQ(s["backlog"]["importsWaiting"], 0);
  EXPECT_EQ(s["backlog"]["failedImports"], 0);

  // An import that fails (its file is gone) is counted until the platform asks again.
  std::string gone = addRecording("gone.mcap");
  ASSERT_TRUE(awaitStatus({gone}, "reported"));
  fs::remove(dir_ / "recordings" / "gone.mcap");
  admin("/admin/request-import", {{"contentId", gone}});
  ASSERT_TRUE(awaitStatus({gone}, "importFailed"));
  EXPECT_TRUE(eventually([&] { return status()["backlog"]["failedImports"] == 1; }, kDeadline))
      << status().dump();
  expectAgentHealthy();
}

// Every platform call failing: the answer says the agent is cut off, with the failures in
// a row, the failing kinds and the error, and a recording indexed meanwhile waits unreported;
// the gauges say the same. The command exits with its cut-off status, then, once the
// platform answers again, with its connected one; with the agent stopped, with its
// not-running one.
TEST_F(StatusE2ETest, AnOutageShowsAndEnds) {
  startSimulator();
  metricsPort_ = testing::freePort();
  startAgent({false,
              "hosted",
              {"--disable-prometheus=false", "--prometheus-port", std::to_string(metricsPort_),
               "--prometheus-listen-address", "127.0.0.1"}});
  ASSERT_TRUE(status()["platform"]["connected"].get<bool>()) << status().dump();
  EXPECT_EQ(statusCommand().exitCode, kConnected);

  admin("/admin/faults", {{"action", "status"}, {"status", 503}, {"count", 0}});
  std::string id = addRecording("run.mcap");
  json s;
  ASSERT_TRUE(eventually(
      [&] {
        s = status();
        return !s["platform"]["connected"].get<bool>() &&
               s["platform"]["consecutiveFailures"].get<int64_t>() >= 3 &&
               s["platform"]["calls"]["submission"]["lastFailureAt"].is_string();
      },
      kDeadline))
      << s.dump();
  EXPECT_EQ(s["backlog"]["unreported"], 1);
  EXPECT_NE(s["platform"]["lastError"].get<std::string>().find("503"), std::string::npos)
      << s.dump();
  EXPECT_GE(s["platform"]["calls"]["submission"]["consecutiveFailures"].get<int64_t>(), 1);
  EXPECT_TRUE(s["platform"]["lastSuccessAt"].is_string()) << "the contact before the outage";
  EXPECT_EQ(gauge("recordings_unreported"), 1);
  EXPECT_GE(gauge("platform_consecutive_failures"), 3);
  EXPECT_GE(gauge("recording_submission_failures"), 1);
  EXPECT_GT(gauge("platform_last_success_timestamp_seconds"), 1.7e9);

  testing::RunResult cut = statusCommand();
  EXPECT_EQ(cut.exitCode, kCutOff) << cut.out << cut.err;
  EXPECT_NE(cut.out.find("CUT OFF"), std::string::npos) << cut.out;
  EXPECT_NE(cut.out.find("1 not yet reported"), std::string::npos) << cut.out;
  testing::RunResult cutJSON = statusCommand({"--json"});
  EXPECT_EQ(cutJSON.exitCode, kCutOff);
  EXPECT_FALSE(json::parse(cutJSON.out)["platform"]["connected"].get<bool>());

  admin("/admin/faults/clear", json::object());
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  EXPECT_TRUE(eventually(
      [&] {
        s = status();
        return s["platform"]["connected"].get<bool>() && s["backlog"]["unreported"] == 0;
      },
      kDeadline))
      << s.dump();
  EXPECT_EQ(statusCommand().exitCode, kConnected);
  expectAgentHealthy();

  agent_->stop();
  testing::RunResult gone = statusCommand();
  EXPECT_EQ(gone.exitCode, kNotRunning) << gone.out << gone.err;
  EXPECT_NE(gone.err.find("not running"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace tarnwick::e2e
