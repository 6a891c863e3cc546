// The cost of the checksums an upload can compute over every byte it sends: CRC32C with the
// CPU's instructions and with the portable code the library falls back to, against the MD5
// and SHA-256 digests that stores verify otherwise. Reported as bytes per second over 8 MiB
// pieces, the size of an upload's part buffers.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>

#include <string>

#include "util/checksum.h"
#include "util/hash.h"

namespace tarnwick {
namespace {

const std::string& piece() {
  static const std::string data = [] {
    std::string d(8 << 20, '\0');
    uint32_t x = 12345;
    for (auto& c : d)
      c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    return d;
  }();
  return data;
}

void BM_Crc32c(benchmark::State& state) {
  uint32_t crc = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(crc = crc32c(piece(), crc));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece().size()));
}

void BM_Crc32cPortable(benchmark::State& state) {
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(piece().data()));
  uint32_t crc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc = crc32_iscsi_base(p, static_cast<int>(piece().size()), crc));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece().size()));
}

void BM_Crc32cCombine(benchmark::State& state) {
  uint32_t crc = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(crc = crc32cCombine(crc, 0x1234u, 8 << 20));
}

void BM_MD5(benchmark::State& state) {
  MD5Stream md5;
  for (auto _ : state)
    md5.update(piece());
  benchmark::DoNotOptimize(md5.digest());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece().size()));
}

void BM_SHA256(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sha256(piece()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece().size()));
}

BENCHMARK(BM_Crc32c);
BENCHMARK(BM_Crc32cPortable);
BENCHMARK(BM_Crc32cCombine);
BENCHMARK(BM_MD5);
BENCHMARK(BM_SHA256);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
