// The agent as a service: a robot that boots while the platform is out of reach keeps
// waiting for it (no exit, no FATAL) and is up within one pause of its return; what the
// service manager hears on the notification socket (STATUS= while it waits, EXTEND_TIMEOUT_USEC
// for each further attempt, READY=1 once the local API serves, then the watchdog's
// keep-alives); the start-up line and the User-Agent name the project's version; a backup
// taken while the agent runs restores every recording; an index database left by an
// earlier version is brought up to date by this agent with its recordings.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "database/migrate.h"
#include "database/sqlite.h"
#include "e2e/agent_fixture.h"
#include "platform_simulator/simulator.h"
#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/subprocess.h"
#include "util/file_descriptor.h"
#include "util/version.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A notification socket of the test's own, as the service manager would offer it.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Every message received so far, in order.
  std::vector<std::string> messages() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      if (n < 0) break;
      received_.emplace_back(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // Index of the first message holding text, or -1.
  int find(const std::string& text) {
    auto all = messages();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& m : messages())
      n += m.find(text) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
  FileDescriptor fd_;
  bool bound_ = false;
  std::vector<std::string> received_;
};

std::vector<nlohmann::json> logLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    auto line = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (line.is_object()) out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

class ServiceTest : public e2e::AgentFixture {};

TEST_F(ServiceTest, BootsOfflineWaitsForThePlatformAndTellsTheServiceManager) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  const int platformPort = testing::freePort();
  const int port = testing::freePort();
  // The platform's address names a port where nothing listens yet (a later option wins).
  auto args = agentArgs({"--tarnwick-api-url", "http://127.0.0.1:" + std::to_string(platformPort),
                         "--port", std::to_string(port)});
  agent_ = testing::BackgroundProcess::start(args,
                                             e2e::agentEnv({{"TARNWICK_DEVICE_TOKEN", "dev-token"},
                                                            {"NOTIFY_SOCKET", notify.path()},
                                                            {"WATCHDOG_USEC", "1000000"},
                                                            {"WATCHDOG_PID", ""}}),
                                             (dir_ / "agent.out").string(),
                                             (dir_ / "agent.log").string());

  // The first attempt (15 seconds of retries) fails: an ERROR line, the agent goes on.
  const std::string failed = "Failed to get device info: timed out in 'retrieve device info'";
  auto failedLines = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& l : logLines(agent_->err())) {
      if (l.value("message", "") == failed) out.push_back(l);
    }
    return out;
  };
  ASSERT_TRUE(testing::eventually([&] { return !failedLines().empty() || !agent_->running(); },
                                  seconds(40)))
      << agent_->err();
  ASSERT_TRUE(agent_->running()) << agent_->err();
  EXPECT_EQ(failedLines()[0]["severity"], "ERROR");
  EXPECT_EQ(failedLines()[0]["retryInSeconds"], 2);
  ASSERT_TRUE(testing::eventually([&] { return notify.find("EXTEND_TIMEOUT_USEC=") >= 0; }));
  EXPECT_GE(notify.find("STATUS=Waiting for the platform: " + failed), 0);
  EXPECT_LT(notify.find("READY=1"), 0);
  EXPECT_GE(notify.find("STATUS=Opening the index database"), 0);

  // The platform comes back: up at the next attempt, after the 2-second pause.
  platform_sim::SimulatorConfig cfg;
  cfg.deviceToken = "dev-token";
  cfg.deviceName = "robot-1";
  platform_sim::Simulator platform(cfg);
  ASSERT_EQ(platform.start(platformPort), platformPort);
  const auto back = std::chrono::steady_clock::now();
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(testing::eventually(
      [&] { return static_cast<bool>(cli.Get("/v1/liveness")) || !agent_->running(); },
      seconds(30)));
  ASSERT_TRUE(agent_->running()) << agent_->err();
  EXPECT_LE(std::chrono::steady_clock::now() - back, seconds(10));

  // READY=1 once the API serves, then keep-alives at half the watchdog's second.
  ASSERT_TRUE(testing::eventually([&] { return notify.find("READY=1") >= 0; }));
  EXPECT_GE(notify.find("READY=1\nSTATUS=Serving at :" + std::to_string(port)), 0);
  EXPECT_LT(notify.find("STATUS=Waiting for the platform"), notify.find("READY=1"));
  ASSERT_TRUE(testing::eventually([&] { return notify.count("WATCHDOG=1") >= 3; }));
  EXPECT_GT(notify.find("WATCHDOG=1"), notify.find("READY=1"));

  // No FATAL line; the start-up line and the User-Agent carry the version.
  bool fatal = false, startLine = false;
  for (const auto& l : logLines(agent_->err())) {
    fatal |= l.value("severity", "") == "FATAL";
    startLine |=
        l.value("message", "") == std::string("Tarnwick Agent ") + kAgentVersion + " starting" &&
        l.value("severity", "") == "INFO";
  }
  EXPECT_FALSE(fatal) << agent_->err();
  EXPECT_TRUE(startLine) << agent_->err();
  auto requests = platform.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"),
            std::string("tw-device-agent (") + kAgentVersion + ")");
  agent_->stop();
}

TEST_F(ServiceTest, ABackupTakenWhileTheAgentRunsRestoresEveryRecording) {
  const fs::path fixtures = fs::path(TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures";
  fs::copy_file(fixtures / "zstd_chunks.mcap", dir_ / "root/a.mcap");
  fs::copy_file(fixtures / "lz4_chunks.mcap", dir_ / "root/b.mcap");
  const int port = testing::freePort();
  const auto env = e2e::agentEnv({{"TARNWICK_DEVICE_TOKEN", "dev-token"}});
  agent_ = testing::BackgroundProcess::start(agentArgs({"--port", std::to_string(port)}), env,
                                             (dir_ / "agent.out").string(),
                                             (dir_ / "agent.log").string());
  httplib::Client cli("127.0.0.1", port);
  ASSERT_TRUE(testing::eventually(
      [&] { return static_cast<bool>(cli.Get("/v1/liveness")) || !agent_->running(); }));
  for (const char* path : {"a.mcap", "b.mcap"}) {
    auto r =
        cli.Post("/v1/recordings", std::string("{\"path\":\"") + path + "\"}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // The command's usage, then the backup itself while the agent runs.
  const std::string backup = (dir_ / "backup.db").string();
  auto usage = testing::runProgram({kAgent, "backup"}, env);
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("usage: tarnwick-agent backup DESTINATION"), std::string::npos);
  auto taken =
      testing::runProgram({kAgent, "backup", backup, "--vardir", (dir_ / "var").string()}, env);
  ASSERT_EQ(taken.exitCode, 0) << taken.err;
  auto lines = logLines(taken.err);
  ASSERT_FALSE(lines.empty()) << taken.err;
  EXPECT_EQ(lines.back()["message"],
            "Backed up the index database to " + backup + " (2 recordings)");
  EXPECT_FALSE(fs::exists(backup + "-wal"));
  EXPECT_FALSE(fs::exists(backup + ".tmp"));
  agent_->stop();

  // Restore: the copy alone as controller.db of a fresh folder.
  fs::create_directories(dir_ / "restored");
  fs::copy_file(backup, dir_ / "restored/controller.db");
  agent_ = testing::BackgroundProcess::start(
      agentArgs({"--port", std::to_string(port), "--vardir", (dir_ / "restored").string()}), env,
      (dir_ / "agent.out").string(), (dir_ / "agent2.log").string());
  ASSERT_TRUE(testing::eventually(
      [&] { return static_cast<bool>(cli.Get("/v1/liveness")) || !agent_->running(); }));
  auto list = cli.Get("/v1/recordings");
  ASSERT_TRUE(list);
  auto rows = nlohmann::json::parse(list->body);
  ASSERT_EQ(rows.size(), 2u) << list->body;
  std::set<std::string> paths = {rows[0]["path"], rows[1]["path"]};
  EXPECT_EQ(paths, (std::set<std::string>{"a.mcap", "b.mcap"}));
  agent_->stop();

  // A backup by another user than the database's owner is refused: the -wal and -shm files
  // it might create would lock the agent out.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir_ / "restored/controller.db").c_str(), 54321, 54321), 0);
    auto refused = testing::runProgram(
        {kAgent, "backup", (dir_ / "other.db").string(), "--vardir", (dir_ / "restored").string()},
        env);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("run the backup as the owner of"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir_ / "other.db"));
  }
}

// An index database as an earlier version of the agent left it: its schema at version n
// (the first n migrations) and one recording, each column filled as that schema has it.
void writeOldDatabase(const fs::path& file, int n) {
  auto pool = database::sql::Pool::Open("file:" + file.string());
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  database::sql::MigrationRegistry steps;
  for (auto& [version, step] : database::indexMigrations()) {
    if (version <= n) steps.emplace(version, step);
  }
  Status migrated = database::sql::Migrate(Context::background(), **pool, steps);
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  pool->reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::map<std::string, std::string> known = {
      {"content_id", "'0123456789abcdef0123456789abcdef'"},
      {"path", "'old.mcap'"},
      {"bucket", "''"},
      {"ctime", "'2026-05-01T10:00:00Z'"},
      {"data_start", "'2026-05-01T09:00:00Z'"},
      {"data_end", "'2026-05-01T09:30:00Z'"},
      {"device_name", "'robot-1'"},
      {"filesize", "1234"}};
  std::string columns, values;
  sqlite3_stmt* info = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "select name, type, \"notnull\", dflt_value, pk from "
                               "pragma_table_info('recordings')",
                               -1, &info, nullptr),
            SQLITE_OK);
  while (sqlite3_step(info) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
    bool required = sqlite3_column_int(info, 2) != 0 &&
                    sqlite3_column_type(info, 3) == SQLITE_NULL && sqlite3_column_int(info, 4) == 0;
    std::string value;
    if (known.count(name)) {
      value = known.at(name);
    } else if (required) {
      value = type.find("INT") != std::string::npos || type.find("int") != std::string::npos ? "1"
                                                                                             : "''";
    } else {
      continue;
    }
    columns += (columns.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") + value;
  }
  sqlite3_finalize(info);
  std::string insert = "insert into recordings (" + columns + ") values (" + values + ")";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << insert << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST_F(ServiceTest, AnUpgradeMigratesTheDatabaseOfAnEarlierVersion) {
  const int latest = database::indexMigrations().rbegin()->first;
  for (int n : {1, latest / 2, latest - 1}) {
    SCOPED_TRACE("schema version " + std::to_string(n));
    const fs::path var = dir_ / ("var-" + std::to_string(n));
    fs::create_directories(var);
    writeOldDatabase(var / "controller.db", n);
    const int port = testing::freePort();
    agent_ = testing::BackgroundProcess::start(
        agentArgs({"--port", std::to_string(port), "--vardir", var.string()}),
        e2e::agentEnv({{"TARNWICK_DEVICE_TOKEN", "dev-token"}}), (dir_ / "agent.out").string(),
        (dir_ / "agent.log").string());
    httplib::Client cli("127.0.0.1", port);
    ASSERT_TRUE(testing::eventually(
        [&] { return static_cast<bool>(cli.Get("/v1/liveness")) || !agent_->running(); }));
    ASSERT_TRUE(agent_->running()) << agent_->err();
    auto list = cli.Get("/v1/recordings");
    ASSERT_TRUE(list);
    auto rows = nlohmann::json::parse(list->body, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << list->body << agent_->err();
    ASSERT_EQ(rows.size(), 1u) << list->body;
    EXPECT_EQ(rows[0]["path"], "old.mcap");
    EXPECT_EQ(rows[0]["contentId"], "0123456789abcdef0123456789abcdef");
    agent_->stop();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((var / "controller.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select max(version) from schema_migrations", -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), latest);
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace tarnwick
