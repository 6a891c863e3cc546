#include "runtime/settings.h"

#include <chrono>
#include <cstdlib>

#include "util/format.h"

namespace tarnwick::runtime {
namespace {

// A positive whole number from a test setting of the environment, or 0.
long long testSetting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long long n = std::strtoll(text, &end, 10);
  return *end == '\0' && n > 0 ? n : 0;
}

// The AWS sizes and the Azure account key are left as they are: the providers' defaults,
// and the key from the environment.
storage::ObjectStoreSettings storeSettings(const config::VantreoConfig& cfg,
                                           const std::string& root) {
  storage::ObjectStoreSettings s;
  s.RecordingStorageProvider = cfg.RecordingStorageProvider;
  s.RecordingStorageBucketName = cfg.RecordingStorageBucketName;
  s.InboxStorageProvider = cfg.InboxStorageProvider;
  s.LocalStorageRoot = root;
  s.S3CompatibleServiceURL = cfg.RecordingStorageS3CompatibleServiceURL;
  s.S3CompatibleServiceRegion = cfg.RecordingStorageS3CompatibleServiceRegion;
  s.S3CompatibleAccessKeyID = cfg.RecordingStorageS3CompatibleAccessKeyID;
  s.S3CompatibleSecretAccessKey = cfg.RecordingStorageS3CompatibleSecretAccessKey;
  s.Azure.serviceURL = cfg.AzureServiceURL;
  s.Azure.accountName = cfg.AzureStorageAccountName;
  return s;
}

// The agent's defaults, but for the time limit of one request and the largest answer kept
// whole, which the end-to-end tests lower.
platform::ClientOptions clientOptions() {
  platform::ClientOptions options;
  if (long long ms = testSetting("TARNWICK_TEST_PLATFORM_DEADLINE_MS"))
    options.deadlines.request = std::chrono::milliseconds(ms);
  if (long long bytes = testSetting("TARNWICK_TEST_MAX_RESPONSE_BYTES"))
    options.limits.maxResponseBytes = static_cast<size_t>(bytes);
  return options;
}

controller::ControllerSettings controllerSettings(const config::VantreoConfig& cfg,
                                                  const std::string& root) {
  controller::ControllerSettings s;
  s.ingestion.recordingBucket = cfg.RecordingStorageBucketName;

  s.watch.storageRoot = root;
  s.watch.ignoreSuffix = cfg.WatchIgnoreSuffix;

  s.submission.recordingSubmissionBatchSize = cfg.RecordingSubmissionBatchSize;
  // A lower bound on a submission's body, for tests.
  if (const char* bound = std::getenv("TARNWICK_TEST_SUBMISSION_MAX_BYTES")) {
    long long bytes = std::atoll(bound);
    if (bytes > 0) s.submission.submissionMaxBytes = static_cast<size_t>(bytes);
  }

  s.imports.inboxProvider = cfg.InboxStorageProvider;
  s.imports.inboxBucket = cfg.InboxBucketName;
  s.imports.uploadStateDir = sprintf("%s/uploads", cfg.Vardir);

  s.retention.gcBatchSize = cfg.GarbageCollectionBatchSize;
  s.retention.gcMaxWorkers = cfg.GarbageCollectionMaxWorkers;
  s.retention.gcPhysicalDeletionBatchSize = cfg.GarbageCollectionBatchSize;
  s.retention.storageRoot = root;
  // The floor frees the disk the recordings lie on: a local store's only.
  if (cfg.RecordingStorageProvider == storage::kProviderLocal)
    s.retention.minFreeBytes = cfg.StorageMinFreeBytes;
  s.retention.vardir = cfg.Vardir;
  return s;
}

}  // namespace

AgentSettings settingsFromOptions(const config::VantreoConfig& cfg, const std::string& root) {
  AgentSettings s;
  s.stores = storeSettings(cfg, root);
  s.client = clientOptions();
  s.controller = controllerSettings(cfg, root);
  s.loops = {cfg.GarbageCollectionInterval, cfg.RecordingPollingInterval,
             cfg.CommandMonitoringInterval};
  s.reconciliationSeconds = cfg.WatchReconciliationInterval;
  return s;
}

}  // namespace tarnwick::runtime
