// A self-managed site whose inbox is a cloud store: the agent binary imports a requested
// recording into an Azure Blob container (Azurite, started by ctest) and into a Cloud
// Storage bucket (the JSON API stub, in this process), each with its metadata.
#include <gtest/gtest.h>

#include "e2e/sync_fixture.h"
#include "http/client.h"
#include "storage/azure/azure_store.h"
#include "storage/azurite_peer.h"
#include "storage/gcs_stub.h"
#include "storage/store_data.h"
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
    std::string id = addRecording(path, "robot-1");
    EXPECT_TRUE(awaitStatus({id}, "reported"));
    std::string recordingID = simRecording(id).value("recordingId", "");
    admin("/admin/request-import", {{"contentId", id}});
    EXPECT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();
    EXPECT_TRUE(simState()["uploads"].empty()) << "nothing goes through the hosted upload";
    contentID_ = id;
    return "recordingId=" + recordingID + "/" + path;
  }

  void expectMetadata(const std::map<std::string, std::string>& metadata) {
    auto value = [&](const std::string& key) {
      auto it = metadata.find(key);
      return it == metadata.end() ? "(missing)" : it->second;
    };
    EXPECT_EQ(value("tarnwick_content_id"), contentID_);
    EXPECT_EQ(value("tarnwick_device_id"), "device-1");
    EXPECT_EQ(value("tarnwick_site_id"), "site-1");
  }

  std::string contentID_;
  storage::testing::Azurite azurite_;
  // Outlives the agent (stopped in TearDown), so no open connection holds up its stop.
  storage::testing::GCSStub stub_;
};

TEST_F(CloudInboxE2ETest, AzureBlobInbox) {
  TW_REQUIRE_AZURITE();
  Context ctx = Context::background();
  storage::azure::AzureObjectStore store(
      azurite_.httpURL, nullptr, std::make_shared<http::Client>(),
      {storage::WithAzureStorageAccountName(kDevAccount),
       storage::WithAzureSharedKeyCredential({kDevAccount, kDevKey})});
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
    std::lock_guard lock(stub_.mu);
    stub_.buckets["inbox"].project = "project-1";
  }

  startSimulator();
  inboxArgs_ = {"--inbox-storage-provider", "google_cloud", "--inbox-bucket-name", "inbox"};
  extraEnv_ = {{"STORAGE_EMULATOR_HOST", url}};
  startAgent({true, "self-managed", {}});
  std::string name = importOne("cam/rear.mcap");

  std::lock_guard lock(stub_.mu);
  const auto& objects = stub_.buckets["inbox"].objects;
  ASSERT_EQ(objects.count(name), 1u) << "objects: " << objects.size();
  const auto& obj = objects.at(name);
  EXPECT_EQ(obj.data, readFile(fixture("zstd_chunks.mcap")));
  expectMetadata(obj.metadata);
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
