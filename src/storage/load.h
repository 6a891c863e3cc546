// Provider selection: LoadObjectStore turns a provider name and ObjectStoreSettings into
// a ready store, and the start-up helpers build the recording and inbox stores from the
// agent's option values with the exact texts start-up stops with. Called on the start-up
// path only; the functions keep no state.
#pragma once

#include <memory>
#include <string>

#include "storage/object_store.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage {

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

// The option values start-up builds its stores from (named as in the option record).
struct StoreOptions {
  std::string RecordingStorageProvider;
  std::string RecordingStorageBucketName;
  std::string InboxStorageProvider;
  std::string AzureServiceURL;
  std::string AzureStorageAccountName;
  std::string RecordingStorageS3CompatibleServiceURL;
  std::string RecordingStorageS3CompatibleServiceRegion;
  std::string RecordingStorageS3CompatibleAccessKeyID;
  std::string RecordingStorageS3CompatibleSecretAccessKey;
  std::string AbsoluteStorageRoot;  // the storage root made absolute, or empty
};

// The settings both stores are loaded with; the copy and part sizes stay unset so that
// each provider keeps its own defaults.
ObjectStoreSettings storeSettings(const StoreOptions& options);

// The recording store. Its error's text is the whole fatal message:
// "Failed to build recording store: %s".
Result<std::shared_ptr<ObjectStore>> BuildRecordingStore(const Context& ctx,
                                                         const StoreOptions& options);

// The inbox store of a self-managed or on-prem primary site. Error text:
// "Failed to associate object store for on-prem primary site: %s".
Result<std::shared_ptr<ObjectStore>> BuildInboxStore(const Context& ctx,
                                                     const StoreOptions& options);

// Every provider but "local" needs a recording bucket: "recording_storage_bucket_name
// cannot be empty".
Status CheckRecordingBucket(const StoreOptions& options);

}  // namespace tarnwick::storage
