/*
 * Picks a store by comparing the provider name with a fixed chain of constants and handing the
 * settings to one loader per backend. The loaders kept here check or default their settings, build
 * a client or directory store, and return it as a shared ObjectStore; the Azure and Google Cloud
 * loaders live in their own namespaces. The recording and inbox builders share that dispatch and
 * differ only in the settings field they read and the text put before a failure.
 * CheckRecordingBucket is called by none of them, so whoever needs the bucket name checked must
 * call it separately.
 */
#include "storage/load.h"

#include "logging/log.h"
#include "storage/azure/load_azure.h"
#include "storage/gcs/load_gcs.h"
#include "storage/local_disk.h"
#include "storage/s3/aws_store.h"
#include "storage/s3/s3_compatible_store.h"
#include "util/format.h"
#include "util/safe_text.h"

namespace tarnwick::storage {

namespace {

constexpr const char* kDefaultLocalRoot = "../mockgcs";

Result<std::shared_ptr<ObjectStore>> loadAWS(const Context& ctx,
                                             const ObjectStoreSettings& settings) {
  logging::Infof(ctx, "Creating AWS client");
  auto config = s3::awsClientConfigFromEnvironment(s3::snapshotEnv());
  // A bad environment configuration goes to Panicf instead of coming back as a Result, and the
  // dereference of config below relies on that call not returning.
  if (!config.ok()) logging::Panicf(ctx, "failed to create AWS client %s", config.error());
  return std::shared_ptr<ObjectStore>(
      std::make_shared<s3::S3ObjectStore>(std::make_shared<s3::S3Client>(*config), settings.AWS));
}

Result<std::shared_ptr<ObjectStore>> loadS3Compatible(const Context& ctx,
                                                      const ObjectStoreSettings& settings) {
  // The required values are checked in turn before any client is built, so the first empty one
  // decides the error. The region is not checked and is passed on even when empty.
  if (settings.S3CompatibleServiceURL.empty()) {
    return Fail("S3CompatibleServiceURL must be configured");
  }
  if (settings.S3CompatibleAccessKeyID.empty()) {
    return Fail("S3CompatibleAccessKeyID must be configured");
  }
  if (settings.S3CompatibleSecretAccessKey.empty()) {
    return Fail("S3CompatibleSecretKey must be configured");
  }
  TW_ASSIGN_OR_RETURN(Endpoint endpoint, splitEndpoint(settings.S3CompatibleServiceURL));
  logging::Infof(ctx, "Creating S3-compatible client for endpoint %s",
                 redactURL(settings.S3CompatibleServiceURL));
  auto client = s3::newS3CompatibleClient(
      endpoint.endpoint, endpoint.secure, settings.S3CompatibleAccessKeyID,
      settings.S3CompatibleSecretAccessKey, settings.S3CompatibleServiceRegion);
  return std::shared_ptr<ObjectStore>(
      std::make_shared<s3::S3CompatibleObjectStore>(std::move(client), endpoint.secure));
}

Result<std::shared_ptr<ObjectStore>> loadLocal(const Context& ctx,
                                               const ObjectStoreSettings& settings) {
  std::string root =
      settings.LocalStorageRoot.empty() ? kDefaultLocalRoot : settings.LocalStorageRoot;
  logging::Infof(ctx, "Creating local disk object store rooted at %s", root);
  // The topic map is empty, so a Put on a store built here publishes no event.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<LocalDiskObjectStore> store,
                      NewLocalDiskObjectStore(ctx, root, TopicMap{}));
  return std::shared_ptr<ObjectStore>(std::move(store));
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> LoadObjectStore(const Context& ctx,
                                                     const std::string& provider,
                                                     const ObjectStoreSettings& settings) {
  if (provider == kProviderLocal) return loadLocal(ctx, settings);
  if (provider == kProviderS3Compatible) return loadS3Compatible(ctx, settings);
  if (provider == kProviderAWS) return loadAWS(ctx, settings);
  if (provider == kProviderAzure) return azure::loadAzureStore(ctx, settings.Azure);
  if (provider == kProviderGoogleCloud) {
    logging::Infof(ctx, "Creating GCS client");
    return gcs::loadGCSStore(ctx, settings.GoogleClientOptions);
  }
  // Matching is by exact text, so a name that differs only in case, such as "AWS", ends here.
  return Fail(errorf("unrecognized storage provider: %s", provider));
}

Result<Endpoint> splitEndpoint(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || url.find("://", sep + 3) != std::string::npos) {
    return Fail(errorf("could not split endpoint from scheme in URL: %s", redactURL(url)));
  }
  std::string scheme = url.substr(0, sep);
  Endpoint out{url.substr(sep + 3), false};
  if (scheme == "https") {
    out.secure = true;
  } else if (scheme != "http") {
    return Fail(errorf("unrecognized scheme in URL: %s", redactURL(url)));
  }
  return out;
}

Result<std::shared_ptr<ObjectStore>> BuildRecordingStore(const Context& ctx,
                                                         const ObjectStoreSettings& settings) {
  auto store = LoadObjectStore(ctx, settings.RecordingStorageProvider, settings);
  if (!store.ok()) return Fail(errorf("Failed to build recording store: %w", store.error()));
  return store;
}

Result<std::shared_ptr<ObjectStore>> BuildInboxStore(const Context& ctx,
                                                     const ObjectStoreSettings& settings) {
  auto store = LoadObjectStore(ctx, settings.InboxStorageProvider, settings);
  if (!store.ok()) {
    return Fail(
        errorf("Failed to associate object store for on-prem primary site: %w", store.error()));
  }
  return store;
}

Status CheckRecordingBucket(const ObjectStoreSettings& settings) {
  // Only the recording provider decides whether the bucket is needed; the inbox provider plays no
  // part.
  if (settings.RecordingStorageProvider != kProviderLocal &&
      settings.RecordingStorageBucketName.empty()) {
    return Fail("recording_storage_bucket_name cannot be empty");
  }
  return OkStatus();
}

}  // namespace tarnwick::storage
