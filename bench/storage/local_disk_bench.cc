// Local disk store throughput against the system's own tools, measured in the same run:
// Put and Get of a 1 GiB object against `cp` of the same file (and `cp` followed by a
// sync of the copy, since Put syncs before it reports an object stored), with the peak
// resident memory of each operation; List of 100,000 objects against
// `find -type f | sort` on the same tree (and a find that also reads each file's status,
// which List needs for the modification times). The data lives in a scratch directory under
// /tmp (or $TARNWICK_BENCH_DIR) that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_size.h"
#include "storage/local_disk.h"
#include "util/format.h"

extern char** environ;

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;

const int64_t kObjectBytes = bench::benchObjectBytes();
constexpr int kListDirs = 100;
constexpr int kListFilesPerDir = 1000;

fs::path gDir;
std::shared_ptr<LocalDiskObjectStore> gStore;

// Runs a shell command line and waits for it; aborts the benchmark on failure.
void sh(benchmark::State& state, const std::string& command) {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("spawn failed");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError(command.c_str());
}

int64_t procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Peak-memory probe: resets the high-water mark, then reports how far it rose.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    baseKiB_ = procStatusKiB("VmRSS:");
  }
  void report(benchmark::State& state) const {
    int64_t peak = procStatusKiB("VmHWM:");
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - baseKiB_) / 1024;
  }

 private:
  int64_t baseKiB_;
};

// A reader that is not a file, so that Put takes its general copy loop.
class PlainReader final : public Reader {
 public:
  explicit PlainReader(Reader& inner) : inner_(inner) {}
  Result<size_t> read(char* buf, size_t n) override { return inner_.read(buf, n); }

 private:
  Reader& inner_;
};

void finishIteration(benchmark::State& state, const fs::path& made) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove(made, ec);
  fs::remove(made.string() + std::string(kMetadataSuffix), ec);
  ::sync();  // the next iteration starts without write-back left over from this one
  state.ResumeTiming();
}

void BM_Cp(benchmark::State& state) {
  fs::path src = gDir / "store/src/big.bin";
  fs::path dst = gDir / "cp-copy.bin";
  for (auto _ : state) {
    sh(state, "cp " + src.string() + " " + dst.string());
    finishIteration(state, dst);
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_CpThenSync(benchmark::State& state) {
  fs::path src = gDir / "store/src/big.bin";
  fs::path dst = gDir / "cp-copy.bin";
  for (auto _ : state) {
    sh(state, "cp " + src.string() + " " + dst.string() + " && sync " + dst.string());
    finishIteration(state, dst);
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

// cat reads and writes through user space, as a reader of a Get stream does.
void BM_CatToFile(benchmark::State& state) {
  fs::path src = gDir / "store/src/big.bin";
  fs::path dst = gDir / "cat-copy.bin";
  for (auto _ : state) {
    sh(state, "cat " + src.string() + " > " + dst.string());
    finishIteration(state, dst);
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void putBench(benchmark::State& state, bool plain) {
  Context ctx = Context::background();
  for (auto _ : state) {
    PeakMemory mem;
    auto in = gStore->Get(ctx, "src", "big.bin");
    if (!in.ok()) {
      state.SkipWithError(in.error().message().c_str());
      return;
    }
    PlainReader wrapped(**in);
    Reader& source = plain ? static_cast<Reader&>(wrapped) : static_cast<Reader&>(**in);
    Status st = gStore->Put(ctx, "dst", "big.bin", source, {"k", "v"});
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    if (!(*in)->close().ok()) state.SkipWithError("close failed");
    mem.report(state);
    finishIteration(state, gDir / "store/dst/big.bin");
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_PutFromStoreStream(benchmark::State& state) {
  putBench(state, false);
}
void BM_PutFromPlainStream(benchmark::State& state) {
  putBench(state, true);
}

// Get, with every byte read through the returned stream and written to a file (what
// `cp` does with the same bytes).
void BM_GetToFile(benchmark::State& state) {
  Context ctx = Context::background();
  fs::path dst = gDir / "get-copy.bin";
  std::vector<char> buf(128 << 10);
  for (auto _ : state) {
    PeakMemory mem;
    auto in = gStore->Get(ctx, "src", "big.bin");
    if (!in.ok()) {
      state.SkipWithError(in.error().message().c_str());
      return;
    }
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int64_t total = 0;
    for (;;) {
      auto n = (*in)->read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) break;
      total += static_cast<int64_t>(*n);
    }
    ::close(fd);
    if (!(*in)->close().ok() || total != kObjectBytes) state.SkipWithError("short copy");
    mem.report(state);
    finishIteration(state, dst);
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_FindSort(benchmark::State& state) {
  std::string tree = (gDir / "store/tree").string();
  for (auto _ : state)
    sh(state, "find " + tree + " -type f | sort > /dev/null");
  state.SetItemsProcessed(state.iterations() * kListDirs * kListFilesPerDir);
}

// find also reads every file's status here, as List must for the modification times.
void BM_FindStatSort(benchmark::State& state) {
  std::string tree = (gDir / "store/tree").string();
  for (auto _ : state)
    sh(state, "find " + tree + " -type f -printf '%T@ %p\\n' | sort > /dev/null");
  state.SetItemsProcessed(state.iterations() * kListDirs * kListFilesPerDir);
}

void BM_List(benchmark::State& state) {
  Context ctx = Context::background();
  for (auto _ : state) {
    PeakMemory mem;
    auto objects = gStore->List(ctx, "tree", "");
    if (!objects.ok() || objects->size() != size_t{kListDirs} * kListFilesPerDir) {
      state.SkipWithError("listing incomplete");
    }
    benchmark::DoNotOptimize(objects);
    mem.report(state);
  }
  state.SetItemsProcessed(state.iterations() * kListDirs * kListFilesPerDir);
}

BENCHMARK(BM_Cp)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpThenSync)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatToFile)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFromStoreStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFromPlainStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetToFile)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSort)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindStatSort)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

bool prepare() {
  const char* base = std::getenv("TARNWICK_BENCH_DIR");
  gDir = fs::path(base ? base : "/tmp") / ("tarnwick-storage-bench-" + std::to_string(getpid()));
  fs::create_directories(gDir / "store/src");
  {
    std::ofstream out(gDir / "store/src/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int64_t done = 0; done < kObjectBytes; done += static_cast<int64_t>(block.size())) {
      block[0] = static_cast<char>(done >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) return false;
  }
  for (int d = 0; d < kListDirs; ++d) {
    fs::path dir = gDir / "store/tree" / sprintf("d%d", d);
    fs::create_directories(dir);
    for (int f = 0; f < kListFilesPerDir; ++f) {
      std::ofstream(dir / sprintf("rec-%d.mcap", f));
    }
  }
  ::sync();
  auto store = NewLocalDiskObjectStore(Context::background(), (gDir / "store").string(), {});
  if (!store.ok()) return false;
  gStore = std::move(store).value();
  return true;
}

}  // namespace
}  // namespace tarnwick::storage

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool ready = tarnwick::storage::prepare();
  if (ready) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tarnwick::storage::gDir, ec);
  return ready ? 0 : 1;
}
