// Watch mode at scale. BM_IngestFromPath is the per-file ingestion baseline;
// BM_WatchDrop10000 times from the last of 10,000 small recordings moved into a watched
// tree until all are indexed (watch plus a reconciliation loop, as the agent runs them);
// BM_Reconcile100k times one reconciliation of 100,000 files against 100,000 recordings
// with 100 differences, against BM_FindSort (find -type f | sort of the same tree). The
// peak_rss_MiB counter is the process's peak resident set after the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "controller/directory_watch.h"
#include "controller/ingestion.h"
#include "database/migrate.h"
#include "logging/log.h"
#include "runtime/periodic.h"
#include "storage/local_disk.h"
#include "util/hash.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path fixture(const std::string& name) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  return fs::path(src ? src : TARNWICK_SOURCE_DIR_DEFAULT) / "tests/summary/fixtures" / name;
}

// prefix, i and suffix (built by appending: g++ 12 at -O2 warns falsely on "lit" + string).
std::string numbered(const char* prefix, int i, const char* suffix) {
  std::string s = prefix;
  s += std::to_string(i);
  s += suffix;
  return s;
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A storage root, an index database and a controller over them, removed at the end.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("watch-bench-" + newUUIDv4());
  fs::path root = dir / "root";
  std::shared_ptr<database::sql::Pool> pool;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<controller::Ingestion> ingestion;
  std::shared_ptr<controller::DirectoryWatch> watch;

  Setup() {
    fs::create_directories(root);
    Context ctx = Context::background();
    pool = *database::sql::Pool::Open((dir / "controller.db").string());
    if (!database::Migrate(ctx, *pool).ok()) std::abort();
    db = *database::NewDB(ctx, pool);
    std::shared_ptr<storage::ObjectStore> store =
        *storage::NewLocalDiskObjectStore(ctx, root.string(), {});
    controller::IngestionSettings is;
    is.db = db;
    is.store = store;
    is.deviceInfo = controller::DeviceInfo{"robot-1", "device-1"};
    ingestion = std::make_shared<controller::Ingestion>(std::move(is));
    controller::DirectoryWatchSettings ws;
    ws.db = db;
    ws.store = store;
    ws.ingestion = ingestion;
    ws.storageRoot = root.string();
    ws.ignoreSuffix = "active";
    watch = std::make_shared<controller::DirectoryWatch>(std::move(ws));
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  int64_t count() {
    auto row = pool->QueryRowxContext(Context::background(), "select count(*) from recordings");
    return row.ok() && row->has_value() ? *database::sql::asInt64((*row)->at(0)) : -1;
  }
  void exec(const std::string& q) {
    auto r = pool->ExecContext(Context::background(), q, {});
    if (r.ok()) return;
    std::fprintf(stderr, "%s: %s\n", q.c_str(), r.error().message().c_str());
    std::abort();
  }
};

void quietLogs() {
  logging::setLineSinkForTesting([](std::string_view) {});
}

void BM_IngestFromPath(benchmark::State& state) {
  quietLogs();
  Setup s;
  const int n = 2000;
  for (int i = 0; i < n; ++i)
    fs::copy_file(fixture("no_messages.mcap"), s.root / numbered("r", i, ".mcap"));
  int i = 0;
  for (auto _ : state) {
    if (i == n) {
      state.PauseTiming();
      s.exec("delete from recordings");
      i = 0;
      state.ResumeTiming();
    }
    auto r =
        s.ingestion->IngestFromPath(Context::background(), "", numbered("r", i++, ".mcap"), false);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["peak_rss_MiB"] = peakRssMiB();
  logging::setLineSinkForTesting(nullptr);
}
BENCHMARK(BM_IngestFromPath)->Unit(benchmark::kMicrosecond);

void BM_WatchDrop10000(benchmark::State& state) {
  quietLogs();
  const int n = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s;
    fs::path staging = s.dir / "staging";
    fs::create_directories(staging);
    for (int i = 0; i < n; ++i)
      fs::copy_file(fixture("no_messages.mcap"), staging / numbered("r", i, ".mcap"));
    auto watch = s.watch->BuildWatch();
    if (!watch.ok()) std::abort();
    auto [ctx, cancel] = Context::background().withCancel();
    std::jthread task([fn = *watch, c = ctx] { fn(c); });
    auto dirWatch = s.watch;
    auto loop =
        runtime::startPeriodicLoop(ctx, std::chrono::seconds(1), true,
                                   [dirWatch](const Context& c) { (void)dirWatch->Reconcile(c); });
    for (int i = 0; i < n; ++i) {
      std::string name = numbered("r", i, ".mcap");
      fs::rename(staging / name, s.root / name);
    }
    state.ResumeTiming();
    while (s.count() < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.PauseTiming();
    cancel();
    loop.request_stop();
    loop.join();
    task.join();
    state.ResumeTiming();
  }
  state.counters["files"] = n;
  state.counters["peak_rss_MiB"] = peakRssMiB();
  logging::setLineSinkForTesting(nullptr);
}
BENCHMARK(BM_WatchDrop10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100,000 empty files in 100 folders, all indexed; then 50 of them removed and 50 new
// recordings added: 100 differences.
struct BigTree {
  Setup s;
  static constexpr int kFiles = 100000;
  BigTree() {
    for (int d = 0; d < 100; ++d)
      fs::create_directories(s.root / numbered("d", d, ""));
    Status st = s.db->WithTransaction([&](database::sql::Tx& tx) -> Status {
      for (int i = 0; i < kFiles; ++i) {
        std::string rel = path(i);
        std::FILE* f = std::fopen((s.root / rel).c_str(), "w");
        std::fclose(f);
        auto r = tx.ExecContext(
            Context::background(),
            "insert into recordings (content_id, bucket, path, filesize, ctime, data_start, "
            "data_end, device_name) values ($1, '', $2, 0, '2024-01-01T00:00:00Z', "
            "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 'robot-1')",
            {HexMD5(rel), rel});
        if (!r.ok()) return Fail(r.error());
      }
      return OkStatus();
    });
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::abort();
    }
    for (int i = 0; i < 50; ++i) {
      fs::remove(s.root / path(i * 1000));
      fs::copy_file(fixture("no_messages.mcap"), s.root / numbered("d7/new", i, ".mcap"));
    }
  }
  static std::string path(int i) { return numbered("d", i % 100, "/") + numbered("f", i, ".mcap"); }
  // Undoes a pass: the removed files' rows live again, the new files unindexed.
  void reset() {
    s.exec("delete from recordings where path like 'd7/new%'");
    s.exec("update recordings set deleted_at = null, deleted_by_other = false");
  }
};

BigTree* gBigTree = nullptr;  // made by the first benchmark that needs it

BigTree& bigTree() {
  if (gBigTree == nullptr) gBigTree = new BigTree();
  return *gBigTree;
}

void BM_Reconcile100k(benchmark::State& state) {
  quietLogs();
  BigTree& t = bigTree();
  double before = peakRssMiB();
  for (auto _ : state) {
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
    Status st = t.s.watch->Reconcile(Context::background());
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  if (t.s.count() != BigTree::kFiles + 50) state.SkipWithError("differences not repaired");
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.counters["rss_before_MiB"] = before;
  logging::setLineSinkForTesting(nullptr);
}
BENCHMARK(BM_Reconcile100k)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindSort(benchmark::State& state) {
  BigTree& t = bigTree();
  std::string cmd = "find '" + t.s.root.string() + "' -type f | sort > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindSort)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The big tree lives for the whole run; remove it before leaving.
  delete tarnwick::gBigTree;
  return 0;
}
