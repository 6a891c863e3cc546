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
#include "runtime/settings.h"
#include "runtime/status_command.h"
#include "runtime/status_source.h"
#include "runtime/watchdog.h"
#include "server/recordings_server.h"
#include "storage/load.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/net.h"
#include "util/os_error.h"
#include "util/rate_limiter.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::runtime {
namespace {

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

// A recording as the local API lists it.
server::RecordingListing listingOf(database::Recording&& r) {
  return server::RecordingListing{std::move(r.ContentID), std::move(r.Bucket),
                                  std::move(r.Path),      r.Filesize,
                                  std::move(r.Ctime),     std::move(r.DataStart),
                                  std::move(r.DataEnd),   std::move(r.DeviceName)};
}

server::Backend routesBackend(std::shared_ptr<database::DB> db,
                              std::shared_ptr<const controller::Ingestion> ingestion,
                              std::shared_ptr<const StatusSource> status) {
  server::Backend b;
  b.status = [status](const Context& ctx) { return status->snapshot(ctx); };
  b.ingest = std::bind_front(&controller::Ingestion::IngestFromPath, ingestion);
  b.list = [db](const Context& ctx) -> Result<server::ListingCursor> {
    TW_ASSIGN_OR_RETURN(auto cursor, db->ListRecordings(ctx));
    auto held = std::make_shared<database::RecordingCursor>(std::move(cursor));
    return server::ListingCursor([held]() -> Result<std::optional<server::RecordingListing>> {
      TW_ASSIGN_OR_RETURN(std::optional<database::Recording> r, held->next());
      if (!r) return std::optional<server::RecordingListing>();
      return std::optional<server::RecordingListing>(listingOf(std::move(*r)));
    });
  };
  b.latest = [db](const Context& ctx,
                  int64_t limit) -> Result<std::vector<server::RecordingListing>> {
    TW_ASSIGN_OR_RETURN(std::vector<database::Recording> rows, db->LatestRecordings(ctx, limit));
    std::vector<server::RecordingListing> out;
    out.reserve(rows.size());
    for (database::Recording& r : rows)
      out.push_back(listingOf(std::move(r)));
    return out;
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

// What the steps before the controller built, for its parts.
struct ControllerDeps {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<const platform::Client> client;
  std::shared_ptr<storage::ObjectStore> store;
  std::shared_ptr<storage::ObjectStore> inbox;  // null in hosted mode
  platform::AgentIdentity identity;
  controller::SiteMode siteMode = controller::SiteMode::kHosted;
  bool deviceToken = false;
  pathmatch::Matcher autoImport;
  std::shared_ptr<database::DiskReserve> reserve;  // may be null
};

// Step 21: the controller's parts from their settings and what start-up built; the inbox's
// leftovers of an earlier run are cleared at once.
controller::Controller buildController(const Context& ctx, const config::VantreoConfig& cfg,
                                       controller::ControllerSettings cs, const ControllerDeps& d) {
  if (cfg.StorageMinFreeBytes > 0 && cs.retention.minFreeBytes == 0) {
    logging::Warnf(ctx, "storage_min_free_bytes applies to a local recording store only: ignored");
  }
  std::optional<controller::DeviceInfo> device;
  if (d.identity.IsDevice)
    device = controller::DeviceInfo{d.identity.DeviceName, d.identity.DeviceID};
  // Expiry goes by the clock that stamps indexing times.
  auto clock = std::make_shared<TrustedClock>();
  cs.ingestion.db = d.db;
  cs.ingestion.store = d.store;
  cs.ingestion.deviceInfo = device;
  cs.ingestion.autoImportFunc = d.autoImport;
  cs.ingestion.inboxPrefix = orDie(ctx, localInboxPrefix(cfg, d.inbox != nullptr));
  cs.ingestion.clock = clock;
  cs.watch.db = d.db;
  cs.watch.store = d.store;
  cs.submission.db = d.db;
  cs.submission.client = d.client;
  cs.submission.deviceInfo = device;
  cs.imports.db = d.db;
  cs.imports.client = d.client;
  cs.imports.store = d.store;
  cs.imports.inboxStore = d.inbox;
  cs.imports.siteID = d.identity.SiteID;
  cs.imports.siteMode = d.siteMode;
  cs.retention.db = d.db;
  cs.retention.client = d.client;
  cs.retention.store = d.store;
  cs.retention.retentionProfile =
      d.deviceToken ? controller::RetentionProfile::kDevice : controller::RetentionProfile::kSite;
  cs.retention.clock = clock;
  cs.retention.diskReserve = d.reserve;
  controller::Controller ctl = controller::makeController(std::move(cs));
  ctl.imports->ExpireUploadStates(ctx);
  ctl.imports->RemoveAbandonedImports(ctx);
  return ctl;
}

// What steps 6 to 21 build, and the steps after them run on.
struct Core {
  std::shared_ptr<database::DB> db;
  std::unique_ptr<database::StatsTask> stats;
  controller::Controller ctl;
  std::string root;                                // the absolute storage root, or empty
  bool deviceToken = false;                        // running with a device token
  std::shared_ptr<platform::ContactLog> contacts;  // every platform call's outcome
  StatusIdentity identity;                         // who the agent is, for its status
};

// The start-up time an identity attempt takes at most, beyond the pause before it: its 15
// seconds of retries, its last request's deadline and some slack.
constexpr std::chrono::seconds kIdentityAttemptMargin{90};

// Steps 6 to 21 (listed in runtime/agent.h): the index database, the stores, the platform
// client, who the agent is, and the controller built from all of them.
Core buildCore(const Context& ctx, const config::VantreoConfig& cfg, AgentSettings& settings) {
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
  settings = settingsFromOptions(cfg, root);
  const storage::ObjectStoreSettings& stores = settings.stores;
  auto store = orDie(ctx, storage::BuildRecordingStore(ctx, stores));

  // 13-14. Credentials and the platform client.
  auto creds = orDie(ctx, platform::chooseCredentials(cfg.TarnwickSiteToken, cfg.SiteToken,
                                                      cfg.TarnwickDeviceToken));
  auto contacts = std::make_shared<platform::ContactLog>();
  auto client = platform::withContactLog(
      platform::NewConsoleClient(creds.Role, cfg.TarnwickAPIURL, kAgentVersion, creds.Token,
                                 settings.client),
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
  controller::Controller ctl = buildController(
      ctx, cfg, std::move(settings.controller),
      {db, client, store, inbox, identity, siteMode, creds.UsesDeviceToken(), *matcher, reserve});
  StatusIdentity who;
  who.mode = siteMode == controller::SiteMode::kHosted ? "hosted" : "self-managed";
  if (identity.IsDevice) {
    who.deviceId = identity.DeviceID;
    who.deviceName = identity.DeviceName;
  }
  if (!identity.SiteID.empty()) who.siteId = identity.SiteID;
  return Core{db,       std::move(stats), std::move(ctl), root, creds.UsesDeviceToken(),
              contacts, std::move(who)};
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
  AgentSettings settings;
  Core core = buildCore(ctx, cfg, settings);
  auto status = std::make_shared<StatusSource>(
      StatusSource::Parts{core.db, core.ctl.imports, core.ctl.retention, core.contacts,
                          core.identity, core.root, cfg.Vardir, started.at, started.steady});
  metrics::setRefresher([ctx, status] { status->refreshGauges(ctx); });

  // 22. The background loops. An interval below one second cannot drive a timer, so it is
  // refused here rather than spinning. The threads are never joined: they are held in
  // static storage, which the process leaves without destroying (even on a fatal line).
  const LoopIntervals& intervals = settings.loops;
  Status intervalsOK = checkLoopIntervals(intervals);
  if (!intervalsOK.ok()) logging::Panicf(ctx, "%s", intervalsOK.error());
  static std::vector<std::jthread> loops;
  auto monitor = std::make_shared<LoopMonitor>();
  loops = startBackgroundLoops(ctx, core.ctl, intervals, core.db->changes(), monitor);

  // 23. Watch mode.
  std::unique_ptr<WatchTasks> watchTasks;
  if (cfg.WatchMode) {
    watchTasks = startWatchMode(ctx, settings.reconciliationSeconds, core.deviceToken, core.root,
                                core.ctl.watch, *monitor, status);
  }

  // 24. Serverless: the tasks carry on until the process is stopped.
  if (cfg.DisableServer) {
    if (!cfg.WatchMode) logging::Warnf(ctx, "Running without a server with watch mode disabled");
    announceReady(ctx, "Running without the local API", monitor);
    std::promise<void>().get_future().wait();
  }

  // 25. The local API on this thread.
  auto router = server::MakeRoutes(routesBackend(core.db, core.ctl.ingestion, status));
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
