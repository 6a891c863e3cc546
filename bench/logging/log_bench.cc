// Cost of writing one log line with three context tags, to a sink that drops it, so the
// figure is the encoding and locking, not the terminal.
#include <benchmark/benchmark.h>

#include "logging/log.h"

namespace tarnwick::logging {
namespace {

void BM_LogLineThreeTags(benchmark::State& state) {
  setLineSinkForTesting([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  Context ctx = AddTags(Context::background(), {{"requestID", std::string("8c5b6f2e-1d2a-4c3b")},
                                                {"recording", std::string("/data/run.mcap")},
                                                {"attempt", int64_t{3}}});
  for (auto _ : state) {
    Infof(ctx, "indexed recording %s in %d ms", "/data/run.mcap", 42);
  }
  setLineSinkForTesting(nullptr);
}
BENCHMARK(BM_LogLineThreeTags);

}  // namespace
}  // namespace tarnwick::logging
