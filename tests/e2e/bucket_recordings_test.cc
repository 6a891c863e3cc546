// Each cloud provider (aws and s3_compatible on radosgw, azure on Azurite, google_cloud on
// the Cloud Storage stub) in each of its roles, with the agent binary. As the recording
// store: a real MCAP and a real bag that sit in the bucket are registered, listed and
// reported with their summaries, one is imported through the signed link and deleted once
// past retention, and an object replaced since it was indexed is left alone. As the inbox
// of a self-managed site: a requested recording arrives byte for byte with its metadata,
// also when the agent was killed in the middle of the upload, and its upload state goes.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "storage/store_data.h"
#include "storage/store_providers.h"
#include "summary/file_stream.h"
#include "summary/summarizer.h"

namespace tarnwick::e2e {
namespace {

using storage::testing::StorePeers;

// How the agent reaches the provider's peer as its recording store: options and
// environment (secrets travel in the environment only).
struct AgentStore {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

template <class Provider>
AgentStore agentStore(const std::string& url, const std::string& bucket);

template <>
AgentStore agentStore<storage::testing::AWSProvider>(const std::string& url,
                                                     const std::string& bucket) {
  const auto& p = StorePeers::get().radosgw();
  return {{"--recording-storage-provider", "aws", "--recording-storage-bucket-name", bucket},
          {{"AWS_ENDPOINT_URL_S3", url},
           {"AWS_ACCESS_KEY_ID", p.accessKey},
           {"AWS_SECRET_ACCESS_KEY", p.secretKey},
           {"AWS_REGION", "us-east-1"},
           {"AWS_PROFILE", ""},
           {"AWS_CONFIG_FILE", "/nonexistent"},
           {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}}};
}

template <>
AgentStore agentStore<storage::testing::S3CompatibleProvider>(const std::string& url,
                                                              const std::string& bucket) {
  const auto& p = StorePeers::get().radosgw();
  return {{"--recording-storage-provider", "s3_compatible", "--recording-storage-bucket-name",
           bucket, "--recording-storage-s3-compatible-service-url", url,
           "--recording-storage-s3-compatible-access-key-id", p.accessKey},
          {{"RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY", p.secretKey}}};
}

template <>
AgentStore agentStore<storage::testing::AzureProvider>(const std::string& url,
                                                       const std::string& bucket) {
  return {{"--recording-storage-provider", "azure", "--recording-storage-bucket-name", bucket,
           "--azure-storage-service-url", url + "/" + storage::testing::kDevAccount,
           "--azure-storage-account-name", storage::testing::kDevAccount},
          {{"AZURE_STORAGE_KEY", storage::testing::kDevKey}}};
}

template <>
AgentStore agentStore<storage::testing::GoogleCloudProvider>(const std::string& url,
                                                             const std::string& bucket) {
  return {
      {"--recording-storage-provider", "google_cloud", "--recording-storage-bucket-name", bucket},
      {{"STORAGE_EMULATOR_HOST", url}}};
}

// The same store as the inbox of a self-managed site.
template <class Provider>
AgentStore inboxStore(const std::string& url, const std::string& bucket) {
  AgentStore s = agentStore<Provider>(url, bucket);
  std::vector<std::string> args = {"--inbox-storage-provider", Provider::kName,
                                   "--inbox-bucket-name", bucket};
  // The provider's own options follow the recording store's provider and bucket.
  args.insert(args.end(), s.args.begin() + 4, s.args.end());
  return {args, s.env};
}

template <class Provider>
class BucketRecordingsE2ETest : public SyncE2ETest {
 protected:
  void SetUp() override {
    std::string why;
    url_ = Provider::peerURL(why);
    if (!why.empty()) {
      if (storage::testing::peersSkipped()) GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
      FAIL() << why;
    }
    SyncE2ETest::SetUp();
    store_ = Provider::make(url_);
    ASSERT_NE(store_, nullptr);
    bucket_ = storage::testing::uniqueBucketName();
    Status made = store_->NewBucket(ctx_, bucket_, {});
    ASSERT_TRUE(made.ok()) << made.error().message();
  }

  Status put(const std::string& path, const std::string& data) {
    BufReadSeekCloser body(data);
    return store_->Put(ctx_, bucket_, path, body, {});
  }
  std::optional<std::string> object(const std::string& path) {
    auto r = store_->Get(ctx_, bucket_, path);
    if (!r.ok()) return std::nullopt;
    std::string data = storage::testing::readAll(**r);
    (*r)->close().ignore();
    return data;
  }
  httplib::Result registerPath(const std::string& path) {
    json body = {{"path", path}, {"deviceName", "robot-1"}};
    return httplib::Client("127.0.0.1", apiPort_)
        .Post("/v1/recordings", body.dump(), "application/json");
  }
  json listed(const std::string& path) {
    for (const json& rec : listing()) {
      if (rec["path"] == path) return rec;
    }
    return json();
  }
  // The topic names of the fixture, as the summarizer reads them from the file.
  static std::vector<std::string> topicsOf(const std::string& file) {
    auto stream = summary::FileStream::open(file);
    EXPECT_TRUE(stream.ok());
    std::vector<std::string> out;
    if (!stream.ok()) return out;
    auto s = summary::SummarizeInput(**stream);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s.ok()) {
      for (const auto& t : s->Topics)
        out.push_back(t.Name);
    }
    return out;
  }

  Context ctx_ = Context::background();
  std::string url_;
  std::shared_ptr<storage::ObjectStore> store_;
  std::string bucket_;
};

using CloudProviders =
    ::testing::Types<storage::testing::AWSProvider, storage::testing::S3CompatibleProvider,
                     storage::testing::AzureProvider, storage::testing::GoogleCloudProvider>;
struct ProviderNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(BucketRecordingsE2ETest, CloudProviders, ProviderNames);

TYPED_TEST(BucketRecordingsE2ETest, IndexedReportedImportedAndDeletedInTheBucket) {
  const std::string mcapPath = "idx/run.mcap";
  const std::string bagPath = "idx/run.bag";
  const std::string mcap = readFile(fixture("zstd_chunks.mcap"));
  const std::string bag = readFile(fixture("bz2_chunks.bag"));
  ASSERT_TRUE(this->put(mcapPath, mcap).ok());
  ASSERT_TRUE(this->put(bagPath, bag).ok());

  this->startSimulator();
  AgentStore store = agentStore<TypeParam>(this->url_, this->bucket_);
  this->extraEnv_ = store.env;
  this->startAgent({false, "hosted", store.args});

  struct Case {
    std::string path;
    std::string bytes;
    std::string fixtureName;
    std::string contentID;
  };
  std::vector<Case> cases = {{mcapPath, mcap, "zstd_chunks.mcap", ""},
                             {bagPath, bag, "bz2_chunks.bag", ""}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = this->registerPath(c.path);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    json rec = this->listed(c.path);
    ASSERT_FALSE(rec.is_null()) << this->listing().dump();
    c.contentID = rec.value("contentId", "");
    EXPECT_FALSE(c.contentID.empty());
    EXPECT_EQ(rec.value("bucket", ""), this->bucket_) << rec.dump();
  }
  ASSERT_TRUE(this->awaitStatus({cases[0].contentID, cases[1].contentID}, "reported"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    json reported = this->simRecording(c.contentID)["reported"];
    EXPECT_EQ(reported.value("path", ""), c.path);
    EXPECT_EQ(reported.value("sizeInBytes", ""), std::to_string(c.bytes.size()));
    std::vector<std::string> topics;
    for (const json& t : reported["topics"])
      topics.push_back(t.value("topic", ""));
    EXPECT_EQ(topics, this->topicsOf(fixture(c.fixtureName)));
  }

  // The MCAP is imported through the signed link, byte for byte.
  this->admin("/admin/request-import", {{"contentId", cases[0].contentID}});
  ASSERT_TRUE(this->awaitStatus({cases[0].contentID}, "imported"))
      << this->simRecording(cases[0].contentID).dump();
  json uploads = this->simState()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].value("received", false));
  EXPECT_TRUE(readFile(uploads[0].value("file", "")) == mcap) << "the upload is the object";

  // The bag is replaced in the bucket; past retention the MCAP goes and the replacement
  // stays.
  storage::testing::waitForNextSecond();
  const std::string replacement = readFile(fixture("lz4_chunks.bag"));
  ASSERT_TRUE(this->put(bagPath, replacement).ok());
  this->admin("/admin/retention", {{"device", 1}});
  ASSERT_TRUE(this->awaitStatus({cases[0].contentID}, "deleted"));
  EXPECT_TRUE(eventually([&] { return !this->object(mcapPath).has_value(); }, kDeadline))
      << "the MCAP's object is deleted";
  ASSERT_TRUE(eventually(
      [&] {
        return this->agent_->err().find("was replaced by another file, which is left in place") !=
               std::string::npos;
      },
      kDeadline));
  EXPECT_EQ(this->object(bagPath).value_or("(missing)"), replacement)
      << "the replaced object is left alone";
  this->expectAgentHealthy();
}

TYPED_TEST(BucketRecordingsE2ETest, AsTheInboxARecordingArrivesWholeAfterAKill) {
  this->startSimulator();
  AgentStore inbox = inboxStore<TypeParam>(this->url_, this->bucket_);
  this->inboxArgs_ = inbox.args;
  this->inboxArgs_.insert(this->inboxArgs_.end(),
                          {"--upload-max-bytes-per-second", std::to_string(8 << 20)});
  this->extraEnv_ = inbox.env;
  this->startAgent({true, "self-managed", {}});
  std::string id =
      addLargeRecording(this->dir_ / "recordings", this->apiPort_, "big/run.mcap", 24 << 20);
  const std::string recording = readFile(this->dir_ / "recordings" / "big" / "run.mcap");
  ASSERT_TRUE(this->awaitStatus({id}, "reported"));
  this->admin("/admin/request-import", {{"contentId", id}});

  // Killed once the upload has saved its state, in the middle of sending.
  ASSERT_TRUE(
      eventually([&] { return savedUploadState(this->dir_ / "var").has_value(); }, kDeadline));
  this->agent_->stop(SIGKILL);
  EXPECT_NE(this->simStatus(id), "imported");
  this->startAgent(this->lastOptions_);
  ASSERT_TRUE(this->awaitStatus({id}, "imported")) << this->simRecording(id).dump();
  EXPECT_NE(this->agent_->err().find("Resuming the upload of " + this->bucket_ + "/"),
            std::string::npos)
      << "the restarted agent carries on with the saved upload";

  const std::string name =
      "recordingId=" + this->simRecording(id).value("recordingId", "") + "/big/run.mcap";
  auto stored = this->object(name);
  ASSERT_TRUE(stored.has_value()) << name;
  EXPECT_EQ(stored->size(), recording.size());
  EXPECT_TRUE(*stored == recording) << "the object is the recording byte for byte";
  auto metadata = this->store_->Metadata(this->ctx_, this->bucket_, name);
  ASSERT_TRUE(metadata.ok()) << metadata.error().message();
  auto key = [](std::string k) {
    if (TypeParam::kMetadataHyphens) std::replace(k.begin(), k.end(), '_', '-');
    return k;
  };
  auto value = [&](const std::string& k) {
    auto it = metadata->find(key(k));
    return it == metadata->end() ? std::string("(missing)") : it->second;
  };
  EXPECT_EQ(value("tarnwick_content_id"), id);
  EXPECT_EQ(value("tarnwick_device_id"), "device-1");
  EXPECT_EQ(value("tarnwick_site_id"), "site-1");
  EXPECT_TRUE(
      eventually([&] { return !savedUploadState(this->dir_ / "var").has_value(); }, kDeadline))
      << "the upload state goes once the recording is imported";
  this->expectAgentHealthy();
}

// An upload held to a rate far below what the disk reads: its progress lines count what
// went out, not what the upload read ahead into its part buffers, so they appear through
// the upload and their figures keep to the rate.
class UploadProgressE2ETest
    : public BucketRecordingsE2ETest<storage::testing::S3CompatibleProvider> {};

TEST_F(UploadProgressE2ETest, ProgressLinesFollowWhatWentOut) {
  constexpr int64_t kRate = 3 << 20;
  startSimulator();
  inboxArgs_ = inboxStore<storage::testing::S3CompatibleProvider>(url_, bucket_).args;
  inboxArgs_.insert(inboxArgs_.end(), {"--upload-max-bytes-per-second", std::to_string(kRate)});
  extraEnv_ = inboxStore<storage::testing::S3CompatibleProvider>(url_, bucket_).env;
  startAgent({true, "self-managed", {}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 24 << 20);
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(eventually([&] { return simStatus(id) == "imported"; }, 30s));

  std::vector<json> lines;
  std::istringstream log(readFile(dir_ / "logs" / "agent.err"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("\"Uploading recording " + id) == std::string::npos) continue;
    lines.push_back(json::parse(line));
    std::cout << "[progress] " << lines.back().dump() << "\n";
  }
  ASSERT_FALSE(lines.empty()) << "an upload of several seconds shows its progress";
  int64_t last = 0;
  for (const json& l : lines) {
    SCOPED_TRACE(l.dump());
    const int64_t sent = l.value("sentBytes", int64_t{-1});
    EXPECT_GT(sent, last);
    last = sent;
    EXPECT_GT(l.value("totalBytes", int64_t{0}), sent);
    // Past the quiet start (5 s), what went out is at most the rate's worth plus the
    // buffers between the agent and the peer (one part).
    EXPECT_LE(l.value("bytesPerSecond", int64_t{0}), kRate + (5 << 20) / 5);
  }
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
