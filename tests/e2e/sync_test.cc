// The agent binary against the platform simulator binary: submission in batches, imports
// in hosted and self-managed mode, retention, platform faults and recovery, and restarts
// after SIGKILL in the middle of an upload and of a deletion pass.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "e2e/sync_fixture.h"

namespace tarnwick::e2e {
namespace {

// Registering a named pipe must not hold a server thread: every registration is refused
// at once (400) and the API keeps answering. Opening the pipe the ordinary way would wait
// for a writer forever.
TEST_F(SyncE2ETest, NamedPipeRegistrationsAreRefusedAndTheAgentKeepsServing) {
  startSimulator();
  // The 3600 comes after the fixture's own 1 on the command line and takes its place, which keeps
  // the polling loop quiet during the registrations.
  startAgent({false, "hosted", {"--recording-polling-interval", "3600"}});
  ASSERT_EQ(::mkfifo((dir_ / "recordings/pipe.mcap").c_str(), 0644), 0);
  constexpr int kRegistrations = 40;
  // Sized before the threads start. Each thread writes only its own index, so no lock is needed,
  // and a request without an answer leaves 0, which fails the check for 400.
  std::vector<int> statuses(kRegistrations, 0);
  std::vector<std::string> bodies(kRegistrations);
  auto started = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block ends. Only after that may the main thread read statuses
    // and bodies and take the elapsed time.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRegistrations; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", apiPort_);
        // Turns a registration that gets stuck into a missing answer after ten seconds, so the
        // joins cannot wait forever.
        c.set_read_timeout(10, 0);
        auto r = c.Post("/v1/recordings", json{{"path", "pipe.mcap"}}.dump(), "application/json");
        if (!r) return;
        statuses[i] = r->status;
        bodies[i] = r->body;
      });
    }
    // These probes run on the main thread while the clients are at work. If the pipe held the
    // server threads, they would find none free and time out after five seconds.
    for (int i = 0; i < 5; ++i) {
      httplib::Client c("127.0.0.1", apiPort_);
      c.set_read_timeout(5, 0);
      auto live = c.Get("/v1/liveness");
      EXPECT_TRUE(live && live->status == 200) << "liveness during the registrations";
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < kRegistrations; ++i) {
    EXPECT_EQ(statuses[i], 400) << i;
    EXPECT_NE(bodies[i].find("is not a regular file"), std::string::npos) << bodies[i];
  }
  // The same length as the clients' read timeout: a run in which one of them waited that long
  // fails here too.
  EXPECT_LT(elapsed, 10s);
  auto live = httplib::Client("127.0.0.1", apiPort_).Get("/v1/liveness");
  // Has to come before the check of the listing, because listing() also returns an empty array
  // when the agent does not answer.
  ASSERT_TRUE(live && live->status == 200);
  EXPECT_TRUE(listing().empty());
  // A real recording is still registered normally afterwards.
  EXPECT_FALSE(addRecording("after.mcap").empty());
}

TEST_F(SyncE2ETest, SixtyRecordingsArePostedAsTwentyFiveTwentyFiveAndTen) {
  startSimulator();
  // Index everything first with a submission interval that never comes round.
  startAgent({false, "hosted", {"--recording-polling-interval", "3600"}});
  // Each ID comes from the agent's own listing, so after this loop all sixty rows are in the index
  // and none has been submitted.
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(addRecording("batch/run" + std::to_string(i) + ".mcap"));
  // The index under var survives the kill. The new agent starts with the default interval of one
  // second and finds all sixty rows waiting, so the batch sizes do not depend on how fast they
  // were added.
  agent_->stop(SIGKILL);
  startAgent();

  ASSERT_TRUE(awaitStatus(ids, "reported"));
  json state = simState();
  // Sixty rows at up to 25 per request make 25 + 25 + 10. A fourth post would mean that a batch
  // was split or sent twice.
  ASSERT_EQ(state["posts"].size(), 3u);
  std::vector<size_t> sizes;
  for (const json& p : state["posts"])
    sizes.push_back(p["recordings"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 10}));
  // The stored mark must have reached the newest row: a lower one would submit rows again, and a
  // null recording_id would show a row whose answer was not saved.
  EXPECT_EQ(dbCount("select max(last_reported_recording_id) from recording_reports"),
            dbCount("select max(id) from recordings"));
  EXPECT_EQ(dbCount("select count(*) from recordings where recording_id is null"), 0);

  // Every copy carries the same topics: each schema travels once per request.
  const json& first = state["posts"][0];
  // The set keeps each version once while topics counts every mention, repeats included.
  std::set<std::string> versions;
  size_t topics = 0;
  for (const json& rec : first["recordings"]) {
    for (const json& t : rec["topics"]) {
      versions.insert(t["topicVersion"]);
      ++topics;
    }
  }
  EXPECT_EQ(first["schemasByTopicVersion"].size(), versions.size());
  // Guards the check above: if no version were shared between recordings, the two sizes would
  // match even without any sharing of schemas.
  EXPECT_GT(topics, versions.size());
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, HostedImportUploadsReportsAndForgetsTheRequest) {
  startSimulator();
  startAgent();
  std::string wanted = addRecording("site/a.mcap");
  std::string missing = addRecording("site/b.mcap");
  ASSERT_TRUE(awaitStatus({wanted, missing}, "reported"));
  // Removed only after it was reported, so the platform knows the recording and the index still
  // has its row, but the file is gone when the import is asked for.
  fs::remove(dir_ / "recordings" / "site" / "b.mcap");
  // An ID of the right shape that was never registered, so this request fails at the index and not
  // at the storage.
  std::string unknown = std::string(32, 'f');
  for (const auto& id : {wanted, missing, unknown})
    admin("/admin/request-import", {{"contentId", id}});

  ASSERT_TRUE(awaitStatus({wanted}, "imported"));
  ASSERT_TRUE(awaitStatus({missing, unknown}, "importFailed"));
  auto uploads = receivedUploads();
  // Neither failed request may leave a received upload, so the map holds the one good recording
  // and nothing else.
  EXPECT_EQ(uploads, (std::map<std::string, int>{{wanted, 1}}));
  json state = simState();
  for (const json& u : state["uploads"]) {
    if (u["contentId"] != wanted) continue;
    EXPECT_EQ(u["filename"], "site/a.mcap");
    EXPECT_EQ(u["deviceId"], "device-1");
    // The simulator gives the path where it stored the upload, so the content is compared byte for
    // byte with the fixture.
    EXPECT_EQ(readFile(u["file"].get<std::string>()), readFile(fixture("zstd_chunks.mcap")));
  }
  json gone = simRecording(missing)["uploadError"];
  EXPECT_EQ(gone["message"], "recording not found in storage");
  // Not retryable, since asking again cannot bring the file back. The recovery test repeats only
  // those requests whose failure is marked retryable.
  EXPECT_EQ(gone["retryable"], false);
  json notIndexed = simRecording(unknown)["uploadError"];
  EXPECT_NE(notIndexed["message"].get<std::string>().find("recording not in index"),
            std::string::npos);
  EXPECT_EQ(notIndexed["retryable"], false);
  // Polled, because the platform can show the final status before the agent has removed its own
  // row.
  EXPECT_TRUE(
      eventually([&] { return dbCount("select count(*) from import_requests") == 0; }, kDeadline));
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, SelfManagedSiteWritesTheInboxObjectWithItsMetadata) {
  startSimulator();
  startAgent({true, "self-managed", {}});
  // A site token belongs to no single device, so the recording names its own. robot-1 is the
  // device name the simulator was started with, and it comes back as device-1 in the metadata.
  std::string id = addRecording("cam/front.mcap", "robot-1");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  // The platform's ID is part of the object's path below, so it is read once the recording has
  // been reported.
  std::string recordingID = simRecording(id)["recordingId"];
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "imported"));

  // The local inbox is a folder under the storage root. The object lies under its recording ID and
  // keeps its original relative path, cam/front.mcap.
  fs::path object =
      dir_ / "recordings" / "inbox" / ("recordingId=" + recordingID) / "cam" / "front.mcap";
  EXPECT_EQ(readFile(object), readFile(fixture("zstd_chunks.mcap")));
  // The metadata lies beside the object, in a file named after it with this suffix added.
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
  // Retention may be set only after the upload is seen hanging. Set earlier, a pass could delete
  // the recording before its import request was stored.
  ASSERT_TRUE(eventually([&] { return simState()["hanging"] == 1; }, kDeadline));

  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus({a, b}, "deleted"));
  // The two expired rows leave the listing and the requested one stays, so one entry is left.
  ASSERT_TRUE(eventually([&] { return listing().size() == 1; }, kDeadline));
  // The files go in the same pass, right after the report and the marks.
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::exists(dir_ / "recordings" / "old" / "a.mcap") &&
               !fs::exists(dir_ / "recordings" / "old" / "b.mcap");
      },
      kDeadline));
  // Two more passes leave the requested recording alone.
  size_t passes = requestsTo("GET", "/internal/platform/v1/device-info");
  ASSERT_TRUE(eventually(
      [&] { return requestsTo("GET", "/internal/platform/v1/device-info") >= passes + 2; },
      kDeadline));
  EXPECT_EQ(listing()[0]["contentId"], wanted);
  EXPECT_TRUE(fs::exists(dir_ / "recordings" / "old" / "wanted.mcap"));
  // Still waiting for its import: the passes changed neither the file nor the status the platform
  // shows.
  EXPECT_EQ(simStatus(wanted), "syncRequested");

  // Lets the held upload go, so the import request can finish and no longer protects the
  // recording.
  admin("/admin/release", json::object());
  ASSERT_TRUE(awaitStatus({wanted}, "deleted")) << "deleted once its request was handled";
  EXPECT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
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
  // Set before any recording is added, so the first submissions already run into them. The count
  // limits how many requests a fault meets, after which the route works again.
  for (const json& f : faults)
    admin("/admin/faults", f);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(addRecording("fault/run" + std::to_string(i) + ".mcap"));
  // The submissions meet three answers of 500 first, so reaching this status shows that the agent
  // sends the rows again.
  ASSERT_TRUE(awaitStatus(ids, "reported"));
  std::vector<std::string> wanted(ids.begin(), ids.begin() + 3);
  for (const auto& id : wanted)
    admin("/admin/request-import", {{"contentId", id}});

  // The platform asks again for every import whose failure was reported as retryable,
  // and lets a held report go once it has been seen.
  bool imported = eventually(
      [&] {
        // A held request would block its sender for as long as it is held. It is released only
        // once seen, so the fault has really met a request by then.
        if (simState()["hanging"] == 1) admin("/admin/release", json::object());
        bool all = true;
        for (const auto& id : wanted) {
          json r = simRecording(id);
          // Only a retryable failure is asked for again. Any other failure keeps its status, and
          // the wait runs into the deadline.
          if (r["status"] == "importFailed" && r["uploadError"]["retryable"] == true) {
            admin("/admin/request-import", {{"contentId", id}});
          }
          // r was read before the repeated request, so all stays false in this round and a later
          // poll has to see the import done. All the wanted IDs are visited in each round.
          all = all && r["status"] == "imported";
        }
        return all;
      },
      kDeadline * 2);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(simState()["pendingFaults"].empty()) << "every fault met a request";
  auto uploads = receivedUploads();
  // Looking up a missing ID adds it with 0, which fails here. The size check after the loop then
  // catches uploads of recordings nobody asked for.
  for (const auto& id : wanted)
    EXPECT_EQ(uploads[id], 1) << "uploaded exactly once: " << id;
  EXPECT_EQ(uploads.size(), wanted.size());
  EXPECT_EQ(listing().size(), ids.size()) << "no index row lost";

  // Retention now takes all eight: the three imports are finished, so no stored request protects
  // their recordings.
  admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(fs::exists(dir_ / "recordings" / "fault" / ("run" + std::to_string(i) + ".mcap")));
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, KilledMidUploadTheImportCompletesAfterRestart) {
  startSimulator();
  startAgent();
  std::string id = addRecording("kill/upload.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  // Holds the PUT that carries the file and not the POST to /v1/data/upload before it, so the
  // agent is killed while the upload is open.
  admin("/admin/faults", {{"action", "hang"}, {"method", "PUT"}, {"path", "/upload/"}});
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(eventually([&] { return simState()["hanging"] == 1; }, kDeadline));

  // Killed before the release, so the agent cannot see an answer to its PUT and store the upload
  // as done.
  agent_->stop(SIGKILL);
  admin("/admin/release", json::object());
  EXPECT_EQ(simStatus(id), "syncRequested") << "nothing reported before the upload completed";
  EXPECT_TRUE(receivedUploads().empty());
  // The request is still stored with no upload noted, which lets the next agent take it up again.
  // The database is read here while no agent runs.
  EXPECT_EQ(dbCount("select count(*) from import_requests where uploaded is null"), 1);

  // Same vardir, so the index and the request are found again. The test itself asks for no second
  // import.
  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported"));
  EXPECT_EQ(receivedUploads(), (std::map<std::string, int>{{id, 1}}));
  EXPECT_TRUE(
      eventually([&] { return dbCount("select count(*) from import_requests") == 0; }, kDeadline));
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
  ASSERT_TRUE(eventually([&] { return simState()["hanging"] == 1; }, kDeadline));

  // The order matters: released first, the report would succeed and the living agent could commit
  // its marks and go on to delete the files.
  agent_->stop(SIGKILL);
  admin("/admin/release", json::object());
  for (const auto& id : ids)
    EXPECT_EQ(simStatus(id), "reported") << "no deletion reported as done";
  // SQLite drops the open transaction of a dead process the next time the database is opened, so
  // all four rows are unmarked again.
  EXPECT_EQ(dbCount("select count(*) from recordings where deleted_at is null"), 4)
      << "the pass's marks were rolled back with it";
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(fs::exists(dir_ / "recordings" / "kill" / ("del" + std::to_string(i) + ".mcap")));

  // The simulator was never restarted and still holds the retention setting, so the new agent's
  // own pass does the whole work again.
  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus(ids, "deleted"));
  ASSERT_TRUE(
      eventually([&] { return dbCount("select count(*) from recordings") == 0; }, kDeadline));
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(fs::exists(dir_ / "recordings" / "kill" / ("del" + std::to_string(i) + ".mcap")));
  expectAgentHealthy();
}

TEST_F(SyncE2ETest, IntervalOfZeroIsRefusedAtStartUp) {
  startSimulator();
  // Run to its end and not through startAgent, which would count the early exit as a failure.
  auto r = testing::runProgram(
      {kAgent, "--tarnwick-api-url", "http://127.0.0.1:" + std::to_string(simPort_), "--vardir",
       (dir_ / "var").string(), "--storage-root", (dir_ / "recordings").string(),
       "--disable-server", "--primary-site-mode", "hosted", "--recording-polling-interval", "0"},
      {{"TARNWICK_DEVICE_TOKEN", kDeviceToken},
       {"TARNWICK_SITE_TOKEN", ""},
       {"SITE_TOKEN", ""},
       {"HELP", ""},
       {"VERSION", ""},
       {"PROMETHEUS_PORT", std::to_string(testing::freePort())}});
  EXPECT_EQ(r.exitCode, 1);
  // The text is matched as written in the log, so the message must come directly before the
  // severity in the same line.
  EXPECT_NE(r.err.find("{\"message\":\"recording_polling_interval must be at least 1 second "
                       "(got 0)\",\"severity\":\"FATAL\""),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tarnwick::e2e
