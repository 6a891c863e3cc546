// Import requests and uploads: the poll, the upload in each mode, the reported outcome of
// every kind of failure, the Uploaded flag and the metrics.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "controller/sync_fixture.h"
#include "metrics/metrics.h"
#include "storage/store_data.h"
#include "util/format.h"
#include "util/memory.h"

namespace tarnwick::controller::testing {
namespace {

class ImportsTest : public SyncTest {
 protected:
  // Queues one import request straight in the index, without a poll. The ASSERT ends just this
  // helper when the insert fails, so the calling test runs on with the failure recorded.
  void request(const std::string& contentID, const std::string& deviceID = "device-1",
               const std::string& deviceName = "robot-1") {
    auto r = db_->InsertImportRequests(ctx_, {{contentID, deviceID, deviceName}});
    ASSERT_TRUE(r.ok());
  }
  // Hosted imports go through the platform client, so the inbox store is dropped; an import that
  // still reached for an inbox would have none to write to.
  ImportSettings hosted() {
    ImportSettings f = importSettings();
    f.siteMode = SiteMode::kHosted;
    f.inboxStore.reset();
    return f;
  }
  // Flattens the upload outcomes of the patches client_ has recorded so far, in the order sent.
  // The list grows over the life of client_, so a test that imports more than once compares sizes
  // or indexes from the end. Import passes must not report deletions, which is checked here for
  // each patch.
  std::vector<platform::PatchRecordingsPendingUpload> reported() {
    std::vector<platform::PatchRecordingsPendingUpload> out;
    for (const auto& p : client_->patches()) {
      EXPECT_TRUE(p.Deletions.empty());
      out.insert(out.end(), p.PendingUploads.begin(), p.PendingUploads.end());
    }
    return out;
  }
};

TEST_F(ImportsTest, CheckCommandsStoresNewRequestsOnce) {
  std::string c1 = addRecording("c1.mcap");
  std::string c2 = addRecording("c2.mcap");
  // Capturing starts after the recordings are added, so the total of one line at the end counts
  // what the two polls log and nothing from the setup.
  LogCapture logs;
  client_->getRecordings = [&] {
    platform::GetRecordingsResponse r;
    r.Data.push_back({c1, {"dev-1", "robot-1"}});
    r.Data.push_back({c2, {"dev-2", "robot-2"}});
    return Result<platform::GetRecordingsResponse>(r);
  };
  auto imp = imports();
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  // The second poll gets the same answer while both requests are still pending; it must neither
  // add rows nor log again.
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  EXPECT_EQ(count("select count(*) from import_requests"), 2);
  // Checks that the device ID and name are stored with the content ID they were listed with, not
  // mixed up between the two items.
  EXPECT_EQ(count("select count(*) from import_requests where content_id = $1 and device_id = "
                  "'dev-2' and device_name = 'robot-2'",
                  {c2}),
            1);
  auto lines = logs.withMessage("marked 2 recordings for import");
  EXPECT_EQ(lines.size(), 1u) << "a repeated poll logs nothing";
  EXPECT_EQ(logs.lines().size(), 1u);
}

// The poll's answer is overtaken by the import it asks for. Storing the stale answer would
// recreate the request just finished and upload the recording a second time.
TEST_F(ImportsTest, APollAnsweredBeforeTheReportDoesNotBringAFinishedImportBack) {
  std::string id = addRecording("race/run.mcap");
  request(id, "device-1", "robot-1");
  auto imp = imports(hosted());
  // The platform answers the poll with the recording still wanted, but the import finishes
  // and is reported while that answer is on its way.
  client_->getRecordings = [&] {
    // Runs the whole import inside the fetch: the request queued above is uploaded, reported and
    // removed before the poll sees the item below. The same controller does both, so it can know
    // what finished while its poll was under way.
    EXPECT_TRUE(imp->ImportRecordings(ctx_).ok());
    platform::GetRecordingsResponse r;
    r.Data.push_back({id, {"device-1", "robot-1"}});
    return Result<platform::GetRecordingsResponse>(r);
  };
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  EXPECT_EQ(count("select count(*) from import_requests"), 0);
  EXPECT_EQ(client_->count("Import race/run.mcap device-1 " + id), 1u);
  // A later poll that still lists it (the platform asked again) is honoured.
  client_->getRecordings = [&] {
    platform::GetRecordingsResponse r;
    r.Data.push_back({id, {"device-1", "robot-1"}});
    return Result<platform::GetRecordingsResponse>(r);
  };
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  EXPECT_EQ(count("select count(*) from import_requests"), 1);
}

// Covers the two places a poll can fail, fetching the list and storing the requests, and the
// prefix each adds to the underlying error.
TEST_F(ImportsTest, CheckCommandsFailures) {
  client_->getRecordings = [] {
    return Result<platform::GetRecordingsResponse>(
        Fail("failed to get recordings: connection refused"));
  };
  Status st = imports()->CheckCommands(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to fetch recordings: failed to get recordings: connection refused");

  std::string c1 = addRecording("c1.mcap");
  client_->getRecordings = [&] {
    platform::GetRecordingsResponse r;
    r.Data.push_back({c1, {"dev-1", "robot-1"}});
    return Result<platform::GetRecordingsResponse>(r);
  };
  // Only the requests table goes. The recording is still in the index, so c1 passes the lookup and
  // the failure comes from the insert.
  exec("drop table import_requests");
  st = imports()->CheckCommands(ctx_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix. What follows it is the database's own text and is not compared.
  EXPECT_EQ(st.error().message().rfind("failed to insert import requests: failed to mark "
                                       "recordings for import: ",
                                       0),
            0u)
      << st.error().message();
}

// A content ID made of i: 32 hexadecimal digits.
std::string hexID(size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032zx", i);
  return buf;
}

// Recordings the index does not hold never become requests: they are reported to the
// platform as not found (not retryable), once however often they are listed, in one WARN
// line; the real one among them is stored. A poll takes a bounded number of requests.
TEST_F(ImportsTest, UnknownWantedRecordingsAreReportedOnceAndNeverStored) {
  std::string real = addRecording("real.mcap");
  LogCapture logs;
  client_->getRecordings = [&] {
    platform::GetRecordingsResponse r;
    for (int i = 0; i < 1200; ++i) {
      // The known recording sits between unknown ones 699 and 700, in the middle of the list, so
      // the split into reports has to step over it without losing or adding an entry.
      if (i == 700) r.Data.push_back({real, {"dev-1", "robot-1"}});
      r.Data.push_back({hexID(i), {"dev-1", "robot-1"}});
    }
    return Result<platform::GetRecordingsResponse>(r);
  };
  auto imp = imports();
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  // The repeated listing must leave the number of patches and of warnings as the first poll left
  // them.
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  EXPECT_EQ(count("select count(*) from import_requests"), 1);
  EXPECT_EQ(count("select count(*) from import_requests where content_id = $1", {real}), 1);

  auto patches = client_->patches();
  // The list has 1201 items, of which 1200 are unknown. Six reports of equal size make 200 in
  // each, so kNotFoundPerReport has to divide 1200 by six for this test to hold.
  ASSERT_EQ(patches.size(), 6u) << "1200 in six reports, and none at the second poll";
  for (const auto& patch : patches)
    EXPECT_EQ(patch.PendingUploads.size(), kNotFoundPerReport);
  // The reports keep the order of the list, so the first outcome of the first patch belongs to
  // hexID(0), the same ID the warning names.
  const auto& first = patches[0].PendingUploads[0];
  EXPECT_EQ(first.ContentID, hexID(0));
  EXPECT_EQ(first.DeviceName, "robot-1");
  ASSERT_TRUE(first.Error.has_value());
  EXPECT_FALSE(first.Error->Retryable);
  EXPECT_EQ(first.Error->Message,
            "failed to look up recording " + hexID(0) + ": recording not in index");
  auto warnings = logs.withMessage(
      "Reporting 1200 wanted recordings as not found: the index does not hold them (the "
      "first is " +
      hexID(0) + ")");
  EXPECT_EQ(warnings.size(), 1u);
  // A bound on the whole log, which would break if each of the 1200 unknown recordings got a line
  // of its own.
  EXPECT_LE(logs.lines().size(), 3u);
}

// An answer that breaks off after some items: the recordings it named that the index holds
// are still served, nothing is reported as not found, and the poll fails.
TEST_F(ImportsTest, AnAnswerCutShortStillServesTheRecordingsItNamed) {
  // A client whose stream hands over two items, one unknown and one indexed, and then fails. The
  // items have already reached the callback when the error comes, which a response returned as a
  // whole could not show.
  class CutShort final : public FakeClient {
   public:
    std::string real;
    Status StreamRecordings(
        const Context&,
        const std::function<Status(platform::GetRecordingsResponseItem&&)>& onItem) const override {
      // An error from the callback would end the stream here with another message than the one
      // expected below, so the test also shows that an unknown item does not stop the poll.
      TW_RETURN_IF_ERROR(onItem({hexID(1), {"dev-1", "robot-1"}}));
      TW_RETURN_IF_ERROR(onItem({real, {"dev-1", "robot-1"}}));
      return Fail("failed to parse recordings response: context deadline exceeded");
    }
  };
  auto client = std::make_shared<CutShort>();
  // The ID is set after construction because it comes from the fixture, which has to index the
  // recording first.
  client->real = addRecording("real.mcap");
  ImportSettings f = importSettings();
  f.client = client;
  Status st = imports(f)->CheckCommands(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to fetch recordings: failed to parse recordings response: context deadline "
            "exceeded");
  EXPECT_EQ(count("select count(*) from import_requests where content_id = $1", {client->real}), 1);
  EXPECT_EQ(count("select count(*) from import_requests"), 1);
  // hexID(1) is unknown to the index, yet it is not reported: a broken answer fails the poll
  // before any not-found report goes out.
  EXPECT_TRUE(client->patches().empty());
}

TEST_F(ImportsTest, APollTakesABoundedNumberOfRequests) {
  std::vector<std::string> ids;
  // Five more than a poll accepts, and all of them indexed below, so the limit alone decides how
  // many are stored and no not-found report can come into it.
  for (size_t i = 0; i < kMaxRequestsPerPoll + 5; ++i)
    ids.push_back(hexID(i));
  // The index is filled in one statement, for speed.
  std::string rows;
  for (const std::string& id : ids) {
    // The separator is chosen before the new row is appended, so the first row gets none. The path
    // is built from the ID, which keeps the paths distinct as well.
    rows += tarnwick::sprintf(
        "%s('%s', 'b', '%s.mcap', '1', '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'r')",
        rows.empty() ? "" : ", ", id, id);
  }
  exec(
      "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, data_end, "
      "device_name) values " +
      rows);
  client_->getRecordings = [&] {
    platform::GetRecordingsResponse r;
    for (const std::string& id : ids)
      r.Data.push_back({id, {"dev-1", "robot-1"}});
    return Result<platform::GetRecordingsResponse>(r);
  };
  auto imp = imports();
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  EXPECT_EQ(count("select count(*) from import_requests"),
            static_cast<int64_t>(kMaxRequestsPerPoll));
  // The same list again while the first batch is still pending: the five left over do not slip in
  // through a second poll.
  ASSERT_TRUE(imp->CheckCommands(ctx_).ok());
  EXPECT_EQ(count("select count(*) from import_requests"),
            static_cast<int64_t>(kMaxRequestsPerPoll));
  EXPECT_TRUE(client_->patches().empty());
}

// Follows one request from the index through the upload to the report and the removal of its row.
// The fake receives the bytes themselves, so the test sees that the file's content was sent, not
// just that a call was made.
TEST_F(ImportsTest, HostedUploadSendsTheFileAndReportsSuccess) {
  std::string id = addRecording("dir/run.mcap");
  request(id, "dev-9", "robot-9");
  std::string received;
  client_->importFn = [&](const std::string&, const std::string& bytes) {
    received = bytes;
    return OkStatus();
  };
  // The metrics object outlives this test and may already hold counts from others, so the values
  // are read first and the checks below compare differences.
  auto& m = metrics::agent();
  double imported = m.recordings_imported.value();
  double failures = m.recordings_import_failures.value();
  double gigabytes = m.recordings_gigabytes.value();
  uint64_t timings = m.import_time_seconds.snapshot().count;

  ASSERT_TRUE(imports(hosted())->ImportRecordings(ctx_).ok());
  EXPECT_EQ(received, "bytes of dir/run.mcap");
  EXPECT_EQ(client_->count("Import dir/run.mcap dev-9 " + id), 1u);
  auto outcomes = reported();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].ContentID, id);
  EXPECT_EQ(outcomes[0].DeviceName, "robot-9");
  EXPECT_FALSE(outcomes[0].Error.has_value());
  EXPECT_EQ(count("select count(*) from import_requests"), 0);
  EXPECT_EQ(m.recordings_imported.value(), imported + 1);
  EXPECT_EQ(m.recordings_import_failures.value(), failures);
  // The body, "bytes of dir/run.mcap", is 9 + 12 = 21 bytes long, and the metric counts in units
  // of 1e9 bytes, so it grows by 21 / 1e9.
  EXPECT_DOUBLE_EQ(m.recordings_gigabytes.value(), gigabytes + 21 / 1e9);
  EXPECT_EQ(m.import_time_seconds.snapshot().count, timings + 1);
}

// Each case breaks the import at another point. The pass itself still succeeds, because a failed
// recording is an outcome to report; the case says whether the platform is told that a retry makes
// sense.
TEST_F(ImportsTest, FailedUploadsAreReportedWithTheirRetryability) {
  struct Case {
    std::string name;
    std::function<std::string(ImportsTest&)> setUp;  // returns the requested content ID
    std::string wantMessagePart;
    bool wantRetryable;
  } cases[] = {
      {"file gone from the store",
       [](ImportsTest& t) {
         std::string id = t.addRecording("gone.mcap");
         // The index row stays, so the lookup succeeds and the failure comes from opening the
         // stored file.
         fs::remove(t.dir_.path() / "store" / kBucket / "gone.mcap");
         return id;
       },
       "recording not found in storage", false},
      {"not in the index", [](ImportsTest&) { return std::string(32, 'a'); },
       "failed to look up recording aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa: recording not in index",
       false},
      {"marked deleted",
       [](ImportsTest& t) {
         std::string id = t.addRecording("old.mcap");
         // The row is still there but marked deleted, and the lookup treats it like a missing one.
         // The update has no condition, which is fine because the loop empties the table before
         // each case.
         t.exec("update recordings set deleted_at = '2024-01-01T00:00:00Z'");
         return id;
       },
       "recording not in index", false},
      {"network failure during the upload",
       [](ImportsTest& t) {
         t.client_->importFn = [](const std::string&, const std::string&) {
           return Status(Fail("failed to execute upload request: connection reset"));
         };
         return t.addRecording("net.mcap");
       },
       "failed to import recording to hosted platform: failed to execute upload request: "
       "connection reset",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by an earlier case would add outcomes to this one, and the checks below expect
    // exactly one.
    exec("delete from recordings");
    exec("delete from import_requests");
    // A new client gives an empty patch list and no upload hook. It has to be in place before
    // setUp, which may install a hook on it, and before the settings for the controller are made.
    client_ = std::make_shared<FakeClient>();
    LogCapture logs;
    double imported = metrics::agent().recordings_imported.value();
    double failures = metrics::agent().recordings_import_failures.value();
    std::string id = c.setUp(*this);
    request(id);

    ASSERT_TRUE(imports(hosted())->ImportRecordings(ctx_).ok());
    auto outcomes = reported();
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].Error.has_value());
    EXPECT_NE(outcomes[0].Error->Message.find(c.wantMessagePart), std::string::npos)
        << outcomes[0].Error->Message;
    EXPECT_EQ(outcomes[0].Error->Retryable, c.wantRetryable);
    EXPECT_EQ(count("select count(*) from import_requests"), 0) << "reported once, then forgotten";
    // A reported failure is a reported import outcome, and a failure of its own.
    EXPECT_EQ(metrics::agent().recordings_imported.value(), imported + 1);
    EXPECT_EQ(metrics::agent().recordings_import_failures.value(), failures + 1);
    // The retryable case gives its message in full, so its log line can be matched exactly. The
    // other cases may give just a fragment, and for them the line is not checked.
    auto lines = logs.withMessage("Failed to import recording " + id + ": " +
                                  (c.wantRetryable ? c.wantMessagePart : ""));
    if (c.wantRetryable) {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

// The table above looks for a part of the message; here the whole text is compared, so any prefix
// added on the way to the platform would show.
TEST_F(ImportsTest, MissingFileMessageIsExact) {
  std::string id = addRecording("gone.mcap");
  fs::remove(dir_.path() / "store" / kBucket / "gone.mcap");
  request(id);
  ASSERT_TRUE(imports(hosted())->ImportRecordings(ctx_).ok());
  auto outcomes = reported();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Error->Message, "recording not found in storage");
}

// Upload and report are separate steps. When the report is refused, the row has to stay so that
// the outcome is sent later, and its uploaded flag has to be set so that the later pass sends the
// outcome without the file.
TEST_F(ImportsTest, FailedReportKeepsTheRequestAndNeverUploadsTwice) {
  LogCapture logs;
  std::string id = addRecording("a.mcap");
  request(id);
  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) {
    return Status(Fail("unexpected 500 patch response status: oops"));
  };
  auto imp = imports(hosted());
  double imported = metrics::agent().recordings_imported.value();
  Status st = imp->ImportRecordings(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to patch recordings: unexpected 500 patch response status: oops");
  EXPECT_EQ(count("select count(*) from import_requests where uploaded = 't'"), 1);

  client_->patchRecordings = [](const platform::PatchRecordingsRequest&) { return OkStatus(); };
  ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
  EXPECT_EQ(client_->count("Import "), 1u);
  EXPECT_EQ(logs.withMessage("Skipping reupload of recording " + id).size(), 1u);
  // Counted once: the report the platform refused is not, the skipped re-upload's is.
  EXPECT_EQ(metrics::agent().recordings_imported.value(), imported + 1);
  auto outcomes = reported();
  // The fake also records the patch it refused, so the list holds both attempts and index 1 is the
  // accepted one.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[1].Error.has_value());
  EXPECT_EQ(count("select count(*) from import_requests"), 0);
}

// The index refuses the uploaded flag after a successful upload: the pass fails, and the
// next one, by this agent or by one started afresh on the same folders, reports the upload
// without sending the recording again.
TEST_F(ImportsTest, AnUploadWhoseFlagTheIndexRefusedIsNeverSentAgain) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "restarted agent" : "same agent");
    exec("delete from import_requests");
    client_ = std::make_shared<FakeClient>();
    LogCapture logs;
    // The recordings are not cleared between the rounds, so each round uses a path of its own.
    std::string id = addRecording(restarted ? "r/a.mcap" : "s/a.mcap");
    request(id);
    ImportSettings f = hosted();
    fs::create_directories(dir_.path() / "var");  // the vardir; its uploads/ is made
    f.uploadStateDir = (dir_.path() / "var" / "uploads").string();
    // Blocks changes to the uploaded column alone: inserting and deleting requests still work. The
    // upload has succeeded by the time the abort comes, so the row goes on saying that the file
    // was not sent.
    exec(
        "create trigger no_flag before update of uploaded on import_requests begin select "
        "raise(abort, 'disk I/O error'); end");
    auto ctl = imports(f);
    Status st = ctl->ImportRecordings(ctx_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "failed to mark import request uploaded: disk I/O error");
    EXPECT_TRUE(client_->patches().empty()) << "nothing reported yet";
    exec("drop trigger no_flag");

    // A new controller has none of the old one's memory, and the row does not carry the flag. What
    // is left to tell it of the finished upload is what the first one kept under uploadStateDir.
    if (restarted) ctl = imports(f);
    ASSERT_TRUE(ctl->ImportRecordings(ctx_).ok());
    EXPECT_EQ(client_->count("Import "), 1u);
    EXPECT_EQ(logs.withMessage("Skipping reupload of recording " + id).size(), 1u);
    auto outcomes = reported();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].Error.has_value());
    EXPECT_EQ(count("select count(*) from import_requests"), 0);
    // Once the outcome is reported, the note of the finished upload has to go too; the folder may
    // be missing or empty.
    EXPECT_TRUE(!fs::exists(f.uploadStateDir) || fs::is_empty(f.uploadStateDir));
  }
}

// In the self-managed mode the recording becomes an object in the inbox bucket. A known recording
// ID is put before the path, so rec1 and a/b.mcap give recordingId=rec1/a/b.mcap, and the metadata
// says whether a device or a site sent it.
TEST_F(ImportsTest, SelfManagedWritesTheInboxObjectWithItsMetadata) {
  struct Case {
    std::string name;
    std::optional<std::string> recordingID;
    bool site;
    std::string wantName;
  } cases[] = {
      {"device, known recording ID", "rec1", false, "recordingId=rec1/a/b.mcap"},
      {"device, no recording ID", std::nullopt, false, "a/b.mcap"},
      {"site", "rec2", true, "recordingId=rec2/a/b.mcap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("delete from recordings");
    // The first "inbox" is the folder of the store, the second the bucket in it. Emptying it keeps
    // an object from an earlier case from satisfying this one's checks.
    fs::remove_all(dir_.path() / "inbox" / "inbox");
    std::string id = addRecording("a/b.mcap");
    if (c.recordingID) exec("update recordings set recording_id = $1", {*c.recordingID});
    request(id, "dev-7", "robot-7");
    ImportSettings f = importSettings();
    if (c.site) f.siteID = "site-3";
    ASSERT_TRUE(imports(f)->ImportRecordings(ctx_).ok());

    auto md = inbox_->Metadata(ctx_, "inbox", c.wantName);
    ASSERT_TRUE(md.ok()) << md.error().message();
    storage::MetadataMap want = {{"tarnwick_content_id", id}, {"tarnwick_device_id", "dev-7"}};
    // The two keys exclude each other. The maps are compared as a whole, so a site upload that
    // also carried the device key would fail.
    if (c.site) {
      want["tarnwick_site_id"] = "site-3";
    } else {
      want["tarnwick_reported_by_device"] = "true";
    }
    EXPECT_EQ(storage::testing::withoutChecksum(*md, "bytes of a/b.mcap"), want)
        << "the checksum of what the inbox holds joins them";
    std::ifstream in(dir_.path() / "inbox" / "inbox" / c.wantName);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "bytes of a/b.mcap");
  }
}

// The uploads done, the memory they freed is given back (the caches asked to shrink) once
// for the whole drain; a poll with nothing to import gives nothing back.
TEST_F(ImportsTest, OneCallDrainsEveryRequestWithItsOwnReport) {
  // One call has to work through all pending requests, with a patch for each: three uploads give
  // three patches of one outcome, not one patch of three.
  std::vector<std::string> ids;
  for (const char* p : {"1.mcap", "2.mcap", "3.mcap"}) {
    ids.push_back(addRecording(p));
    request(ids.back());
  }
  std::atomic<int> shrinks{0};
  // The callback refers to shrinks, which is declared first and therefore outlives the handle kept
  // here.
  auto shrinker = addCacheShrinker([&] { ++shrinks; });
  auto imp = imports(hosted());
  ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
  EXPECT_EQ(client_->count("Import "), 3u);
  EXPECT_EQ(client_->patches().size(), 3u);
  for (const auto& p : client_->patches())
    EXPECT_EQ(p.PendingUploads.size(), 1u);
  EXPECT_EQ(count("select count(*) from import_requests"), 0);
  EXPECT_EQ(shrinks.load(), 1);
  ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
  EXPECT_EQ(shrinks.load(), 1) << "nothing imported, nothing given back";
}

// The text has to match exactly: "Hosted" is refused for its capital and "on-prem " for its
// trailing space. The refusal quotes the text as given, and its list of choices names on-prem but
// not the accepted spelling self-managed.
TEST(SiteModeTest, ParsedOnceWithItsTwoSpellingsOfSelfManaged) {
  struct Case {
    const char* text;
    std::optional<SiteMode> want;  // nullopt: refused
  } cases[] = {
      {"hosted", SiteMode::kHosted},
      {"self-managed", SiteMode::kSelfManaged},
      {"on-prem", SiteMode::kSelfManaged},
      {"Hosted", std::nullopt},
      {"", std::nullopt},
      {"on-prem ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto mode = parseSiteMode(c.text);
    if (c.want) {
      ASSERT_TRUE(mode.ok()) << mode.error().message();
      EXPECT_EQ(*mode, *c.want);
      continue;
    }
    ASSERT_FALSE(mode.ok());
    EXPECT_EQ(mode.error().message(), std::string("Invalid primary site mode '") + c.text +
                                          "' (choices are hosted, on-prem)");
  }
}

}  // namespace
}  // namespace tarnwick::controller::testing

namespace tarnwick::controller::testing {
namespace {

// An inbox that records the upload states the controller hands it and the uploads it is
// asked to give up; the data goes to the local inbox.
class ResumingInbox final : public DeleteHookStore {
 public:
  using DeleteHookStore::DeleteHookStore;
  // Notes the state it was given before touching the data, so the state is on record even when the
  // upload fails later. The data then goes through the plain Put, which means this store does not
  // write a state file itself; a test that needs one saves it in midway.
  Status PutResumable(const Context& c, const std::string& b, const std::string& p,
                      ReadSeekCloser& d, const std::vector<std::string>& m,
                      const storage::UploadStateFile& state) override {
    states.push_back({state.path(), state.expected()});
    if (midway) {
      // Some of the file goes out before midway runs.
      char buf[1024];
      // These bytes are read from the source and then dropped. Reading them puts midway after the
      // start of the upload, so a change it makes to the file happens while the source is in use.
      auto n = d.read(buf, sizeof buf);
      if (!n.ok()) return Fail(n.error());
      midway();
      // Put has to start from the first byte again, or the object would lack what was read above.
      auto back = d.seek(0, Whence::kStart);
      if (!back.ok()) return Fail(back.error());
    }
    return Put(c, b, p, d, m);
  }
  // Left empty by default, in which case the upload goes straight to Put. It runs inside
  // PutResumable, before Put is called.
  std::function<void()> midway;
  // Keeps the token and does not pass the call on, so tests can see exactly which uploads were
  // given up.
  void AbortResumable(const Context&, const storage::UploadState& state) override {
    aborted.push_back(state.resumeToken);
  }
  // The path of the state file, paired with the state the controller expects to find in it.
  std::vector<std::pair<std::string, storage::UploadState>> states;
  std::vector<std::string> aborted;
};

class ResumableImportsTest : public ImportsTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, because the recording inbox wraps its inbox_.
    ImportsTest::SetUp();
    inbox = std::make_shared<ResumingInbox>(inbox_);
    fs::create_directories(dir_.path() / "var");
  }
  // Self-managed imports with resumable uploads turned on. Only var/ exists at this point;
  // uploads/ below it is left for the code under test to create.
  ImportSettings resuming() {
    ImportSettings f = importSettings();
    f.inboxStore = inbox;
    f.inboxProvider = "s3_compatible";
    f.uploadStateDir = (dir_.path() / "var" / "uploads").string();
    return f;
  }
  std::shared_ptr<ResumingInbox> inbox;
};

TEST_F(ResumableImportsTest, UploadStateNamesTheDestinationAndTheFileAsStatted) {
  // A time with nanoseconds, so that the comparison of the source identity below would catch a
  // change time cut to seconds or microseconds.
  TimePoint ctime = UTCTimeFromUnixNanos(1709622489123456789LL);
  std::string id = addRecording("a/b.mcap", nullptr, false, ctime);
  exec("update recordings set recording_id = 'rec1'");
  // A finished import removes its request, so the same one can be queued again. The first two
  // rounds differ in nothing and must lead to the same state file; the third changes just the
  // device.
  for (const char* device : {"dev-7", "dev-7", "dev-8"}) {
    request(id, device, "robot-7");
    ASSERT_TRUE(imports(resuming())->ImportRecordings(ctx_).ok());
  }
  ASSERT_EQ(inbox->states.size(), 3u);
  const storage::UploadState& s = inbox->states[0].second;
  EXPECT_EQ(s.provider, "s3_compatible");
  EXPECT_EQ(s.bucket, "inbox");
  EXPECT_EQ(s.key, "recordingId=rec1/a/b.mcap");
  // "bytes of a/b.mcap" is 9 + 8 = 17 bytes. Size and change time together tell a later attempt
  // whether the saved state still belongs to this file.
  EXPECT_EQ(s.source, (storage::SourceIdentity{17, ctime})) << "size and change time of Stat";
  EXPECT_TRUE(inbox->states[0].first.starts_with(resuming().uploadStateDir + "/"));
  EXPECT_EQ(inbox->states[0].first, inbox->states[1].first) << "the same request finds its state";
  EXPECT_NE(inbox->states[0].first, inbox->states[2].first) << "another device's is its own";
}

TEST_F(ResumableImportsTest, WithoutAStateFolderUploadsStartOver) {
  request(addRecording("a.mcap"));
  ImportSettings f = resuming();
  // With no folder to keep states in, the controller uses the plain Put: the wrapper records no
  // state, yet the object arrives.
  f.uploadStateDir.clear();
  ASSERT_TRUE(imports(f)->ImportRecordings(ctx_).ok());
  EXPECT_TRUE(inbox->states.empty());
  EXPECT_TRUE(fs::exists(dir_.path() / "inbox" / "inbox" / "a.mcap"));
}

TEST_F(ResumableImportsTest, ExpiredUploadsAreGivenUpByTheirOwnStoreOnly) {
  ImportSettings f = resuming();
  // Saves a state under a name of its own: the token is also the key that goes into the file name,
  // so the four calls below make four files.
  auto save = [&](const std::string& provider, const std::string& token, std::chrono::hours age,
                  const std::string& bucket = "inbox") {
    storage::UploadState s{provider, bucket,  token,         {1, TimePoint{}},
                           token,    5 << 20, nowUTC() - age};
    storage::UploadStateFile file(f.uploadStateDir,
                                  storage::uploadStateName(provider, bucket, token, "c", "d"), s);
    EXPECT_TRUE(file.save(s).ok());
  };
  save("s3_compatible", "old", std::chrono::hours(100));
  save("s3_compatible", "young", std::chrono::hours(1));
  save("azure", "other-store", std::chrono::hours(100));
  save("s3_compatible", "other-bucket", std::chrono::hours(100), "someone-elses");
  // Of the four, "old" alone is both past the age limit and from this inbox's provider and bucket,
  // so it alone is aborted at the store. The limit lies somewhere between the 1 and 100 hours used
  // here.
  imports(f)->ExpireUploadStates(ctx_);
  EXPECT_EQ(inbox->aborted, std::vector<std::string>{"old"});
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.uploadStateDir))
    ++left;
  // Three of the four files go, including the expired ones of another provider and another bucket:
  // their state is dropped without asking this store to abort an upload it does not hold.
  EXPECT_EQ(left, 1u) << "only the young state stays";
}

}  // namespace
}  // namespace tarnwick::controller::testing

namespace tarnwick::controller::testing {
namespace {

fs::path recordingFixture(const std::string& name) {
  return fs::path(TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures" / name;
}

// Recordings indexed from real files through the real store: what goes up under a content ID
// is the file indexed under it, or nothing.
class ChangedRecordingImportsTest : public ResumableImportsTest {
 protected:
  // Both modes read through the real local store, so file identities and change times come from
  // the file system and not from a fake.
  ImportSettings real(bool hostedMode) {
    ImportSettings f = hostedMode ? hosted() : resuming();
    f.store = local_;
    return f;
  }
  fs::path file(const std::string& path) { return dir_.path() / "store" / kBucket / path; }
  // Indexes a copy of the MCAP fixture at path and asks for its import; its content ID.
  std::string indexAndRequest(const std::string& path) {
    fs::create_directories(file(path).parent_path());
    fs::copy_file(recordingFixture("zstd_chunks.mcap"), file(path),
                  fs::copy_options::overwrite_existing);
    EXPECT_TRUE(ingestion(local_)->IngestFromPath(ctx_, "robot-1", path, false).ok());
    auto rows = db_->GetLiveRecordingsAt(ctx_, kBucket, path);
    // Exactly one live row is expected. If there is none, the failure is recorded and an empty ID
    // is returned, without reading from an empty list.
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    std::string id = rows.ok() && !rows->empty() ? rows->front().ContentID : "";
    request(id);
    return id;
  }
  // Empty when the query fails, when no live row has the path, and also when more than one has.
  // Comparing the result with an ID therefore also checks that the path has a single live
  // recording.
  std::string liveContentIDAt(const std::string& path) {
    auto rows = db_->GetLiveRecordingsAt(ctx_, kBucket, path);
    return rows.ok() && rows->size() == 1 ? rows->front().ContentID : "";
  }
  bool inboxHolds(const std::string& path) {
    return fs::exists(dir_.path() / "inbox" / "inbox" / path);
  }
};

// Between the request and the import the path comes to hold another recording. Sending it would
// store the wrong data under the old content ID, so the import has to notice, send nothing and
// retire the old row.
TEST_F(ChangedRecordingImportsTest, AFileReplacedBeforeItsImportGoesNowhereAndIsANewRecording) {
  for (bool hostedMode : {true, false}) {
    SCOPED_TRACE(hostedMode ? "hosted" : "inbox");
    auto imp = imports(real(hostedMode));
    // Files, rows and client_ are kept from the first round, so the second one needs another path.
    const std::string path = hostedMode ? "h/run.mcap" : "i/run.mcap";
    std::string id = indexAndRequest(path);
    // Another recording takes the path, by rename, before the import.
    fs::copy_file(recordingFixture("lz4_chunks.mcap"), file(path) += ".tmp");
    // The rename puts a different file in place in one step, rather than new bytes in the old one,
    // so the path leads to a file with another identity.
    fs::rename(fs::path(file(path)) += ".tmp", file(path));
    // client_ serves both rounds, so the list already holds the first round's outcome when the
    // second begins.
    size_t before = reported().size();
    ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
    auto outcomes = reported();
    ASSERT_EQ(outcomes.size(), before + 1);
    const auto& outcome = outcomes.back();
    EXPECT_EQ(outcome.ContentID, id);
    ASSERT_TRUE(outcome.Error.has_value()) << "reported as failed";
    EXPECT_FALSE(outcome.Error->Retryable) << "the recording indexed under it is gone";
    EXPECT_NE(outcome.Error->Message.find("is not the file indexed as recording " + id),
              std::string::npos)
        << outcome.Error->Message;
    EXPECT_EQ(client_->count("Import " + path + " device-1 " + id), 0u);
    // Both shapes an object name could take are checked, with a recording ID prefix and without.
    EXPECT_FALSE(inboxHolds("recordingId=/" + path));
    EXPECT_FALSE(inboxHolds(path));
    // The old row is marked deleted together with deleted_by_other, which tells later deletion
    // passes that the file at this path is not theirs to remove.
    EXPECT_EQ(count("select count(*) from recordings where content_id = $1 and deleted_at is not "
                    "null and deleted_by_other",
                    {id}),
              1)
        << "the old recording is gone, its file (the new one) left alone";
    // The file at the path is indexed as what it is: at once, or, when it has the old
    // file's creation time (replaced within one tick of the file system's clock, as here
    // at times), once retention has removed the old row.
    if (liveContentIDAt(path).empty()) {
      RetentionSettings rs = retentionSettings();
      rs.store = local_;
      auto ret = retention(rs);
      // The collection pass goes first and the physical deletes after it, which clears the old row
      // out of the way of the new file. The file has to survive both, as checked at the end.
      ASSERT_TRUE(ret->CollectGarbage(ctx_, std::nullopt).ok());
      ASSERT_TRUE(ret->RunPhysicalDeletes(ctx_).ok());
    }
    std::string now = liveContentIDAt(path);
    EXPECT_FALSE(now.empty()) << "the file at the path is indexed as what it is";
    EXPECT_TRUE(fs::exists(file(path)));
  }
}

// A chmod moves the change time and leaves the content and the modification time alone. The
// importer cannot take the new change time as proof of another recording, or a harmless permission
// change would lose the upload.
TEST_F(ChangedRecordingImportsTest, AChmodBeforeTheImportStillUploadsTheRecording) {
  auto imp = imports(real(false));
  std::string id = indexAndRequest("run.mcap");
  // Lets the file system clock move on, so that the change time set by the chmod differs from the
  // one indexed.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(file("run.mcap"), fs::perms(0600));
  ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
  auto outcomes = reported();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].Error.has_value()) << outcomes[0].Error->Message;
  ASSERT_TRUE(inboxHolds("run.mcap"));
  std::ifstream a(dir_.path() / "inbox" / "inbox" / "run.mcap", std::ios::binary);
  std::ifstream b(recordingFixture("zstd_chunks.mcap"), std::ios::binary);
  // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print two binary files.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(a), {}) ==
              std::string(std::istreambuf_iterator<char>(b), {}));
  EXPECT_EQ(liveContentIDAt("run.mcap"), id) << "still the one recording";
}

// Bytes rewritten in place with the length and the modification time put back leave the
// identity as it was; the summary read again no longer is the one indexed.
TEST_F(ChangedRecordingImportsTest, ASummaryThatIsNotTheIndexedOneMakesANewRecording) {
  auto imp = imports(real(false));
  std::string id = indexAndRequest("run.mcap");
  // Alters the index instead of the file: the row now claims a start in 2001 that the file's
  // summary does not have. To the importer this looks the same as a file whose summary changed.
  exec("update recordings set data_start = '2001-01-01T00:00:00Z' where content_id = $1", {id});
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::permissions(file("run.mcap"), fs::perms(0600));  // moves the change time
  ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
  auto outcomes = reported();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].Error.has_value());
  EXPECT_FALSE(outcomes[0].Error->Retryable);
  EXPECT_NE(outcomes[0].Error->Message.find("its summary is not the one indexed"),
            std::string::npos)
      << outcomes[0].Error->Message;
  EXPECT_FALSE(inboxHolds("run.mcap"));
  // The old ID must no longer be live at this path; the check also holds when no row is live
  // there.
  EXPECT_NE(liveContentIDAt("run.mcap"), id);
}

// Rewritten in place during the upload, its length and modification time put back: the
// upload fails before the inbox holds an object, and its resumable upload is given up.
TEST_F(ChangedRecordingImportsTest, ARewriteDuringTheUploadFailsAndGivesUpTheResumableUpload) {
  ImportSettings f = real(false);
  auto imp = imports(f);
  std::string id = indexAndRequest("run.mcap");
  const std::string key = "run.mcap";
  // The hook is set after the controller is built. Both share the same inbox object, so the upload
  // still finds it.
  inbox->midway = [&] {
    // The store saved its state, as a resumable upload does once it has begun.
    storage::UploadState s{"s3_compatible", "inbox", key,     {1, TimePoint{}},
                           "upload-1",      5 << 20, nowUTC()};
    // The name is made from the same provider, bucket, key, content ID and device as the importer
    // uses. With any of them different the importer would not find the state, and upload-1 would
    // not be given up.
    storage::UploadStateFile state(
        f.uploadStateDir, storage::uploadStateName("s3_compatible", "inbox", key, id, "device-1"),
        s);
    // An ASSERT in here leaves just the lambda. The upload then goes on, and the checks after the
    // import still run.
    ASSERT_TRUE(state.save(s).ok());
    // The times are taken before the write, since they are what is put back afterwards.
    struct stat st {};
    ASSERT_EQ(::stat(file(key).c_str(), &st), 0);
    // Opening for both reading and writing keeps the existing content. The 9 bytes of "rewritten"
    // replace as many in the middle of the file, so its length stays the same.
    std::fstream out(file(key), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(st.st_size / 2);
    out << "rewritten";
    // Closing flushes the write. Left to the destructor, it would happen after the times are
    // restored and move the modification time again.
    out.close();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Restores the access and modification times. The call itself updates the change time, which
    // cannot be set this way, so that remains as the trace of the rewrite.
    ASSERT_EQ(::utimensat(AT_FDCWD, file(key).c_str(), times, 0), 0);
  };
  ASSERT_TRUE(imp->ImportRecordings(ctx_).ok());
  auto outcomes = reported();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].Error.has_value());
  EXPECT_TRUE(outcomes[0].Error->Retryable) << "a later upload sends one whole version";
  EXPECT_NE(outcomes[0].Error->Message.find("was changed while it was uploaded"), std::string::npos)
      << outcomes[0].Error->Message;
  EXPECT_FALSE(inboxHolds(key)) << "no object mixes the two versions";
  // The token comes from the state saved in the hook, which shows that the importer read the state
  // file back before giving the upload up.
  EXPECT_EQ(inbox->aborted, std::vector<std::string>{"upload-1"});
  EXPECT_FALSE(fs::exists(f.uploadStateDir) && !fs::is_empty(f.uploadStateDir))
      << "the resumable state is gone";
  EXPECT_EQ(liveContentIDAt(key), id) << "same identity, same summary: still the recording";
}

}  // namespace
}  // namespace tarnwick::controller::testing
