#include "runtime/agent.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "config/bind.h"
#include "config/dotenv.h"
#include "config/secrets.h"
#include "controller/controller.h"
#include "controller/directory_watch.h"
#include "controller/ingestion.h"
#include "controller/submission.h"
#include "database/backup.h"
#include "database/disk_reserve.h"
#include "database/slow_query_logger.h"
#include "database/startup.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "metrics/server.h"
#include "pathmatch/pathmatch.h"
#include "platform/identity.h"
#include "runtime/loops.h"
#include "runtime/service_notify.h"
#include "runtime/status_command.h"
#include "runtime/status_source.h"
#include "runtime/watchdog.h"
#include "server/recordings_server.h"
#include "storage/load.h"
#include "util/format.h"
#include "util/net.h"
#include "util/os_error.h"
#include "util/rate_limiter.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::runtime {
namespace {

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Binds the options; a command-line error prints the error, the usage listing and the
// error again, then ends the process with status 2.
config::VantreoConfig bindOrExit(const Context& ctx, const std::vector<std::string>& argv,
                                 std::string& usage, std::vector<std::string>& fromCommandLine) {
  config::VantreoConfig cfg;
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  Status st = config::BindConfig(cfg, args, nullptr, &usage, &fromCommandLine);
  if (st.ok()) return cfg;
  if (isKind(st.error(), config::kCommandLineError)) {
    std::string program = argv.empty() ? "tarnwick-agent" : argv[0];
    writeAll(STDERR_FILENO, st.error().message() + "\nUsage of " + program + ":\n" + usage);
    writeAll(STDOUT_FILENO, st.error().message() + "\n");
    throw logging::Exit{2};
  }
  logging::Panicf(ctx, "failed to bind config: %s", st.error());
}

std::string absoluteStorageRoot(const Context& ctx, const std::string& root) {
  if (root.empty()) return "";
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) logging::Panicf(ctx, "Failed to get absolute path for storage root: %s", ec.message());
  return cleanPath(abs.string());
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

// The folder of a local inbox inside the local recording store, relative to the store's
// bucket ("" when the inbox lies elsewhere). The controller never takes its objects for new
// recordings; an inbox that is the recording folder itself cannot be told apart and is
// refused.
Result<std::string> localInboxPrefix(const config::VantreoConfig& cfg, bool hasInbox) {
  if (!hasInbox || cfg.InboxStorageProvider != storage::kProviderLocal ||
      cfg.RecordingStorageProvider != storage::kProviderLocal) {
    return std::string();
  }
  std::string inbox = cleanPath(cfg.InboxBucketName.empty() ? "." : cfg.InboxBucketName);
  std::string recordings =
      cleanPath(cfg.RecordingStorageBucketName.empty() ? "." : cfg.RecordingStorageBucketName);
  if (inbox == recordings) {
    return Fail(
        errorf("the local inbox (inbox_bucket_name %q) is the recording folder itself: "
               "imported copies would be indexed as new recordings; give the inbox a "
               "folder of its own",
               cfg.InboxBucketName));
  }
  if (recordings == ".") return inbox;
  if (inbox.rfind(recordings + "/", 0) == 0) return inbox.substr(recordings.size() + 1);
  return std::string();
}

// The value of a start-up step, or the FATAL line with the step's own error text.
template <class T>
T orDie(const Context& ctx, Result<T> r) {
  if (!r.ok()) logging::Panicf(ctx, "%s", r.error());
  return std::move(r).value();
}

server::Backend routesBackend(std::shared_ptr<database::DB> db,
                              std::shared_ptr<const controller::Ingestion> ingestion,
                              std::shared_ptr<const StatusSource> status) {
  server::Backend b;
  b.ingest = std::bind_front(&controller::Ingestion::IngestFromPath, ingestion);
  b.status = [status](const Context& ctx) { return status->snapshot(ctx); };
  b.list = [db](const Context& ctx) -> Result<server::ListingCursor> {
    TW_ASSIGN_OR_RETURN(auto cursor, db->ListRecordings(ctx));
    auto held = std::make_shared<database::RecordingCursor>(std::move(cursor));
    return server::ListingCursor([held]() -> Result<std::optional<server::RecordingListing>> {
      TW_ASSIGN_OR_RETURN(std::optional<database::Recording> r, held->next());
      if (!r) return std::optional<server::RecordingListing>();
      return std::optional<server::RecordingListing>(server::RecordingListing{
          std::move(r->ContentID), std::move(r->Bucket), std::move(r->Path), r->Filesize,
          std::move(r->Ctime), std::move(r->DataStart), std::move(r->DataEnd),
          std::move(r->DeviceName)});
    });
  };
  return b;
}

// Watch mode's two tasks. They run for the life of the process; should start-up fail
// after they began (the local API cannot listen), leaving the scope cancels the watch's
// context and stops the loop first, so that the exit never waits on them.
struct WatchTasks {
  CancelFunc cancel;
  std::jthread watch;
  std::jthread reconciliation;
  ~WatchTasks() {
    if (cancel) cancel();
  }
};

// Step 23: checks the watch-mode settings, registers the watch and starts the watch task
// and the reconciliation loop (at once, then every interval seconds).
std::unique_ptr<WatchTasks> startWatchMode(
    const Context& ctx, int64_t intervalSeconds, bool deviceToken, const std::string& root,
    std::shared_ptr<const controller::DirectoryWatch> dirWatch, LoopMonitor& monitor,
    std::shared_ptr<StatusSource> status) {
  if (!deviceToken) {
    logging::Panicf(ctx, "tarnwick_device_token must be set when running in watch mode");
  }
  if (root.empty()) logging::Panicf(ctx, "storage_root must be set when running in watch mode");
  logging::Infof(ctx, "Watching directory %s", root);
  auto watch = dirWatch->BuildWatch();
  if (!watch.ok()) logging::Panicf(ctx, "Failed to build watch: %s", watch.error());

  auto tasks = std::make_unique<WatchTasks>();
  auto [cancellable, cancel] = ctx.withCancel();
  Context watchCtx = cancellable;
  tasks->cancel = cancel;
  status->setWatchState(StatusSource::WatchState::kWatching);
  tasks->watch = std::jthread([fn = std::move(*watch), watchCtx, dirWatch, status] {
    fn(watchCtx);
    status->setWatchState(StatusSource::WatchState::kStopped);
  });
  // A periodic timer needs a positive interval: anything less runs every second.
  auto interval = std::chrono::seconds(std::max<int64_t>(intervalSeconds, 1));
  tasks->reconciliation = startReconciliationLoop(
      watchCtx, interval, std::bind_front(&controller::DirectoryWatch::Reconcile, dirWatch),
      monitor.add("reconciliation", kCycleAllowance));
  return tasks;
}

// Secrets out of sight: no core dump of a process holding tokens and keys (unless asked
// for), tokens read from their files, and a warning for a token given on the command line.
void protectSecrets(const Context& ctx, config::VantreoConfig& cfg,
                    const std::vector<std::string>& fromCommandLine) {
  if (!cfg.AllowCoreDumps) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  for (const std::string& key : config::TokensOnCommandLine(fromCommandLine)) {
    logging::Warnf(ctx,
                   "%s was given on the command line, where every user of this host can read it; "
                   "give it in the environment, by %s_file or as a systemd credential instead",
                   key, key == "site_token" ? "tarnwick_site_token" : key);
  }
  Status files = config::LoadTokenFiles(cfg);
  if (!files.ok()) logging::Panicf(ctx, "%s", files.error());
  // From here on no log line, error text or report to the platform carries these, even
  // when a peer quotes them back.
  for (const std::string* secret :
       {&cfg.TarnwickDeviceToken, &cfg.TarnwickSiteToken, &cfg.SiteToken,
        &cfg.RecordingStorageS3CompatibleSecretAccessKey})
    addSecret(*secret);
  for (const char* name : {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AZURE_STORAGE_KEY"}) {
    if (const char* value = std::getenv(name)) addSecret(value);
  }
}

// The settings of the controller's parts that come straight from the options.
struct ControllerSettings {
  controller::IngestionSettings ingestion;
  controller::DirectoryWatchSettings watch;
  controller::SubmissionSettings submission;
  controller::ControllerFields fields;
};

ControllerSettings optionSettings(const config::VantreoConfig& cfg, const std::string& root) {
  ControllerSettings s;
  s.ingestion.recordingBucket = cfg.RecordingStorageBucketName;
  s.watch.storageRoot = root;
  s.watch.ignoreSuffix = cfg.WatchIgnoreSuffix;
  s.submission.recordingSubmissionBatchSize = cfg.RecordingSubmissionBatchSize;
  // For tests only (docs/operator-guide.md): a lower bound on a submission's body.
  if (const char* bound = std::getenv("TARNWICK_TEST_SUBMISSION_MAX_BYTES")) {
    long long bytes = std::atoll(bound);
    if (bytes > 0) s.submission.submissionMaxBytes = static_cast<size_t>(bytes);
  }
  controller::ControllerFields& f = s.fields;
  f.inboxProvider = cfg.InboxStorageProvider;
  f.uploadStateDir = sprintf("%s/uploads", cfg.Vardir);
  f.inboxBucket = cfg.InboxBucketName;
  f.gcBatchSize = cfg.GarbageCollectionBatchSize;
  f.gcMaxWorkers = cfg.GarbageCollectionMaxWorkers;
  f.gcPhysicalDeletionBatchSize = cfg.GarbageCollectionBatchSize;
  f.storageRoot = root;
  // The floor frees the disk the recordings lie on: a local store's only.
  if (cfg.RecordingStorageProvider == storage::kProviderLocal)
    f.minFreeBytes = cfg.StorageMinFreeBytes;
  f.vardir = cfg.Vardir;
  return s;
}

// The platform client's settings: the agent's defaults, but for the time limit of one
// request and the largest answer kept whole, which the end-to-end tests lower with
// TARNWICK_TEST_PLATFORM_DEADLINE_MS and TARNWICK_TEST_MAX_RESPONSE_BYTES (settings for
// tests only; see docs/operator-guide.md).
platform::ClientOptions platformClientOptions() {
  platform::ClientOptions options;
  auto testSetting = [](const char* name) -> long long {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    return *end == '\0' && n > 0 ? n : 0;
  };
  if (long long ms = testSetting("TARNWICK_TEST_PLATFORM_DEADLINE_MS"))
    options.deadlines.request = std::chrono::milliseconds(ms);
  if (long long bytes = testSetting("TARNWICK_TEST_MAX_RESPONSE_BYTES"))
    options.limits.maxResponseBytes = static_cast<size_t>(bytes);
  return options;
}

// What steps 6 to 21 build, and the steps after them run on.
struct Core {
  std::shared_ptr<database::DB> db;
  std::unique_ptr<database::StatsTask> stats;
  std::shared_ptr<const controller::Ingestion> ingestion;
  std::shared_ptr<const controller::Submission> submission;
  std::shared_ptr<const controller::DirectoryWatch> watch;
  std::shared_ptr<const controller::Controller> ctl;
  std::string root;                                // the absolute storage root, or empty
  bool deviceToken = false;                        // running with a device token
  std::shared_ptr<platform::ContactLog> contacts;  // every platform call's outcome
  StatusIdentity identity;                         // who the agent is, for its status
};

// The start-up time an identity attempt takes at most, beyond the pause before it: its 15
// seconds of retries, its last request's deadline and some slack.
constexpr std::chrono::seconds kIdentityAttemptMargin{90};

// Steps 6 to 21: the index database, the stores, the platform client, who the agent is,
// and the controller built from all of them.
Core buildCore(const Context& ctx, const config::VantreoConfig& cfg) {
  // 6-10. Open and migrate the index database. On a full disk the index's reserve is given
  // up first, so that the index opens and retention can free the disk.
  notifyStatus("Opening the index database");
  auto reserve = database::DiskReserve::forConnection(
      database::databaseConnectionString(cfg.Vardir, cfg.DatabaseConnectionString));
  if (reserve) reserve->releaseIfLow(ctx);
  auto opened =
      orDie(ctx, database::OpenIndexDatabase(ctx, cfg.Vardir, cfg.DatabaseConnectionString));
  if (reserve) reserve->replenish(ctx);

  // 11-12. The recording store, rooted at the absolute storage root.
  std::string root = absoluteStorageRoot(ctx, cfg.StorageRoot);
  storage::ObjectStoreSettings stores = storeSettings(cfg, root);
  auto store = orDie(ctx, storage::BuildRecordingStore(ctx, stores));

  // 13-14. Credentials and the platform client.
  auto creds = orDie(ctx, platform::chooseCredentials(cfg.TarnwickSiteToken, cfg.SiteToken,
                                                      cfg.TarnwickDeviceToken));
  auto contacts = std::make_shared<platform::ContactLog>();
  auto client = platform::withContactLog(
      platform::NewConsoleClient(creds.Role, cfg.TarnwickAPIURL, kAgentVersion, creds.Token,
                                 platformClientOptions()),
      contacts);

  // 15-16. The database handle and its statistics task.
  auto db = orDie(ctx, database::OpenDBHandle(ctx, opened, cfg.SlowQueryLogMinDuration,
                                              cfg.SlowQueryLogParameters));
  auto stats =
      std::make_unique<database::StatsTask>(ctx, db, cfg.DisableDatabaseStatisticsReporting);

  // 17. Who the agent is. A platform out of reach (a robot that boots offline) is waited
  // for without end: each failed 15-second attempt is an ERROR line, the service manager
  // sees what the agent waits for and gives start-up the time of the next attempt.
  notifyStatus("Asking the platform who this agent is");
  auto identity = orDie(
      ctx, platform::waitForIdentity(ctx, *client, creds, platform::IdentityWait{},
                                     [](const Error& error, std::chrono::milliseconds pause) {
                                       notifyStatus("Waiting for the platform: " + error.message());
                                       notifyExtendStartTimeout(pause + kIdentityAttemptMargin);
                                     }));
  notifyStatus("Starting the background loops");

  // 18. The primary site's mode decides whether uploads go to an inbox store.
  logging::Infof(ctx, "Primary site in mode %s", cfg.PrimarySiteMode);
  const controller::SiteMode siteMode = orDie(ctx, controller::parseSiteMode(cfg.PrimarySiteMode));
  std::shared_ptr<storage::ObjectStore> inbox;
  if (siteMode == controller::SiteMode::kSelfManaged) {
    inbox = orDie(ctx, storage::BuildInboxStore(ctx, stores));
    logging::Infof(ctx, "Configured direct writes to primary inbox bucket %s", cfg.InboxBucketName);
  }

  // 19. Every provider but the local one needs a bucket.
  Status bucket = storage::CheckRecordingBucket(stores);
  if (!bucket.ok()) logging::Panicf(ctx, "%s", bucket.error());

  // 20. The auto-import matcher.
  auto matcher = pathmatch::BuildMatcher(cfg.WatchAutoImportPattern);
  if (!matcher.ok()) {
    logging::Panicf(ctx, "%s", "invalid watch_auto_import_pattern: " + matcher.error().message());
  }

  // 21. The controller.
  ControllerSettings settings = optionSettings(cfg, root);
  std::optional<controller::DeviceInfo> device;
  if (identity.IsDevice) device = controller::DeviceInfo{identity.DeviceName, identity.DeviceID};
  auto clock = std::make_shared<TrustedClock>();
  if (cfg.StorageMinFreeBytes > 0 && settings.fields.minFreeBytes == 0) {
    logging::Warnf(ctx, "storage_min_free_bytes applies to a local recording store only: ignored");
  }

  controller::IngestionSettings& is = settings.ingestion;
  is.db = db;
  is.store = store;
  is.deviceInfo = device;
  is.autoImportFunc = *matcher;
  is.inboxPrefix = orDie(ctx, localInboxPrefix(cfg, inbox != nullptr));
  is.clock = clock;
  auto ingestion = std::make_shared<const controller::Ingestion>(std::move(is));

  controller::DirectoryWatchSettings& ws = settings.watch;
  ws.db = db;
  ws.store = store;
  ws.ingestion = ingestion;
  auto watch = std::make_shared<const controller::DirectoryWatch>(std::move(ws));

  controller::SubmissionSettings& ss = settings.submission;
  ss.db = db;
  ss.client = client;
  ss.deviceInfo = device;
  auto submission = std::make_shared<const controller::Submission>(std::move(ss));

  controller::ControllerFields& f = settings.fields;
  f.db = db;
  f.client = client;
  f.store = store;
  f.inboxStore = inbox;
  f.siteID = identity.SiteID;
  f.siteMode = siteMode;
  f.retentionProfile = creds.UsesDeviceToken() ? controller::RetentionProfile::kDevice
                                               : controller::RetentionProfile::kSite;
  f.clock = clock;
  f.diskReserve = reserve;
  f.replaced = ingestion;
  auto ctl = std::make_shared<const controller::Controller>(std::move(f));
  ctl->ExpireUploadStates(ctx);
  ctl->RemoveAbandonedImports(ctx);
  StatusIdentity who{siteMode == controller::SiteMode::kHosted ? "hosted" : "self-managed",
                     device ? std::optional(device->ID) : std::nullopt,
                     device ? std::optional(device->Name) : std::nullopt,
                     identity.SiteID.empty() ? std::nullopt : std::optional(identity.SiteID)};
  return Core{db,   std::move(stats),        ingestion, submission, watch, ctl,
              root, creds.UsesDeviceToken(), contacts,  who};
}

// When the process started, for the status answer's uptime.
struct Started {
  TimePoint at = nowUTC();
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
};

// Start-up is done: READY=1 for the service manager, and when it watches the agent, the
// watchdog task (keep-alives at half its timeout) for the life of the process.
void announceReady(const Context& ctx, const std::string& status,
                   std::shared_ptr<const LoopMonitor> monitor) {
  notifyReady(status);
  std::optional<std::chrono::microseconds> timeout = watchdogTimeout();
  if (!timeout) return;
  static std::jthread watchdog;
  watchdog = startWatchdog(ctx, std::move(monitor), *timeout / 2, notifyWatchdog);
}

// Steps 6 to 25: everything after the metrics endpoint, ending in the local API served on
// this thread (or a wait without end in serverless mode).
[[noreturn]] void startRemainingSteps(const Context& ctx, const config::VantreoConfig& cfg,
                                      const Started& started) {
  Core core = buildCore(ctx, cfg);
  auto status = std::make_shared<StatusSource>(core.ctl, core.contacts, core.identity, started.at,
                                               started.steady);
  metrics::setRefresher([ctx, status] { status->refreshGauges(ctx); });

  // 22. The background loops. An interval below one second cannot drive a timer, so it is
  // refused here rather than spinning. The threads are never joined: they are held in
  // static storage, which the process leaves without destroying (even on a fatal line).
  LoopIntervals intervals{cfg.GarbageCollectionInterval, cfg.RecordingPollingInterval,
                          cfg.CommandMonitoringInterval};
  Status intervalsOK = checkLoopIntervals(intervals);
  if (!intervalsOK.ok()) logging::Panicf(ctx, "%s", intervalsOK.error());
  static std::vector<std::jthread> loops;
  auto monitor = std::make_shared<LoopMonitor>();
  loops =
      startBackgroundLoops(ctx, core.ctl, core.submission, intervals, core.db->changes(), monitor);

  // 23. Watch mode.
  std::unique_ptr<WatchTasks> watchTasks;
  if (cfg.WatchMode) {
    watchTasks = startWatchMode(ctx, cfg.WatchReconciliationInterval, core.deviceToken, core.root,
                                core.watch, *monitor, status);
  }

  // 24. Serverless: the tasks carry on until the process is stopped.
  if (cfg.DisableServer) {
    if (!cfg.WatchMode) logging::Warnf(ctx, "Running without a server with watch mode disabled");
    announceReady(ctx, "Running without the local API", monitor);
    std::promise<void>().get_future().wait();
  }

  // 25. The local API on this thread.
  auto router = server::MakeRoutes(routesBackend(core.db, core.ingestion, status));
  int port = static_cast<int>(cfg.Port);
  std::string host = cfg.ListenAddress.empty() ? "0.0.0.0" : cfg.ListenAddress;
  auto bound = router->bind(host, port);
  if (!bound.ok()) logging::Panicf(ctx, "%s", bound.error());
  logging::Infof(ctx, "serving at %s", listenAddressText(cfg.ListenAddress, port));
  // The socket listens: connections from now on wait for serve() below, never fail.
  announceReady(ctx, "Serving at " + listenAddressText(cfg.ListenAddress, port), monitor);
  Status served = router->serve();
  logging::Panicf(ctx, "%s", served.ok() ? Error("http: Server closed") : served.error());
  std::abort();  // Panicf does not return
}

// "tarnwick-agent backup DESTINATION [options]": a consistent copy of the index database
// that the options name (vardir, database_connection_string), safe while the agent runs.
// Run as the database's owner: SQLite may create the -wal and -shm files beside it, which
// the agent must still be able to write.
void runBackup(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.size() < 3 || argv[2].empty() || argv[2][0] == '-') {
    writeAll(STDERR_FILENO, std::string(kBackupUsage) + "\n");
    throw logging::Exit{2};
  }
  std::vector<std::string> rest = {argv[0]};
  rest.insert(rest.end(), argv.begin() + 3, argv.end());
  std::string usage;
  std::vector<std::string> fromCommandLine;
  config::VantreoConfig cfg = bindOrExit(ctx, rest, usage, fromCommandLine);
  std::string connection =
      database::databaseConnectionString(cfg.Vardir, cfg.DatabaseConnectionString);
  if (connection.rfind("sqlite://", 0) != 0) {
    logging::Panicf(ctx, "unsupported connection string: %s", connection);
  }
  auto [dsn, path] = database::ParseSQLiteConnectionString(connection);
  if (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      logging::Panicf(ctx, "failed to back up the index database: %s",
                      osError("stat", path, errno));
    }
    if (st.st_uid != ::geteuid()) {
      logging::Panicf(ctx,
                      "run the backup as the owner of %s (user ID %d, for example with "
                      "\"sudo -u tarnwick\"): files SQLite creates beside the database must "
                      "stay the agent's",
                      path, static_cast<int64_t>(st.st_uid));
    }
  }
  auto summary = orDie(ctx, database::BackupIndexDatabase(ctx, dsn, argv[2]));
  logging::Infof(ctx, "Backed up the index database to %s (%d recordings)", argv[2],
                 summary.recordings);
}

// "tarnwick-agent status [--json] [options]": the running agent's status, asked at the
// address and port the options name; ends the process with the command's exit status.
[[noreturn]] void runStatus(const Context& ctx, const std::vector<std::string>& argv) {
  std::vector<std::string> rest = {argv[0]};
  bool json = false;
  for (size_t i = 2; i < argv.size(); ++i) {
    if (argv[i] == "--json") {
      json = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string usage;
  std::vector<std::string> fromCommandLine;
  config::VantreoConfig cfg = bindOrExit(ctx, rest, usage, fromCommandLine);
  if (cfg.Help) {
    writeAll(STDERR_FILENO, std::string(kStatusUsage) + "\n");
    throw logging::Exit{0};
  }
  throw logging::Exit{runStatusCommand(cfg, json)};
}

}  // namespace

void run(const std::vector<std::string>& argv) {
  Started started;
  Context ctx = Context::background();

  // 1-2. Seed the environment from .env, then bind the options.
  config::LoadDotEnv(ctx);
  if (argv.size() >= 2 && argv[1] == "backup") {
    runBackup(ctx, argv);
    return;
  }
  if (argv.size() >= 2 && argv[1] == "status") runStatus(ctx, argv);
  std::string usage;
  std::vector<std::string> fromCommandLine;
  config::VantreoConfig cfg = bindOrExit(ctx, argv, usage, fromCommandLine);

  // 3-4. Help and version answer and stop.
  if (cfg.Help) {
    writeAll(STDERR_FILENO, std::string(kHelpIntro) + "\n\n" + kHelpEnv + "\n\n" + usage);
    return;
  }
  if (cfg.Version) {
    writeAll(STDOUT_FILENO, std::string(kAgentVersion) + "\n");
    return;
  }

  logging::Infof(ctx, "Tarnwick Agent %s starting", kAgentVersion);

  // 5. The metrics endpoint runs beside everything that follows, for the life of the
  // process; a failure to listen is logged by the endpoint and is not fatal. The thread is
  // held in static storage so that a later fatal line does not wait for it to be joined.
  protectSecrets(ctx, cfg, fromCommandLine);
  if (cfg.UploadMaxBytesPerSecond < 0) {
    logging::Panicf(ctx, "upload_max_bytes_per_second must not be negative");
  }
  setUploadRateLimit(cfg.UploadMaxBytesPerSecond);
  if (cfg.UploadMaxBytesPerSecond > 0) {
    logging::Infof(ctx, "Uploads are bounded to %d bytes per second", cfg.UploadMaxBytesPerSecond);
  }
  static std::jthread metricsThread;
  if (!cfg.DisablePrometheus) {
    int port = static_cast<int>(cfg.PrometheusPort);
    metricsThread = std::jthread([ctx, port, host = cfg.PrometheusListenAddress] {
      metrics::StartPrometheusServer(ctx, port, host);
    });
  }

  startRemainingSteps(ctx, cfg, started);
}

int agentMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A peer that closes its connection while we write to it must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  logging::setQuietAfterFatal(true);
  int code = logging::Main([&] { run(args); });
  // Background threads never end on their own: leave without unwinding them.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace tarnwick::runtime
