// A self-managed site whose inbox is a cloud store: the agent binary imports a requested
// recording into an Azure Blob container (Azurite, started by ctest) and into a Cloud
// Storage bucket (the JSON API stub, in this process), each with its metadata; and, killed
// with SIGKILL in the middle of a large import, sends only what the inbox lacks once
// restarted.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "http/client.h"
#include "storage/azure/azure_blob_write_closer.h"
#include "storage/azure/azure_store.h"
#include "storage/azurite_peer.h"
#include "storage/gcs/gcs_store.h"
#include "storage/gcs_stub.h"
#include "storage/store_data.h"
#include "testing/fault_proxy.h"
#include "util/checksum.h"
#include "util/io.h"

namespace tarnwick::e2e {
namespace {

using storage::testing::kDevAccount;
using storage::testing::kDevKey;

class CloudInboxE2ETest : public SyncE2ETest {
 protected:
  // Registers a recording, asks the platform for it and waits until the import is reported.
  // Returns the object's name in the inbox.
  std::string importOne(const std::string& path) {
    return importRegistered(addRecording(path, "robot-1"), path);
  }
  std::string importRegistered(const std::string& id, const std::string& path) {
    EXPECT_TRUE(awaitStatus({id}, "reported"));
    std::string recordingID = simRecording(id).value("recordingId", "");
    admin("/admin/request-import", {{"contentId", id}});
    EXPECT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
    EXPECT_TRUE(simState()["uploads"].empty()) << "nothing goes through the hosted upload";
    contentID_ = id;
    return "recordingId=" + recordingID + "/" + path;
  }

  // Call importOne first, since it sets the content ID expected here. An absent key reads as
  // "(missing)", so the failure names the problem instead of throwing.
  void expectMetadata(const std::map<std::string, std::string>& metadata) {
    auto value = [&](const std::string& key) {
      auto it = metadata.find(key);
      return it == metadata.end() ? "(missing)" : it->second;
    };
    EXPECT_EQ(value("tarnwick_content_id"), contentID_);
    EXPECT_EQ(value("tarnwick_device_id"), "device-1");
    EXPECT_EQ(value("tarnwick_site_id"), "site-1");
  }

  // A client of Azurite with the development account's key.
  storage::azure::AzureObjectStore& azureStore() {
    // Each call replaces the client, so a reference from an earlier call must not be used
    // afterwards.
    azureStore_ = std::make_unique<storage::azure::AzureObjectStore>(
        storage::testing::devAccountOptions(azurite_.httpURL), nullptr,
        std::make_shared<http::Client>());
    return *azureStore_;
  }

  std::string contentID_;
  storage::testing::Azurite azurite_;
  std::unique_ptr<storage::azure::AzureObjectStore> azureStore_;
  // Outlives the agent (stopped in TearDown), so no open connection holds up its stop.
  storage::testing::GCSStub stub_;
};

TEST_F(CloudInboxE2ETest, AzureBlobInbox) {
  TW_REQUIRE_AZURITE();
  Context ctx = Context::background();
  storage::azure::AzureObjectStore& store = azureStore();
  // A random suffix gives each run its own container, so blobs left in Azurite by an earlier run
  // cannot satisfy or disturb the checks.
  std::string container = "inbox" + newUUIDv4().substr(0, 8);
  ASSERT_TRUE(store.NewBucket(ctx, container, {}).ok());

  startSimulator();
  // The account key reaches the agent through its environment, never its command line.
  inboxArgs_ = {
      "--inbox-storage-provider",    "azure",          "--inbox-bucket-name",          container,
      "--azure-storage-service-url", azurite_.httpURL, "--azure-storage-account-name", kDevAccount};
  extraEnv_ = {{"AZURE_STORAGE_KEY", kDevKey}};
  startAgent({true, "self-managed", {}});
  std::string name = importOne("cam/front.mcap");

  auto reader = store.Get(ctx, container, name);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::string stored = storage::testing::readAll(**reader);
  ASSERT_TRUE((*reader)->close().ok());
  EXPECT_EQ(stored, readFile(fixture("zstd_chunks.mcap")));
  auto metadata = store.Metadata(ctx, container, name);
  ASSERT_TRUE(metadata.ok()) << metadata.error().message();
  expectMetadata(*metadata);
  EXPECT_EQ(agent_->err().find(kDevKey), std::string::npos) << "the key never reaches a log line";
  expectAgentHealthy();
}

TEST_F(CloudInboxE2ETest, CloudStorageInbox) {
  std::string url = stub_.start();
  {
    // The stub answers the agent from within this process, so its fields are touched only under
    // its mutex. The bucket must be there before the agent starts to import.
    std::lock_guard lock(stub_.mu);
    stub_.buckets["inbox"].project = "project-1";
  }

  startSimulator();
  inboxArgs_ = {"--inbox-storage-provider", "google_cloud", "--inbox-bucket-name", "inbox"};
  extraEnv_ = {{"STORAGE_EMULATOR_HOST", url}};
  startAgent({true, "self-managed", {}});
  std::string name = importOne("cam/rear.mcap");

  // Taken only after importOne has returned, because objects and obj refer into the stub's own map
  // and are read until the end of the test.
  std::lock_guard lock(stub_.mu);
  const auto& objects = stub_.buckets["inbox"].objects;
  ASSERT_EQ(objects.count(name), 1u) << "objects: " << objects.size();
  const auto& obj = objects.at(name);
  EXPECT_EQ(obj.data, readFile(fixture("zstd_chunks.mcap")));
  expectMetadata(obj.metadata);
  expectAgentHealthy();
}

constexpr int64_t kMiB = 1024 * 1024;

// Compares what the store held at the kill with what passes the relay afterwards. An agent that
// started over would still produce a correct blob, so the content check alone would not notice it.
TEST_F(CloudInboxE2ETest, AzureUploadKilledMidwayStagesOnlyTheMissingBlocksAfterRestart) {
  TW_REQUIRE_AZURITE();
  Context ctx = Context::background();
  storage::azure::AzureObjectStore& store = azureStore();
  std::string container = "inbox" + newUUIDv4().substr(0, 8);
  ASSERT_TRUE(store.NewBucket(ctx, container, {}).ok());
  // Block uploads pass a relay that lists them; the path keeps the account.
  testing::FaultProxy relay(testing::portOfURL(azurite_.httpURL),
                            [](int, const std::string&) { return testing::Fault::kNone; });

  startSimulator();
  // The rate limit opens the window for the kill: at 8 MiB a second, a 40 MiB recording needs
  // about five seconds.
  inboxArgs_ = {"--inbox-storage-provider",      "azure",
                "--inbox-bucket-name",           container,
                "--azure-storage-service-url",   relay.url() + "/" + kDevAccount,
                "--azure-storage-account-name",  kDevAccount,
                "--upload-max-bytes-per-second", std::to_string(8 * kMiB)};
  extraEnv_ = {{"AZURE_STORAGE_KEY", kDevKey}};
  startAgent({true, "self-managed", {}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 40 * kMiB);
  const std::string recording = readFile(dir_ / "recordings" / "big" / "run.mcap");
  const auto size = static_cast<int64_t>(recording.size());
  const int64_t block = storage::azure::kPutBlockSize;
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  admin("/admin/request-import", {{"contentId", id}});

  // Blocks go out one after the other, one a second: killed once two are staged.
  auto staged = [&] {
    // A failed listing counts as zero bytes, so the polling below simply goes on until there is
    // something to list.
    auto blocks = storage::azure::uncommittedBlocks(ctx, store, container, name);
    int64_t total = 0;
    if (blocks.ok()) {
      for (const auto& [blockID, bytes] : *blocks)
        total += bytes;
    }
    return total;
  };
  // Both conditions matter: the restarted agent needs the state saved on disk to find its upload,
  // and staged blocks to have something to skip.
  ASSERT_TRUE(eventually(
      [&] { return savedUploadState(dir_ / "var").has_value() && staged() >= 2 * block; },
      kDeadline));
  // SIGKILL cannot be caught, so the agent gets no chance to clean up or save anything more.
  agent_->stop(SIGKILL);
  // Measured again after the kill, as another block may have been staged since the last poll. It
  // must be less than the whole, or nothing would be left to resume.
  const int64_t held = staged();
  ASSERT_LT(held, size);
  // Marks the place in the relay's list where the requests of the second run begin.
  const size_t before = relay.requestLines().size();

  // inboxArgs_ and extraEnv_ are unchanged too, so the second run has the same inbox and rate
  // limit.
  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
  int64_t blocksSent = 0;
  std::vector<std::string> lines = relay.requestLines();
  // The "&" at the end of the pattern keeps out "comp=blocklist", the request that commits the
  // blocks.
  for (size_t i = before; i < lines.size(); ++i)
    blocksSent += lines[i].starts_with("PUT ") && RE2::PartialMatch(lines[i], "[?&]comp=block&");
  // Blocks are counted at full size, so one block of slack covers a short last one. With 40 MiB, 8
  // MiB blocks and 16 MiB held, the limit is 32 MiB: three or four blocks pass, while all five
  // would fail.
  EXPECT_LE(blocksSent * block, size - held + block) << "blocks staged after the restart";

  auto reader = store.Get(ctx, container, name);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::string stored = storage::testing::readAll(**reader);
  ASSERT_TRUE((*reader)->close().ok());
  EXPECT_EQ(stored.size(), recording.size());
  // A plain comparison, since EXPECT_EQ would print both 40 MiB strings on a mismatch.
  EXPECT_TRUE(stored == recording) << "the blob is the recording byte for byte";
  // Polled, because the saved state may be removed slightly after the platform shows the import.
  EXPECT_TRUE(eventually([&] { return !savedUploadState(dir_ / "var").has_value(); }, kDeadline));
  expectAgentHealthy();
}

// The Azure inbox behind a relay that flips a byte of the first `damaged` request bodies
// that match `what` (a Put Blob or Put Block): the service refuses them by their MD5 and the
// agent sends them again.
class AzureDamageE2ETest : public CloudInboxE2ETest {
 protected:
  // Starts the agent with the relay in front of Azurite and puts a recording of about
  // `bytes` at path; the recording's bytes.
  std::string startDamaging(const std::string& path, int64_t bytes, const std::string& what,
                            int damaged) {
    Context ctx = Context::background();
    container_ = "inbox" + newUUIDv4().substr(0, 8);
    EXPECT_TRUE(azureStore().NewBucket(ctx, container_, {}).ok());
    relay_ = std::make_unique<testing::FaultProxy>(
        testing::portOfURL(azurite_.httpURL), [this, what, damaged](int, const std::string& head) {
          bool body = head.starts_with("PUT ") && RE2::PartialMatch(head, what);
          return body && seen_++ < damaged ? testing::Fault::kFlipByte : testing::Fault::kNone;
        });
    startSimulator();
    inboxArgs_ = {"--inbox-storage-provider",     "azure",
                  "--inbox-bucket-name",          container_,
                  "--azure-storage-service-url",  relay_->url() + "/" + kDevAccount,
                  "--azure-storage-account-name", kDevAccount};
    extraEnv_ = {{"AZURE_STORAGE_KEY", kDevKey}};
    startAgent({true, "self-managed", {}});
    // Written aside and moved in whole, so that no pass of the agent meets it half written.
    std::filesystem::create_directories(dir_ / "aside");
    summary::bench::writeSyntheticMcap((dir_ / "aside" / "rec.mcap").string(),
                                       static_cast<uint64_t>(bytes));
    std::filesystem::create_directories((dir_ / "recordings" / path).parent_path());
    std::filesystem::rename(dir_ / "aside" / "rec.mcap", dir_ / "recordings" / path);
    return readFile(dir_ / "recordings" / path);
  }

  // The import is done with the recording's bytes, whose CRC32C the blob records.
  void importThroughDamage(const std::string& path, int64_t bytes, const std::string& what,
                           int damaged) {
    TW_REQUIRE_AZURITE();
    const std::string recording = startDamaging(path, bytes, what, damaged);
    std::string name = importRegistered(registerRecording(path, "robot-1"), path);
    EXPECT_EQ(relay_->faults(), damaged);

    Context ctx = Context::background();
    auto reader = azureStore_->Get(ctx, container_, name);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::string stored = storage::testing::readAll(**reader);
    ASSERT_TRUE((*reader)->close().ok());
    EXPECT_TRUE(stored == recording) << "the blob is the recording byte for byte";
    auto metadata = azureStore_->Metadata(ctx, container_, name);
    ASSERT_TRUE(metadata.ok()) << metadata.error().message();
    expectMetadata(*metadata);
    EXPECT_EQ((*metadata)[storage::kChecksumMetadataKey], crc32cBase64(crc32c(recording)));
    EXPECT_NE(agent_->err().find("arrived damaged"), std::string::npos);
    EXPECT_EQ(simRecording(contentID_).value("status", ""), "imported");
    expectAgentHealthy();
  }

  std::string container_;
  std::atomic<int> seen_{0};
  std::unique_ptr<testing::FaultProxy> relay_;
};

TEST_F(AzureDamageE2ETest, ByteFlippedInAPutBlobIsSentAgain) {
  importThroughDamage("cam/small.mcap", 1 * kMiB, "x-ms-blob-type: BlockBlob", 1);
}

TEST_F(AzureDamageE2ETest, ByteFlippedInAStagedBlockIsStagedAgain) {
  importThroughDamage("cam/large.mcap", 20 * kMiB, "comp=block&", 2);
}

// Damage on every attempt: the import is reported failed, with the reason, and no blob is
// committed.
TEST_F(AzureDamageE2ETest, DamageThatDoesNotStopFailsTheImport) {
  TW_REQUIRE_AZURITE();
  const std::string path = "cam/large.mcap";
  startDamaging(path, 20 * kMiB, "comp=block&", 1 << 30);
  std::string id = registerRecording(path, "robot-1");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/" + path;
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "importFailed")) << simRecording(id).dump();
  std::string message = simRecording(id)["uploadError"].value("message", "");
  EXPECT_NE(message.find("arrived damaged 3 times in a row"), std::string::npos) << message;
  EXPECT_FALSE(azureStore_->Stat(Context::background(), container_, name).ok())
      << "no blob was committed";
  expectAgentHealthy();
}

// Killed in the middle of an import; before the restart one kept block is replaced by
// other bytes under the ID of the right ones. The agent reads the kept ranges back after
// the commit, finds it, and stages every block anew: the blob is the recording.
TEST_F(CloudInboxE2ETest, AzureResumeWithATamperedKeptBlockStartsAfresh) {
  TW_REQUIRE_AZURITE();
  Context ctx = Context::background();
  storage::azure::AzureObjectStore& store = azureStore();
  std::string container = "inbox" + newUUIDv4().substr(0, 8);
  ASSERT_TRUE(store.NewBucket(ctx, container, {}).ok());
  startSimulator();
  inboxArgs_ = {"--inbox-storage-provider",      "azure",
                "--inbox-bucket-name",           container,
                "--azure-storage-service-url",   azurite_.httpURL,
                "--azure-storage-account-name",  kDevAccount,
                "--upload-max-bytes-per-second", std::to_string(8 * kMiB)};
  extraEnv_ = {{"AZURE_STORAGE_KEY", kDevKey}};
  startAgent({true, "self-managed", {}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 40 * kMiB);
  const std::string recording = readFile(dir_ / "recordings" / "big" / "run.mcap");
  const int64_t block = storage::azure::kPutBlockSize;
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  admin("/admin/request-import", {{"contentId", id}});
  const std::string firstID = storage::azure::resumableBlockID(recording.substr(0, block), 0);
  auto firstStaged = [&] {
    auto blocks = storage::azure::uncommittedBlocks(ctx, store, container, name);
    return blocks.ok() && blocks->count(firstID) == 1;
  };
  ASSERT_TRUE(eventually(
      [&] { return savedUploadState(dir_ / "var").has_value() && firstStaged(); }, kDeadline));
  agent_->stop(SIGKILL);

  std::string tampered = recording.substr(0, block);
  tampered[12345] ^= 0x40;
  ASSERT_TRUE(storage::azure::stageBlock(ctx, store, container, name, firstID, tampered).ok());
  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
  auto reader = store.Get(ctx, container, name);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::string stored = storage::testing::readAll(**reader);
  ASSERT_TRUE((*reader)->close().ok());
  EXPECT_TRUE(stored == recording) << "the blob is the recording byte for byte";
  EXPECT_NE(agent_->err().find("A block kept from the unfinished upload of " + container),
            std::string::npos);
  auto metadata = store.Metadata(ctx, container, name);
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ((*metadata)[storage::kChecksumMetadataKey], crc32cBase64(crc32c(recording)));
  expectAgentHealthy();
}

// The stub lives in the test process and survives the kill, so its byte counter runs on across
// both runs of the agent.
TEST_F(CloudInboxE2ETest, CloudStorageUploadKilledMidwayContinuesTheSessionAfterRestart) {
  std::string url = stub_.start();
  {
    std::lock_guard lock(stub_.mu);
    stub_.buckets["inbox"].project = "project-1";
  }
  // Takes the mutex anew for each reading, so polling does not keep the stub from serving the
  // agent in between.
  auto received = [&] {
    std::lock_guard lock(stub_.mu);
    return stub_.receivedChunkBytes;
  };
  startSimulator();
  inboxArgs_ = {"--inbox-storage-provider",      "google_cloud",
                "--inbox-bucket-name",           "inbox",
                "--upload-max-bytes-per-second", std::to_string(8 * kMiB)};
  extraEnv_ = {{"STORAGE_EMULATOR_HOST", url}};
  startAgent({true, "self-managed", {}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 40 * kMiB);
  const std::string recording = readFile(dir_ / "recordings" / "big" / "run.mcap");
  const auto size = static_cast<int64_t>(recording.size());
  const auto chunk = static_cast<int64_t>(storage::gcs::kDefaultChunkSize);
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});

  // Killed once the service keeps the first chunk.
  ASSERT_TRUE(
      eventually([&] { return savedUploadState(dir_ / "var").has_value() && received() >= chunk; },
                 kDeadline));
  agent_->stop(SIGKILL);
  // Read once the agent is dead, so it includes bytes that arrived after the last poll.
  const int64_t kept = received();
  ASSERT_LT(kept, size);

  startAgent(lastOptions_);
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
  EXPECT_LE(received() - kept, size - kept + chunk) << "bytes sent after the restart";
  // Stricter than the bound above: with 16 of 40 MiB kept, the second run must add exactly 24, so
  // it has to continue at the very offset the service holds.
  EXPECT_EQ(received(), size) << "no byte went twice";

  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  {
    // The block releases the mutex before the polling and the health check that follow.
    std::lock_guard lock(stub_.mu);
    const auto& objects = stub_.buckets["inbox"].objects;
    ASSERT_EQ(objects.count(name), 1u);
    EXPECT_TRUE(objects.at(name).data == recording) << "the object is the recording byte for byte";
  }
  EXPECT_TRUE(eventually([&] { return !savedUploadState(dir_ / "var").has_value(); }, kDeadline));
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
