// The agent binary against the platform simulator binary: submission in batches, imports
// in hosted and self-managed mode, retention, platform faults and recovery, and restarts
// after SIGKILL in the middle of an upload and of a deletion pass. Loops run every second;
// every wait polls the simulator's admin state or the agent's API up to a deadline.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "database/sqlite.h"
#include "testing/background.h"
#include "testing/subprocess.h"
#include "util/hash.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::builtProgram;
using testing::LoggedProcess;
using testing::waitUntil;

const std::string kAgent = builtProgram("src/runtime/tarnwick-agent");
const std::string kSimulator = builtProgram("tools/platform_simulator/tarnwick-platform-simulator");
constexpr char kDeviceToken[] = "e2e-device-token";
constexpr char kSiteToken[] = "e2e-site-token";
constexpr auto kDeadline = 20s;

std::string fixture(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  return std::string(src ? src : TARNWICK_SOURCE_DIR_DEFAULT) + "/tests/summary/fixtures/" + name;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct AgentOptions {
  bool site = false;
  std::string mode = "hosted";
  std::vector<std::string> extra;
};

class SyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-e2e-sync-" + newUUIDv4());
    fs::create_directories(dir_ / "recordings");
    fs::create_directories(dir_ / "var");
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override {
    agent_.reset();
    sim_.reset();
    if (HasFailure()) {
      std::cerr << "agent log:\n" << readFile(dir_ / "logs" / "agent.err") << "\n";
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void startSimulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kSimulator,
                                     "--port",
                                     "0",
                                     "--data-dir",
                                     (dir_ / "sim").string(),
                                     "--device-token",
                                     kDeviceToken,
                                     "--site-token",
                                     kSiteToken,
                                     "--device-name",
                                     "robot-1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<LoggedProcess>("simulator", argv, std::map<std::string, std::string>{},
                                           (dir_ / "logs").string());
    std::string port = sim_->firstLine(10s);
    ASSERT_FALSE(port.empty()) << sim_->err();
    simPort_ = std::stoi(port);
  }

  void startAgent(const AgentOptions& o = {}) {
    lastOptions_ = o;
    apiPort_ = testing::freeLoopbackPort();
    std::vector<std::string> argv = {kAgent,
                                     "--tarnwick-api-url",
                                     "http://127.0.0.1:" + std::to_string(simPort_),
                                     "--vardir",
                                     (dir_ / "var").string(),
                                     "--storage-root",
                                     (dir_ / "recordings").string(),
                                     "--port",
                                     std::to_string(apiPort_),
                                     "--disable-prometheus",
                                     "--primary-site-mode",
                                     o.mode,
                                     "--garbage-collection-interval",
                                     "1",
                                     "--recording-polling-interval",
                                     "1",
                                     "--command-monitoring-interval",
                                     "1"};
    if (o.mode != "hosted") {
      argv.insert(argv.end(),
                  {"--inbox-storage-provider", "local", "--inbox-bucket-name", "inbox"});
    }
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    std::map<std::string, std::string> env = {
        {"TARNWICK_DEVICE_TOKEN", o.site ? "" : kDeviceToken},
        {"TARNWICK_SITE_TOKEN", o.site ? kSiteToken : ""},
        {"SITE_TOKEN", ""},
        {"LOG_DEBUG", ""},
        {"PORT", ""},
        {"HELP", ""},
        {"VERSION", ""},
    };
    agent_ = std::make_unique<LoggedProcess>("agent", argv, env, (dir_ / "logs").string());
    bool live = waitUntil(
        [&] {
          auto r = httplib::Client("127.0.0.1", apiPort_).Get("/v1/liveness");
          return (r && r->status == 200) || !agent_->running();
        },
        kDeadline);
    ASSERT_TRUE(live && agent_->running()) << readFile(dir_ / "logs" / "agent.err");
  }

  void restartAgent() {
    agent_->stop(SIGKILL);
    startAgent(lastOptions_);
  }

  json simState() {
    auto r = httplib::Client("127.0.0.1", simPort_).Get("/admin/state");
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body);
  }
  void admin(const std::string& path, const json& body) {
    auto r =
        httplib::Client("127.0.0.1", simPort_).Post(path.c_str(), body.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << path;
  }
  json simRecording(const std::string& contentID) {
    json state = simState();
    for (const json& r : state["recordings"]) {
      if (r["contentId"] == contentID) return r;
    }
    return json();
  }
  std::string simStatus(const std::string& contentID) {
    json r = simRecording(contentID);
    return r.is_null() ? "" : r["status"].get<std::string>();
  }
  bool awaitStatus(const std::vector<std::string>& contentIDs, const std::string& status) {
    return waitUntil(
        [&] {
          for (const auto& id : contentIDs) {
            if (simStatus(id) != status) return false;
          }
          return true;
        },
        kDeadline);
  }

  // Places a copy of the MCAP fixture in the storage root and registers it; returns its
  // content ID.
  std::string addRecording(const std::string& path, const std::string& device = "") {
    fs::path file = dir_ / "recordings" / path;
    fs::create_directories(file.parent_path());
    fs::copy_file(fixture("zstd_chunks.mcap"), file, fs::copy_options::overwrite_existing);
    json body = {{"path", path}};
    if (!device.empty()) body["deviceName"] = device;
    auto r = httplib::Client("127.0.0.1", apiPort_)
                 .Post("/v1/recordings", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    for (const json& rec : listing()) {
      if (rec["path"] == path) return rec["contentId"];
    }
    ADD_FAILURE() << "not listed: " << path;
    return "";
  }
  json listing() {
    auto r = httplib::Client("127.0.0.1", apiPort_).Get("/v1/recordings");
    if (!r || r->status != 200) return json::array();
    return json::parse(r->body);
  }
  int64_t dbCount(const std::string& query) {
    auto db = database::sql::DB::Open((dir_ / "var" / "controller.db").string());
    if (!db.ok()) return -1;
    auto row = (*db)->QueryRowxContext(Context::background(), query);
    if (!row.ok() || !row->has_value()) return -1;
    auto v = database::sql::asInt64((*row)->at(0));
    return v.ok() ? *v : -1;
  }
  // How many times the simulator has been asked for target (a prefix).
  size_t requestsTo(const std::string& method, const std::string& target) {
    size_t n = 0;
    json state = simState();
    for (const json& r : state["requests"]) {
      n += r["method"] == method && r["target"].get<std::string>().rfind(target, 0) == 0;
    }
    return n;
  }
  // Received uploads per content ID.
  std::map<std::string, int> receivedUploads() {
    std::map<std::string, int> out;
    json state = simState();
    for (const json& u : state["uploads"]) {
      if (u["received"].get<bool>()) ++out[u["contentId"].get<std::string>()];
    }
    return out;
  }
  void expectAgentHealthy() {
    EXPECT_TRUE(agent_->running());
    EXPECT_EQ(agent_->err().find("\"FATAL\""), std::string::npos);
  }

  fs::path dir_;
  std::unique_ptr<LoggedProcess> sim_;
  std::unique_ptr<LoggedProcess> agent_;
  int simPort_ = 0;
  int apiPort_ = 0;
  AgentOptions lastOptions_;
};

TEST_F(SyncE2ETest, SixtyRecordingsArePostedAsTwentyFiveTwentyFiveAndTen) {
  startSimulator();
  // Index everything first with a submission interval that never comes round.
  startAgent({false, "hosted", {"--recording-polling-interval", "3600"}});
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(addRecording("batch/run" + std::to_string(i) + ".mcap"));
  agent_->stop(SIGKILL);
  startAgent();

  ASSERT_TRUE(awaitStatus(ids, "reported"));
  json state = simState();
  ASSERT_EQ(state["posts"].size(), 3u);
  std::vector<size_t> sizes;
  for (const json& p : state["posts"])
    sizes.push_back(p["recordings"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 10}));
  EXPECT_EQ(dbCount("select max(last_reported_recording_id) from recording_reports"),
            dbCount("select max(id) from recordings"));
  EXPECT_EQ(dbCount("select count(*) from recordings where recording_id is null"), 0);

  // Every copy carries the same topics: each schema travels once per request.
  const json& first = state["posts"][0];
  std::set<std::string> versions;
  size_t topics = 0;
  for (const json& rec : first["recordings"]) {
    for (const json& t : rec["topics"]) {
      versions.insert(t["topicVersion"]);
      ++topics;
    }
  }
  EXPECT_EQ(first["schemasByTopicVersion"].size(), versions.size());
  EXPECT_GT(topics, versions.size());
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, HostedImportUploadsReportsAndForgetsTheRequest) {
  startSimulator();
  startAgent();
  std::string wanted = addRecording("site/a.mcap");
  std::string missing = addRecording("site/b.mcap");
  ASSERT_TRUE(awaitStatus({wanted, missing}, "reported"));
  fs::remove(dir_ / "recordings" / "site" / "b.mcap");
  std::string unknown = std::string(32, 'f');
  for (const auto& id : {wanted, missing, unknown})
    admin("/admin/request-import", {{"contentId", id}});

  ASSERT_TRUE(awaitStatus({wanted}, "imported"));
  ASSERT_TRUE(awaitStatus({missing, unknown}, "importFailed"));
  auto uploads = receivedUploads();
  EXPECT_EQ(uploads, (std::map<std::string, int>{{wanted, 1}}));
  json state = simState();
  for (const json& u : state["uploads"]) {
    if (u["contentId"] != wanted) continue;
    EXPECT_EQ(u["filename"], "site/a.mcap");
    EXPECT_EQ(u["deviceId"], "device-1");
    EXPECT_EQ(readFile(u["file"].get<std::string>()), readFile(fixture("zstd_chunks.mcap")));
  }
  json gone = simRecording(missing)["uploadError"];
  EXPECT_EQ(gone["message"], "recording not found in storage");
  EXPECT_EQ(gone["retryable"], false);
  json notIndexed = simRecording(unknown)["uploadError"];
  EXPECT_NE(notIndexed["message"].get<std::string>().find("recording not in index"),
            std::string::npos);
  EXPECT_EQ(notIndexed["retryable"], false);
  EXPECT_TRUE(
      waitUntil([&] { return dbCount("select count(*) from import_requests") == 0; }, kDeadline));
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, SelfManagedSiteWritesTheInboxObjectWithItsMetadata) {
  startSimulator();
  startAgent({true, "self-managed", {}});
  std::string id = addRecording("cam/front.mcap", "robot-1");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::string recordingID = simRecording(id)["recordingId"];
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "imported"));

  fs::path object =
      dir_ / "recordings" / "inbox" / ("recordingId=" + recordingID) / "cam" / "front.mcap";
  EXPECT_EQ(readFile(object), readFile(fixture("zstd_chunks.mcap")));
  json metadata = json::parse(readFile(object.string() + "-localdisk-metadata.json"));
  EXPECT_EQ(metadata["tarnwick_content_id"], id);
  EXPECT_EQ(metadata["tarnwick_device_id"], "device-1");
  EXPECT_EQ(metadata["tarnwick_site_id"], "site-1");
  EXPECT_FALSE(metadata.contains("tarnwick_reported_by_device"));
  EXPECT_TRUE(simState()["uploads"].empty()) << "nothing goes through the hosted upload";
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, RetentionDeletesExpiredRecordingsButNotARequestedOne) {
  startSimulator();
  startAgent();
  std::string a = addRecording("old/a.mcap");
  std::string b = addRecording("old/b.mcap");
  std::string wanted = addRecording("old/wanted.mcap");
  ASSERT_TRUE(awaitStatus({a, b, wanted}, "reported"));
  // The requested recording's upload hangs, so its import request stays stored.
  admin("/admin/faults", {{"action", "hang"}, {"method", "POST"}, {"path", "/v1/data/upload"}});
  admin("/admin/request-import", {{"contentId", wanted}});
  ASSERT_TRUE(waitUntil([&] { return simState()["hanging"] == 1; }, kDeadline));

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus({a, b}, "deleted"));
  ASSERT_TRUE(waitUntil([&] { return listing().size() == 1; }, kDeadline));
  EXPECT_FALSE(fs::exists(dir_ / "recordings" / "old" / "a.mcap"));
  EXPECT_FALSE(fs::exists(dir_ / "recordings" / "old" / "b.mcap"));
  // Two more passes leave the requested recording alone.
  size_t passes = requestsTo("GET", "/internal/platform/v1/device-info");
  ASSERT_TRUE(waitUntil(
      [&] { return requestsTo("GET", "/internal/platform/v1/device-info") >= passes + 2; },
      kDeadline));
  EXPECT_EQ(listing()[0]["contentId"], wanted);
  EXPECT_TRUE(fs::exists(dir_ / "recordings" / "old" / "wanted.mcap"));
  EXPECT_EQ(simStatus(wanted), "syncRequested");

  admin("/admin/release", json::object());
  ASSERT_TRUE(awaitStatus({wanted}, "deleted")) << "deleted once its request was handled";
  EXPECT_EQ(dbCount("select count(*) from recordings"), 0);
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, EverythingCompletesAfterThePlatformRecovers) {
  startSimulator();
  startAgent();
  // The platform misbehaves on every route for a while.
  std::vector<json> faults = {
      {{"action", "status"},
       {"status", 500},
       {"count", 3},
       {"path", "/internal/platform/v1/recordings"},
       {"method", "POST"}},
      {{"action", "close"},
       {"count", 2},
       {"path", "/internal/platform/v1/recordings"},
       {"method", "GET"}},
      {{"action", "status"},
       {"status", 503},
       {"count", 2},
       {"path", "/internal/platform/v1/device-info"}},
      {{"action", "close"},
       {"count", 1},
       {"path", "/internal/platform/v1/recordings"},
       {"method", "PATCH"}},
      {{"action", "hang"},
       {"count", 1},
       {"path", "/internal/platform/v1/recordings"},
       {"method", "PATCH"}},
      {{"action", "status"}, {"status", 500}, {"count", 1}, {"path", "/v1/data/upload"}},
      {{"action", "close"}, {"count", 1}, {"path", "/upload/"}},
  };
  for (const json& f : faults)
    admin("/admin/faults", f);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(addRecording("fault/run" + std::to_string(i) + ".mcap"));
  ASSERT_TRUE(awaitStatus(ids, "reported"));
  std::vector<std::string> wanted(ids.begin(), ids.begin() + 3);
  for (const auto& id : wanted)
    admin("/admin/request-import", {{"contentId", id}});

  // The platform asks again for every import whose failure was reported as retryable,
  // and lets a held report go once it has been seen.
  bool imported = waitUntil(
      [&] {
        if (simState()["hanging"] == 1) admin("/admin/release", json::object());
        bool all = true;
        for (const auto& id : wanted) {
          json r = simRecording(id);
          if (r["status"] == "importFailed" && r["uploadError"]["retryable"] == true) {
            admin("/admin/request-import", {{"contentId", id}});
          }
          all = all && r["status"] == "imported";
        }
        return all;
      },
      kDeadline * 2);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(simState()["pendingFaults"].empty()) << "every fault met a request";
  auto uploads = receivedUploads();
  for (const auto& id : wanted)
    EXPECT_EQ(uploads[id], 1) << "uploaded exactly once: " << id;
  EXPECT_EQ(uploads.size(), wanted.size());
  EXPECT_EQ(listing().size(), ids.size()) << "no index row lost";

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(
      waitUntil([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(fs::exists(dir_ / "recordings" / "fault" / ("run" + std::to_string(i) + ".mcap")));
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, KilledMidUploadTheImportCompletesAfterRestart) {
  startSimulator();
  startAgent();
  std::string id = addRecording("kill/upload.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/faults", {{"action", "hang"}, {"method", "PUT"}, {"path", "/upload/"}});
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(waitUntil([&] { return simState()["hanging"] == 1; }, kDeadline));

  agent_->stop(SIGKILL);
  admin("/admin/release", json::object());
  EXPECT_EQ(simStatus(id), "syncRequested") << "nothing reported before the upload completed";
  EXPECT_TRUE(receivedUploads().empty());
  EXPECT_EQ(dbCount("select count(*) from import_requests where uploaded is null"), 1);

  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported"));
  EXPECT_EQ(receivedUploads(), (std::map<std::string, int>{{id, 1}}));
  EXPECT_TRUE(
      waitUntil([&] { return dbCount("select count(*) from import_requests") == 0; }, kDeadline));
  EXPECT_EQ(listing().size(), 1u);
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, KilledMidDeletionPassTheDeletionsCompleteAfterRestart) {
  startSimulator();
  startAgent();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(addRecording("kill/del" + std::to_string(i) + ".mcap"));
  ASSERT_TRUE(awaitStatus(ids, "reported"));
  // The deletion report hangs while the pass holds its transaction.
  admin("/admin/faults", {{"action", "hang"}, {"method", "PATCH"}});
  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(waitUntil([&] { return simState()["hanging"] == 1; }, kDeadline));

  agent_->stop(SIGKILL);
  admin("/admin/release", json::object());
  for (const auto& id : ids)
    EXPECT_EQ(simStatus(id), "reported") << "no deletion reported as done";
  EXPECT_EQ(dbCount("select count(*) from recordings where deleted_at is null"), 4)
      << "the pass's marks were rolled back with it";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(fs::exists(dir_ / "recordings" / "kill" / ("del" + std::to_string(i) + ".mcap")));

  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(
      waitUntil([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(fs::exists(dir_ / "recordings" / "kill" / ("del" + std::to_string(i) + ".mcap")));
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, IntervalOfZeroIsRefusedAtStartUp) {
  startSimulator();
  auto r = testing::runProgram(
      {kAgent, "--tarnwick-api-url", "http://127.0.0.1:" + std::to_string(simPort_), "--vardir",
       (dir_ / "var").string(), "--storage-root", (dir_ / "recordings").string(),
       "--disable-server", "--primary-site-mode", "hosted", "--recording-polling-interval", "0"},
      {{"TARNWICK_DEVICE_TOKEN", kDeviceToken},
       {"TARNWICK_SITE_TOKEN", ""},
       {"SITE_TOKEN", ""},
       {"HELP", ""},
       {"VERSION", ""},
       {"PROMETHEUS_PORT", std::to_string(testing::freeLoopbackPort())}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("{\"message\":\"recording_polling_interval must be at least 1 second "
                       "(got 0)\",\"severity\":\"FATAL\""),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tarnwick
