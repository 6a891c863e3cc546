// Upload throughput with failing requests: one store upload (S3 to radosgw, or Azure to
// Azurite) of SIZE bytes of generated data through the fault-injecting relay, with no
// faults or with a share of the requests failing (resets, 5xx, 429, cut answers, in
// turn). Prints one JSON line: store, size, fault share, seconds, MiB/s, peak RSS, the
// requests and faults the relay saw, and whether the object read back is identical.
// One process per run, so that the peak RSS is the run's own. Driven by
// bench/http/run_fault_bench.sh, which starts the peers.
// Usage: fault_upload_bench s3|azure SIZE_MIB FAULT_PERCENT
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "http/client.h"
#include "storage/azure/azure_store.h"
#include "storage/load.h"
#include "testing/fault_proxy.h"
#include "util/hash.h"
#include "util/io.h"
#include "util/utils.h"

namespace {

using tarnwick::Context;
using tarnwick::testing::Fault;
using tarnwick::testing::FaultProxy;

// Both the step at which GeneratedReader shifts its pattern and the size of the buffers main
// compares at read-back.
constexpr size_t kPiece = 1024 * 1024;

// size bytes of a repeating pseudo-random piece, offset by the position so that no two
// parts are alike; the bytes are a function of the position alone.
class GeneratedReader final : public tarnwick::Reader {
 public:
  // The 4096 spare bytes leave room for the shift read adds to its index: the largest index is
  // (kPiece - 1) + 4095, still inside piece_.
  explicit GeneratedReader(int64_t size) : left_(size), piece_(kPiece + 4096, '\0') {
    uint32_t x = 12345;
    for (char& c : piece_) {
      x = x * 1103515245u + 12345u;
      // Bits 16 to 23 are kept because the lowest bits of such a generator repeat after a few
      // steps.
      c = static_cast<char>(x >> 16);
    }
  }
  // Fills buf with the smaller of n and left_, so a short count comes only at the end and 0 means
  // nothing is left.
  tarnwick::Result<size_t> read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    size_t done = 0;
    while (done < k) {
      // Each MiB starts one byte further into the piece: position 3 MiB + 10 reads index 10 + 3 =
      // 13. The shift returns to 0 after 4096 MiB.
      size_t at = static_cast<size_t>(pos_ % kPiece) + static_cast<size_t>((pos_ / kPiece) % 4096);
      // A copy must stop at the MiB boundary, where the shift changes. A 100-byte read starting 40
      // bytes before it copies 40, then 60 with the next shift.
      size_t m = std::min(k - done, kPiece - static_cast<size_t>(pos_ % kPiece));
      std::memcpy(buf + done, piece_.data() + at, m);
      done += m;
      pos_ += static_cast<int64_t>(m);
    }
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  int64_t position() const { return pos_; }

 private:
  int64_t left_;
  int64_t pos_ = 0;
  std::string piece_;
};

// A null path or a file that does not open gives an empty map, so main's lookup yields an empty
// string and it stops with its own message. A repeated name keeps its last value.
std::map<std::string, std::string> envFile(const char* path) {
  std::map<std::string, std::string> vars;
  if (path == nullptr) return vars;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' lets the value itself contain more of them; lines without one are
    // skipped.
    if (size_t eq = line.find('='); eq != std::string::npos) {
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      vars[line.substr(0, eq)] = v;
    }
  }
  return vars;
}

// Decides from the request line alone whether a request may be failed. "POST /b/o?uploads" may
// not, as it has no uploadId yet, while "POST /b/o?uploadId=7" may; other methods may unless they
// address a container.
bool repeatable(const std::string& head) {
  std::string line = head.substr(0, head.find("\r\n"));
  if (line.rfind("POST ", 0) == 0) return line.find("uploadId=") != std::string::npos;
  return line.find("restype=container") == std::string::npos;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process and never falls.
int64_t peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

// Exit status 0 means the object read back identical, 1 a failed upload or a mismatch, 2 bad usage
// or a peer that could not be set up.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s s3|azure SIZE_MIB FAULT_PERCENT\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  int64_t size = std::atoll(argv[2]) * 1024 * 1024;
  int percent = std::atoi(argv[3]);
  Context ctx = Context::background();

  // The fixed seed repeats the same sequence of draws in every run; which request gets which draw
  // still depends on arrival order.
  std::mt19937 rng(20261215);
  std::mutex mu;
  // The plan holds references to rng, mu and percent, so these are declared before proxy and
  // outlive it. The lock keeps both draws for one request together.
  FaultProxy::Plan plan = [&](int, const std::string& head) {
    if (percent <= 0 || !repeatable(head)) return Fault::kNone;
    static constexpr Fault kAll[] = {Fault::kReset, Fault::k500, Fault::k503, Fault::k429,
                                     Fault::kTruncate};
    std::lock_guard<std::mutex> g(mu);
    // The draw is 0 to 99, so with percent 10 the values 0 to 9 cause a fault, and 100 fails every
    // repeatable request.
    if (static_cast<int>(rng() % 100) >= percent) return Fault::kNone;
    return kAll[rng() % 5];
  };

  // Two clients of the same peer: relayed goes through the proxy and carries only the measured
  // Put, direct does the set-up, read-back and clean-up without faults.
  std::shared_ptr<tarnwick::storage::ObjectStore> relayed, direct;
  std::unique_ptr<FaultProxy> proxy;
  std::string bucket = "faultbench" + tarnwick::newUUIDv4().substr(0, 8);
  if (kind == "s3") {
    auto peer = envFile(std::getenv("TARNWICK_RADOSGW_ENV"));
    if (peer["RGW_ENDPOINT"].empty()) {
      std::fprintf(stderr, "TARNWICK_RADOSGW_ENV names no running gateway\n");
      return 2;
    }
    proxy = std::make_unique<FaultProxy>(tarnwick::testing::portOfURL(peer["RGW_ENDPOINT"]), plan);
    auto load = [&](const std::string& endpoint) {
      tarnwick::storage::ObjectStoreSettings s;
      s.S3CompatibleServiceURL = endpoint;
      s.S3CompatibleAccessKeyID = peer["RGW_ACCESS_KEY"];
      s.S3CompatibleSecretAccessKey = peer["RGW_SECRET_KEY"];
      auto st = tarnwick::storage::LoadObjectStore(ctx, "s3_compatible", s);
      if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        std::exit(2);
      }
      return *st;
    };
    direct = load(peer["RGW_ENDPOINT"]);
    relayed = load(proxy->url());
  } else {
    auto az = envFile(std::getenv("TARNWICK_AZURITE_ENV"));
    std::string url = az["AZURITE_HTTP_URL"];
    if (url.empty()) {
      std::fprintf(stderr, "TARNWICK_AZURITE_ENV names no running Azurite\n");
      return 2;
    }
    proxy = std::make_unique<FaultProxy>(tarnwick::testing::portOfURL(url), plan);
    auto make = [&](const std::string& endpoint) {
      tarnwick::storage::azure::AzureOptions o;
      o.serviceURL = endpoint;
      o.accountName = "devstoreaccount1";
      o.accountKey =
          "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/"
          "K1SZFPTOtr/KBHBeksoGMGw==";
      return std::make_shared<tarnwick::storage::azure::AzureObjectStore>(
          o, nullptr, std::make_shared<tarnwick::http::Client>());
    };
    direct = make(url);
    relayed = make(proxy->url() + url.substr(url.find('/', 8)));
  }
  if (auto st = direct->NewBucket(ctx, bucket, {}); !st.ok()) {
    std::fprintf(stderr, "bucket: %s\n", st.error().message().c_str());
    return 2;
  }

  GeneratedReader data(size);
  auto start = std::chrono::steady_clock::now();
  tarnwick::Status st = relayed->Put(ctx, bucket, "object.bin", data, {});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read before the verification below, whose buffers and download would otherwise count towards
  // the upload's peak.
  int64_t rss = peakRSSMiB();
  if (!st.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", st.error().message().c_str());
    return 1;
  }
  // The object at the peer against the same generated bytes.
  bool identical = false;
  if (auto got = direct->Get(ctx, bucket, "object.bin"); got.ok()) {
    // A second reader starts again at position 0 and regenerates the same bytes, so no copy of the
    // upload has to be kept.
    GeneratedReader expected(size);
    std::string a(kPiece, '\0'), b(kPiece, '\0');
    int64_t total = 0;
    identical = true;
    for (;;) {
      size_t filled = 0;
      // A stream may return less than asked, so reads are gathered until the buffer is full or the
      // stream ends or fails.
      while (filled < a.size()) {
        auto n = (*got)->read(a.data() + filled, a.size() - filled);
        if (!n.ok() || *n == 0) {
          if (!n.ok()) identical = false;
          break;
        }
        filled += *n;
      }
      if (filled == 0) break;
      (void)expected.read(b.data(), filled);
      if (std::memcmp(a.data(), b.data(), filled) != 0) identical = false;
      total += static_cast<int64_t>(filled);
    }
    // The length check catches an object that is a correct prefix but too short, and one that runs
    // past the generated data.
    identical = identical && total == size;
    (void)(*got)->close();
  }
  (void)direct->Delete(ctx, bucket, "object.bin");
  std::printf(
      "{\"store\":\"%s\",\"size_mib\":%lld,\"fault_percent\":%d,\"seconds\":%.2f,"
      "\"mib_per_s\":%.1f,\"peak_rss_mib\":%lld,\"requests\":%d,\"faults\":%d,"
      "\"identical\":%s}\n",
      kind.c_str(), static_cast<long long>(size >> 20), percent, seconds,
      static_cast<double>(size >> 20) / seconds, static_cast<long long>(rss), proxy->requests(),
      proxy->faults(), identical ? "true" : "false");
  return identical ? 0 : 1;
}
