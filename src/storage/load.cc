#include "storage/load.h"

#include "logging/log.h"
#include "storage/azure/load_azure.h"
#include "storage/gcs/load_gcs.h"
#include "storage/local_disk.h"
#include "util/format.h"

namespace tarnwick::storage {

namespace {

constexpr const char* kDefaultLocalRoot = "../mockgcs";

// Providers whose client is not part of this build yet.
Error notBuilt(const std::string& provider) {
  return errorf("storage provider %s is not available in this build of the agent", provider);
}

Result<std::shared_ptr<ObjectStore>> loadS3Compatible(const ObjectStoreSettings& settings) {
  if (settings.S3CompatibleServiceURL.empty()) {
    return Fail("S3CompatibleServiceURL must be configured");
  }
  if (settings.S3CompatibleAccessKeyID.empty()) {
    return Fail("S3CompatibleAccessKeyID must be configured");
  }
  if (settings.S3CompatibleSecretAccessKey.empty()) {
    return Fail("S3CompatibleSecretKey must be configured");
  }
  TW_RETURN_IF_ERROR(splitEndpoint(settings.S3CompatibleServiceURL));
  return Fail(notBuilt(std::string(kProviderS3Compatible)));
}

Result<std::shared_ptr<ObjectStore>> loadLocal(const Context& ctx,
                                               const ObjectStoreSettings& settings) {
  std::string root =
      settings.LocalStorageRoot.empty() ? kDefaultLocalRoot : settings.LocalStorageRoot;
  logging::Infof(ctx, "Creating local disk object store rooted at %s", root);
  TW_ASSIGN_OR_RETURN(std::shared_ptr<LocalDiskObjectStore> store,
                      NewLocalDiskObjectStore(ctx, root, TopicMap{}));
  return std::shared_ptr<ObjectStore>(std::move(store));
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> LoadObjectStore(const Context& ctx,
                                                     const std::string& provider,
                                                     const ObjectStoreSettings& settings) {
  if (provider == kProviderLocal) return loadLocal(ctx, settings);
  if (provider == kProviderS3Compatible) return loadS3Compatible(settings);
  std::vector<ConfigOption> options = {WithSignedURLLifetime(std::chrono::minutes(15))};
  if (provider == kProviderAzure) return azure::loadAzureStore(ctx, settings, options);
  if (provider == kProviderGoogleCloud) {
    logging::Infof(ctx, "Creating GCS client");
    return gcs::loadGCSStore(ctx, settings, options);
  }
  if (provider == kProviderAWS) return Fail(notBuilt(provider));
  return Fail(errorf("unrecognized storage provider: %s", provider));
}

Result<Endpoint> splitEndpoint(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || url.find("://", sep + 3) != std::string::npos) {
    return Fail(errorf("could not split endpoint from scheme in URL: %s", url));
  }
  std::string scheme = url.substr(0, sep);
  Endpoint out{url.substr(sep + 3), false};
  if (scheme == "https") {
    out.secure = true;
  } else if (scheme != "http") {
    return Fail(errorf("unrecognized scheme in URL: %s", url));
  }
  return out;
}

ObjectStoreSettings storeSettings(const StoreOptions& options) {
  ObjectStoreSettings s;
  s.AzureServiceURL = options.AzureServiceURL;
  s.AzureStorageAccountName = options.AzureStorageAccountName;
  s.S3CompatibleServiceURL = options.RecordingStorageS3CompatibleServiceURL;
  s.S3CompatibleServiceRegion = options.RecordingStorageS3CompatibleServiceRegion;
  s.S3CompatibleAccessKeyID = options.RecordingStorageS3CompatibleAccessKeyID;
  s.S3CompatibleSecretAccessKey = options.RecordingStorageS3CompatibleSecretAccessKey;
  s.LocalStorageRoot = options.AbsoluteStorageRoot;
  return s;
}

Result<std::shared_ptr<ObjectStore>> BuildRecordingStore(const Context& ctx,
                                                         const StoreOptions& options) {
  auto store = LoadObjectStore(ctx, options.RecordingStorageProvider, storeSettings(options));
  if (!store.ok()) return Fail(errorf("Failed to build recording store: %w", store.error()));
  return store;
}

Result<std::shared_ptr<ObjectStore>> BuildInboxStore(const Context& ctx,
                                                     const StoreOptions& options) {
  auto store = LoadObjectStore(ctx, options.InboxStorageProvider, storeSettings(options));
  if (!store.ok()) {
    return Fail(
        errorf("Failed to associate object store for on-prem primary site: %w", store.error()));
  }
  return store;
}

Status CheckRecordingBucket(const StoreOptions& options) {
  if (options.RecordingStorageProvider != kProviderLocal &&
      options.RecordingStorageBucketName.empty()) {
    return Fail("recording_storage_bucket_name cannot be empty");
  }
  return OkStatus();
}

}  // namespace tarnwick::storage
