// Recording submission: batches along the row IDs, the request's form, rejections,
// automatic import requests and what each failure leaves behind.
#include "controller/submission.h"
#include "controller/sync_fixture.h"
#include "metrics/metrics.h"
#include "platform/messages.h"
#include "util/hash.h"

namespace tarnwick::controller::testing {
namespace {

using database::testing::summaryWith;
using database::testing::topic;

// Submission with a device token (own device robot-1 / device-1) unless changed.
class SubmitTest : public SyncTest {
 public:
  // The filled deviceInfo is what makes this the device-token case. Tests for a site token call
  // reset() on it, and the device then has to be looked up by name through the client. Batch size
  // and byte bound keep their defaults here, so a test that depends on either sets it on the
  // returned copy.
  SubmissionSettings settings() {
    SubmissionSettings s;
    s.db = db_;
    s.client = client_;
    s.deviceInfo = DeviceInfo{"robot-1", "device-1"};
    return s;
  }
  std::unique_ptr<Submission> submission(SubmissionSettings s) {
    return std::make_unique<Submission>(std::move(s));
  }
  std::unique_ptr<Submission> submission() { return submission(settings()); }
};

// An empty index is a successful pass, not an error. No row appears in recording_reports either,
// so a pass must cope with there being no earlier mark to start from.
TEST_F(SubmitTest, NothingNewPostsNothing) {
  auto sub = submission();
  ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());
  EXPECT_EQ(client_->count("PostRecordings"), 0u);
  EXPECT_EQ(count("select count(*) from recording_reports"), 0);
}

// Each pass sends at most one batch here and resumes behind the last reported row ID: 60
// recordings with a limit of 25 give 25, 25 and then the remaining 10.
TEST_F(SubmitTest, SixtyRecordingsGoAsTwentyFiveTwentyFiveAndTen) {
  for (int i = 0; i < 60; ++i)
    addRecording("r" + std::to_string(i) + ".mcap");
  SubmissionSettings f = settings();
  f.recordingSubmissionBatchSize = 25;
  auto sub = submission(f);
  // Four passes for three batches: the last one finds nothing behind the mark and must post
  // nothing, which the count of 3 below confirms.
  for (int pass = 0; pass < 4; ++pass)
    ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());

  auto posts = client_->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].Recordings.size(), 25u);
  EXPECT_EQ(posts[1].Recordings.size(), 25u);
  EXPECT_EQ(posts[2].Recordings.size(), 10u);
  EXPECT_EQ(posts[0].Recordings[0].Path, "r0.mcap");
  // Index 9 of the third batch is recording 25 + 25 + 9 = 59, the last one added, so the order of
  // insertion holds across batches.
  EXPECT_EQ(posts[2].Recordings[9].Path, "r59.mcap");
  // The mark has to reach the highest row ID. If it stopped short, a later pass would post the
  // tail again.
  EXPECT_EQ(count("select max(last_reported_recording_id) from recording_reports"),
            count("select max(id) from recordings"));
  EXPECT_EQ(count("select sum(submission_count) from recording_reports"), 60);
  // The fake accepts each recording with an ID by default, and that ID must be stored for all 60
  // rows.
  EXPECT_EQ(count("select count(*) from recordings where recording_id is null"), 0);
}

// Three topics over two recordings use only two different schema texts, so the request holds two
// map entries keyed by the MD5 of the text. The third recording has no summary and covers the form
// without topics.
TEST_F(SubmitTest, RequestCarriesTheStoredFieldsAndEachSchemaOnce) {
  auto shared = summaryWith({topic("/a", "shared-schema"), topic("/b", "")});
  auto other = summaryWith({topic("/a", "shared-schema")});
  std::string first = addRecording("one.mcap", &shared);
  addRecording("two.mcap", &other);
  addRecording("three.mcap");
  ASSERT_TRUE(submission()->SubmitRecordings(ctx_).ok());

  auto posts = client_->posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto& req = posts[0];
  EXPECT_EQ(req.SchemasByTopicVersion.size(), 2u);
  EXPECT_EQ(req.SchemasByTopicVersion.at(HexMD5("shared-schema")), "shared-schema");
  // An empty schema text still gets its own entry, so the topic that refers to it by hash can be
  // resolved like the others.
  EXPECT_EQ(req.SchemasByTopicVersion.at(HexMD5("")), "");
  const platform::PostRecording& item = req.Recordings[0];
  EXPECT_EQ(item.ContentID, first);
  EXPECT_EQ(item.DeviceName, "robot-1");
  // Fractions of a second are written without trailing zeros, and a whole second has no fraction
  // at all, as the end time below shows.
  EXPECT_EQ(item.DataStart, "2024-03-05T07:08:09.5Z");
  EXPECT_EQ(item.DataEnd, "2024-03-05T07:08:10Z");
  ASSERT_EQ(item.Topics.size(), 2u);
  std::string body = platform::encodeBody(req);
  // The size travels as a JSON string, not a number. The fixture writes "bytes of " (9 characters)
  // followed by the path "one.mcap" (8), which makes 17.
  EXPECT_NE(body.find("\"sizeInBytes\":\"17\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"topics\":[]"), std::string::npos) << "a recording without topics";
}

// The deletion mark is set before the first pass, so the row lies within the range of IDs that the
// pass covers but has to be left out of the request.
TEST_F(SubmitTest, MarkedDeletedBeforeReportIsNeverPosted) {
  addRecording("gone.mcap");
  std::string kept = addRecording("kept.mcap");
  exec("update recordings set deleted_at = '2024-01-01T00:00:00Z' where path = 'gone.mcap'");
  ASSERT_TRUE(submission()->SubmitRecordings(ctx_).ok());
  auto posts = client_->posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].Recordings.size(), 1u);
  EXPECT_EQ(posts[0].Recordings[0].ContentID, kept);
}

// One response both accepts and rejects. The accepted recording gets an import request, the
// rejected one only a log line, and both count as reported.
TEST_F(SubmitTest, RejectedAutoImportRecordingGetsNoRequestAndIsNotPostedAgain) {
  LogCapture logs;
  std::string rejected = addRecording("bad.mcap", nullptr, /*autoImport=*/true);
  std::string accepted = addRecording("good.mcap", nullptr, /*autoImport=*/true);
  client_->postRecordings = [&](const platform::PostRecordingsRequest&) {
    platform::PostRecordingsResponse r;
    r.Data.push_back({accepted, "rec-good"});
    r.Errors.push_back({rejected, "unsupported"});
    // The response may name a content ID that was not in the batch. Such an entry must neither
    // fail the pass nor add a second "Recording rejected" line.
    r.Errors.push_back({"0123456789abcdef0123456789abcdef", "not in this batch"});
    return Result<platform::PostRecordingsResponse>(r);
  };
  auto sub = submission();
  ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());
  // The second pass shows that a rejection moves the mark too: the number of posts stays at 1.
  ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());

  EXPECT_EQ(client_->count("PostRecordings"), 1u);
  EXPECT_EQ(count("select count(*) from import_requests"), 1);
  // With a device token, the device of the import request comes from the settings, and no lookup
  // is needed to fill it in.
  EXPECT_EQ(count("select count(*) from import_requests where content_id = $1 and device_id = "
                  "'device-1' and device_name = 'robot-1'",
                  {accepted}),
            1);
  auto lines = logs.withMessage("Recording rejected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["severity"], "ERROR");
  EXPECT_EQ(lines[0]["bucket"], kBucket);
  EXPECT_EQ(lines[0]["path"], "bad.mcap");
  EXPECT_EQ(lines[0]["error"], "unsupported");
  // Only the presence of the creation time is checked, because the fixture makes that value up.
  EXPECT_TRUE(lines[0].contains("ctime"));
}

// Without deviceInfo, the ID of the device is fetched by the name stored with the recording. Only
// recordings marked for automatic import need it, so robot-c must not be looked up.
TEST_F(SubmitTest, SiteTokenLooksUpEachAutoImportDevice) {
  std::string a = addRecording("a.mcap", nullptr, true, {}, "robot/a");
  std::string b = addRecording("b.mcap", nullptr, true, {}, "robot/a");
  addRecording("c.mcap", nullptr, false, {}, "robot-c");
  SubmissionSettings f = settings();
  f.deviceInfo.reset();
  ASSERT_TRUE(submission(f)->SubmitRecordings(ctx_).ok());
  EXPECT_EQ(client_->count("GetDevice robot/a"), 2u) << "looked up once per recording";
  // The count goes by prefix, so this one covers lookups of any device. It equals the count for
  // robot/a, which rules out a lookup of robot-c.
  EXPECT_EQ(client_->count("GetDevice"), 2u);
  for (const std::string& id : {a, b}) {
    // The fake answers a lookup with "id-" plus the name, so robot/a becomes id-robot/a.
    EXPECT_EQ(count("select count(*) from import_requests where content_id = $1 and device_id = "
                    "'id-robot/a' and device_name = 'robot/a'",
                    {id}),
              1);
  }
}

// The pass stores its results all or nothing. If one lookup fails, no import request, no recording
// ID and no mark may remain, so that a later pass can handle the whole batch again.
TEST_F(SubmitTest, FailedDeviceLookupStoresNothingOfThePass) {
  addRecording("a.mcap", nullptr, true, {}, "robot-x");
  client_->getDevice = [](const std::string&) {
    return Result<platform::GetDeviceResponse>(Fail("got 404 response fetching device: gone"));
  };
  SubmissionSettings f = settings();
  f.deviceInfo.reset();
  Status st = submission(f)->SubmitRecordings(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to look up device robot-x: got 404 response fetching device: gone");
  EXPECT_EQ(count("select count(*) from import_requests"), 0);
  EXPECT_EQ(count("select count(*) from recordings where recording_id is not null"), 0);
  EXPECT_EQ(count("select count(*) from recording_reports"), 0);
}

TEST_F(SubmitTest, FailedPostChangesNothingAndIsRetried) {
  addRecording("a.mcap");
  // The timer lives outside the fixture and may already hold samples, so the test compares with
  // the count taken here and not with zero.
  auto& timer = metrics::agent().control_plane_post_recordings_ms;
  uint64_t before = timer.snapshot().count;
  client_->postRecordings = [](const platform::PostRecordingsRequest&) {
    return Result<platform::PostRecordingsResponse>(Fail("unexpected 503 post response: busy"));
  };
  auto sub = submission();
  Status st = sub->SubmitRecordings(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to post recordings: unexpected 503 post response: busy");
  EXPECT_EQ(timer.snapshot().count, before) << "a failed post is not timed";
  EXPECT_EQ(count("select count(*) from recording_reports"), 0);

  // This restores the default answer by copying it from a fresh fake. The default captures
  // nothing, so it stays valid after the temporary is gone.
  client_->postRecordings = FakeClient().postRecordings;
  ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());
  // The fake records a request before it answers, so the failed attempt counts as well: one failed
  // post and one retry make 2.
  EXPECT_EQ(client_->posts().size(), 2u);
  EXPECT_EQ(client_->posts()[1].Recordings.size(), 1u);
  EXPECT_EQ(timer.snapshot().count, before + 1);
}

TEST_F(SubmitTest, MissingTopicsFailTheFormWithoutTheCause) {
  addRecording("a.mcap");
  // Dropping the table makes the topic query fail while the recordings themselves can still be
  // read, so the error arises when the request is put together.
  exec("drop table recording_topics");
  Status st = submission()->SubmitRecordings(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to form recording submission: failed to find "
                                       "topics for recording ",
                                       0),
            0u)
      << st.error().message();
  // The message must end after the content ID, which has 32 characters. Any text of the underlying
  // database error would make it longer.
  EXPECT_EQ(st.error().message().size(),
            std::string("failed to form recording submission: failed to find topics for "
                        "recording ")
                    .size() +
                32);
}

// A batch is bounded in bytes as well as in count: recordings with large schemas go in
// smaller batches, each body within the bound, and every recording is reported once.
TEST_F(SubmitTest, BatchesAreBoundedInBytes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // Each recording has its own letter in the schema, so no two schemas are equal and none can be
    // shared within a batch.
    auto big = summaryWith({topic("/big", std::string(30000, static_cast<char>('a' + i)))});
    ids.push_back(addRecording("big" + std::to_string(i) + ".mcap", &big));
  }
  SubmissionSettings f = settings();
  // Three raw schemas come to 90000 bytes, below this bound, yet two per batch are expected. The
  // size that counts is therefore not that of the raw schema text alone.
  f.submissionMaxBytes = 100000;
  auto sub = submission(f);
  for (int pass = 0; pass < 4; ++pass)
    ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());
  auto posts = client_->posts();
  ASSERT_EQ(posts.size(), 3u);
  std::vector<std::string> posted;
  for (const auto& req : posts) {
    EXPECT_EQ(req.Recordings.size(), 2u);
    EXPECT_LE(platform::encodeBody(req).size(), f.submissionMaxBytes);
    for (const auto& item : req.Recordings)
      posted.push_back(item.ContentID);
  }
  // Equality with the list of added IDs shows order and completeness at once: a recording that was
  // skipped or sent twice would break it.
  EXPECT_EQ(posted, ids);
  EXPECT_EQ(count("select sum(submission_count) from recording_reports"), 6);
}

// A gateway that refuses bodies over its limit with 413: the batch is halved until it
// passes, in the same pass; a recording too large even alone is logged once, passed over
// like a rejected one, and the recordings behind it are reported.
TEST_F(SubmitTest, ARefusedBodyIsSplitAndARecordingThatCannotBeSentIsPassedOver) {
  LogCapture logs;
  std::vector<std::string> small;
  for (int i = 0; i < 3; ++i)
    small.push_back(addRecording("s" + std::to_string(i) + ".mcap"));
  auto big = summaryWith({topic("/big", std::string(50000, 'b'))});
  // It is marked for automatic import so that the test can also show that a recording passed over
  // gets no import request.
  std::string huge = addRecording("huge.mcap", &big, /*autoImport=*/true);
  for (int i = 3; i < 8; ++i)
    small.push_back(addRecording("s" + std::to_string(i) + ".mcap"));
  // The default answer is copied before it is replaced, because the new one still needs it for
  // bodies below the limit.
  auto fake = FakeClient().postRecordings;
  client_->postRecordings = [&](const platform::PostRecordingsRequest& req) {
    // The limit lies between the small bodies and the 50000-byte schema: a request is refused
    // exactly when it contains the huge recording.
    if (platform::encodeBody(req).size() > 20000) {
      return Result<platform::PostRecordingsResponse>(
          Fail(Error("unexpected 413 post response: too large")
                   .withDetail(platform::UnexpectedStatus{413})));
    }
    return fake(req);
  };
  auto sub = submission();
  // Five passes leave room after the third, in which the huge recording is given up, for the ones
  // behind it.
  for (int pass = 0; pass < 5; ++pass)
    ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());

  std::vector<std::string> accepted;
  size_t hugeTries = 0;
  for (const auto& req : client_->posts()) {
    // The recorded posts include the refused ones, so the test measures each body again to tell
    // which were accepted.
    bool refused = platform::encodeBody(req).size() > 20000;
    for (const auto& item : req.Recordings) {
      hugeTries += item.ContentID == huge;
      if (!refused) accepted.push_back(item.ContentID);
    }
  }
  EXPECT_EQ(accepted, small);
  // Each pass halves until the first half passes: 8, 4 (2 pass); 7, 3 (1 passes); 6, 3,
  // then alone, refused: passed over.
  EXPECT_EQ(hugeTries, 7u);
  // Only giving up is logged. The refusals on the way, 2 in the first pass, 2 in the second and 3
  // in the third, must not produce lines of their own.
  auto lines = logs.withMessage("Recording could not be submitted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["severity"], "ERROR");
  EXPECT_EQ(lines[0]["path"], "huge.mcap");
  EXPECT_EQ(lines[0]["error"], "unexpected 413 post response: too large");
  EXPECT_EQ(count("select count(*) from import_requests"), 0) << "it was never accepted";
  EXPECT_EQ(count("select max(last_reported_recording_id) from recording_reports"),
            count("select max(id) from recordings"));
}

// A recording whose report alone exceeds the bound is never sent (nor are its schemas
// held beyond the look at it); the mark moves past it.
TEST_F(SubmitTest, ARecordingLargerThanTheBoundIsNeverSent) {
  LogCapture logs;
  // The schema alone is twice the bound set below, so the size is known to be too large before
  // anything is posted. This differs from a 413, where the request is tried first.
  auto big = summaryWith({topic("/big", std::string(200000, 'x'))});
  addRecording("huge.mcap", &big);
  std::string after = addRecording("after.mcap");
  SubmissionSettings f = settings();
  f.submissionMaxBytes = 100000;
  auto sub = submission(f);
  ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());
  ASSERT_TRUE(sub->SubmitRecordings(ctx_).ok());
  auto posts = client_->posts();
  // One post in two passes, with only the later recording in it: the large one neither blocks the
  // queue nor takes a place in a request.
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].Recordings.size(), 1u);
  EXPECT_EQ(posts[0].Recordings[0].ContentID, after);
  auto lines = logs.withMessage("Recording could not be submitted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "huge.mcap");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("more than the 100000 bytes a submission "
                                                      "may take"),
            std::string::npos)
      << lines[0].dump();
}

// Other refusals are no reason to split or to pass a recording over: the batch stays.
TEST_F(SubmitTest, OtherStatusesAreNotSplit) {
  addRecording("a.mcap");
  addRecording("b.mcap");
  // The error carries its status as a detail just like the 413 above, so only the number differs
  // between the two cases.
  client_->postRecordings = [](const platform::PostRecordingsRequest&) {
    return Result<platform::PostRecordingsResponse>(Fail(
        Error("unexpected 400 post response: no").withDetail(platform::UnexpectedStatus{400})));
  };
  Status st = submission()->SubmitRecordings(ctx_);
  ASSERT_FALSE(st.ok());
  // A single post shows that the batch was not halved and tried again within the pass. With no
  // mark stored, both recordings remain to be reported.
  EXPECT_EQ(client_->posts().size(), 1u);
  EXPECT_EQ(count("select count(*) from recording_reports"), 0);
}

}  // namespace
}  // namespace tarnwick::controller::testing
