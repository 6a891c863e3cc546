// Imports into an S3-compatible inbox (radosgw, started by ctest). The agent dies in the
// middle of one: the agent binary is killed with SIGKILL while a multipart upload is under
// way, restarted, and sends only the parts the gateway lacks. A relay in front of the
// gateway tells which parts went out after the restart; the gateway's own listing tells
// which ones it held. And names: a recording ID the gateway would refuse in a key never
// reaches it, and a key the gateway refuses fails the import for good.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "storage/load.h"
#include "storage/radosgw_peer.h"
#include "storage/s3/s3_compatible_store.h"
#include "storage/store_data.h"
#include "testing/fault_proxy.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kPart = 5 * kMiB;  // the part size of an upload this small

using Peer = storage::testing::RadosgwPeer;

std::optional<Peer> loadPeer() {
  std::string why;
  return storage::testing::readRadosgw(why);
}

class ResumeE2ETest : public SyncE2ETest {
 protected:
  void SetUp() override {
    if (const char* skip = std::getenv("TARNWICK_SKIP_PEERS"); skip && std::string(skip) == "1") {
      GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
    }
    auto peer = loadPeer();
    ASSERT_TRUE(peer.has_value()) << "radosgw is not running: run this test through ctest";
    peer_ = *peer;
    SyncE2ETest::SetUp();
    storage::ObjectStoreSettings s;
    s.S3CompatibleServiceURL = peer_.endpoint;
    s.S3CompatibleAccessKeyID = peer_.accessKey;
    s.S3CompatibleSecretAccessKey = peer_.secretKey;
    auto store = storage::LoadObjectStore(Context::background(), "s3_compatible", s);
    ASSERT_TRUE(store.ok());
    store_ = *store;
    bucket_ = "inbox-" + newUUIDv4().substr(0, 8);
    ASSERT_TRUE(store_->NewBucket(Context::background(), bucket_, {}).ok());
    client_ =
        storage::s3::newS3CompatibleClient(peer_.endpoint.substr(peer_.endpoint.find("://") + 3),
                                           false, peer_.accessKey, peer_.secretKey, "");
  }

  // The bytes the gateway holds for the upload (0 when it cannot tell).
  int64_t storedBytes(const storage::UploadState& state) {
    auto parts = client_->listParts(Context::background(), bucket_, state.key, state.resumeToken);
    if (!parts.ok()) return 0;
    int64_t total = 0;
    for (const auto& p : *parts)
      total += p.size;
    return total;
  }

  // Starts the agent of a self-managed site whose inbox is the test's bucket, reached at
  // endpoint (the gateway or a relay in front of it), with the extra options given.
  void startAgentWithGatewayInbox(const std::string& endpoint,
                                  std::vector<std::string> extra = {}) {
    inboxArgs_ = {"--inbox-storage-provider",
                  "s3_compatible",
                  "--inbox-bucket-name",
                  bucket_,
                  "--recording-storage-s3-compatible-service-url",
                  endpoint,
                  "--recording-storage-s3-compatible-access-key-id",
                  peer_.accessKey};
    inboxArgs_.insert(inboxArgs_.end(), extra.begin(), extra.end());
    extraEnv_ = {{"RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY", peer_.secretKey}};
    startAgent({true, "self-managed", {}});
  }

  // The inbox object's bytes ("" when it cannot be read).
  std::string objectBytes(const std::string& key) {
    auto reader = store_->Get(Context::background(), bucket_, key);
    EXPECT_TRUE(reader.ok()) << reader.error().message();
    if (!reader.ok()) return "";
    std::string got = storage::testing::readAll(**reader);
    EXPECT_TRUE((*reader)->close().ok());
    return got;
  }

  Peer peer_;
  std::shared_ptr<storage::ObjectStore> store_;
  std::shared_ptr<storage::s3::S3Client> client_;
  std::string bucket_;
};

TEST_F(ResumeE2ETest, KilledMidMultipartUploadSendsOnlyTheMissingPartsAfterRestart) {
  testing::FaultProxy relay(testing::portOfURL(peer_.endpoint),
                            [](int, const std::string&) { return testing::Fault::kNone; });
  startSimulator();
  startAgentWithGatewayInbox(relay.url(),
                             {"--upload-max-bytes-per-second", std::to_string(8 * kMiB)});

  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 40 * kMiB);
  const std::string recording = readFile(dir_ / "recordings" / "big" / "run.mcap");
  const int64_t size = static_cast<int64_t>(recording.size());
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});

  // Five parts go out side by side and share the bound, then the last three: the agent is
  // killed once the gateway holds two parts, with more still to come.
  std::optional<storage::UploadState> state;
  ASSERT_TRUE(eventually(
      [&] {
        state = savedUploadState(dir_ / "var");
        return state && storedBytes(*state) >= 2 * kPart;
      },
      kDeadline))
      << "no upload state, or fewer than two parts at the gateway";
  agent_->stop(SIGKILL);
  const int64_t stored = storedBytes(*state);
  ASSERT_LT(stored, size) << "the upload ended before the kill: slow it down further";
  const size_t before = relay.requestLines().size();

  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();

  std::set<int64_t> resent;
  std::vector<std::string> lines = relay.requestLines();
  for (size_t i = before; i < lines.size(); ++i) {
    int64_t number = 0;
    if (lines[i].starts_with("PUT ") &&
        RE2::PartialMatch(lines[i], R"([?&]partNumber=(\d+))", &number))
      resent.insert(number);
  }
  int64_t sentAfterRestart = 0;
  for (int64_t n : resent)
    sentAfterRestart += std::min(kPart, size - (n - 1) * kPart);
  EXPECT_LE(sentAfterRestart, size - stored + kPart)
      << "parts sent again: " << resent.size() << ", bytes held before: " << stored;
  EXPECT_FALSE(resent.contains(1)) << "the first part was held before the restart";

  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  std::string got = objectBytes(name);
  EXPECT_EQ(got.size(), recording.size());
  EXPECT_TRUE(got == recording) << "the stored object is the recording byte for byte";
  EXPECT_TRUE(eventually([&] { return !savedUploadState(dir_ / "var").has_value(); }, kDeadline))
      << "the finished upload forgot its state";
  expectAgentHealthy();
}

// Upload state files that a hand other than the agent's put in the vardir: a FIFO does not
// hold up start-up; a state naming a live upload in another bucket leaves that upload
// alone; a state whose upload holds parts of other bytes, of the right sizes, lends none of
// them to the object.
TEST_F(ResumeE2ETest, ForgedUploadStatesAreNeverTrusted) {
  fs::path uploads = dir_ / "var" / "uploads";
  fs::create_directories(uploads);
  ASSERT_EQ(::mkfifo((uploads / "0123456789abcdef0123456789abcdef01234567.json").c_str(), 0600), 0);
  startSimulator();
  startAgentWithGatewayInbox(peer_.endpoint);

  std::string otherBucket = "other-" + newUUIDv4().substr(0, 8);
  ASSERT_TRUE(store_->NewBucket(Context::background(), otherBucket, {}).ok());
  const std::string foreignBytes(kPart, 'F');
  struct Forged {
    std::string path;
    std::string contentID;
    std::string key;
    std::string bucket;  // where the forged state's upload lives
    std::string uploadID;
  };
  std::vector<Forged> forged = {{"a/run.mcap", "", "", otherBucket, ""},
                                {"b/run.mcap", "", "", bucket_, ""}};
  for (Forged& f : forged) {
    f.contentID = addLargeRecording(dir_ / "recordings", apiPort_, f.path, 12 * kMiB);
    ASSERT_TRUE(awaitStatus({f.contentID}, "reported"));
    f.key = "recordingId=" + simRecording(f.contentID).value("recordingId", "") + "/" + f.path;
    auto upload = client_->createMultipartUpload(Context::background(), f.bucket, f.key, {});
    ASSERT_TRUE(upload.ok()) << upload.error().message();
    f.uploadID = *upload;
    for (int64_t part : {1, 2}) {
      ASSERT_TRUE(
          client_
              ->uploadPart(Context::background(), f.bucket, f.key, f.uploadID, part, foreignBytes)
              .ok());
    }
    // The state the agent would have saved for this very file, but for its upload.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "recordings" / f.path).c_str(), &st), 0);
    storage::UploadState state;
    state.provider = "s3_compatible";
    state.bucket = f.bucket;
    state.key = f.key;
    state.source = {st.st_size, UTCTimeFromUnixNanos(int64_t{st.st_ctim.tv_sec} * 1000000000 +
                                                     st.st_ctim.tv_nsec)};
    state.resumeToken = f.uploadID;
    state.partSize = kPart;
    state.created = nowUTC();
    std::ofstream(uploads / storage::uploadStateName("s3_compatible", bucket_, f.key, f.contentID,
                                                     "device-1"))
        << storage::encodeUploadState(state);
  }
  for (const Forged& f : forged)
    admin("/admin/request-import", {{"contentId", f.contentID}});
  for (const Forged& f : forged) {
    ASSERT_TRUE(awaitStatus({f.contentID}, "imported")) << simRecording(f.contentID).dump();
    EXPECT_TRUE(objectBytes(f.key) == readFile(dir_ / "recordings" / f.path))
        << f.path << ": the object is the recording byte for byte";
  }
  auto parts =
      client_->listParts(Context::background(), otherBucket, forged[0].key, forged[0].uploadID);
  ASSERT_TRUE(parts.ok()) << "the other bucket's upload was aborted: " << parts.error().message();
  EXPECT_EQ(parts->size(), 2u);
  EXPECT_TRUE(client_
                  ->abortMultipartUpload(Context::background(), otherBucket, forged[0].key,
                                         forged[0].uploadID)
                  .ok());
  expectAgentHealthy();
}

TEST_F(ResumeE2ETest, NamesTheGatewayRefusesNeverMakeARetryableFailure) {
  startSimulator();
  admin("/admin/recording-ids", {{"recordingIds", {std::string(4096, 'x'), "rec-long"}}});
  startAgentWithGatewayInbox(peer_.endpoint);

  // A 4 KiB recording ID is refused on arrival: the recording goes under its path.
  std::string refusedID = addRecording("cam/front.mcap", "robot-1");
  ASSERT_TRUE(awaitStatus({refusedID}, "reported"));
  admin("/admin/request-import", {{"contentId", refusedID}});
  ASSERT_TRUE(awaitStatus({refusedID}, "imported")) << simRecording(refusedID).dump();
  EXPECT_TRUE(store_->Stat(Context::background(), bucket_, "cam/front.mcap").ok());

  // A path of more than the gateway's 1024 bytes: its key is refused, and the platform is
  // told not to ask again.
  std::string longPath;
  for (int i = 0; i < 5; ++i)
    longPath += std::string(200, static_cast<char>('a' + i)) + "/";
  longPath += "run.mcap";
  std::string tooLong = addRecording(longPath, "robot-1");
  ASSERT_TRUE(awaitStatus({tooLong}, "reported"));
  admin("/admin/request-import", {{"contentId", tooLong}});
  ASSERT_TRUE(awaitStatus({tooLong}, "importFailed")) << simRecording(tooLong).dump();
  json error = simRecording(tooLong)["uploadError"];
  EXPECT_EQ(error["retryable"], false) << error.dump();
  EXPECT_NE(error["message"].get<std::string>().find("InvalidObjectName"), std::string::npos)
      << error.dump();
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
