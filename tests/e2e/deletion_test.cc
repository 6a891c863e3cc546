// Deletion safety end to end: the real agent binary against the platform simulator. The
// agent deletes only the file it indexed (and a file whose metadata alone changed still is
// that file), keeps everything when the retention period is out
// of range, registers recordings while a deletion report hangs, keeps one row per file
// however its path is spelled, never indexes its own local inbox, and catches up after a
// stretch of platform faults with every recording reported, imported once and deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "e2e/sync_fixture.h"

namespace tarnwick::e2e {
namespace {

class DeletionE2ETest : public SyncE2ETest {
 protected:
  httplib::Result post(const std::string& path) {
    json body = {{"path", path}};
    return httplib::Client("127.0.0.1", apiPort_)
        .Post("/v1/recordings", body.dump(), "application/json");
  }
  void place(const std::string& path, const std::string& fixtureName = "zstd_chunks.mcap") {
    fs::path file = dir_ / "recordings" / path;
    fs::create_directories(file.parent_path());
    fs::copy_file(fixture(fixtureName), file, fs::copy_options::overwrite_existing);
  }
  std::string contentIDOf(const std::string& path) {
    for (const json& rec : listing()) {
      if (rec["path"] == path) return rec["contentId"];
    }
    return "";
  }
  size_t gcPasses() { return requestsTo("GET", "/internal/platform/v1/device-info"); }
};

TEST_F(DeletionE2ETest, AFileReplacedAtTheSamePathIsNotDeletedAsTheOldRecording) {
  startSimulator();
  startAgent();
  std::string old = addRecording("run.mcap");
  ASSERT_TRUE(awaitStatus({old}, "reported"));
  auto indexedAt = std::chrono::steady_clock::now();
  // The old recording is past a 5 s retention once the new one arrives; the new one is not.
  std::this_thread::sleep_until(indexedAt + 6s);
  fs::path tmp = dir_ / "recordings" / "incoming.active";
  fs::copy_file(fixture("lz4_chunks.mcap"), tmp);
  fs::rename(tmp, dir_ / "recordings" / "run.mcap");
  auto r = post("run.mcap");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  std::string replacement;
  for (const json& rec : listing()) {
    if (rec["contentId"] != old) replacement = rec["contentId"];
  }
  ASSERT_FALSE(replacement.empty()) << "the new file is a new recording";

  admin("/admin/retention", {{"device", 5}});
  ASSERT_TRUE(awaitStatus({old}, "deleted"));
  ASSERT_TRUE(eventually([&] { return listing().size() == 1; }, kDeadline));
  EXPECT_EQ(listing()[0]["contentId"], replacement);
  EXPECT_EQ(readFile(dir_ / "recordings" / "run.mcap"), readFile(fixture("lz4_chunks.mcap")))
      << "the new recording is still there";
  EXPECT_NE(agent_->err().find("was replaced by another file, which is left in place"),
            std::string::npos);

  // In its own time the new recording goes too: it is the file its row describes.
  ASSERT_TRUE(awaitStatus({replacement}, "deleted"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "recordings" / "run.mcap"); }, kDeadline));
  expectAgentHealthy();
}

// What moves only a file's change time, done to a recording that was indexed and reported.
struct MetadataChange {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& scratch)> apply;
};
const MetadataChange kMetadataChanges[] = {
    {"chmod", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chmod(f.c_str(), 0664), 0); }},
    {"chown",
     [](const fs::path& f, const fs::path&) {
       // Without root only the group can change, to one of the user's own.
       uid_t uid = ::geteuid() == 0 ? 1 : static_cast<uid_t>(-1);
       ASSERT_EQ(::chown(f.c_str(), uid, ::getegid()), 0);
     }},
    {"hard link",
     [](const fs::path& f, const fs::path& scratch) {
       fs::create_hard_link(f, scratch / (f.filename().string() + ".link"));
     }},
    {"extended attribute",
     [](const fs::path& f, const fs::path&) {
       if (::setxattr(f.c_str(), "user.note", "kept", 4, 0) != 0) {
         // A file system without user attributes: a permission change moves the time too.
         ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
       }
     }},
    {"access time only",
     [](const fs::path& f, const fs::path&) {
       const struct timespec times[2] = {{1700000000, 0}, {0, UTIME_OMIT}};
       ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
     }},
};

// Each recording touched only in its metadata after it was indexed is still the recording:
// registering it again is a duplicate, and retention deletes it (no file is left without a
// row, and nothing is reported twice).
TEST_F(DeletionE2ETest, FilesTouchedOnlyInTheirMetadataAreDeletedAsTheRecordingsIndexed) {
  startSimulator();
  startAgent();
  fs::create_directories(dir_ / "scratch");
  std::vector<std::string> ids;
  for (const MetadataChange& c : kMetadataChanges)
    ids.push_back(addRecording(std::string(c.name) + ".mcap"));
  ASSERT_TRUE(awaitStatus(ids, "reported"));
  // A coarse clock could give the change the time of the copy.
  std::this_thread::sleep_for(20ms);
  for (const MetadataChange& c : kMetadataChanges) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "recordings" / (std::string(c.name) + ".mcap");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    c.apply(file, dir_ / "scratch");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_NE(before.st_ctim.tv_nsec + before.st_ctim.tv_sec * 1'000'000'000LL,
              after.st_ctim.tv_nsec + after.st_ctim.tv_sec * 1'000'000'000LL)
        << "the change time moved";
    auto r = post(std::string(c.name) + ".mcap");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << r->body;
  }
  EXPECT_EQ(listing().size(), ids.size()) << "no recording was added";

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  for (const MetadataChange& c : kMetadataChanges) {
    fs::path file = dir_ / "recordings" / (std::string(c.name) + ".mcap");
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }, kDeadline))
        << c.name << ": the file is left with no row";
  }
  EXPECT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  EXPECT_EQ(simState()["recordings"].size(), ids.size()) << "no content ID was reported twice";
  EXPECT_EQ(agent_->err().find("was replaced by another file"), std::string::npos);
  expectAgentHealthy();
}

// In watch mode a chmod is no new recording: the file is reported once, under one content
// ID, and deleted as that recording.
TEST_F(DeletionE2ETest, AChmodInWatchModeIsNoNewRecording) {
  startSimulator();
  place("run.mcap");
  startAgent({false, "hosted", {"--watch-mode", "--watch-reconciliation-interval", "1"}});
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = contentIDOf("run.mcap")).empty(); }, kDeadline));
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::chmod((dir_ / "recordings" / "run.mcap").c_str(), 0664), 0);
  // Reconciliation passes go by, and a registration of the same file is a duplicate.
  size_t passes = gcPasses();
  ASSERT_TRUE(eventually([&] { return gcPasses() >= passes + 3; }, kDeadline));
  auto r = post("run.mcap");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409) << r->body;

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus({id}, "deleted"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "recordings" / "run.mcap"); }, kDeadline));
  passes = gcPasses();
  ASSERT_TRUE(eventually([&] { return gcPasses() >= passes + 3; }, kDeadline));
  EXPECT_EQ(simState()["recordings"].size(), 1u) << simState()["recordings"].dump();
  EXPECT_EQ(dbCount("select count(*) from recordings"), 0);
  expectAgentHealthy();
}

// A file that replaced a recording, found by retention, is a recording of its own: it is
// indexed and reported, and its own retention deletes it in turn.
TEST_F(DeletionE2ETest, AFileThatReplacedARecordingIsIndexedAsANewOne) {
  startSimulator();
  startAgent();
  std::string old = addRecording("run.mcap");
  ASSERT_TRUE(awaitStatus({old}, "reported"));
  // Written in place under the agent: same path, another recording (no registration).
  fs::path tmp = dir_ / "recordings" / "incoming.active";
  fs::copy_file(fixture("lz4_chunks.mcap"), tmp);
  fs::rename(tmp, dir_ / "recordings" / "run.mcap");

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus({old}, "deleted"));
  std::string replacement;
  ASSERT_TRUE(eventually(
      [&] {
        replacement = contentIDOf("run.mcap");
        return !replacement.empty() && replacement != old;
      },
      kDeadline))
      << "the file left in place has a row";
  ASSERT_TRUE(awaitStatus({replacement}, "deleted")) << "and retention reaches it";
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "recordings" / "run.mcap"); }, kDeadline));
  expectAgentHealthy();
}

TEST_F(DeletionE2ETest, ARetentionPeriodTooLargeToRepresentKeepsEverything) {
  startSimulator();
  startAgent();
  std::string a = addRecording("keep/a.mcap");
  std::string b = addRecording("keep/b.mcap");
  ASSERT_TRUE(awaitStatus({a, b}, "reported"));
  admin("/admin/retention", {{"device", int64_t{18446744074}}});
  size_t passes = gcPasses();
  ASSERT_TRUE(eventually([&] { return gcPasses() >= passes + 3; }, kDeadline));
  EXPECT_EQ(simStatus(a), "reported");
  EXPECT_EQ(simStatus(b), "reported");
  EXPECT_EQ(listing().size(), 2u);
  EXPECT_TRUE(fs::exists(dir_ / "recordings" / "keep" / "a.mcap"));
  EXPECT_NE(agent_->err().find("Retention period of 18446744074 seconds is out of range"),
            std::string::npos);
  expectAgentHealthy();
}

TEST_F(DeletionE2ETest, RegistrationsAreAnsweredWhileADeletionReportHangs) {
  startSimulator();
  startAgent();
  std::string old = addRecording("hang/old.mcap");
  ASSERT_TRUE(awaitStatus({old}, "reported"));
  admin("/admin/faults", {{"action", "hang"}, {"method", "PATCH"}});
  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(eventually([&] { return simState()["hanging"] == 1; }, kDeadline));

  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 5; ++i) {
    std::string path = "hang/new" + std::to_string(i) + ".mcap";
    place(path);
    auto start = std::chrono::steady_clock::now();
    auto r = post(path);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  EXPECT_LT(longest, 2s) << "no registration waits for the platform";
  EXPECT_TRUE(fs::exists(dir_ / "recordings" / "hang" / "old.mcap"))
      << "nothing is deleted before the platform has answered";

  admin("/admin/release", json::object());
  ASSERT_TRUE(awaitStatus({old}, "deleted"));
  ASSERT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  expectAgentHealthy();
}

TEST_F(DeletionE2ETest, OneFilePathSpelledManyWaysIsOneRecording) {
  startSimulator();
  startAgent();
  place("b.mcap");
  fs::create_directories(dir_ / "recordings" / "d");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"b.mcap", 200},     {"d/../b.mcap", 409}, {"./b.mcap", 409},         {"d//../b.mcap", 409},
      {"././b.mcap", 409}, {"b.mcap/", 400},     {"bad\xff\xfe.mcap", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Written by hand: a JSON library would refuse to encode the name that is not UTF-8.
    std::string body = "{\"path\":\"" + c.path + "\"}";
    auto r =
        httplib::Client("127.0.0.1", apiPort_).Post("/v1/recordings", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  json rows = listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "b.mcap");
  EXPECT_EQ(rows[0]["contentId"], HexMD5("b.mcap" + rows[0]["ctime"].get<std::string>()))
      << "the content ID of a clean path is what it always was";
  expectAgentHealthy();
}

TEST_F(DeletionE2ETest, ARowForAFolderPathStopsNoOtherDeletion) {
  startSimulator();
  startAgent();
  // A row an older agent stored for "good.mcap/": its deletion used to fail on every pass
  // and cancel every other deletion with it.
  place("good.mcap");
  auto db = database::sql::Pool::Open((dir_ / "var" / "controller.db").string());
  ASSERT_TRUE(db.ok());
  auto inserted = (*db)->ExecContext(
      Context::background(),
      "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, data_end, "
      "device_name) values ('0123456789abcdef0123456789abcdef', '', 'good.mcap/', 1, "
      "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'robot-1')");
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(addRecording("other" + std::to_string(i) + ".mcap"));
  ASSERT_TRUE(awaitStatus(ids, "reported"));

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(fs::exists(dir_ / "recordings" / ("other" + std::to_string(i) + ".mcap")));
  EXPECT_TRUE(fs::exists(dir_ / "recordings" / "good.mcap"))
      << "not the file the row describes: left alone";
  EXPECT_EQ(agent_->err().find("failed to run physical deletes"), std::string::npos);
  expectAgentHealthy();
}

TEST_F(DeletionE2ETest, ALocalInboxInTheWatchedTreeIsNeverIndexed) {
  startSimulator();
  startAgent({false,
              "self-managed",
              {"--watch-mode", "--watch-auto-import-pattern", "**",
               "--watch-reconciliation-interval", "1"}});
  fs::path tmp = dir_ / "recordings" / "run.mcap.active";
  fs::copy_file(fixture("zstd_chunks.mcap"), tmp);
  fs::rename(tmp, dir_ / "recordings" / "run.mcap");
  ASSERT_TRUE(eventually([&] { return listing().size() == 1; }, kDeadline));
  std::string id = listing()[0]["contentId"];
  ASSERT_TRUE(awaitStatus({id}, "imported"));
  ASSERT_TRUE(fs::exists(dir_ / "recordings" / "inbox"));
  // Several reconciliations (one a second) and watch events later, the copy is still only
  // a copy: nothing to await, so a bounded look.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(listing().size(), 1u);
  EXPECT_EQ(dbCount("select count(*) from recordings"), 1);
  EXPECT_EQ(receivedUploads().size(), 0u) << "self-managed: nothing goes through the platform";
  expectAgentHealthy();
}

TEST_F(DeletionE2ETest, AnInboxThatIsTheRecordingFolderIsRefusedAtStartUp) {
  startSimulator();
  auto r = testing::runProgram(
      {kAgent, "--tarnwick-api-url", "http://127.0.0.1:" + std::to_string(simPort_), "--vardir",
       (dir_ / "var").string(), "--storage-root", (dir_ / "recordings").string(),
       "--disable-server", "--primary-site-mode", "self-managed", "--inbox-storage-provider",
       "local"},
      {{"TARNWICK_DEVICE_TOKEN", kDeviceToken},
       {"TARNWICK_SITE_TOKEN", ""},
       {"SITE_TOKEN", ""},
       {"HELP", ""},
       {"VERSION", ""},
       {"INBOX_BUCKET_NAME", ""},
       {"PROMETHEUS_PORT", std::to_string(testing::freePort())}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is the recording folder itself"), std::string::npos) << r.err;
}

// A stretch of platform faults on every route while recordings arrive, are asked for and
// expire; after healing, everything catches up: every registration was answered 200, every
// recording reported, every requested import uploaded exactly once, every recording deleted.
TEST_F(DeletionE2ETest, EverythingCatchesUpAfterAStretchOfPlatformFaults) {
  startSimulator();
  startAgent();
  std::vector<json> faults = {
      {{"action", "status"}, {"status", 500}, {"count", 0}, {"probability", 0.12}},
      {{"action", "close"}, {"count", 0}, {"probability", 0.08}},
      {{"action", "delay"}, {"delayMs", 2000}, {"count", 0}, {"probability", 0.15}},
      {{"action", "hang"}, {"count", 0}, {"probability", 0.02}},
  };
  for (const json& f : faults)
    admin("/admin/faults", f);
  // Long enough that a request the platform makes reaches the agent before the recording
  // expires, even when the agent's polls are held for the whole stretch of faults.
  admin("/admin/retention", {{"device", 30}});

  std::vector<std::string> ids;
  std::vector<std::chrono::steady_clock::time_point> registered;
  std::set<std::string> wanted;
  // 15 s in the suite; TARNWICK_FAULT_WINDOW_SECONDS=600 runs the ten-minute version.
  const char* window = std::getenv("TARNWICK_FAULT_WINDOW_SECONDS");
  auto faultsUntil =
      std::chrono::steady_clock::now() + std::chrono::seconds(window ? std::atoi(window) : 15);
  for (int i = 0; std::chrono::steady_clock::now() < faultsUntil; ++i) {
    std::string path = "faults/run" + std::to_string(i) + ".mcap";
    place(path);
    auto r = post(path);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    ids.push_back(contentIDOf(path));
    registered.push_back(std::chrono::steady_clock::now());
    // Ask for about a third of the recordings the platform already knows, while they are
    // still well inside the retention period.
    for (size_t k = 0; k < ids.size(); k += 3) {
      bool young = std::chrono::steady_clock::now() - registered[k] < 4s;
      if (young && !wanted.contains(ids[k]) && simStatus(ids[k]) == "reported") {
        admin("/admin/request-import", {{"contentId", ids[k]}});
        wanted.insert(ids[k]);
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  admin("/admin/faults/clear", json::object());

  bool settled = eventually(
      [&] {
        std::map<std::string, json> byID;
        json state = simState();  // kept: the loop walks a member of it
        for (const json& r : state["recordings"])
          byID[r["contentId"].get<std::string>()] = r;
        for (const auto& id : wanted) {
          const json& r = byID[id];
          if (r.is_object() && r["status"] == "importFailed" &&
              r["uploadError"]["retryable"] == true) {
            admin("/admin/request-import", {{"contentId", id}});
          }
        }
        for (const auto& id : ids) {
          const json& r = byID[id];
          if (!r.is_object() || r["status"] != "deleted") return false;
        }
        return dbCount("select count(*) from recordings") == 0;
      },
      75s);
  ASSERT_TRUE(settled);
  auto uploads = receivedUploads();
  for (const auto& id : wanted) {
    EXPECT_EQ(uploads[id], 1) << "uploaded exactly once: " << id;
  }
  EXPECT_EQ(agent_->err().find("database is locked"), std::string::npos);
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
