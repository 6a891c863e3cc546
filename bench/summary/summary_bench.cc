// Benchmarks of the recording summarizer:
// - BytesRead: bytes read through the stream when summarizing synthetic MCAP files and
//   bags of 10 MiB, 100 MiB and 1 GiB (generated once in the scratch folder); the
//   counters show that what is read beyond the summary or index does not grow.
// - Summarize1000 vs Pread1000: summarizing 1,000 small files written by the real
//   writers (copies of the test fixtures) against a baseline that only opens each file
//   and preads the byte ranges the summarizer reads (with reads and bytes per file).
// - Paired1000: both over the same files in paired rounds; the median ratio of their CPU
//   times and the median time per file of each.
// Scratch folder: $TARNWICK_BENCH_DIR, default /tmp/tarnwick-summary-bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "summary/file_stream.h"
#include "summary/summarizer.h"
#include "synthetic.h"

namespace tarnwick::summary::bench {
namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  const char* dir = std::getenv("TARNWICK_BENCH_DIR");
  fs::path p = dir ? dir : "/tmp/tarnwick-summary-bench";
  fs::create_directories(p);
  return p;
}

struct Range {
  int64_t offset;
  size_t length;
};

// A file stream that counts and records every byte range it hands out.
class RecordingStream final : public ReadSeekCloser {
 public:
  explicit RecordingStream(std::unique_ptr<FileStream> file) : file_(std::move(file)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto r = file_->read(buf, n);
    if (r.ok() && *r > 0) {
      ranges.push_back({pos_, *r});
      bytesRead += *r;
      pos_ += static_cast<int64_t>(*r);
    }
    return r;
  }
  Result<int64_t> seek(int64_t offset, Whence whence) override {
    auto r = file_->seek(offset, whence);
    if (r.ok()) pos_ = *r;
    return r;
  }
  Status close() override { return file_->close(); }

  uint64_t bytesRead = 0;
  std::vector<Range> ranges;

 private:
  std::unique_ptr<FileStream> file_;
  int64_t pos_ = 0;
};

Summary summarizeOrThrow(ReadSeekCloser& stream, const std::string& path) {
  auto s = SummarizeInput(stream);
  if (!s.ok()) throw std::runtime_error(path + ": " + s.error().message());
  return std::move(*s);
}

RecordingStream openRecording(const std::string& path) {
  auto f = FileStream::open(path);
  if (!f.ok()) throw std::runtime_error(f.error().message());
  return RecordingStream(std::move(*f));
}

// The synthetic file of the given size and where its summary or index starts.
std::pair<std::string, uint64_t> syntheticFile(bool mcap, int64_t mib) {
  const std::string path =
      (scratch() / ("synthetic_" + std::to_string(mib) + (mcap ? "MiB.mcap" : "MiB.bag"))).string();
  const std::string startFile = path + ".summary_start";
  if (fs::exists(path) && fs::exists(startFile)) {
    uint64_t start = 0;
    std::ifstream(startFile) >> start;
    return {path, start};
  }
  const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  uint64_t start = mcap ? writeSyntheticMcap(path, bytes) : writeSyntheticBag(path, bytes);
  std::ofstream(startFile) << start;
  return {path, start};
}

void BytesRead(benchmark::State& state, bool mcap) {
  auto [path, summaryStart] = syntheticFile(mcap, state.range(0));
  const uint64_t fileSize = fs::file_size(path);
  uint64_t bytesRead = 0;
  for (auto _ : state) {
    RecordingStream stream = openRecording(path);
    benchmark::DoNotOptimize(summarizeOrThrow(stream, path));
    bytesRead = stream.bytesRead;
    (void)stream.close().ok();
  }
  const uint64_t summaryBytes = fileSize - summaryStart;
  state.counters["file_bytes"] = static_cast<double>(fileSize);
  state.counters["bytes_read"] = static_cast<double>(bytesRead);
  state.counters["summary_bytes"] = static_cast<double>(summaryBytes);
  state.counters["read_beyond_summary"] = static_cast<double>(bytesRead - summaryBytes);
}
BENCHMARK_CAPTURE(BytesRead, mcap, true)->Arg(10)->Arg(100)->Arg(1024)->Iterations(3);
BENCHMARK_CAPTURE(BytesRead, bag, false)->Arg(10)->Arg(100)->Arg(1024)->Iterations(3);

// 1,000 copies of the real writers' complete fixtures, cycling through them.
std::vector<std::string> smallFiles(bool mcap) {
  const fs::path dir = scratch() / (mcap ? "small_mcap" : "small_bag");
  const fs::path fixtures = fs::path(TARNWICK_SOURCE_DIR) / "tests/summary/fixtures";
  const std::vector<std::string> sources =
      mcap ? std::vector<std::string>{"zstd_chunks.mcap", "lz4_chunks.mcap",
                                      "uncompressed_chunks.mcap", "unchunked.mcap",
                                      "no_summary_offsets.mcap"}
           : std::vector<std::string>{"uncompressed.bag", "bz2_chunks.bag", "lz4_chunks.bag",
                                      "single_chunk.bag"};
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d%s", i, mcap ? ".mcap" : ".bag");
    const fs::path p = dir / name;
    if (!fs::exists(p)) fs::copy_file(fixtures / sources[i % sources.size()], p);
    files.push_back(p.string());
  }
  return files;
}

void summarizeAll(const std::vector<std::string>& files);

void Summarize1000(benchmark::State& state, bool mcap) {
  const std::vector<std::string> files = smallFiles(mcap);
  for (auto _ : state)
    summarizeAll(files);
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(Summarize1000, mcap, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Summarize1000, bag, false)->Unit(benchmark::kMillisecond);

// The byte ranges the summarizer reads from each file, in order.
std::vector<std::vector<Range>> rangesRead(const std::vector<std::string>& files) {
  std::vector<std::vector<Range>> ranges;
  for (const std::string& path : files) {
    RecordingStream stream = openRecording(path);
    summarizeOrThrow(stream, path);
    ranges.push_back(std::move(stream.ranges));
    (void)stream.close().ok();
  }
  return ranges;
}

// Opens each file, preads exactly the ranges the summarizer read, closes it.
void preadAll(const std::vector<std::string>& files, const std::vector<std::vector<Range>>& ranges,
              std::vector<char>& buf) {
  for (size_t i = 0; i < files.size(); ++i) {
    int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + files[i]);
    for (const Range& r : ranges[i]) {
      benchmark::DoNotOptimize(::pread(fd, buf.data(), r.length, r.offset));
    }
    ::close(fd);
  }
}

void summarizeAll(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    auto f = FileStream::open(path);
    if (!f.ok()) throw std::runtime_error(f.error().message());
    benchmark::DoNotOptimize(summarizeOrThrow(**f, path));
    (void)(*f)->close().ok();
  }
}

size_t largestRange(const std::vector<std::vector<Range>>& ranges) {
  size_t largest = 0;
  for (const auto& file : ranges)
    for (const Range& r : file)
      largest = std::max(largest, r.length);
  return largest;
}

void Pread1000(benchmark::State& state, bool mcap) {
  const std::vector<std::string> files = smallFiles(mcap);
  const std::vector<std::vector<Range>> ranges = rangesRead(files);
  std::vector<char> buf(largestRange(ranges));
  for (auto _ : state)
    preadAll(files, ranges, buf);
  double reads = 0;
  double bytes = 0;
  for (const auto& file : ranges) {
    reads += static_cast<double>(file.size());
    for (const Range& r : file)
      bytes += static_cast<double>(r.length);
  }
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["reads_per_file"] = reads / static_cast<double>(files.size());
  state.counters["bytes_per_file"] = bytes / static_cast<double>(files.size());
}
BENCHMARK_CAPTURE(Pread1000, mcap, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pread1000, bag, false)->Unit(benchmark::kMillisecond);

// Summarizer and pread baseline in paired rounds: each iteration times one pass of each
// over the 1,000 files, in alternating order, so that both meet the same load on a
// shared machine; the counters are the medians over the rounds (CPU time of the thread).
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Paired1000(benchmark::State& state, bool mcap) {
  const std::vector<std::string> files = smallFiles(mcap);
  const std::vector<std::vector<Range>> ranges = rangesRead(files);
  std::vector<char> buf(largestRange(ranges));
  std::vector<double> ours, base, ratio;
  bool preadFirst = true;
  for (auto _ : state) {
    double t0 = 0, tOurs = 0, tBase = 0;
    for (int pass = 0; pass < 2; ++pass) {
      t0 = threadSeconds();
      if ((pass == 0) == preadFirst) {
        preadAll(files, ranges, buf);
        tBase = threadSeconds() - t0;
      } else {
        summarizeAll(files);
        tOurs = threadSeconds() - t0;
      }
    }
    preadFirst = !preadFirst;
    ours.push_back(tOurs);
    base.push_back(tBase);
    ratio.push_back(tOurs / tBase);
  }
  const double n = static_cast<double>(files.size());
  state.counters["ratio"] = median(ratio);
  state.counters["us_per_file"] = median(ours) / n * 1e6;
  state.counters["pread_us_per_file"] = median(base) / n * 1e6;
}
BENCHMARK_CAPTURE(Paired1000, mcap, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(Paired1000, bag, false)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace tarnwick::summary::bench

BENCHMARK_MAIN();
