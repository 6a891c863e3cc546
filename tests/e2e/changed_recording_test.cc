// What goes up under a content ID is the file indexed under it, on every path: the hosted
// upload (the platform simulator), a local inbox, an S3-compatible inbox (radosgw) and an
// Azure Blob inbox (Azurite), both started by ctest. A recording replaced before its import
// is not sent, and the file that took its place is indexed as the new recording it is; one
// rewritten in place during its upload (its length and modification time put back) fails
// the import with no object left behind, its unfinished upload given up, and goes up whole
// when asked again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "storage/azure/azure_store.h"
#include "storage/azurite_peer.h"
#include "storage/load.h"
#include "storage/radosgw_peer.h"
#include "storage/s3/s3_compatible_store.h"
#include "storage/store_data.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

class ChangedRecordingE2ETest : public SyncE2ETest,
                                public ::testing::WithParamInterface<std::string> {
 protected:
  const std::string& kind() const { return GetParam(); }
  bool hosted() const { return kind() == "hosted"; }

  // Starts the simulator and the destination, then the agent (with extra options).
  void start(std::vector<std::string> extra = {}) {
    startSimulator();
    if (kind() == "s3_compatible") {
      if (storage::testing::skipPeers()) GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
      std::string why;
      auto peer = storage::testing::readRadosgw(why);
      ASSERT_TRUE(peer.has_value()) << why;
      storage::ObjectStoreSettings s;
      s.S3CompatibleServiceURL = peer->endpoint;
      s.S3CompatibleAccessKeyID = peer->accessKey;
      s.S3CompatibleSecretAccessKey = peer->secretKey;
      auto store = storage::LoadObjectStore(Context::background(), "s3_compatible", s);
      ASSERT_TRUE(store.ok());
      inbox_ = *store;
      bucket_ = "inbox-" + newUUIDv4().substr(0, 8);
      ASSERT_TRUE(inbox_->NewBucket(Context::background(), bucket_, {}).ok());
      s3_ =
          storage::s3::newS3CompatibleClient(peer->endpoint.substr(peer->endpoint.find("://") + 3),
                                             false, peer->accessKey, peer->secretKey, "");
      inboxArgs_ = {"--inbox-storage-provider",
                    "s3_compatible",
                    "--inbox-bucket-name",
                    bucket_,
                    "--recording-storage-s3-compatible-service-url",
                    peer->endpoint,
                    "--recording-storage-s3-compatible-access-key-id",
                    peer->accessKey};
      extraEnv_ = {{"RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY", peer->secretKey}};
    } else if (kind() == "azure") {
      TW_REQUIRE_AZURITE();
      inbox_ = std::make_shared<storage::azure::AzureObjectStore>(
          storage::testing::devAccountOptions(azurite_.httpURL), nullptr,
          std::make_shared<http::Client>());
      bucket_ = "inbox" + newUUIDv4().substr(0, 8);
      ASSERT_TRUE(inbox_->NewBucket(Context::background(), bucket_, {}).ok());
      inboxArgs_ = {"--inbox-storage-provider",     "azure",
                    "--inbox-bucket-name",          bucket_,
                    "--azure-storage-service-url",  azurite_.httpURL,
                    "--azure-storage-account-name", storage::testing::kDevAccount};
      extraEnv_ = {{"AZURE_STORAGE_KEY", storage::testing::kDevKey}};
    }
    startAgent({!hosted(), hosted() ? "hosted" : "self-managed", std::move(extra)});
  }

  // The object name in an inbox of the recording at path.
  std::string objectName(const std::string& contentID, const std::string& path) {
    return "recordingId=" + simRecording(contentID).value("recordingId", "") + "/" + path;
  }
  // The bytes the destination holds for the recording; nullopt when it holds none.
  std::optional<std::string> stored(const std::string& contentID, const std::string& path) {
    if (hosted()) {
      json state = simState();
      for (const json& u : state["uploads"]) {
        if (u["contentId"] == contentID && u["received"].get<bool>())
          return readFile(u["file"].get<std::string>());
      }
      return std::nullopt;
    }
    if (kind() == "local") {
      fs::path file = dir_ / "recordings" / "inbox" / objectName(contentID, path);
      if (!fs::exists(file)) return std::nullopt;
      return readFile(file);
    }
    auto reader = inbox_->Get(Context::background(), bucket_, objectName(contentID, path));
    if (!reader.ok()) {
      EXPECT_TRUE(isKind(reader.error(), storage::kObjectNotFound)) << reader.error().message();
      return std::nullopt;
    }
    std::string data = storage::testing::readAll(**reader);
    EXPECT_TRUE((*reader)->close().ok());
    return data;
  }
  // Files in a local inbox, partial ones included.
  size_t localInboxFiles() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "recordings" / "inbox", ec))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string contentIDAt(const std::string& path) {
    for (const json& rec : listing()) {
      if (rec["path"] == path) return rec["contentId"];
    }
    return "";
  }

  std::shared_ptr<storage::ObjectStore> inbox_;
  std::shared_ptr<storage::s3::S3Client> s3_;
  std::string bucket_;
  storage::testing::Azurite azurite_;
};

TEST_P(ChangedRecordingE2ETest, ARecordingReplacedBeforeItsImportIsNotSentUnderItsID) {
  start();
  std::string id = addRecording("cam/run.mcap", "robot-1");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  // Another recording takes the path, by rename, before the platform asks.
  fs::path file = dir_ / "recordings" / "cam" / "run.mcap";
  fs::copy_file(fixture("lz4_chunks.mcap"), dir_ / "recordings" / "incoming.active");
  fs::rename(dir_ / "recordings" / "incoming.active", file);

  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "importFailed")) << simRecording(id).dump();
  json error = simRecording(id)["uploadError"];
  EXPECT_FALSE(error.value("retryable", true)) << error.dump();
  EXPECT_NE(error.value("message", "").find("is not the file indexed as recording " + id),
            std::string::npos)
      << error.dump();
  EXPECT_FALSE(stored(id, "cam/run.mcap").has_value()) << "nothing went up under the old ID";
  if (kind() == "local") {
    EXPECT_EQ(localInboxFiles(), 0u);
  }

  // The file at the path is the new recording it is, reported as such.
  std::string replacement;
  ASSERT_TRUE(eventually(
      [&] {
        replacement = contentIDAt("cam/run.mcap");
        return !replacement.empty() && replacement != id;
      },
      kDeadline));
  ASSERT_TRUE(awaitStatus({replacement}, "reported"));
  ASSERT_TRUE(
      eventually([&] { return !simRecording(id).value("edgeDeletedAt", "").empty(); }, kDeadline))
      << "the old recording is reported deleted: " << simRecording(id).dump();
  EXPECT_EQ(simStatus(id), "deleted") << "after its failed import";
  EXPECT_TRUE(fs::exists(file)) << "and the new file stays";
  admin("/admin/request-import", {{"contentId", replacement}});
  ASSERT_TRUE(awaitStatus({replacement}, "imported")) << simRecording(replacement).dump();
  EXPECT_EQ(stored(replacement, "cam/run.mcap"), readFile(fixture("lz4_chunks.mcap")));
  expectAgentHealthy();
}

TEST_P(ChangedRecordingE2ETest, ARecordingRewrittenDuringItsUploadLeavesNoMixedObject) {
  start({"--upload-max-bytes-per-second", std::to_string(4 * kMiB)});
  const std::string path = "big/run.mcap";
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, path, 40 * kMiB);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(eventually(
      [&] { return agent_->err().find("Importing recording " + id) != std::string::npos; },
      kDeadline));
  std::optional<storage::UploadState> state;
  if (kind() == "s3_compatible") {
    ASSERT_TRUE(eventually([&] { return (state = savedUploadState(dir_ / "var")).has_value(); },
                           kDeadline));
  } else {
    std::this_thread::sleep_for(1s);
  }

  // Rewritten in place ahead of the upload, the length and modification time put back: near
  // the end, beyond what an upload reads ahead of what it has sent (up to four 8 MiB blocks).
  fs::path file = dir_ / "recordings" / path;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(st.st_size - 256 * 1024);
    out << std::string(64 * 1024, 'x');
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(fs::file_size(file), static_cast<uintmax_t>(st.st_size));

  ASSERT_TRUE(awaitStatus({id}, "importFailed")) << simRecording(id).dump();
  json error = simRecording(id)["uploadError"];
  EXPECT_TRUE(error.value("retryable", false)) << error.dump();
  EXPECT_NE(error.value("message", "").find("was changed while it was uploaded"), std::string::npos)
      << error.dump();
  EXPECT_FALSE(stored(id, path).has_value()) << "no object mixes the two versions";
  if (kind() == "local") {
    EXPECT_EQ(localInboxFiles(), 0u) << "no partial copy either";
  }
  if (state) {
    EXPECT_FALSE(savedUploadState(dir_ / "var").has_value()) << "the resumable state is gone";
    auto parts = s3_->listParts(Context::background(), bucket_, state->key, state->resumeToken);
    EXPECT_FALSE(parts.ok()) << "the multipart upload was aborted";
  }

  // Asked again, the recording goes up whole, as it is now.
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
  auto now = stored(id, path);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(*now == readFile(file)) << "the stored object is the file byte for byte";
  expectAgentHealthy();
}

INSTANTIATE_TEST_SUITE_P(Destinations, ChangedRecordingE2ETest,
                         ::testing::Values("hosted", "local", "s3_compatible", "azure"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::e2e
