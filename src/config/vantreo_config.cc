/*
 * Holds the table that describes the agent's options and derives the outside spellings of an
 * option from its key. Each row ties a key to a value type, a default in text form, a help text
 * and the VantreoConfig member that stores the value. A caller walks the table through
 * optionTable() and passes a row's key to commandLineName() or environmentName(), so neither
 * spelling is stored and the two can't drift apart. Nothing here parses or stores a value. The
 * table is constant and the functions keep no state, so they can be called in any order.
 */
#include "config/vantreo_config.h"

#include <cctype>

namespace tarnwick::config {
namespace {

// The last three columns are member pointers for a bool, an integer and a text field, in that
// order. Each row sets just the one that matches its OptionType and leaves the others null. The
// compiler rejects a member in the wrong column, but not a type that disagrees with the filled
// column, so change both together. Defaults are text whatever the type, and FlagSet::declare
// requires them to parse: "10" suits a kInt row, "" would not. '\0' means no short form.
// site_token and tarnwick_site_token fill separate members, so a value under one key doesn't reach
// the other through this table.
const OptionSpec kOptions[] = {
    {"allow_core_dumps", OptionType::kBool, "false",
     "Allow core dumps of the agent (they can hold tokens and keys)", '\0',
     &VantreoConfig::AllowCoreDumps, nullptr, nullptr},
    {"azure_storage_service_url", OptionType::kText, "", "Azure storage service URL", '\0', nullptr,
     nullptr, &VantreoConfig::AzureServiceURL},
    {"azure_storage_account_name", OptionType::kText, "", "Azure storage account name", '\0',
     nullptr, nullptr, &VantreoConfig::AzureStorageAccountName},
    {"command_monitoring_interval", OptionType::kInt, "10",
     "Command monitoring interval in seconds", '\0', nullptr,
     &VantreoConfig::CommandMonitoringInterval, nullptr},
    {"vardir", OptionType::kText, "", "Directory for index database storage", '\0', nullptr,
     nullptr, &VantreoConfig::Vardir},
    {"database_connection_string", OptionType::kText, "", "Database connection string", '\0',
     nullptr, nullptr, &VantreoConfig::DatabaseConnectionString},
    {"disable_database_statistics_reporting", OptionType::kBool, "false",
     "Disable database statistics reporting", '\0',
     &VantreoConfig::DisableDatabaseStatisticsReporting, nullptr, nullptr},
    {"disable_prometheus", OptionType::kBool, "false", "Disable prometheus metrics", '\0',
     &VantreoConfig::DisablePrometheus, nullptr, nullptr},
    {"disable_server", OptionType::kBool, "false",
     "Disable the recordings server (useful when in --watch-mode)", '\0',
     &VantreoConfig::DisableServer, nullptr, nullptr},
    {"tarnwick_api_url", OptionType::kText, kDefaultTarnwickAPIURL, "Tarnwick API URL", '\0',
     nullptr, nullptr, &VantreoConfig::TarnwickAPIURL},
    {"tarnwick_device_token", OptionType::kText, "", "Tarnwick device token", '\0', nullptr,
     nullptr, &VantreoConfig::TarnwickDeviceToken},
    {"tarnwick_device_token_file", OptionType::kText, "",
     "File holding the Tarnwick device token (read at start-up instead of "
     "--tarnwick-device-token)",
     '\0', nullptr, nullptr, &VantreoConfig::TarnwickDeviceTokenFile},
    {"tarnwick_site_token", OptionType::kText, "", "Tarnwick site token", '\0', nullptr, nullptr,
     &VantreoConfig::TarnwickSiteToken},
    {"tarnwick_site_token_file", OptionType::kText, "",
     "File holding the Tarnwick site token (read at start-up instead of --tarnwick-site-token)",
     '\0', nullptr, nullptr, &VantreoConfig::TarnwickSiteTokenFile},
    {"garbage_collection_batch_size", OptionType::kInt, "1000", "Garbage collection batch size",
     '\0', nullptr, &VantreoConfig::GarbageCollectionBatchSize, nullptr},
    {"garbage_collection_interval", OptionType::kInt, "10",
     "Garbage collection interval in seconds", '\0', nullptr,
     &VantreoConfig::GarbageCollectionInterval, nullptr},
    {"garbage_collection_max_workers", OptionType::kInt, "4", "Garbage collection max workers",
     '\0', nullptr, &VantreoConfig::GarbageCollectionMaxWorkers, nullptr},
    {"help", OptionType::kBool, "false", "Help", 'h', &VantreoConfig::Help, nullptr, nullptr},
    {"inbox_bucket_name", OptionType::kText, "", "Inbox bucket name", '\0', nullptr, nullptr,
     &VantreoConfig::InboxBucketName},
    {"inbox_storage_provider", OptionType::kText, "", "Inbox storage provider", '\0', nullptr,
     nullptr, &VantreoConfig::InboxStorageProvider},
    {"listen_address", OptionType::kText, "",
     "Address for the recordings server to listen on (empty: all interfaces; 127.0.0.1 keeps "
     "it to this host)",
     '\0', nullptr, nullptr, &VantreoConfig::ListenAddress},
    {"port", OptionType::kInt, "9099",
     "Port for the recordings server to listen on (ignored if --disable-server is supplied)", '\0',
     nullptr, &VantreoConfig::Port, nullptr},
    {"primary_site_mode", OptionType::kText, "self-managed",
     "Primary site mode (hosted or self-managed)", '\0', nullptr, nullptr,
     &VantreoConfig::PrimarySiteMode},
    {"prometheus_listen_address", OptionType::kText, "",
     "Address for Prometheus metrics to listen on (empty: all interfaces; 127.0.0.1 keeps it to "
     "this host)",
     '\0', nullptr, nullptr, &VantreoConfig::PrometheusListenAddress},
    {"prometheus_port", OptionType::kInt, "6001",
     "Port for Prometheus metrics (ignored if --disable-prometheus is supplied)", '\0', nullptr,
     &VantreoConfig::PrometheusPort, nullptr},
    {"recording_polling_interval", OptionType::kInt, "1", "Recording polling interval in seconds",
     '\0', nullptr, &VantreoConfig::RecordingPollingInterval, nullptr},
    {"recording_storage_bucket_name", OptionType::kText, "", "Recording storage bucket name", '\0',
     nullptr, nullptr, &VantreoConfig::RecordingStorageBucketName},
    {"recording_storage_provider", OptionType::kText, "local", "Recording storage provider", '\0',
     nullptr, nullptr, &VantreoConfig::RecordingStorageProvider},
    {"recording_storage_s3_compatible_access_key_id", OptionType::kText, "",
     "S3 compatible access key ID", '\0', nullptr, nullptr,
     &VantreoConfig::RecordingStorageS3CompatibleAccessKeyID},
    {"recording_storage_s3_compatible_secret_access_key", OptionType::kText, "",
     "S3 compatible secret access key", '\0', nullptr, nullptr,
     &VantreoConfig::RecordingStorageS3CompatibleSecretAccessKey},
    {"recording_storage_s3_compatible_service_region", OptionType::kText, "",
     "S3 compatible service region", '\0', nullptr, nullptr,
     &VantreoConfig::RecordingStorageS3CompatibleServiceRegion},
    {"recording_storage_s3_compatible_service_url", OptionType::kText, "",
     "S3 compatible service URL", '\0', nullptr, nullptr,
     &VantreoConfig::RecordingStorageS3CompatibleServiceURL},
    {"recording_submission_batch_size", OptionType::kInt, "25", "Recording submission batch size",
     '\0', nullptr, &VantreoConfig::RecordingSubmissionBatchSize, nullptr},
    {"site_token", OptionType::kText, "", "Tarnwick site token (deprecated)", '\0', nullptr,
     nullptr, &VantreoConfig::SiteToken},
    {"slow_query_log_min_duration", OptionType::kInt, "0",
     "Slow query log min duration in milliseconds", '\0', nullptr,
     &VantreoConfig::SlowQueryLogMinDuration, nullptr},
    {"slow_query_log_parameters", OptionType::kBool, "false", "Slow query log parameters", '\0',
     &VantreoConfig::SlowQueryLogParameters, nullptr, nullptr},
    {"storage_root", OptionType::kText, "", "Storage root", '\0', nullptr, nullptr,
     &VantreoConfig::StorageRoot},
    {"storage_min_free_bytes", OptionType::kInt, "0",
     "Free bytes to keep on the storage root's file system: below this, the oldest recordings "
     "already imported are deleted until it is met (0: off)",
     '\0', nullptr, &VantreoConfig::StorageMinFreeBytes, nullptr},
    {"upload_max_bytes_per_second", OptionType::kInt, "0",
     "Upper bound of the rate at which all uploads together send bytes (0: no bound)", '\0',
     nullptr, &VantreoConfig::UploadMaxBytesPerSecond, nullptr},
    {"version", OptionType::kBool, "false", "Print version", 'v', &VantreoConfig::Version, nullptr,
     nullptr},
    {"watch_ignore_suffix", OptionType::kText, "active",
     "Ignore files with this suffix in watch mode", '\0', nullptr, nullptr,
     &VantreoConfig::WatchIgnoreSuffix},
    {"watch_auto_import_pattern", OptionType::kText, "",
     "automatically import files matching this glob pattern. Supports * and ? wildcards.", '\0',
     nullptr, nullptr, &VantreoConfig::WatchAutoImportPattern},
    {"watch_mode", OptionType::kBool, "false", "Enable watch mode", '\0', &VantreoConfig::WatchMode,
     nullptr, nullptr},
    {"watch_reconciliation_interval", OptionType::kInt, "30",
     "Watch reconciliation interval in seconds", '\0', nullptr,
     &VantreoConfig::WatchReconciliationInterval, nullptr},
};

}  // namespace

// A new option needs a VantreoConfig member and a row in the table; the span takes its length from
// the array, so no count has to be updated.
std::span<const OptionSpec> optionTable() {
  // The array has static storage duration, so the returned view stays valid after the call and
  // callers may keep pointers to its rows.
  return kOptions;
}

// Builds the long option by putting "--" in front and turning each underscore into a hyphen:
// "storage_root" becomes "--storage-root", while "vardir" only gains the prefix. The key must be a
// non-null, NUL-terminated string.
std::string commandLineName(const char* key) {
  std::string out = "--";
  // Stops at the terminating NUL, so an empty key would give a bare "--", which FlagSet takes as
  // the end of the options. The mapping can't be reversed for a key that contains a hyphen: "a-b"
  // and "a_b" would both give "--a-b", so keys are spelled with underscores only.
  for (const char* p = key; *p; ++p)
    out += *p == '_' ? '-' : *p;
  return out;
}

// Uppercases the key and keeps its underscores: "storage_root" becomes "STORAGE_ROOT". No prefix
// is added, so a short key yields an equally general variable name, such as PORT for "port". Keys
// that differ only in case would share one variable. The key must be non-null here too.
std::string environmentName(const char* key) {
  std::string out;
  for (const char* p = key; *p; ++p) {
    // std::toupper is defined only for EOF and values that fit an unsigned char, so a plain char
    // that is negative must be converted first. It returns an int, hence the cast back to char.
    // Digits and underscores pass through unchanged, so the "s3" in a key becomes "S3".
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return out;
}

}  // namespace tarnwick::config
