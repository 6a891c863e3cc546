// Imports into an S3-compatible inbox (radosgw, started by ctest). The agent dies in the
// middle of one: the agent binary is killed with SIGKILL while a multipart upload is under
// way, restarted, and sends only the parts the gateway lacks. A relay in front of the
// gateway tells which parts went out after the restart; the gateway's own listing tells
// which ones it held. And names: a recording ID the gateway would refuse in a key never
// reaches it, and a key the gateway refuses fails the import for good.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "storage/load.h"
#include "storage/radosgw_peer.h"
#include "storage/s3/s3_compatible_store.h"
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

  Peer peer_;
  std::shared_ptr<storage::ObjectStore> store_;
  std::shared_ptr<storage::s3::S3Client> client_;
  std::string bucket_;
};

TEST_F(ResumeE2ETest, KilledMidMultipartUploadSendsOnlyTheMissingPartsAfterRestart) {
  testing::FaultProxy relay(testing::portOfURL(peer_.endpoint),
                            [](int, const std::string&) { return testing::Fault::kNone; });
  startSimulator();
  inboxArgs_ = {"--inbox-storage-provider",
                "s3_compatible",
                "--inbox-bucket-name",
                bucket_,
                "--recording-storage-s3-compatible-service-url",
                relay.url(),
                "--recording-storage-s3-compatible-access-key-id",
                peer_.accessKey,
                "--upload-max-bytes-per-second",
                std::to_string(8 * kMiB)};
  extraEnv_ = {{"RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY", peer_.secretKey}};
  startAgent({true, "self-managed", {}});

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
  auto reader = store_->Get(Context::background(), bucket_, name);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  ASSERT_TRUE((*reader)->close().ok());
  EXPECT_EQ(got.size(), recording.size());
  EXPECT_TRUE(got == recording) << "the stored object is the recording byte for byte";
  EXPECT_TRUE(eventually([&] { return !savedUploadState(dir_ / "var").has_value(); }, kDeadline))
      << "the finished upload forgot its state";
  expectAgentHealthy();
}

TEST_F(ResumeE2ETest, NamesTheGatewayRefusesNeverMakeARetryableFailure) {
  startSimulator();
  admin("/admin/recording-ids", {{"recordingIds", {std::string(4096, 'x'), "rec-long"}}});
  inboxArgs_ = {"--inbox-storage-provider",
                "s3_compatible",
                "--inbox-bucket-name",
                bucket_,
                "--recording-storage-s3-compatible-service-url",
                peer_.endpoint,
                "--recording-storage-s3-compatible-access-key-id",
                peer_.accessKey};
  extraEnv_ = {{"RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY", peer_.secretKey}};
  startAgent({true, "self-managed", {}});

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
