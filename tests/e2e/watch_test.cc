// Watch mode end to end: the real agent binary against the platform simulator (for its
// identity calls), watching a temporary storage root. Conditions are awaited by polling
// the agent's API and its index database with bounded deadlines.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "database/sqlite.h"
#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "util/hash.h"
#include "util/time_text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::builtProgram;

const std::string kToken = "e2e-device-token";
const std::string kSiteToken = "e2e-site-token";

fs::path fixture(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  // The environment variable wins over the compiled-in path.
  return fs::path(src ? src : TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures" / name;
}

using testing::eventually;
// How long the agent gets for what a test awaits, unless the test says otherwise.
constexpr auto kDeadline = 60s;

// Log lines of the agent's standard error, parsed.
std::vector<nlohmann::json> logLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions marks a bad line as discarded. Tests read the log while the agent
    // is still writing, so a half-written last line is passed over now and counted in a later
    // poll.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

size_t countMessage(const std::string& text, const std::string& message) {
  size_t n = 0;
  for (const auto& l : logLines(text))
    n += l.value("message", "") == message ? 1 : 0;
  return n;
}

class WatchE2ETest : public ::testing::Test {
 protected:
  // One simulator serves the whole suite, while each test gets its own agent and folder. The tests
  // leave the simulator's settings alone, so none depends on what ran before it.
  static void SetUpTestSuite() {
    simDir_ = new testing::TempDir("watch-e2e-sim");
    // The suite owns the process through a plain static pointer, released here and deleted in
    // TearDownTestSuite.
    sim_ = BackgroundProcess::start(
               {builtProgram("tools/platform_simulator/tarnwick-platform-simulator"), "--port", "0",
                "--device-token", kToken, "--site-token", kSiteToken, "--device-name", "robot-e2e"},
               {}, simDir_->file("out"), simDir_->file("err"))
               .release();
    // Started with port 0, the simulator picks a free port and prints it as its first line.
    auto line = sim_->firstOutLine(10s);
    ASSERT_TRUE(line) << sim_->err();
    simURL_ = new std::string("http://127.0.0.1:" + *line);
  }
  static void TearDownTestSuite() {
    // The process goes before the folder that holds its output files.
    delete sim_;
    delete simDir_;
    delete simURL_;
  }

  void SetUp() override {
    // The storage root is only one part of the work folder. var and staging lie beside it, so
    // neither the agent's database nor half-copied files appear in the watched tree.
    root_ = work_ / "root";
    fs::create_directories(root_);
    fs::create_directories(work_ / "var");
    fs::create_directories(work_ / "staging");
  }
  void TearDown() override { agent_.reset(); }

  std::vector<std::string> agentArgs(int port, int reconcileSeconds,
                                     const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {builtProgram("src/runtime/tarnwick-agent"),
                                     "--tarnwick-api-url",
                                     *simURL_,
                                     "--vardir",
                                     (work_ / "var").string(),
                                     "--storage-root",
                                     root_.string(),
                                     "--port",
                                     std::to_string(port),
                                     "--disable-prometheus",
                                     "--primary-site-mode",
                                     "hosted",
                                     "--watch-mode",
                                     "--watch-reconciliation-interval",
                                     std::to_string(reconcileSeconds)};
    // Placed last, so that a test can override an option given above; StartUpRefusals empties
    // --storage-root this way.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::map<std::string, std::string> agentEnv(const std::string& logDebug = "") const {
    return {{"TARNWICK_DEVICE_TOKEN", kToken},
            {"TARNWICK_SITE_TOKEN", ""},
            {"SITE_TOKEN", ""},
            {"HELP", ""},
            {"VERSION", ""},
            {"PORT", ""},
            {"LOG_DEBUG", logDebug}};
  }

  // Starts the agent in watch mode and waits until its API answers.
  void startAgent(int reconcileSeconds, const std::vector<std::string>& extra = {},
                  const std::string& logDebug = "") {
    port_ = testing::freePort();
    agent_ = BackgroundProcess::start(agentArgs(port_, reconcileSeconds, extra), agentEnv(logDebug),
                                      (work_ / "agent.out").string(),
                                      (work_ / "agent.err").string(), work_.string());
    ASSERT_TRUE(agent_);
    bool up = eventually(
        [&] {
          // An agent that has exited ends the wait at once, and the check after the wait tells
          // this case from a real answer.
          if (!agent_->running()) return true;
          httplib::Client c("127.0.0.1", port_);
          auto r = c.Get("/v1/liveness");
          return r && r->status == 200;
        },
        kDeadline);
    ASSERT_TRUE(up && agent_->running()) << agent_->err();
  }

  // The live recordings' paths as the agent lists them.
  std::multiset<std::string> listed() const {
    httplib::Client c("127.0.0.1", port_);
    // With many files the listing can be long in coming, so the read gets more time than the
    // client's default.
    c.set_read_timeout(30, 0);
    auto r = c.Get("/v1/recordings");
    // No answer gives an empty set, so while the agent is busy a wait for some paths just polls
    // again.
    if (!r || r->status != 200) return {};
    // A multiset keeps repeats: a file indexed twice gives its path twice and does not match the
    // expected list.
    std::multiset<std::string> paths;
    for (const auto& rec : nlohmann::json::parse(r->body))
      paths.insert(rec.value("path", ""));
    return paths;
  }

  bool awaitListed(const std::multiset<std::string>& want,
                   std::chrono::seconds timeout = kDeadline) {
    // Equality and not inclusion: a path too many keeps the wait from ending just as a missing one
    // does.
    return eventually([&] { return listed() == want; }, timeout);
  }

  // Rows of the index: path to (auto_import, deleted_by_other, deleted).
  struct Row {
    bool autoImport = false;
    bool deletedByOther = false;
    bool deleted = false;
    // Lets whole maps of rows be compared with == in the tests.
    bool operator==(const Row&) const = default;
  };
  std::multimap<std::string, Row> rows() const {
    auto db = database::sql::Pool::Open((work_ / "var/controller.db").string());
    EXPECT_TRUE(db.ok());
    std::multimap<std::string, Row> out;
    if (!db.ok()) return out;
    Status st = (*db)->SelectContext(
        Context::background(),
        "select path, auto_import, deleted_by_other, deleted_at is not null as deleted "
        "from recordings",
        {}, [&](const database::sql::Row& r) -> Status {
          std::string path;
          Row row;
          int64_t deleted = 0;
          TW_RETURN_IF_ERROR(database::sql::scanColumn(r, "path", path));
          TW_RETURN_IF_ERROR(database::sql::scanColumn(r, "auto_import", row.autoImport));
          TW_RETURN_IF_ERROR(database::sql::scanColumn(r, "deleted_by_other", row.deletedByOther));
          TW_RETURN_IF_ERROR(database::sql::scanColumn(r, "deleted", deleted));
          row.deleted = deleted != 0;
          out.emplace(path, row);
          return OkStatus();
        });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return out;
  }

  int64_t rowCount() const {
    auto db = database::sql::Pool::Open((work_ / "var/controller.db").string());
    if (!db.ok()) return -1;
    auto row = (*db)->QueryRowxContext(Context::background(), "select count(*) from recordings");
    if (!row.ok() || !row->has_value()) return -1;
    auto n = database::sql::asInt64((*row)->at(0));
    return n.ok() ? *n : -1;
  }

  // Writes a complete copy of a fixture at rel by moving it in from outside the tree.
  void moveIn(const std::string& fixtureName, const std::string& rel) const {
    // A fresh name for each call, so the same fixture can be moved in several times.
    fs::path staged = work_ / "staging" / newUUIDv4();
    fs::copy_file(fixture(fixtureName), staged);
    fs::create_directories((root_ / rel).parent_path());
    // Both folders lie under work_, so this is a plain rename: the file appears in the tree with
    // its full content, and the watch never meets it half written.
    fs::rename(staged, root_ / rel);
  }

  static inline BackgroundProcess* sim_ = nullptr;
  static inline testing::TempDir* simDir_ = nullptr;
  static inline std::string* simURL_ = nullptr;
  // work_ is initialised from it and must come after it. agent_ is declared last and so is
  // destroyed first, while the folder still exists.
  testing::TempDir tmp_{"watch-e2e"};
  fs::path work_ = tmp_.path();
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> agent_;
};

TEST_F(WatchE2ETest, NewFilesAreIndexedOnceAndIgnoredOnesNever) {
  // Only the start-up reconciliation runs: everything below comes from the watch.
  startAgent(3600, {"--watch-auto-import-pattern", "*.mcap"});

  // Sidecars and notes first: events are handled in order, so once the later files are
  // indexed these have been seen and passed over.
  std::ofstream(root_ / "notes.json") << "{}";
  std::ofstream(root_ / "run.mcap-localdisk-metadata.json") << "{}";
  // Written under the ignored suffix and renamed when complete.
  fs::copy_file(fixture("zstd_chunks.mcap"), root_ / "run.mcap.active");
  // The watch must take a rename within the tree as a new file, because the earlier name is one it
  // ignores.
  fs::rename(root_ / "run.mcap.active", root_ / "run.mcap");
  // A directory made after start-up.
  fs::create_directories(root_ / "sub/deeper");
  // The new directories and their files follow each other closely, so a file may be there before
  // its directory is watched. It must be found all the same, since no other reconciliation comes
  // in the next hour.
  moveIn("zstd_chunks.mcap", "sub/run.mcap");
  moveIn("lz4_chunks.bag", "sub/deeper/log.bag");

  ASSERT_TRUE(awaitListed({"run.mcap", "sub/run.mcap", "sub/deeper/log.bag"})) << agent_->err();
  // Only the top-level run.mcap matched the pattern, so it alone has auto_import set.
  EXPECT_EQ(rows(), (std::multimap<std::string, Row>{{"run.mcap", {true, false, false}},
                                                     {"sub/deeper/log.bag", {false, false, false}},
                                                     {"sub/run.mcap", {false, false, false}}}));
  std::string log = agent_->err();
  // Three files and three messages: a file met both by the watch and by a scan of its new
  // directory must not be indexed twice.
  EXPECT_EQ(countMessage(log, "indexed recording"), 3u) << log;
  // The ignored names must not turn up in the log at all, not even as skipped.
  EXPECT_EQ(log.find("run.mcap.active"), std::string::npos) << log;
  EXPECT_EQ(log.find("notes.json"), std::string::npos) << log;
  EXPECT_EQ(countMessage(log, "Watching directory " + root_.string()), 1u);
  // New directories are watched, not ingested: nothing here is an error.
  for (const auto& line : logLines(log))
    EXPECT_NE(line.value("severity", ""), "ERROR") << line.dump();
}

// Entries that are no recordings (FIFOs, sockets) are skipped with one warning each,
// whether the first reconciliation or the watch meets them, and the watch goes on.
TEST_F(WatchE2ETest, FilesThatAreNoRecordingsAreSkippedWithOneWarning) {
  // Made before the agent starts, so the first reconciliation meets it and not the watch.
  ASSERT_EQ(::mkfifo((root_ / "early.mcap").c_str(), 0644), 0);
  startAgent(3600);
  auto warnings = [&](const std::string& rel) {
    // The log is read again on each call, so the lambda can be polled. Only lines with severity
    // WARN that name this path count.
    size_t n = 0;
    for (const auto& l : logLines(agent_->err())) {
      bool skip = l.value("message", "").rfind("Skipping " + rel + ": ", 0) == 0;
      n += skip && l.value("severity", "") == "WARN" ? 1 : 0;
    }
    return n;
  };
  // The start-up reconciliation has handled the only file once it warned about it.
  ASSERT_TRUE(eventually([&] { return warnings("early.mcap") == 1; }, 20s)) << agent_->err();

  // Made only after the first pass has dealt with early.mcap, so this pipe and the socket are left
  // to the watch.
  ASSERT_EQ(::mkfifo((root_ / "late.mcap").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (root_ / "sock.mcap").string();
  // Strictly less leaves room for the closing zero, which the zeroed addr already holds. A very
  // long temporary path fails here and not in bind.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  // Binding is what creates the socket file in the tree; it stays there after the descriptor is
  // closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A real recording comes last. Events are handled in order, so once it is listed the pipe and
  // the socket have been dealt with and their warnings can be counted.
  moveIn("zstd_chunks.mcap", "after.mcap");

  ASSERT_TRUE(awaitListed({"after.mcap"}, 20s)) << agent_->err();
  ::close(sock);
  std::string log = agent_->err();
  // Still one after everything else was handled: later events do not bring the warning again.
  EXPECT_EQ(warnings("early.mcap"), 1u) << log;
  EXPECT_EQ(warnings("late.mcap"), 1u) << log;
  EXPECT_EQ(warnings("sock.mcap"), 1u) << log;
  for (const auto& line : logLines(log))
    EXPECT_NE(line.value("severity", ""), "ERROR") << line.dump();
  EXPECT_TRUE(agent_->running());
}

TEST_F(WatchE2ETest, DeletedFilesAreMarkedDeletedByOther) {
  // No garbage collection pass during the test: the marked row stays to be looked at.
  startAgent(3600, {"--garbage-collection-interval", "3600"});
  moveIn("zstd_chunks.mcap", "gone.mcap");
  moveIn("zstd_chunks.mcap", "kept.mcap");
  ASSERT_TRUE(awaitListed({"gone.mcap", "kept.mcap"})) << agent_->err();
  // Removed directly on disk and not through the agent, which is what deleted_by_other stands for.
  fs::remove(root_ / "gone.mcap");
  ASSERT_TRUE(awaitListed({"kept.mcap"})) << agent_->err();
  // The row of the lost file stays with both deletion flags set, while the other row is untouched.
  // No import pattern was given, so auto_import is false for both.
  EXPECT_EQ(rows(), (std::multimap<std::string, Row>{{"gone.mcap", {false, true, true}},
                                                     {"kept.mcap", {false, false, false}}}));
  EXPECT_EQ(countMessage(agent_->err(), "Marked recording gone.mcap for deletion"), 1u);
}

TEST_F(WatchE2ETest, RetentionPassRemovesADeletedFilesRowWithoutTouchingTheStore) {
  // Garbage collection every second; the platform sets no retention, so only the file
  // deleted by someone else is collected.
  startAgent(3600, {"--garbage-collection-interval", "1"});
  moveIn("zstd_chunks.mcap", "gone.mcap");
  moveIn("zstd_chunks.mcap", "kept.mcap");
  ASSERT_TRUE(awaitListed({"gone.mcap", "kept.mcap"})) << agent_->err();
  fs::remove(root_ / "gone.mcap");

  auto sweeps = [](const std::string& log) {
    size_t n = 0;
    for (const auto& line : logLines(log))
      n += line.value("message", "").rfind("Deleted 1 recordings in ", 0) == 0 ? 1 : 0;
    return n;
  };
  // The pass removes the row first and then says how many it removed: both are awaited.
  ASSERT_TRUE(eventually(
      [&] { return rows().count("gone.mcap") == 0 && sweeps(agent_->err()) > 0; }, kDeadline))
      << agent_->err();
  EXPECT_EQ(rows(), (std::multimap<std::string, Row>{{"kept.mcap", {false, false, false}}}));
  EXPECT_TRUE(fs::exists(root_ / "kept.mcap"));
  std::string log = agent_->err();
  EXPECT_EQ(countMessage(log, "Marked recording gone.mcap for deletion"), 1u) << log;
  EXPECT_EQ(countMessage(log, "Reported 1 deleted recordings to API"), 1u) << log;
  // The store is left alone: neither a deletion nor a missing-object notice for the file.
  for (const auto& line : logLines(log)) {
    std::string message = line.value("message", "");
    EXPECT_EQ(message.find("from storage"), std::string::npos) << message;
    EXPECT_EQ(message.find("Object already gone"), std::string::npos) << message;
  }
  EXPECT_EQ(sweeps(log), 1u) << log;
}

TEST_F(WatchE2ETest, SlowCopyIsIndexedByALaterReconciliation) {
  // Reconciliation runs every second, because the completed file is expected to be picked up by a
  // pass.
  startAgent(1);
  std::string whole;
  {
    std::ifstream in(fixture("zstd_chunks.mcap"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first half appears (moved in, so the watch sees it with its content), the rest
  // arrives once the agent has found it incomplete.
  fs::path staged = work_ / "staging/slow";
  // Cutting at size / 2 both times loses nothing with an odd size: 101 bytes are written as 50 and
  // then 51.
  std::ofstream(staged, std::ios::binary) << whole.substr(0, whole.size() / 2);
  fs::rename(staged, root_ / "slow.mcap");
  // Waiting for this message proves that the agent met the file while it was incomplete. Each pass
  // may log it again, so any count above 0 will do.
  ASSERT_TRUE(eventually(
      [&] {
        return countMessage(
                   agent_->err(),
                   "File is incomplete, waiting for valid trailing MCAP magic: slow.mcap") > 0;
      },
      kDeadline))
      << agent_->err();
  EXPECT_EQ(listed(), std::multiset<std::string>{});
  // Appended in place, so the file keeps its name and no new one appears in the tree.
  std::ofstream(root_ / "slow.mcap", std::ios::binary | std::ios::app)
      << whole.substr(whole.size() / 2);
  ASSERT_TRUE(awaitListed({"slow.mcap"})) << agent_->err();
  // The file was looked at several times but may have only one row.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(WatchE2ETest, ChangesWhileStoppedAreHandledByTheFirstReconciliation) {
  startAgent(3600);
  moveIn("zstd_chunks.mcap", "a.mcap");
  moveIn("zstd_chunks.mcap", "b.mcap");
  ASSERT_TRUE(awaitListed({"a.mcap", "b.mcap"})) << agent_->err();
  agent_->stop();

  // One file goes and two come, one of them in a new folder, while no agent is there to receive an
  // event.
  fs::remove(root_ / "a.mcap");
  moveIn("no_messages.mcap", "c.mcap");
  moveIn("single_chunk.bag", "sub/d.bag");
  // The var folder is the same, so the old index is compared with the changed tree. The next pass
  // is an hour away, so the first one has to find all the changes.
  startAgent(3600);
  ASSERT_TRUE(awaitListed({"b.mcap", "c.mcap", "sub/d.bag"})) << agent_->err();
  auto r = rows();
  // Has to hold before the next line, which uses the result of find without checking it.
  ASSERT_EQ(r.count("a.mcap"), 1u);
  EXPECT_EQ(r.find("a.mcap")->second, (Row{false, true, true}));
}

TEST_F(WatchE2ETest, WithoutServerWatchModeStillIndexes) {
  int port = testing::freePort();
  // Started by hand, because startAgent waits for an API that does not exist here.
  agent_ = BackgroundProcess::start(agentArgs(port, 3600, {"--disable-server"}), agentEnv(),
                                    (work_ / "agent.out").string(), (work_ / "agent.err").string(),
                                    work_.string());
  ASSERT_TRUE(agent_);
  ASSERT_TRUE(eventually(
      [&] { return countMessage(agent_->err(), "Watching directory " + root_.string()) == 1; },
      kDeadline))
      << agent_->err();
  moveIn("zstd_chunks.mcap", "run.mcap");
  ASSERT_TRUE(eventually([&] { return rows().size() == 1; }, kDeadline)) << agent_->err();
  EXPECT_TRUE(agent_->running());
  std::string log = agent_->err();
  EXPECT_EQ(log.find("serving at"), std::string::npos) << log;
  EXPECT_EQ(log.find("Running without a server"), std::string::npos) << log;
  // The port was passed on the command line, yet nothing may listen on it, so the request has to
  // fail.
  httplib::Client c("127.0.0.1", port);
  EXPECT_FALSE(c.Get("/v1/liveness"));
}

TEST_F(WatchE2ETest, StartUpRefusals) {
  // Each case changes the normal command line and environment in one respect and names the exact
  // message the agent must end with.
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string fatal;
  } cases[] = {
      {{},
       {{"TARNWICK_DEVICE_TOKEN", ""}, {"TARNWICK_SITE_TOKEN", kSiteToken}},
       "tarnwick_device_token must be set when running in watch mode"},
      {{"--storage-root", ""}, {}, "storage_root must be set when running in watch mode"},
  };
  for (const auto& c : cases) {
    auto env = agentEnv();
    // The case's values replace the defaults, so the first case swaps the device token for a site
    // token.
    for (const auto& [k, v] : c.env)
      env[k] = v;
    // An empty --storage-root is added after the real one and takes its place.
    auto args = agentArgs(testing::freePort(), 30, c.extra);
    auto r = testing::runProgram(args, env, work_.string());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto lines = logLines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    // The refusal must be the last thing logged: nothing may follow it before the exit.
    EXPECT_EQ(lines.back().value("severity", ""), "FATAL") << r.err;
    EXPECT_EQ(lines.back().value("message", ""), c.fatal) << r.err;
  }
}

// More files than the event queue holds, moved into the tree at once: the watch drops what
// does not fit and reconciliation indexes the rest. TARNWICK_E2E_LOAD_FILES sets the count
// (10,000 by default).
TEST_F(WatchE2ETest, ManyFilesAtOnceAreEachIndexedOnce) {
  const char* env = std::getenv("TARNWICK_E2E_LOAD_FILES");
  const int n = env ? std::atoi(env) : 10000;
  fs::path staging = work_ / "staging/load";
  fs::create_directories(staging);
  // The copies are made before the agent starts, so that the burst later consists of quick renames
  // only.
  for (int i = 0; i < n; ++i)
    fs::copy_file(fixture("no_messages.mcap"), staging / ("r" + std::to_string(i) + ".mcap"));
  // Made before the start, so the folder is watched from the beginning and the burst does not have
  // to wait for a new watch.
  fs::create_directories(root_ / "load");
  // Debug logging is on in this test alone, where the passes are counted from the log. Two seconds
  // between passes leave room for reconciliation to pick up what the watch dropped.
  startAgent(2, {}, "true");

  for (int i = 0; i < n; ++i) {
    std::string name = "r" + std::to_string(i) + ".mcap";
    fs::rename(staging / name, root_ / "load" / name);
  }
  // Taken after the last rename, so a pass that starts later finds all the files in place.
  std::string droppedAt = formatTimestamp(nowUTC());
  // Waits for exactly n rows. The count is polled because reading all the rows each time would be
  // slow.
  ASSERT_TRUE(eventually([&] { return rowCount() == n; }, 120s)) << rowCount();

  auto r = rows();
  std::set<std::string> paths;
  for (const auto& [path, row] : r) {
    paths.insert(path);
    EXPECT_EQ(row, (Row{false, false, false})) << path;
  }
  // As many different paths as files: a path indexed twice in place of another would make the set
  // smaller.
  EXPECT_EQ(paths.size(), static_cast<size_t>(n));
  // In text order r0.mcap comes first, since the dot sorts before the digits.
  EXPECT_EQ(*paths.begin(), "load/r0.mcap");

  // Passes that began after the files were in place, up to the last indexing: at most two.
  std::string lastIndexed;
  size_t indexed = 0;
  auto lines = logLines(agent_->err());
  for (const auto& l : lines) {
    if (l.value("message", "") != "indexed recording") continue;
    ++indexed;
    // Overwritten on each match, so after the loop it holds the time of the last one in the log.
    lastIndexed = l.value("timestamp", "");
  }
  EXPECT_EQ(indexed, static_cast<size_t>(n));
  // A missing or bad timestamp fails the test but still gives a value, so the loop can go on.
  auto when = [](const std::string& text) {
    auto t = parseTimestamp(text);
    EXPECT_TRUE(t.ok()) << text;
    return t.ok() ? *t : TimePoint{};
  };
  size_t passes = 0;
  for (const auto& l : lines) {
    TimePoint at = when(l.value("timestamp", ""));
    bool after = at > when(droppedAt);
    bool before = at <= when(lastIndexed);
    // With the files in place at second 10, passes at 9, 11 and 13 and the last indexing at 12,
    // only the pass at 11 counts. One that was already running at the drop is left out, as it may
    // have missed files.
    if (l.value("message", "") == "Running reconciliation" && after && before) ++passes;
  }
  // Holds reconciliation to indexing all that was dropped in one or two passes and not a small
  // part at a time.
  EXPECT_LE(passes, 2u);
}

// A name that is not UTF-8 text cannot be reported: the file stays unindexed, and the
// agent says so once and counts it, however many reconciliation passes meet it.
TEST_F(WatchE2ETest, NamesThatAreNotUTF8AreRefusedOnceAndCounted) {
  const std::string latin1 = "caf\xe9.mcap";  // "café.mcap" written in Latin-1
  fs::copy_file(fixture("zstd_chunks.mcap"), root_ / latin1);
  fs::create_directories(root_ / "sub\xff");
  fs::copy_file(fixture("zstd_chunks.mcap"), root_ / "sub\xff" / "run.mcap");
  moveIn("zstd_chunks.mcap", "good.mcap");
  int metricsPort = testing::freePort();
  startAgent(1,
             {"--disable-prometheus=false", "--prometheus-listen-address", "127.0.0.1",
              "--prometheus-port", std::to_string(metricsPort)},
             "true");
  ASSERT_TRUE(awaitListed({"good.mcap"})) << agent_->err();
  // Three passes after the first one, each meeting both refused files again.
  ASSERT_TRUE(eventually([&] { return countMessage(agent_->err(), "Running reconciliation") >= 4; },
                         kDeadline));
  moveIn("zstd_chunks.mcap", "later.mcap");
  ASSERT_TRUE(awaitListed({"good.mcap", "later.mcap"})) << agent_->err();

  size_t refusals = 0;
  for (const auto& l : logLines(agent_->err())) {
    if (l.value("message", "").rfind("Skipping a file that cannot be a recording: ", 0) != 0)
      continue;
    EXPECT_EQ(l.value("severity", ""), "WARN");
    EXPECT_NE(l.value("message", "").find("not valid UTF-8"), std::string::npos) << l.dump();
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << agent_->err();
  EXPECT_EQ(rowCount(), 2);
  auto metrics = httplib::Client("127.0.0.1", metricsPort).Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find("\nwatch_refused_files 2\n"), std::string::npos) << metrics->body;
}

}  // namespace
}  // namespace tarnwick
