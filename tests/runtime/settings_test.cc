// The options as each component's settings: every option a component takes arrives where it
// is used, with the defaults of the option table.
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include "config/bind.h"

namespace tarnwick::runtime {
namespace {

// Binds a configuration from the arguments alone: the lookup passed in answers nullptr for every
// name, so nothing but args and the defaults can set a value.
config::VantreoConfig bind(const std::vector<std::string>& args) {
  config::VantreoConfig cfg;
  Status st = BindConfig(cfg, args, [](const std::string&) -> const char* { return nullptr; });
  // The message is evaluated only when the check fails, so error() is not called on a good status.
  EXPECT_TRUE(st.ok()) << st.error().message();
  return cfg;
}

// Numbers that could be mixed up differ from one another, such as 11 to 14 for the four intervals,
// so two swapped options fail the test. Keep that when adding an option.
TEST(SettingsTest, EachOptionReachesItsComponent) {
  config::VantreoConfig cfg = bind({
      "--recording-storage-provider=local",
      "--recording-storage-bucket-name=recs",
      "--inbox-storage-provider=s3_compatible",
      "--inbox-bucket-name=in",
      "--recording-storage-s3-compatible-service-url=http://127.0.0.1:1",
      "--recording-storage-s3-compatible-service-region=r1",
      "--recording-storage-s3-compatible-access-key-id=key",
      "--recording-storage-s3-compatible-secret-access-key=secret",
      "--azure-storage-service-url=http://127.0.0.1:2",
      "--azure-storage-account-name=acct",
      "--vardir=/var/lib/t",
      "--garbage-collection-batch-size=7",
      "--garbage-collection-max-workers=3",
      "--garbage-collection-interval=11",
      "--recording-polling-interval=12",
      "--command-monitoring-interval=13",
      "--watch-reconciliation-interval=14",
      "--recording-submission-batch-size=9",
      "--watch-ignore-suffix=.part",
      "--storage-min-free-bytes=4096",
  });
  // The storage root is a separate argument, not an option, and must arrive in three places: the
  // stores, the watch and retention.
  AgentSettings s = settingsFromOptions(cfg, "/data/root");

  EXPECT_EQ(s.stores.RecordingStorageProvider, "local");
  EXPECT_EQ(s.stores.RecordingStorageBucketName, "recs");
  EXPECT_EQ(s.stores.InboxStorageProvider, "s3_compatible");
  EXPECT_EQ(s.stores.LocalStorageRoot, "/data/root");
  EXPECT_EQ(s.stores.S3CompatibleServiceURL, "http://127.0.0.1:1");
  EXPECT_EQ(s.stores.S3CompatibleServiceRegion, "r1");
  EXPECT_EQ(s.stores.S3CompatibleAccessKeyID, "key");
  EXPECT_EQ(s.stores.S3CompatibleSecretAccessKey, "secret");
  EXPECT_EQ(s.stores.Azure.serviceURL, "http://127.0.0.1:2");
  EXPECT_EQ(s.stores.Azure.accountName, "acct");

  const controller::ControllerSettings& c = s.controller;
  EXPECT_EQ(c.ingestion.recordingBucket, "recs");
  EXPECT_EQ(c.watch.storageRoot, "/data/root");
  EXPECT_EQ(c.watch.ignoreSuffix, ".part");
  EXPECT_EQ(c.submission.recordingSubmissionBatchSize, 9);
  EXPECT_EQ(c.imports.inboxProvider, "s3_compatible");
  EXPECT_EQ(c.imports.inboxBucket, "in");
  // Derived from --vardir by appending "/uploads", whereas retention below gets the directory
  // unchanged.
  EXPECT_EQ(c.imports.uploadStateDir, "/var/lib/t/uploads");
  EXPECT_EQ(c.retention.gcBatchSize, 7);
  EXPECT_EQ(c.retention.gcPhysicalDeletionBatchSize, 7) << "the same option";
  EXPECT_EQ(c.retention.gcMaxWorkers, 3);
  EXPECT_EQ(c.retention.storageRoot, "/data/root");
  // The floor comes through as given only because the recording provider above is "local".
  EXPECT_EQ(c.retention.minFreeBytes, 4096);
  EXPECT_EQ(c.retention.vardir, "/var/lib/t");

  EXPECT_EQ(s.loops.garbageCollectionSeconds, 11);
  EXPECT_EQ(s.loops.recordingPollingSeconds, 12);
  EXPECT_EQ(s.loops.commandMonitoringSeconds, 13);
  // This interval sits on the settings themselves, not in loops with the other three.
  EXPECT_EQ(s.reconciliationSeconds, 14);
}

// Most expectations compare with a freshly bound configuration, so a changed default needs no edit
// here. The exceptions are the submission size, which is a constant of the controller, and the
// command interval, written out as 10.
TEST(SettingsTest, DefaultsAreTheOptionTables) {
  AgentSettings s = settingsFromOptions(bind({}), "");
  config::VantreoConfig cfg = bind({});
  EXPECT_EQ(s.controller.retention.gcBatchSize, cfg.GarbageCollectionBatchSize);
  EXPECT_EQ(s.controller.retention.gcMaxWorkers, cfg.GarbageCollectionMaxWorkers);
  EXPECT_EQ(s.controller.submission.recordingSubmissionBatchSize, cfg.RecordingSubmissionBatchSize);
  EXPECT_EQ(s.controller.submission.submissionMaxBytes, controller::kSubmissionMaxBytes);
  EXPECT_EQ(s.loops.garbageCollectionSeconds, cfg.GarbageCollectionInterval);
  EXPECT_EQ(s.loops.commandMonitoringSeconds, 10);
}

// The free-disk floor frees the disk the recordings lie on: only a local store's.
TEST(SettingsTest, TheFloorAppliesToALocalStoreOnly) {
  for (const auto& [provider, want] :
       std::vector<std::pair<std::string, int64_t>>{{"local", 4096}, {"aws", 0}, {"azure", 0}}) {
    // The same floor is passed each time and only the provider varies: "local" keeps 4096, while
    // "aws" and "azure" must turn it into 0.
    AgentSettings s = settingsFromOptions(
        bind({"--recording-storage-provider=" + provider, "--storage-min-free-bytes=4096"}), "");
    EXPECT_EQ(s.controller.retention.minFreeBytes, want) << provider;
  }
}

}  // namespace
}  // namespace tarnwick::runtime
