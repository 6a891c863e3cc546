// Platform sync benchmarks, driven by run_sync_bench.sh:
// - BM_SubmitRecordings: SubmitRecordings passes until every indexed recording (10 topics
//   each) has been posted to the platform simulator at TARNWICK_BENCH_URL; recordings per
//   second and the process's peak RSS. TARNWICK_BENCH_RECORDINGS sets the count.
// - BM_SelfManagedImport / BM_CpBaseline / BM_CpSyncBaseline: one import of
//   TARNWICK_BENCH_FILE into a local inbox store, against `cp` of the same file on the same
//   file system, without and with a `sync` of the copy; peak RSS.
// - BM_GarbageCollection/<workers>: one CollectGarbage and RunPhysicalDeletes pass that
//   marks, reports and deletes 10,000 recordings (files and rows).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "controller/imports.h"
#include "controller/ingestion.h"
#include "controller/retention.h"
#include "controller/submission.h"
#include "database/migrate.h"
#include "storage/local_disk.h"
#include "util/hash.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

std::string env(const char* name, const std::string& dflt = "") {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

double peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A migrated index, a local recording store and a controller on them, in a fresh folder.
struct Rig {
  fs::path dir = fs::temp_directory_path() / ("tw-sync-bench-" + newUUIDv4());
  std::shared_ptr<database::DB> db;
  std::shared_ptr<storage::LocalDiskObjectStore> store;
  std::shared_ptr<storage::LocalDiskObjectStore> inbox;
  std::shared_ptr<const platform::Client> client;

  explicit Rig(const std::string& storeRoot = "") {
    Context ctx = Context::background();
    fs::create_directories(dir);
    auto pool = database::sql::Pool::Open((dir / "controller.db").string());
    if (!pool.ok() || !database::Migrate(ctx, **pool).ok()) std::abort();
    auto handle = database::NewDB(ctx, *pool);
    if (!handle.ok()) std::abort();
    db = *handle;
    auto local = storage::NewLocalDiskObjectStore(
        ctx, storeRoot.empty() ? (dir / "store").string() : storeRoot, {});
    auto in = storage::NewLocalDiskObjectStore(ctx, (dir / "inbox").string(), {});
    if (!local.ok() || !in.ok()) std::abort();
    store = *local;
    inbox = *in;
    client = platform::NewConsoleClient("DeviceAgent", env("TARNWICK_BENCH_URL"), "1.2.0",
                                        env("TARNWICK_BENCH_DEVICE_TOKEN"));
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<controller::Imports> imports() {
    controller::ImportSettings s;
    s.db = db;
    s.client = client;
    s.store = store;
    s.inboxStore = inbox;
    s.inboxBucket = "inbox";
    s.siteMode = controller::SiteMode::kSelfManaged;
    s.replaced = ingestion();
    return std::make_unique<controller::Imports>(std::move(s));
  }
  std::unique_ptr<controller::Retention> retention(int64_t workers = 4, int64_t gcBatch = 1000) {
    controller::RetentionSettings s;
    s.db = db;
    s.client = client;
    s.store = store;
    s.gcMaxWorkers = workers;
    s.gcBatchSize = gcBatch;
    s.gcPhysicalDeletionBatchSize = gcBatch;
    s.replaced = ingestion();
    return std::make_unique<controller::Retention>(std::move(s));
  }
  std::shared_ptr<controller::Ingestion> ingestion() {
    controller::IngestionSettings s;
    s.db = db;
    s.store = store;
    s.deviceInfo = controller::DeviceInfo{"robot-1", "device-1"};
    return std::make_shared<controller::Ingestion>(std::move(s));
  }
  std::unique_ptr<controller::Submission> submission() {
    controller::SubmissionSettings s;
    s.db = db;
    s.client = client;
    s.deviceInfo = controller::DeviceInfo{"robot-1", "device-1"};
    return std::make_unique<controller::Submission>(std::move(s));
  }
  std::string index(const std::string& path, const summary::Summary* s, int64_t size,
                    TimePoint ctime) {
    database::RecordingInfo info;
    info.Path = path;
    info.Ctime = ctime;
    info.DeviceName = "robot-1";
    info.Filesize = size;
    info.Summary = s;
    if (!db->IndexRecording(Context::background(), info, false).ok()) std::abort();
    return info.ContentID();
  }
  // Indexes recordings first..first+count-1 (path and ctime from their number, all with the
  // summary s or none) in one transaction: the first through IndexRecording, which stores
  // the topics; the rest are linked to the same topics. Setup for large indexes in seconds.
  void indexMany(int64_t count, const std::function<std::string(int64_t)>& path,
                 const summary::Summary* s, int64_t size,
                 const std::function<TimePoint(int64_t)>& ctime) {
    if (count <= 0) return;
    index(path(0), s, size, ctime(0));
    Context ctx = Context::background();
    summary::Summary none;
    const summary::Summary& sum = s != nullptr ? *s : none;
    Status st = db->WithTransaction([&](database::sql::Tx& tx) -> Status {
      for (int64_t i = 1; i < count; ++i) {
        database::RecordingInfo info;
        info.Path = path(i);
        info.Ctime = ctime(i);
        auto row = tx.QueryRowxContext(
            ctx,
            "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, "
            "data_end, device_name) values ($1, '', $2, $3, $4, $5, $6, 'robot-1') returning id",
            {info.ContentID(), info.Path, static_cast<long long>(size), formatTimestamp(info.Ctime),
             formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(sum.MessageStartTime))),
             formatTimestamp(UTCTimeFromUnixNanos(static_cast<int64_t>(sum.MessageEndTime)))});
        if (!row.ok() || !row->has_value()) return Fail("insert failed");
        auto id = database::sql::asInt64((*row)->at(0));
        if (!id.ok()) return Fail(id.error());
        if (s == nullptr) continue;
        auto linked = tx.ExecContext(
            ctx, "insert into recording_topics (recording_id, topic_id) select $1, id from topics",
            {static_cast<long long>(*id)});
        if (!linked.ok()) return Fail(linked.error());
      }
      return OkStatus();
    });
    if (!st.ok()) std::abort();
  }
};

summary::Summary tenTopics() {
  summary::Summary s;
  s.MessageStartTime = 1709622489500000000ULL;
  s.MessageEndTime = 1709622490000000000ULL;
  for (int i = 0; i < 10; ++i) {
    s.Topics.push_back({"/sensor/" + std::to_string(i), "cdr", "ros2msg",
                        "pkg/Msg" + std::to_string(i), std::string(400, char('a' + i))});
  }
  s.ChannelCount = 10;
  return s;
}

void BM_SubmitRecordings(benchmark::State& state) {
  int64_t n = std::stoll(env("TARNWICK_BENCH_RECORDINGS", "100000"));
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    summary::Summary s = tenTopics();
    TimePoint base = nowUTC();
    rig.indexMany(
        n, [](int64_t i) { return "runs/" + std::to_string(i) + ".mcap"; }, &s, 1 << 20,
        [&](int64_t i) { return base + std::chrono::nanoseconds(i); });
    auto sub = rig.submission();
    Context ctx = Context::background();
    state.ResumeTiming();
    int64_t reported = 0;
    while (reported < n) {
      if (Status st = sub->SubmitRecordings(ctx); !st.ok()) {
        state.SkipWithError(st.error().message().c_str());
        break;
      }
      auto mark = rig.db->GetLastReportedRecordingID(ctx);
      if (!mark.ok()) std::abort();
      reported = *mark;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_rss_mib"] = peakRSSMiB();
}
BENCHMARK(BM_SubmitRecordings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SelfManagedImport(benchmark::State& state) {
  fs::path file = env("TARNWICK_BENCH_FILE");
  int64_t size = static_cast<int64_t>(fs::file_size(file));
  Rig rig(file.parent_path().string());
  Context ctx = Context::background();
  std::string id = rig.index(file.filename().string(), nullptr, size, nowUTC());
  auto imp = rig.imports();
  for (auto _ : state) {
    state.PauseTiming();
    if (!rig.db->InsertImportRequests(ctx, {{id, "device-1", "robot-1"}}).ok()) std::abort();
    state.ResumeTiming();
    // The report goes to the simulator; the upload itself is the local Put.
    if (Status st = imp->ImportRecordings(ctx); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
    }
    state.PauseTiming();
    fs::remove_all(rig.dir / "inbox" / "inbox");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_mib"] = peakRSSMiB();
}
BENCHMARK(BM_SelfManagedImport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// cp of the file, and with sync=true also `sync` of the copy: the import writes the file
// durably (synced before it is renamed into place), cp alone leaves it in the page cache.
void cpBaseline(benchmark::State& state, bool sync) {
  fs::path file = env("TARNWICK_BENCH_FILE");
  int64_t size = static_cast<int64_t>(fs::file_size(file));
  std::string dest = (file.parent_path() / "cp-copy.bin").string();
  std::string src = file.string();
  std::string script = "cp \"$0\" \"$1\"";
  if (sync) script += " && sync \"$1\"";
  for (auto _ : state) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("sh"),
                    const_cast<char*>("-c"),
                    script.data(),
                    src.data(),
                    dest.data(),
                    nullptr};
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
void BM_CpBaseline(benchmark::State& state) {
  cpBaseline(state, false);
}
void BM_CpSyncBaseline(benchmark::State& state) {
  cpBaseline(state, true);
}
BENCHMARK(BM_CpBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpSyncBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GarbageCollection(benchmark::State& state) {
  constexpr int kRecordings = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    fs::create_directories(rig.dir / "store" / "old");
    auto path = [](int64_t i) { return "old/" + std::to_string(i) + ".mcap"; };
    // 16 bytes each, indexed with their real change times: a deletion removes a file only
    // while it is the one indexed.
    std::vector<TimePoint> ctimes(kRecordings);
    for (int i = 0; i < kRecordings; ++i) {
      fs::path file = rig.dir / "store" / path(i);
      char text[17];
      std::snprintf(text, sizeof text, "recording %6d", i);
      std::ofstream(file) << text;
      struct stat st {};
      ::stat(file.c_str(), &st);
      ctimes[i] =
          UTCTimeFromUnixNanos(int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
    }
    rig.indexMany(kRecordings, path, nullptr, 16, [&](int64_t i) { return ctimes[i]; });
    auto ret = rig.retention(state.range(0), kRecordings);
    Context ctx = Context::background();
    state.ResumeTiming();
    // Everything created before now is past a retention of one nanosecond.
    Status st = ret->CollectGarbage(ctx, std::chrono::nanoseconds(1));
    if (st.ok()) st = ret->RunPhysicalDeletes(ctx);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRecordings);
}
BENCHMARK(BM_GarbageCollection)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
