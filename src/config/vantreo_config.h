// VantreoConfig: the agent's 43 options, filled once at start-up from the command line,
// the environment and each option's default, then read only by the start-up sequence.
// The option table below is the single declaration of every key, type, default and help
// text; the command-line and environment names are derived from the key.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarnwick::config {

// The platform endpoint used when tarnwick_api_url is not set.
inline constexpr const char* kDefaultTarnwickAPIURL = "https://api.tarnwick.io";

struct VantreoConfig {
  bool AllowCoreDumps = false;
  std::string AzureServiceURL;
  std::string AzureStorageAccountName;
  int64_t CommandMonitoringInterval = 0;
  std::string Vardir;
  std::string DatabaseConnectionString;
  bool DisableDatabaseStatisticsReporting = false;
  bool DisablePrometheus = false;
  bool DisableServer = false;
  std::string TarnwickAPIURL;
  std::string TarnwickDeviceToken;
  std::string TarnwickDeviceTokenFile;
  std::string TarnwickSiteToken;
  std::string TarnwickSiteTokenFile;
  int64_t GarbageCollectionBatchSize = 0;
  int64_t GarbageCollectionInterval = 0;
  int64_t GarbageCollectionMaxWorkers = 0;
  bool Help = false;
  std::string InboxBucketName;
  std::string InboxStorageProvider;
  std::string ListenAddress;
  int64_t Port = 0;
  std::string PrimarySiteMode;
  std::string PrometheusListenAddress;
  int64_t PrometheusPort = 0;
  int64_t RecordingPollingInterval = 0;
  std::string RecordingStorageBucketName;
  std::string RecordingStorageProvider;
  std::string RecordingStorageS3CompatibleAccessKeyID;
  std::string RecordingStorageS3CompatibleSecretAccessKey;
  std::string RecordingStorageS3CompatibleServiceRegion;
  std::string RecordingStorageS3CompatibleServiceURL;
  int64_t RecordingSubmissionBatchSize = 0;
  std::string SiteToken;
  int64_t SlowQueryLogMinDuration = 0;
  bool SlowQueryLogParameters = false;
  std::string StorageRoot;
  int64_t StorageMinFreeBytes = 0;
  int64_t UploadMaxBytesPerSecond = 0;
  bool Version = false;
  std::string WatchIgnoreSuffix;
  std::string WatchAutoImportPattern;
  bool WatchMode = false;
  int64_t WatchReconciliationInterval = 0;
};

enum class OptionType { kBool, kInt, kText };

struct OptionSpec {
  const char* key;
  OptionType type;
  const char* defaultText;
  const char* help;
  char shortForm;  // '\0' when none
  bool VantreoConfig::*boolField;
  int64_t VantreoConfig::*intField;
  std::string VantreoConfig::*textField;
};

// Every option in declaration order.
std::span<const OptionSpec> optionTable();

// "--" plus the key with "_" turned into "-".
std::string commandLineName(const char* key);
// The key in upper case.
std::string environmentName(const char* key);

}  // namespace tarnwick::config
