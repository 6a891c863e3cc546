// S3 store throughput against curl on the same radosgw, measured in the same run: Put of
// a stream of unknown length (the managed upload) against `curl -T` of a file of the same
// size to a presigned PUT URL, and Get through the ranged reader against `curl -o
// /dev/null` of a presigned GET URL; with the peak resident memory of each store
// operation, at two object sizes to show it does not grow with the object. Needs a
// gateway: run through scripts/bench_s3.sh, which starts one.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_size.h"
#include "storage/s3/aws_store.h"

// Creates a bucket, a store client and a pattern file, then times uploads and downloads two ways:
// by spawning curl, and in process through the store. setUp() has to fill the globals first,
// because the benchmark bodies dereference them. The benchmarks also share state in the bucket:
// both downloads read keys that BM_StorePut writes, so the uploads must stay registered ahead of
// them. PatternStream feeds the curl file as well as the store upload, so both send the same
// bytes.
extern char** environ;

namespace tarnwick::storage::s3 {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// Set at run time during static initialization. It has to stay above the BENCHMARK registrations,
// which pass it to Arg() in that same phase and in file order.
const int64_t kObject = bench::benchObjectBytes();  // the size curl is compared at
constexpr const char* kBucket = "bench";

std::shared_ptr<S3Client> gClient;
std::shared_ptr<S3ObjectStore> gStore;
std::string gFile;  // a 1 GiB file for curl -T

// Takes the field name with its colon and matches it only at the start of a line. atoll skips the
// blanks after it and stops at the unit, so "VmRSS:   2048 kB" gives 2048. A field that is not
// found gives -1.
int64_t procStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Measures the memory peak between its construction and report(). Construct it before allocating
// whatever should count as growth; a peak of 81920 KiB over a base of 20480 KiB reports 80 and 60
// MiB.
class PeakMemory {
 public:
  PeakMemory() {
    // On Linux, writing 5 here resets VmHWM to the current resident size. Without it the peak of
    // an earlier, larger benchmark would show up in this one. The baseline is read after the
    // reset.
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

// Runs one child process to its end and marks the benchmark as failed unless it exits with 0.
// posix_spawn does not search PATH, so argv[0] must be a full path. The pointers in args borrow
// from argv, which outlives the wait.
void run(benchmark::State& state, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    state.SkipWithError("spawn failed");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is caught
  // by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
}

// Bytes from a 1 MiB pattern, handed out as a stream of unknown length.
class PatternStream final : public Reader {
 public:
  explicit PatternStream(int64_t size) : size_(size), pattern_(kMiB, '\0') {
    for (size_t i = 0; i < pattern_.size(); ++i)
      pattern_[i] = static_cast<char>(i * 131);
  }
  // Fills as much of buf as the remaining size allows and returns 0 once the stream is used up.
  // The copy wraps around the pattern: at position 1,000,000 a read of 100,000 bytes copies 48,576
  // up to the 1 MiB edge, then 51,424 from the start of the pattern.
  Result<size_t> read(char* buf, size_t n) override {
    size_t len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
    size_t done = 0;
    while (done < len) {
      size_t at = static_cast<size_t>((pos_ + static_cast<int64_t>(done)) % kMiB);
      size_t chunk = std::min(len - done, pattern_.size() - at);
      std::memcpy(buf + done, pattern_.data() + at, chunk);
      done += chunk;
    }
    pos_ += static_cast<int64_t>(len);
    return len;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
  std::string pattern_;
};

// The name depends on the size alone, which is how the download benchmarks find the objects
// BM_StorePut left behind.
std::string key(int64_t size) {
  return "object-" + std::to_string(size);
}

void BM_CurlPut(benchmark::State& state) {
  auto url = gClient->presign("PUT", kBucket, "curl-put", std::chrono::hours(1));
  // With -f curl exits with an error code on an HTTP error status, which run() turns into a failed
  // benchmark. Otherwise a refused upload would be timed as a success.
  for (auto _ : state)
    run(state, {"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", "-T", gFile, *url});
  state.SetBytesProcessed(state.iterations() * kObject);
}

void BM_StorePut(benchmark::State& state) {
  int64_t size = state.range(0);
  // Taken before the stream exists, so the 1 MiB pattern counts towards the growth along with the
  // store's own buffers.
  PeakMemory peak;
  for (auto _ : state) {
    PatternStream body(size);
    Status st = gStore->Put(Context::background(), kBucket, key(size), body, {});
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  peak.report(state);
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_CurlGet(benchmark::State& state) {
  // Reads the object that BM_StorePut wrote for its kObject argument.
  auto url = gClient->presignGetObject(kBucket, key(kObject), std::chrono::hours(1));
  for (auto _ : state)
    run(state, {"/usr/bin/curl", "-sS", "-f", "-o", "/dev/null", *url});
  state.SetBytesProcessed(state.iterations() * kObject);
}

void BM_StoreGet(benchmark::State& state) {
  int64_t size = state.range(0);
  PeakMemory peak;
  std::string buf(kMiB, '\0');
  for (auto _ : state) {
    auto r = gStore->Get(Context::background(), kBucket, key(size));
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    int64_t total = 0;
    // Reads until a result of 0, which is the end of the object, or an error. The data is dropped
    // after each read, so this loop holds no more than the one buffer however large the object is.
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) {
        if (!n.ok()) state.SkipWithError(n.error().message().c_str());
        break;
      }
      total += static_cast<int64_t>(*n);
    }
    (*r)->close().ignore();
    // An early end of stream looks like a normal one to the loop, so only the byte total reveals a
    // truncated object.
    if (total != size) state.SkipWithError("short read");
  }
  peak.report(state);
  state.SetBytesProcessed(state.iterations() * size);
}

// Curl works in a child process, whose CPU time is not charged to this one. Wall time is therefore
// the basis on which the throughput of both sides can be compared.
BENCHMARK(BM_CurlPut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePut)
    ->Arg(256 * kMiB)
    ->Arg(kObject)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreGet)
    ->Arg(256 * kMiB)
    ->Arg(kObject)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int setUp() {
  const char* envFile = std::getenv("TARNWICK_RADOSGW_ENV");
  if (envFile == nullptr) {
    std::fprintf(stderr, "TARNWICK_RADOSGW_ENV is not set; run scripts/bench_s3.sh\n");
    return 1;
  }
  std::map<std::string, std::string> vars;
  std::ifstream in(envFile);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=' only, so a value may contain more of them: "A=b=c" stores "b=c"
    // under "A". Lines without one are ignored.
    if (size_t eq = line.find('='); eq != std::string::npos)
      vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Maps the names the AWS configuration asks for to those in the gateway file. Other names get an
  // empty string even when they are set in this process's environment.
  auto config = awsClientConfigFromEnvironment([&vars](const std::string& name) -> std::string {
    if (name == "AWS_ENDPOINT_URL_S3") return vars["RGW_ENDPOINT"];
    if (name == "AWS_ACCESS_KEY_ID") return vars["RGW_ACCESS_KEY"];
    if (name == "AWS_SECRET_ACCESS_KEY") return vars["RGW_SECRET_KEY"];
    return "";
  });
  if (!config.ok()) return 1;
  gClient = std::make_shared<S3Client>(*config);
  gStore = std::make_shared<S3ObjectStore>(gClient);
  Status made = gStore->NewBucket(Context::background(), kBucket, {});
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  const char* dir = std::getenv("TARNWICK_BENCH_DIR");
  // The process id keeps runs that share a folder from overwriting each other's file.
  gFile = std::string(dir ? dir : "/tmp") + "/s3-bench-" + std::to_string(::getpid()) + ".bin";
  std::ofstream out(gFile, std::ios::binary);
  PatternStream src(kObject);
  std::string buf(kMiB, '\0');
  // Writes whole MiB only, so kObject must be a multiple of kMiB for the file to have exactly that
  // size.
  for (int64_t i = 0; i < kObject / kMiB; ++i) {
    (void)src.read(buf.data(), buf.size()).ok();
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  return out.good() ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick::storage::s3

int main(int argc, char** argv) {
  // Comes first so that the library takes its own flags out of argv before the costly setup
  // starts.
  benchmark::Initialize(&argc, argv);
  if (tarnwick::storage::s3::setUp() != 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(tarnwick::storage::s3::gFile);
  return 0;
}
