// What arrives in an inbox is what was recorded, driven through the agent binary: a relay in
// front of each cloud inbox changes one byte of a body that carries the recording's bytes; the
// damage must be caught (by the service or by the agent, comparing checksums), the bytes sent
// again from the source, and the import reported once, as done, with the recording's bytes.
// The checksum each inbox records for the object matches one computed here on its own.
//
// Every cloud inbox is one row of kInboxes: a class that says how the agent reaches it, which
// requests carry the recording's bytes and what the inbox holds afterwards. A local inbox
// has no wire to damage: its copy is checked in LocalInboxIntegrityE2ETest.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "e2e/resume_support.h"
#include "e2e/sync_fixture.h"
#include "storage/azure/azure_store.h"
#include "storage/azurite_peer.h"
#include "storage/gcs/gcs_store.h"
#include "storage/gcs_stub.h"
#include "storage/load.h"
#include "storage/radosgw_peer.h"
#include "storage/store_data.h"
#include "testing/fault_proxy.h"

namespace tarnwick::e2e {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

using storage::MetadataMap;

// One cloud inbox the agent imports into, reached through the fault relay.
class Inbox {
 public:
  virtual ~Inbox() = default;
  // Starts what the inbox needs (a bucket of the test's own); "" when ready, else why the
  // test cannot run here.
  virtual std::string prepare() = 0;
  // Where the relay passes requests on.
  virtual int upstreamPort() const = 0;
  // The agent's inbox options and environment when the inbox is reached at relayURL.
  virtual std::vector<std::string> args(const std::string& relayURL) const = 0;
  virtual std::map<std::string, std::string> env(const std::string& relayURL) const = 0;
  // Whether a request (its head) carries bytes of the recording.
  virtual bool carriesBytes(const std::string& head) const = 0;
  // The object's bytes and metadata as the inbox holds them.
  virtual std::string bytes(const std::string& name) = 0;
  virtual MetadataMap metadata(const std::string& name) = 0;
};

std::string lineOf(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// An S3-compatible inbox on radosgw (started by ctest).
class GatewayInbox final : public Inbox {
 public:
  std::string prepare() override {
    std::string why;
    auto peer = storage::testing::readRadosgw(why);
    if (!peer) return why;
    peer_ = *peer;
    storage::ObjectStoreSettings s;
    s.S3CompatibleServiceURL = peer_.endpoint;
    s.S3CompatibleAccessKeyID = peer_.accessKey;
    s.S3CompatibleSecretAccessKey = peer_.secretKey;
    auto store = storage::LoadObjectStore(Context::background(), "s3_compatible", s);
    if (!store.ok()) return store.error().message();
    store_ = *store;
    bucket_ = "inbox-" + newUUIDv4().substr(0, 8);
    Status made = store_->NewBucket(Context::background(), bucket_, {});
    return made.ok() ? "" : made.error().message();
  }
  int upstreamPort() const override { return testing::portOfURL(peer_.endpoint); }
  std::vector<std::string> args(const std::string& relayURL) const override {
    return {"--inbox-storage-provider",
            "s3_compatible",
            "--inbox-bucket-name",
            bucket_,
            "--recording-storage-s3-compatible-service-url",
            relayURL,
            "--recording-storage-s3-compatible-access-key-id",
            peer_.accessKey};
  }
  std::map<std::string, std::string> env(const std::string&) const override {
    return {{"RECORDING_STORAGE_S3_COMPATIBLE_SECRET_ACCESS_KEY", peer_.secretKey}};
  }
  bool carriesBytes(const std::string& head) const override {
    std::string line = lineOf(head);
    return line.starts_with("PUT ") && line.find("partNumber=") != std::string::npos;
  }
  std::string bytes(const std::string& name) override {
    auto reader = store_->Get(Context::background(), bucket_, name);
    if (!reader.ok()) return "(" + reader.error().message() + ")";
    std::string got = storage::testing::readAll(**reader);
    EXPECT_TRUE((*reader)->close().ok());
    return got;
  }
  MetadataMap metadata(const std::string& name) override {
    auto meta = store_->Metadata(Context::background(), bucket_, name);
    EXPECT_TRUE(meta.ok()) << meta.error().message();
    return meta.ok() ? *meta : MetadataMap{};
  }

 private:
  storage::testing::RadosgwPeer peer_;
  std::shared_ptr<storage::ObjectStore> store_;
  std::string bucket_;
};

// A Cloud Storage inbox on the JSON API stub, which verifies the checksums a client gives
// as the service does.
class CloudStorageInbox final : public Inbox {
 public:
  std::string prepare() override {
    url_ = stub_.start();
    std::lock_guard lock(stub_.mu);
    stub_.buckets["inbox"].project = "project-1";
    return "";
  }
  int upstreamPort() const override { return testing::portOfURL(url_); }
  std::vector<std::string> args(const std::string&) const override {
    return {"--inbox-storage-provider", "google_cloud", "--inbox-bucket-name", "inbox"};
  }
  std::map<std::string, std::string> env(const std::string& relayURL) const override {
    return {{"STORAGE_EMULATOR_HOST", relayURL}};
  }
  bool carriesBytes(const std::string& head) const override {
    std::string line = lineOf(head);
    bool oneRequest =
        line.starts_with("POST /upload/") && line.find("uploadType=multipart") != std::string::npos;
    bool chunk = line.starts_with("PUT /upload/") &&
                 head.find("Content-Range: bytes */") == std::string::npos;
    return oneRequest || chunk;
  }
  std::string bytes(const std::string& name) override {
    std::lock_guard lock(stub_.mu);
    const auto& objects = stub_.buckets["inbox"].objects;
    auto it = objects.find(name);
    return it == objects.end() ? "(missing)" : it->second.data;
  }
  MetadataMap metadata(const std::string& name) override {
    storage::gcs::GCSOptions o;
    o.endpoint = url_;
    storage::gcs::GCSObjectStore store(Context::background(), o, std::make_shared<http::Client>());
    auto meta = store.Metadata(Context::background(), "inbox", name);
    EXPECT_TRUE(meta.ok()) << meta.error().message();
    return meta.ok() ? *meta : MetadataMap{};
  }

 private:
  storage::testing::GCSStub stub_;
  std::string url_;
};

// An Azure inbox on Azurite (started by ctest), which verifies the MD5 each block and each
// blob sent whole carries.
class AzuriteInbox final : public Inbox {
 public:
  std::string prepare() override {
    auto peer = storage::testing::readAzurite();
    if (!peer) return "Azurite is not running";
    url_ = peer->httpURL;
    store_ = std::make_unique<storage::azure::AzureObjectStore>(
        storage::testing::devAccountOptions(url_), nullptr, std::make_shared<http::Client>());
    container_ = "inbox" + newUUIDv4().substr(0, 8);
    Status made = store_->NewBucket(Context::background(), container_, {});
    return made.ok() ? "" : made.error().message();
  }
  int upstreamPort() const override { return testing::portOfURL(url_); }
  std::vector<std::string> args(const std::string& relayURL) const override {
    // The account is part of the service's path.
    return {"--inbox-storage-provider",     "azure",
            "--inbox-bucket-name",          container_,
            "--azure-storage-service-url",  relayURL + "/" + storage::testing::kDevAccount,
            "--azure-storage-account-name", storage::testing::kDevAccount};
  }
  std::map<std::string, std::string> env(const std::string&) const override {
    return {{"AZURE_STORAGE_KEY", storage::testing::kDevKey}};
  }
  bool carriesBytes(const std::string& head) const override {
    std::string line = lineOf(head);
    if (!line.starts_with("PUT ") || line.find("comp=blocklist") != std::string::npos) return false;
    return line.find("comp=block&") != std::string::npos ||
           head.find("x-ms-blob-type: BlockBlob") != std::string::npos;
  }
  std::string bytes(const std::string& name) override {
    auto reader = store_->Get(Context::background(), container_, name);
    if (!reader.ok()) return "(" + reader.error().message() + ")";
    std::string got = storage::testing::readAll(**reader);
    EXPECT_TRUE((*reader)->close().ok());
    return got;
  }
  MetadataMap metadata(const std::string& name) override {
    auto meta = store_->Metadata(Context::background(), container_, name);
    EXPECT_TRUE(meta.ok()) << meta.error().message();
    return meta.ok() ? *meta : MetadataMap{};
  }

 private:
  std::string url_;
  std::unique_ptr<storage::azure::AzureObjectStore> store_;
  std::string container_;
};

struct InboxCase {
  const char* name;
  std::function<std::unique_ptr<Inbox>()> make;
};
void PrintTo(const InboxCase& c, std::ostream* os) {
  *os << c.name;
}

const InboxCase kInboxes[] = {
    {"s3_compatible", [] { return std::make_unique<GatewayInbox>(); }},
    {"google_cloud", [] { return std::make_unique<CloudStorageInbox>(); }},
    {"azure", [] { return std::make_unique<AzuriteInbox>(); }},
};

class IntegrityE2ETest : public SyncE2ETest, public ::testing::WithParamInterface<InboxCase> {
 protected:
  void SetUp() override {
    if (const char* skip = std::getenv("TARNWICK_SKIP_PEERS"); skip && std::string(skip) == "1") {
      GTEST_SKIP() << "TARNWICK_SKIP_PEERS=1";
    }
    SyncE2ETest::SetUp();
    inbox_ = GetParam().make();
    std::string why = inbox_->prepare();
    ASSERT_EQ(why, "") << "run this test through ctest, which starts the peers";
  }

  // How many outcomes the platform received for the recording, and how many were failures.
  std::pair<int, int> reportedImports(const std::string& contentID) {
    int reports = 0;
    int failures = 0;
    json state = simState();
    for (const json& patch : state["patches"]) {
      if (!patch.contains("pendingUploads")) continue;
      for (const json& p : patch["pendingUploads"]) {
        if (p["contentId"] != contentID) continue;
        ++reports;
        failures += p.contains("errorInfo") && !p["errorInfo"].is_null();
      }
    }
    return {reports, failures};
  }

  std::unique_ptr<Inbox> inbox_;
};

TEST_P(IntegrityE2ETest, AByteChangedOnTheWayIsCaughtAndSentAgain) {
  // The first body that carries the recording's bytes arrives with one byte changed.
  std::atomic<bool> flipped{false};
  std::atomic<int> bodies{0};
  testing::FaultProxy relay(inbox_->upstreamPort(), [&](int, const std::string& head) {
    if (!inbox_->carriesBytes(head)) return testing::Fault::kNone;
    ++bodies;
    return flipped.exchange(true) ? testing::Fault::kNone : testing::Fault::kFlipByte;
  });
  startSimulator();
  inboxArgs_ = inbox_->args(relay.url());
  extraEnv_ = inbox_->env(relay.url());
  startAgent({true, "self-managed", {}});

  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 12 * kMiB);
  const std::string recording = readFile(dir_ / "recordings" / "big" / "run.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();

  EXPECT_EQ(relay.faults(), 1) << "one body was damaged";
  EXPECT_GE(bodies.load(), 2) << "the damaged bytes went again";
  EXPECT_EQ(reportedImports(id), std::make_pair(1, 0)) << "reported once, as done";
  const std::string stored = inbox_->bytes(name);
  EXPECT_EQ(stored.size(), recording.size());
  EXPECT_TRUE(stored == recording) << "the inbox holds the recording's bytes";
  EXPECT_EQ(storage::testing::withoutChecksum(inbox_->metadata(name), recording)
                .count("tarnwick_content_id"),
            1u);
  expectAgentHealthy();
}

INSTANTIATE_TEST_SUITE_P(Inboxes, IntegrityE2ETest, ::testing::ValuesIn(kInboxes),
                         [](const auto& info) { return std::string(info.param.name); });

using LocalInboxIntegrityE2ETest = SyncE2ETest;

// The local inbox's copy is read back before it is renamed into place; the checksum its
// sidecar records is the recording's.
TEST_F(LocalInboxIntegrityE2ETest, TheCopyRecordsTheRecordingsChecksum) {
  startSimulator();
  startAgent({true, "self-managed", {}});
  std::string id = addLargeRecording(dir_ / "recordings", apiPort_, "big/run.mcap", 6 * kMiB);
  const std::string recording = readFile(dir_ / "recordings" / "big" / "run.mcap");
  ASSERT_TRUE(awaitStatus({id}, "reported"));
  std::string name = "recordingId=" + simRecording(id).value("recordingId", "") + "/big/run.mcap";
  admin("/admin/request-import", {{"contentId", id}});
  ASSERT_TRUE(awaitStatus({id}, "imported")) << simRecording(id).dump();

  const fs::path object = dir_ / "recordings" / "inbox" / name;
  EXPECT_TRUE(readFile(object) == recording);
  json sidecar = json::parse(readFile(object.string() + "-localdisk-metadata.json"));
  EXPECT_EQ(sidecar.value("tarnwick_crc32c", ""),
            storage::testing::referenceCrc32cBase64(recording));
  EXPECT_EQ(sidecar.value("tarnwick_content_id", ""), id);
  expectAgentHealthy();
}

}  // namespace
}  // namespace tarnwick::e2e
