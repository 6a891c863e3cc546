// The five store providers as the tests that hold them to one contract reach them: local
// disk in a temporary folder, "aws" and "s3_compatible" on the radosgw gateway, "azure" on
// Azurite (both started by ctest as fixtures) and "google_cloud" on the Cloud Storage stub,
// which runs once in the test process. Each provider type builds a store talking to its
// peer directly or through a relay in front of it, and states in its traits what it does
// differently from the others on purpose. The peers are shared by every test of the
// process; bucket names are unique per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "http/client.h"
#include "storage/azure/azure_store.h"
#include "storage/azurite_peer.h"
#include "storage/gcs/gcs_store.h"
#include "storage/gcs_stub.h"
#include "storage/load.h"
#include "storage/local_disk.h"
#include "storage/object_store.h"
#include "storage/radosgw_peer.h"
#include "storage/s3/aws_store.h"
#include "storage/s3/credentials.h"
#include "storage/s3/env_of.h"
#include "storage/s3/uploader.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"
#include "util/hash.h"

namespace tarnwick::storage::testing {

// A bucket name no other test uses, valid for every provider.
inline std::string uniqueBucketName() {
  std::string id = newUUIDv4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return "tw-" + id.substr(0, 16);
}

// The peers of one test process, found or started on first use.
class StorePeers {
 public:
  static StorePeers& get() {
    static StorePeers peers;
    return peers;
  }
  // Empty when the peer is missing, with the reason in `why`.
  std::string radosgwURL(std::string& why) {
    auto peer = readRadosgw(why);
    if (!peer) return "";
    radosgw_ = *peer;
    return peer->endpoint;
  }
  const RadosgwPeer& radosgw() const { return radosgw_; }
  std::string azuriteURL(std::string& why) {
    auto found = readAzurite();
    if (!found) {
      why =
          "Azurite is not running: run the tests through ctest (which starts it with "
          "tests/peers/azurite.sh), after 'npm ci --prefix tools/azurite'";
      return "";
    }
    return found->httpURL;
  }
  std::string gcsURL() {
    std::call_once(gcsStarted_, [this] { gcsURL_ = gcs_.start(); });
    return gcsURL_;
  }
  GCSStub& gcs() { return gcs_; }
  const std::string& localRoot() const { return localRoot_; }

 private:
  StorePeers() : localRoot_((temp_.path() / "root").string()) {}
  tarnwick::testing::TempDir temp_;
  std::string localRoot_;
  RadosgwPeer radosgw_;
  GCSStub gcs_;
  std::once_flag gcsStarted_;
  std::string gcsURL_;
};

inline bool peersSkipped() {
  const char* v = std::getenv("TARNWICK_SKIP_PEERS");
  return v != nullptr && std::string(v) == "1";
}

// What every provider type offers: kName; peerURL(why) (the peer's "http://host:port", ""
// for local disk, or "" with `why` when it is missing); make(url) (a store on the peer at
// url, which may be a relay's); and its traits:
//   kPartBytes    the part (block, chunk) size of its Put of a stream of unknown length;
//   kSeeksAtEnd   its reader seeks to and past the object's end;
//   kResumes      PutResumable sends only what the service lacks after a failure;
//   kChecksKeptParts  a resumed PutResumable reads the whole source again, to check every
//                 part the service holds against it, one by one or by the stored
//                 object's digest (only the others are sent); without
//                 it, the bytes the service holds are skipped unread;
//   kDeleteHoldsTheCondition  DeleteIfUnchanged's delete itself carries the condition, so
//                 an object replaced between the check and the delete is kept;
//   kBucketsOnDemand  a bucket need not exist before a Put (which makes it) or a List;
//   kMetadataHyphens  user metadata names come back with "_" turned into "-";
//   kGetTellsAMissingBucket, kStatTellsAMissingBucket  Get (Stat) in a missing bucket says
//                 so (kBucketNotFound) rather than that the object is missing;
//   kPutTellsAMissingBucket  so does a Put;
//   kRecordsChecksum  an upload records the CRC32C of the object's bytes in its metadata
//                 (kChecksumMetadataKey).

struct LocalDiskProvider {
  static constexpr const char* kName = "local";
  static constexpr int64_t kPartBytes = 64 * 1024;  // what one copy step moves
  // A file: seeking to or past its end is allowed and reads there give 0 bytes.
  static constexpr bool kSeeksAtEnd = true;
  // There is no service to ask what arrived: PutResumable writes afresh each time (the
  // local inbox keeps its partial files by other means).
  static constexpr bool kResumes = false;
  static constexpr bool kChecksKeptParts = false;
  // The check and the removal are two system calls on the same folder; nothing between
  // them is observed over a relay.
  static constexpr bool kDeleteHoldsTheCondition = true;
  // A bucket is a folder, made by the first write into it.
  static constexpr bool kBucketsOnDemand = true;
  static constexpr bool kMetadataHyphens = false;
  // A missing file is both a missing object and a missing bucket.
  static constexpr bool kGetTellsAMissingBucket = true;
  static constexpr bool kStatTellsAMissingBucket = true;
  static constexpr bool kPutTellsAMissingBucket = true;
  static constexpr bool kRecordsChecksum = true;
  static std::string peerURL(std::string&) { return ""; }
  static std::shared_ptr<ObjectStore> make(const std::string&) {
    auto store = NewLocalDiskObjectStore(Context::background(), StorePeers::get().localRoot(), {});
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? std::shared_ptr<ObjectStore>(*store) : nullptr;
  }
};

struct AWSProvider {
  static constexpr const char* kName = "aws";
  static constexpr int64_t kPartBytes = s3::kMinPartSize;
  static constexpr bool kSeeksAtEnd = false;
  static constexpr bool kResumes = true;
  static constexpr bool kChecksKeptParts = true;
  // radosgw ignores If-Match on DELETE: an object replaced in the moment between the
  // store's HEAD and its DELETE is deleted. Amazon S3 honours it.
  static constexpr bool kDeleteHoldsTheCondition = false;
  static constexpr bool kBucketsOnDemand = false;
  // radosgw does so; Amazon S3 keeps the names.
  static constexpr bool kMetadataHyphens = true;
  // Get and Stat begin with a HEAD request, whose 404 answer carries no error code.
  static constexpr bool kGetTellsAMissingBucket = false;
  static constexpr bool kStatTellsAMissingBucket = false;
  static constexpr bool kPutTellsAMissingBucket = true;
  static constexpr bool kRecordsChecksum = false;
  static std::string peerURL(std::string& why) { return StorePeers::get().radosgwURL(why); }
  static std::shared_ptr<ObjectStore> make(const std::string& url) {
    const RadosgwPeer& p = StorePeers::get().radosgw();
    auto config = s3::awsClientConfigFromEnvironment(
        s3::testing::envOf({{"AWS_ENDPOINT_URL_S3", url},
                            {"AWS_ACCESS_KEY_ID", p.accessKey},
                            {"AWS_SECRET_ACCESS_KEY", p.secretKey},
                            {"HOME", "/nonexistent"}}));
    EXPECT_TRUE(config.ok()) << config.error().message();
    if (!config.ok()) return nullptr;
    return std::make_shared<s3::S3ObjectStore>(std::make_shared<s3::S3Client>(*config),
                                               s3::AWSOptions{});
  }
};

struct S3CompatibleProvider {
  static constexpr const char* kName = "s3_compatible";
  static constexpr int64_t kPartBytes = s3::kMinPartSize;
  static constexpr bool kSeeksAtEnd = false;
  static constexpr bool kResumes = true;
  static constexpr bool kChecksKeptParts = true;
  static constexpr bool kDeleteHoldsTheCondition = false;  // radosgw, as for aws
  static constexpr bool kBucketsOnDemand = false;
  // Its metadata travels as object tags, which keep their names.
  static constexpr bool kMetadataHyphens = false;
  // Stat is a HEAD request, whose 404 answer carries no error code; Get's is a GET.
  static constexpr bool kGetTellsAMissingBucket = true;
  static constexpr bool kStatTellsAMissingBucket = false;
  static constexpr bool kPutTellsAMissingBucket = true;
  static constexpr bool kRecordsChecksum = true;
  static std::string peerURL(std::string& why) { return StorePeers::get().radosgwURL(why); }
  static std::shared_ptr<ObjectStore> make(const std::string& url) {
    const RadosgwPeer& p = StorePeers::get().radosgw();
    ObjectStoreSettings s;
    s.S3CompatibleServiceURL = url;
    s.S3CompatibleAccessKeyID = p.accessKey;
    s.S3CompatibleSecretAccessKey = p.secretKey;
    auto store = LoadObjectStore(Context::background(), "s3_compatible", s);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? *store : nullptr;
  }
};

struct AzureProvider {
  static constexpr const char* kName = "azure";
  static constexpr bool kRecordsChecksum = true;
  static constexpr int64_t kPartBytes = azure::kPutBlockSize;
  static constexpr bool kSeeksAtEnd = false;
  static constexpr bool kResumes = true;
  static constexpr bool kChecksKeptParts = true;
  static constexpr bool kDeleteHoldsTheCondition = true;  // If-Match on the delete
  static constexpr bool kBucketsOnDemand = false;
  static constexpr bool kMetadataHyphens = false;
  static constexpr bool kGetTellsAMissingBucket = true;  // ContainerNotFound
  static constexpr bool kStatTellsAMissingBucket = true;
  static constexpr bool kPutTellsAMissingBucket = true;
  static std::string peerURL(std::string& why) {
    std::string url = StorePeers::get().azuriteURL(why);
    return url.empty() ? url : url.substr(0, url.rfind('/'));
  }
  static std::shared_ptr<ObjectStore> make(const std::string& url) {
    return std::make_shared<azure::AzureObjectStore>(devAccountOptions(url + "/" + kDevAccount),
                                                     nullptr, std::make_shared<http::Client>());
  }
};

struct GoogleCloudProvider {
  static constexpr const char* kName = "google_cloud";
  static constexpr int64_t kChunkBytes = 256 * 1024;  // the least chunk the service takes
  static constexpr int64_t kPartBytes = kChunkBytes;
  static constexpr bool kSeeksAtEnd = false;
  static constexpr bool kResumes = true;
  // The held chunks are read to check the whole object's CRC32C once it is stored.
  static constexpr bool kChecksKeptParts = true;
  static constexpr bool kDeleteHoldsTheCondition = true;  // ifGenerationMatch
  static constexpr bool kBucketsOnDemand = false;
  static constexpr bool kMetadataHyphens = false;
  // Only the bucket's own calls (List, notifications) name a missing bucket; the object
  // calls report the 404 as a missing object, and an upload's as a plain API error.
  static constexpr bool kGetTellsAMissingBucket = false;
  static constexpr bool kStatTellsAMissingBucket = false;
  static constexpr bool kPutTellsAMissingBucket = false;
  static constexpr bool kRecordsChecksum = true;
  static std::string peerURL(std::string&) { return StorePeers::get().gcsURL(); }
  static std::shared_ptr<ObjectStore> make(const std::string& url) {
    gcs::GCSOptions o;
    o.projectID = "proj";
    o.bucketAttrs = gcs::BucketAttrs{"EU", "STANDARD", {}};
    o.endpoint = url;
    o.chunkSize = kChunkBytes;
    o.retry.initial = std::chrono::milliseconds(1);
    o.retry.max = std::chrono::milliseconds(4);
    return std::make_shared<gcs::GCSObjectStore>(Context::background(), o,
                                                 std::make_shared<http::Client>());
  }
};

}  // namespace tarnwick::storage::testing
