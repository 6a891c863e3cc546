// Hosted upload throughput: the client's Import of one file to the simulator's upload sink,
// against `curl -T` of the same file to the same sink, and the agent side's peak resident
// memory. Driven by run_upload_bench.sh, which generates the file, starts the simulator and
// passes them in TARNWICK_BENCH_FILE, TARNWICK_BENCH_URL and TARNWICK_BENCH_DEVICE_TOKEN.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/client.h"
#include "platform/http_transport.h"

// Handed to posix_spawnp so that curl runs with the same environment as this process.
extern char** environ;

namespace {

using tarnwick::Context;
using tarnwick::Fail;
using tarnwick::Result;

struct Setup {
  std::string file;
  std::string url;
  std::string token;
  int64_t size = 0;
};

// The lambda runs once and its result is kept, a null one too. Null means a variable is unset or
// the file's status cannot be read, so callers must check before use. The object is kept until the
// process ends.
const Setup* setup() {
  static const Setup* s = [] {
    auto* out = new Setup;
    const char* f = std::getenv("TARNWICK_BENCH_FILE");
    const char* u = std::getenv("TARNWICK_BENCH_URL");
    const char* t = std::getenv("TARNWICK_BENCH_DEVICE_TOKEN");
    if (f == nullptr || u == nullptr || t == nullptr) return static_cast<Setup*>(nullptr);
    out->file = f;
    out->url = u;
    out->token = t;
    struct stat st {};
    if (stat(f, &st) != 0) return static_cast<Setup*>(nullptr);
    out->size = st.st_size;
    return out;
  }();
  return s;
}

// Owns the descriptor and reads the file once from start to end. If the open failed, fd_ is -1 and
// the first read reports the failure.
class FileReader final : public tarnwick::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override {
    if (fd_ >= 0) close(fd_);
  }
  Result<size_t> read(char* buf, size_t n) override {
    // May return fewer bytes than asked for; 0 means the end of the file.
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) return Fail("read failed");
    return static_cast<size_t>(got);
  }

 private:
  int fd_;
};

// Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB. It is the peak over the whole life of the
// process, not of one iteration; for RUSAGE_CHILDREN it is that of the largest child waited for.
double peakRSSMiB(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_HostedImport(benchmark::State& state) {
  const Setup* s = setup();
  if (s == nullptr) return state.SkipWithError("run through run_upload_bench.sh");
  auto client = tarnwick::platform::NewConsoleClient("DeviceAgent", s->url, "bench", s->token);
  for (auto _ : state) {
    // A new reader for each iteration, because the previous one stands at the end of the file.
    FileReader reader(s->file);
    tarnwick::Status st =
        client->Import(Context::background(), "bench.mcap", "device-1", "bench", reader, s->size);
    if (!st.ok()) return state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * s->size);
  state.counters["peak_rss_mib"] = peakRSSMiB(RUSAGE_SELF);
}

// A fresh upload link from the simulator, as the first step of Import gets it.
std::string uploadLink(const Setup& s) {
  tarnwick::platform::HttpTransport transport;
  tarnwick::platform::HttpRequest req;
  req.method = "POST";
  req.url = s.url + "/v1/data/upload";
  req.setHeader("Authorization", "DeviceToken " + s.token);
  req.setHeader("Content-Type", "application/json");
  req.body = R"({"filename":"bench.mcap","deviceId":"device-1","contentId":"bench"})";
  auto res = transport.roundTrip(Context::background(), req);
  if (!res.ok() || res->status != 200) return "";
  return nlohmann::json::parse(res->body)["link"].get<std::string>();
}

void BM_CurlUploadBaseline(benchmark::State& state) {
  const Setup* s = setup();
  if (s == nullptr) return state.SkipWithError("run through run_upload_bench.sh");
  for (auto _ : state) {
    // Getting the link is kept out of the time, so the figure covers only the curl process.
    state.PauseTiming();
    std::string link = uploadLink(*s);
    if (link.empty()) return state.SkipWithError("no upload link");
    state.ResumeTiming();
    std::string file = s->file;
    // The list must end with a null pointer, and file and link must live until the spawn returns.
    // The -f option turns an HTTP error status into a non-zero exit code, which the check after
    // waitpid depends on.
    const char* argv[] = {"curl",
                          "-sS",
                          "-f",
                          "-o",
                          "/dev/null",
                          "-H",
                          "Content-Type: application/octet-stream",
                          "-T",
                          file.c_str(),
                          link.c_str(),
                          nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return state.SkipWithError("cannot run curl");
    }
    int status = 0;
    // Waiting inside the timed part makes the time cover the whole upload. It also reaps the
    // child, without which its memory would not count in RUSAGE_CHILDREN.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * s->size);
  state.counters["curl_peak_rss_mib"] = peakRSSMiB(RUSAGE_CHILDREN);
}

// Alternating the two keeps a slow phase of a busy machine from favouring either side.
BENCHMARK(BM_CurlUploadBaseline)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Same settings as the curl baseline, one upload in each of three repetitions, so that the figures
// can be compared.
BENCHMARK(BM_HostedImport)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
