// Provider selection: LoadObjectStore turns a provider name and ObjectStoreSettings into
// a ready store, handing the provider its own options, and the start-up helpers build the
// recording and inbox stores with the exact texts start-up stops with. Called on the
// start-up path only; the functions keep no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/azure/azure_options.h"
#include "storage/gcs/load_gcs.h"
#include "storage/object_store.h"
#include "storage/s3/aws_options.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage {

// What start-up builds its stores from, filled from the agent's option values: the
// provider of each store, the recording bucket, and each provider's own values (a
// provider reads only its own). Plain values, all optional.
struct ObjectStoreSettings {
  std::string RecordingStorageProvider;
  std::string RecordingStorageBucketName;
  std::string InboxStorageProvider;
  std::string LocalStorageRoot;        // the storage root made absolute, or empty
  std::string S3CompatibleServiceURL;  // "http://" or "https://" + host[:port]
  std::string S3CompatibleServiceRegion;
  std::string S3CompatibleAccessKeyID;
  std::string S3CompatibleSecretAccessKey;
  s3::AWSOptions AWS;
  azure::AzureOptions Azure;  // an empty account key: AZURE_STORAGE_KEY when set
  std::vector<gcs::ClientOption> GoogleClientOptions;
};

// Provider names are matched exactly: "aws", "azure", "local", "google_cloud",
// "s3_compatible"; anything else is "unrecognized storage provider: %s". Errors here are
// plain errors, not StorageErrors. "local" with an empty root is rooted at "../mockgcs".
Result<std::shared_ptr<ObjectStore>> LoadObjectStore(const Context& ctx,
                                                     const std::string& provider,
                                                     const ObjectStoreSettings& settings);

struct Endpoint {
  std::string endpoint;  // host and optional port, as given
  bool secure = false;   // "https"
};
// Splits "http://host:port" or "https://host"; the errors carry the whole URL.
Result<Endpoint> splitEndpoint(const std::string& url);

// The recording store. Its error's text is the whole fatal message:
// "Failed to build recording store: %s".
Result<std::shared_ptr<ObjectStore>> BuildRecordingStore(const Context& ctx,
                                                         const ObjectStoreSettings& settings);

// The inbox store of a self-managed or on-prem primary site. Error text:
// "Failed to associate object store for on-prem primary site: %s".
Result<std::shared_ptr<ObjectStore>> BuildInboxStore(const Context& ctx,
                                                     const ObjectStoreSettings& settings);

// Every provider but "local" needs a recording bucket: "recording_storage_bucket_name
// cannot be empty".
Status CheckRecordingBucket(const ObjectStoreSettings& settings);

}  // namespace tarnwick::storage
