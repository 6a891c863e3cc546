// The simulator program as scripts and the demo use it: a child process on a free port,
// scripted and inspected over its admin endpoints.
#include "platform_simulator/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/background_process.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The simulator program on a free port with the test's tokens, stopped when it goes.
class SimulatorProcess {
 public:
  // Port 0 lets the system pick a free port, which the program prints as its first line of output.
  // If the start fails or no line comes within ten seconds, port_ stays -1, so a test must check
  // that port() is positive before it connects.
  SimulatorProcess() {
    process_ = tarnwick::testing::BackgroundProcess::start(
        {tarnwick::testing::builtProgram("tools/platform_simulator/tarnwick-platform-simulator"),
         "--port", "0", "--site-token", "tok-S", "--device-token", "tok-D", "--site-retain-seconds",
         "60"},
        {}, output_.file("out"), output_.file("err"));
    if (!process_) return;
    if (auto line = process_->firstOutLine(std::chrono::seconds(10)))
      port_ = std::atoi(line->c_str());
  }

  // Stops the program with SIGTERM; its exit status, or -1.
  int stop() {
    if (!process_) return -1;
    int status = process_->stop();
    // A program killed by the signal has no exit status and gives -1, so 0 means that it caught
    // SIGTERM and ended by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int port() const { return port_; }

 private:
  // Declared before process_ and so destroyed after it: the directory with the output files
  // outlives the process object that uses them.
  tarnwick::testing::TempDir output_{"simulator"};
  std::unique_ptr<tarnwick::testing::BackgroundProcess> process_;
  int port_ = -1;
};

// The steps share one simulator and build on each other: the request count and the header checked
// at the end depend on which calls came before and in what order.
TEST(SimulatorProgram, ServesScriptsAndReportsWithoutTokens) {
  SimulatorProcess proc;
  ASSERT_GT(proc.port(), 0);
  httplib::Client cli("127.0.0.1", proc.port());

  auto info = cli.Get("/internal/platform/v1/site-info", {{"Authorization", "SiteToken tok-S"}});
  // A result without a response tests false, and reading through it would be invalid, hence an
  // ASSERT before each use.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(json::parse(info->body)["retainRecordingsSeconds"], 60);

  auto wrong = cli.Get("/internal/platform/v1/site-info", {{"Authorization", "SiteToken nope"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  auto bad = cli.Post("/admin/faults", R"({"action":"explode"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // This fault names no path, so it hits the next API request, whose token is valid: the 418 can
  // only come from the fault. The recordings query after it expects a normal answer, so the fault
  // must be spent by one request.
  auto f = cli.Post("/admin/faults", R"({"action":"status","status":418,"body":"teapot"})",
                    "application/json");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  auto faulted =
      cli.Get("/internal/platform/v1/device-info", {{"Authorization", "DeviceToken tok-D"}});
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 418);
  EXPECT_EQ(faulted->body, "teapot");

  // No recording c9 was reported before, so the import request itself has to create it, tied to
  // the device named here.
  ASSERT_TRUE(cli.Post("/admin/request-import", R"({"contentId":"c9","deviceName":"robot-1"})",
                       "application/json"));
  auto recs = cli.Get("/internal/platform/v1/recordings?status=syncRequested",
                      {{"Authorization", "DeviceToken tok-D"}});
  ASSERT_TRUE(recs);
  EXPECT_EQ(json::parse(recs->body)["data"][0]["device"]["id"], "device-1");

  auto state = cli.Get("/admin/state");
  ASSERT_TRUE(state);
  json s = json::parse(state->body);
  // The four are two site-info calls, the device-info call that met the fault and the recordings
  // query. Refused and faulted requests count, while calls to the admin endpoints do not.
  EXPECT_EQ(s["requests"].size(), 4u);
  // The token is replaced by a label saying which one it was, so a script can still check that the
  // right kind was sent.
  EXPECT_EQ(s["requests"][0]["headers"]["Authorization"], "SiteToken (site token)");
  EXPECT_THAT(state->body, Not(HasSubstr("tok-S")));
  EXPECT_THAT(state->body, Not(HasSubstr("tok-D")));

  EXPECT_EQ(proc.stop(), 0);
}

// Recordings are known by content ID across reports, import requests and patches: a second
// report keeps the recording ID of the first, and only unknown IDs are "recording not found".
TEST(SimulatorRecordings, AreKnownByContentIDAcrossRequests) {
  tarnwick::platform_sim::SimulatorConfig config;
  config.deviceToken = "tok-D";
  tarnwick::platform_sim::Simulator sim(config);
  ASSERT_GT(sim.start(0), 0);
  httplib::Client cli("127.0.0.1", sim.port());
  httplib::Headers auth = {{"Authorization", "DeviceToken tok-D"}};
  // Reports the given content IDs and returns the recording ID answered for each. It uses EXPECT
  // because ASSERT cannot return from a lambda that yields a value. With no answer the map is
  // empty, which the size checks below catch.
  auto post = [&](const std::vector<std::string>& ids) {
    json body = {{"recordings", json::array()}, {"schemasByTopicVersion", json::object()}};
    for (const std::string& id : ids) {
      body["recordings"].push_back(
          {{"contentId", id}, {"sizeInBytes", "1"}, {"topics", json::array()}});
    }
    auto res = cli.Post("/internal/platform/v1/recordings", auth, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    std::map<std::string, std::string> out;
    if (!res) return out;
    json answer = json::parse(res->body);
    for (const json& d : answer["data"])
      out[d["contentId"]] = d["recordingId"];
    return out;
  };
  auto first = post({"c1", "c2", "c3"});
  // The order differs from the first report and a new ID sits in the middle, so recording IDs
  // handed out by position would not match.
  auto second = post({"c2", "c4", "c1"});
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second["c1"], first["c1"]);
  EXPECT_EQ(second["c2"], first["c2"]);
  EXPECT_NE(second["c4"], first["c1"]);
  EXPECT_NE(second["c4"], first["c2"]);
  EXPECT_NE(second["c4"], first["c3"]);

  // Called on the object directly, since this simulator runs in the test's own process.
  sim.requestImport("c3");
  sim.requestImport("c9");  // not reported yet: known from now on
  auto wanted = cli.Get("/internal/platform/v1/recordings?status=syncRequested", auth);
  ASSERT_TRUE(wanted);
  std::vector<std::string> wantedIDs;
  json wantedBody = json::parse(wanted->body);
  for (const json& d : wantedBody["data"])
    wantedIDs.push_back(d["contentId"]);
  // The status filter has to leave out c1, c2 and c4, which were reported but never requested.
  EXPECT_THAT(wantedIDs, ::testing::UnorderedElementsAre("c3", "c9"));
  EXPECT_EQ(post({"c9"})["c9"], post({"c9"})["c9"]);

  // One known and one unknown ID in the same patch: the answer has an entry for each in the order
  // sent, and the unknown one must not spoil the other.
  json patch = {{"deletions",
                 {{{"contentId", "c1"}, {"deviceName", "robot-1"}, {"edgeDeletedAt", "t"}},
                  {{"contentId", "nope"}, {"deviceName", "robot-1"}, {"edgeDeletedAt", "t"}}}}};
  auto patched =
      cli.Patch("/internal/platform/v1/recordings", auth, patch.dump(), "application/json");
  ASSERT_TRUE(patched);
  json answer = json::parse(patched->body)["deletions"];
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_FALSE(answer[0].contains("error"));
  EXPECT_EQ(answer[1]["error"], "recording not found");

  json state = sim.state();
  // The unknown ID of the patch adds no recording, and the deleted c1 stays listed with its new
  // status.
  EXPECT_EQ(state["recordings"].size(), 5u);  // c1 c2 c3 c4 c9
  for (const json& r : state["recordings"]) {
    if (r["contentId"] == "c1") {
      EXPECT_EQ(r["status"], "deleted");
    }
  }
  sim.stop();
}

// A throttled upload link reads the body at the fault's rate and still takes it whole.
TEST(SimulatorUploads, AThrottledLinkReadsAtItsRate) {
  tarnwick::platform_sim::SimulatorConfig config;
  config.deviceToken = "tok-D";
  tarnwick::platform_sim::Simulator sim(config);
  ASSERT_GT(sim.start(0), 0);
  httplib::Client cli("127.0.0.1", sim.port());
  auto link = cli.Post("/v1/data/upload", {{"Authorization", "DeviceToken tok-D"}},
                       R"({"filename":"a.mcap","contentId":"c1"})", "application/json");
  ASSERT_TRUE(link && link->status == 200);
  std::string url = json::parse(link->body)["link"];
  // The client already holds host and port, so only the path of the link is kept. A link without
  // "/upload/" would make substr throw.
  std::string target = url.substr(url.find("/upload/"));

  auto fault =
      cli.Post("/admin/faults", R"({"action":"throttle","bytesPerSecond":65536,"path":"/upload/"})",
               "application/json");
  ASSERT_TRUE(fault && fault->status == 200);
  // 64 KiB is 65536 bytes, exactly one second's worth at the fault's rate. The check for 900 ms
  // leaves a tenth of that as slack. If you change the size or the rate, change the bound with
  // them.
  std::string body(64 * 1024, 'x');
  // The steady clock keeps a change of the system time from distorting the measured span.
  auto began = std::chrono::steady_clock::now();
  auto put = cli.Put(target, body, "application/octet-stream");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  // The last bytes are due a second after the first at 64 KiB/s; never sooner.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // The size is asserted first because the next lines index the first entry.
  ASSERT_EQ(sim.uploads().size(), 1u);
  EXPECT_TRUE(sim.uploads()[0].received);
  EXPECT_EQ(sim.uploads()[0].bytes, body.size());
  sim.stop();
}

}  // namespace
