// The fixture of the sync end-to-end suites: a platform simulator binary in a temporary
// folder, and the agent binary against it with every loop running each second. Waits poll
// the simulator's admin state or the agent's API up to a deadline.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "util/hash.h"

namespace tarnwick::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::builtProgram;
using testing::eventually;

inline const std::string kAgent = builtProgram("src/runtime/tarnwick-agent");
inline const std::string kSimulator =
    builtProgram("tools/platform_simulator/tarnwick-platform-simulator");
inline constexpr char kDeviceToken[] = "e2e-device-token";
inline constexpr char kSiteToken[] = "e2e-site-token";
inline constexpr auto kDeadline = 20s;

// TARNWICK_SOURCE_DIR, when set, wins over the path compiled in, so a built test can read its
// fixtures from another source tree.
inline std::string fixture(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  return std::string(src ? src : TARNWICK_SOURCE_DIR_DEFAULT) + "/tests/summary/fixtures/" + name;
}

// A file that can't be opened reads as an empty string, so failure messages can use this without a
// check of their own.
inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Tests fill this by position, as in {false, "hosted", {...}}, so a new field belongs at the end.
struct AgentOptions {
  bool site = false;
  std::string mode = "hosted";
  std::vector<std::string> extra;
};

// The order of calls matters: startSimulator sets simPort_, which startAgent puts in the agent's
// URL, and the recording helpers then need the apiPort_ that startAgent picks.
class SyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "recordings");
    fs::create_directories(dir_ / "var");
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override {
    // The agent goes before the simulator it calls, and both before the log is read. The temporary
    // folder is a member, so it still exists here.
    agent_.reset();
    sim_.reset();
    if (HasFailure()) {
      std::cerr << "agent log:\n" << readFile(dir_ / "logs" / "agent.err") << "\n";
    }
  }

  // Port 0 lets the system pick a free port. The simulator prints the port as its first output
  // line, so waiting for that line also shows that it has started. A failed ASSERT here leaves
  // only this method, not the calling test.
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
    sim_ = BackgroundProcess::start(argv, {}, logPath("simulator.out"), logPath("simulator.err"));
    ASSERT_TRUE(sim_);
    auto port = sim_->firstOutLine(10s);
    ASSERT_TRUE(port) << sim_->err();
    simPort_ = std::stoi(*port);
  }

  void startAgent(const AgentOptions& o = {}) {
    // Kept for restartAgent, which passes lastOptions_ itself; the assignment is then to itself
    // and leaves the options as they were.
    lastOptions_ = o;
    // Each start picks a port anew, so after a restart tests must read apiPort_ again rather than
    // keep a copy.
    apiPort_ = testing::freePort();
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
    if (o.mode != "hosted" && inboxArgs_.empty()) {
      argv.insert(argv.end(),
                  {"--inbox-storage-provider", "local", "--inbox-bucket-name", "inbox"});
    }
    argv.insert(argv.end(), inboxArgs_.begin(), inboxArgs_.end());
    // The caller's options come last, after the defaults they may change: the outage test's
    // --disable-prometheus=false follows the bare --disable-prometheus above.
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    // One token is filled and the other blank, by o.site. extraEnv_ is applied afterwards and
    // replaces entries of the same name, the tokens included.
    std::map<std::string, std::string> env = {
        {"TARNWICK_DEVICE_TOKEN", o.site ? "" : kDeviceToken},
        {"TARNWICK_SITE_TOKEN", o.site ? kSiteToken : ""},
        {"SITE_TOKEN", ""},
        {"LOG_DEBUG", ""},
        {"PORT", ""},
        {"HELP", ""},
        {"VERSION", ""},
    };
    for (const auto& [k, v] : extraEnv_)
      env[k] = v;
    // Appending keeps the log of the run before a restart, so a failed test prints both.
    agent_ = BackgroundProcess::start(argv, env, logPath("agent.out"), logPath("agent.err"), "",
                                      /*append=*/true);
    ASSERT_TRUE(agent_);
    // The wait also ends when the agent exits, so a crash at startup fails at once instead of
    // after 20 seconds. That is why the check below asks again whether it is running.
    bool live = eventually(
        [&] {
          auto r = httplib::Client("127.0.0.1", apiPort_).Get("/v1/liveness");
          return (r && r->status == 200) || !agent_->running();
        },
        kDeadline);
    ASSERT_TRUE(live && agent_->running()) << readFile(dir_ / "logs" / "agent.err");
  }

  // SIGKILL gives the agent no chance to shut down in order. The var and recordings folders stay,
  // so the new process starts from what the killed one had left on disk.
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
    // If the fetch failed, state is an empty object; indexing it adds a null, and looping over
    // null runs zero times. The caller then gets null, which simStatus turns into "".
    for (const json& r : state["recordings"]) {
      if (r["contentId"] == contentID) return r;
    }
    return json();
  }
  std::string simStatus(const std::string& contentID) {
    json r = simRecording(contentID);
    return r.is_null() ? "" : r["status"].get<std::string>();
  }
  // All IDs must show the status in the same pass, and each is looked up with a fresh request. A
  // status that a recording only passes through between two polls is missed, so wait for one that
  // lasts.
  bool awaitStatus(const std::vector<std::string>& contentIDs, const std::string& status) {
    return eventually(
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
    // Overwriting lets a test place a recording at the same path again.
    fs::copy_file(fixture("zstd_chunks.mcap"), file, fs::copy_options::overwrite_existing);
    return registerRecording(path, device);
  }
  // Registers the file at recordings/path through the API; its content ID.
  std::string registerRecording(const std::string& path, const std::string& device = "") {
    json body = {{"path", path}};
    if (!device.empty()) body["deviceName"] = device;
    auto r = httplib::Client("127.0.0.1", apiPort_)
                 .Post("/v1/recordings", body.dump(), "application/json");
    // EXPECT and not ASSERT, because ASSERT can't be used in a method that returns a value.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    // The ID is taken from the listing by exact path. An unanswered listing is an empty array,
    // which ends in the failure below and an empty ID.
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
  // Reads the agent's database file directly. The query's first column must be an integer; -1
  // stands for any failure, including no row, so it can't be mistaken for a count of 0.
  int64_t dbCount(const std::string& query) {
    auto db = database::sql::Pool::Open((dir_ / "var" / "controller.db").string());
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
      // rfind from position 0 matches only at the start: "/upload/" counts "/upload/7" but not
      // "/v1/upload/7". The comparison adds 1 or 0.
      n += r["method"] == method && r["target"].get<std::string>().rfind(target, 0) == 0;
    }
    return n;
  }
  // Received uploads per content ID.
  std::map<std::string, int> receivedUploads() {
    std::map<std::string, int> out;
    json state = simState();
    for (const json& u : state["uploads"]) {
      // An ID with no received upload is absent from the map, not listed with 0.
      if (u["received"].get<bool>()) ++out[u["contentId"].get<std::string>()];
    }
    return out;
  }
  void expectAgentHealthy() {
    EXPECT_TRUE(agent_->running());
    // The quotes are part of the search, so the bare word FATAL inside a longer message doesn't
    // count.
    EXPECT_EQ(agent_->err().find("\"FATAL\""), std::string::npos);
  }

  // Must stay above dir_, which is initialised from it, and above the processes, so that the
  // folder is destroyed after them.
  tarnwick::testing::TempDir tmp_{"tarnwick-e2e-sync"};
  fs::path dir_ = tmp_.path();
  std::string logPath(const std::string& name) const { return (dir_ / "logs" / name).string(); }

  std::unique_ptr<BackgroundProcess> sim_;
  std::unique_ptr<BackgroundProcess> agent_;
  int simPort_ = 0;
  int apiPort_ = 0;
  AgentOptions lastOptions_;
  // Outside hosted mode: the inbox options (a local inbox under the storage root when
  // empty). And variables added to the agent's environment.
  std::vector<std::string> inboxArgs_;
  std::map<std::string, std::string> extraEnv_;
};

}  // namespace tarnwick::e2e
