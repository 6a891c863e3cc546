// Put of a 1 GiB stream to Azurite through the Azure store, against curl -T of the same
// file to the same service in the same run, and the store's peak memory. Azurite must be
// running (scripts/bench_azure.sh starts it with tests/peers/azurite.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_size.h"
#include "storage/azure/azure_store.h"
#include "storage/azure/shared_key.h"
#include "util/hash.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::storage;

// Set during static initialisation, as it depends on the environment. It is a whole number of MiB,
// which dataFile relies on to write exactly this many bytes.
const int64_t kSize = bench::benchObjectBytes();
constexpr const char* kAccount = "devstoreaccount1";
constexpr const char* kKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Finds the service in the azurite.env file, under build/peers of the working directory unless
// TARNWICK_PEERS_DIR names another place. Without the entry the whole program exits with 1.
std::string serviceURL() {
  const char* dir = std::getenv("TARNWICK_PEERS_DIR");
  std::ifstream in(std::string(dir ? dir : "build/peers") + "/azurite.env");
  std::string line;
  while (std::getline(in, line)) {
    // The name and '=' take 17 characters and the opening quote one more, so the value starts at
    // 18. Dropping 19 in all also removes the closing quote: a line of 50 characters gives a URL
    // of 31.
    if (line.rfind("AZURITE_HTTP_URL=", 0) == 0) return line.substr(18, line.size() - 19);
  }
  std::fprintf(stderr, "Azurite is not running (no azurite.env)\n");
  std::exit(1);
}

// The first call writes the file and later calls return the same path, so both benchmarks upload
// identical bytes.
std::string dataFile() {
  static std::string path = [] {
    std::string p = "/tmp/azure-bench-" + newUUIDv4();
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream out(p, std::ios::binary);
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(block.size()); ++i) {
      // Varies the first byte so that neighbouring blocks differ; it repeats every 256 blocks.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

// Reads forward once and closes its descriptor at the end, so each Put opens its own.
class FileReader final : public Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> read(char* buf, size_t n) override {
    ssize_t k = ::read(fd_, buf, n);
    if (k < 0) return Fail("read failed");
    return static_cast<size_t>(k);
  }

 private:
  int fd_;
};

long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The first two fields of statm are total and resident size in pages. With 4096-byte pages each
// counts 4 KiB, so 1000 resident pages give 4000.
long currentRSSKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Builds the store on first use and shares it between both benchmarks.
azure::AzureObjectStore& store() {
  static azure::AzureObjectStore s = [] {
    azure::AzureOptions o;
    o.serviceURL = serviceURL();
    o.accountName = kAccount;
    o.accountKey = kKey;
    return azure::AzureObjectStore(o, nullptr, std::make_shared<http::Client>());
  }();
  static bool created = [] {
    // The result is dropped, so a container that already exists does not stop the run; if it is
    // really absent, the uploads themselves fail.
    s.NewBucket(Context::background(), "bench", {}).ignore();
    return true;
  }();
  (void)created;
  return s;
}

void BM_AzurePut(benchmark::State& state) {
  std::string file = dataFile();
  auto& s = store();
  // Taken after the data file and store exist, so their memory is in the starting figure. The peak
  // is process-wide, and is best read against this value.
  long before = currentRSSKiB();
  for (auto _ : state) {
    FileReader in(file);
    auto r = s.Put(Context::background(), "bench", "put.bin", in, {"k", "v"});
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRSSKiB()) / 1024;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
}

// Signs a PUT with the project's own signer, then hands its headers to curl, so curl needs no
// knowledge of the account key.
void BM_CurlUpload(benchmark::State& state) {
  std::string file = dataFile();
  std::string url = store().blobURL("bench", "curl.bin");
  for (auto _ : state) {
    // Signing and building the command line stay outside the measured time. The date is among the
    // request's headers, so each iteration signs afresh.
    state.PauseTiming();
    http::Request req{"PUT",
                      url,
                      {{"x-ms-blob-type", "BlockBlob"},
                       {"x-ms-version", std::string(azure::kServiceVersion)},
                       {"x-ms-date", azure::formatHTTPDate(nowUTC())}},
                      {},
                      nullptr,
                      kSize};
    FileReader sized(file);  // only tells the signer the body's length
    req.bodyReader = &sized;
    // Must come before the headers are copied below, so that what signing adds to req also reaches
    // curl.
    azure::signSharedKey({kAccount, kKey}, req).ignore();
    std::vector<std::string> args = {"curl", "-sS", "--fail-with-body", "-o", "/dev/stderr",
                                     "-T",   file};
    for (const auto& [n, v] : req.headers) {
      args.push_back("-H");
      args.push_back(n + ": " + v);
    }
    args.push_back("-H");
    // An empty value makes curl leave out its Expect header, and so not pause for a 100 Continue
    // before sending the body.
    args.push_back("Expect:");
    args.push_back(url);
    // These pointers refer into args, which must not grow or change from here until curl has
    // started.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    state.ResumeTiming();
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execvp("curl", argv.data());
      // Reached only if curl could not be started. _exit skips the parent's exit handlers and
      // buffered output, and 127 makes the check below fail.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Real time is used because curl's work happens in another process, whose CPU time the benchmark
// would not see.
BENCHMARK(BM_AzurePut)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUpload)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after all benchmarks, since they share the file; dataFile returns the path it cached.
  std::remove(dataFile().c_str());
  return 0;
}
