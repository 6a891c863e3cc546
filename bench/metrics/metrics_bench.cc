// Histogram observations, alone and contended by two threads.
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace tarnwick::metrics {
namespace {

Histogram& shared() {
  static Histogram h("bench_ms", "benchmark histogram", exponentialBuckets(20, 1.5, 20));
  return h;
}

void BM_HistogramObserve(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    shared().Observe(v);
    v = v > 5000 ? 0 : v + 37;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace tarnwick::metrics
