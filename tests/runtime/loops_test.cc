// The loops' own behaviour: the reconciliation loop acts at once and logs a failed cycle;
// the others wait one interval before their first cycle.
#include "runtime/loops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace tarnwick::runtime {
namespace {

TEST(ReconciliationLoopTest, FirstCycleAtOnceAndFailuresAreLogged) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> lines;  // guarded by mu
  int cycles = 0;                     // guarded by mu
  logging::setLineSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.push_back(nlohmann::json::parse(line));
    cv.notify_all();
  });
  {
    std::jthread loop =
        startReconciliationLoop(Context::background(), std::chrono::hours(1), [&](const Context&) {
          std::lock_guard lock(mu);
          ++cycles;
          return Status(Fail("walk failed"));
        });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      for (const auto& l : lines) {
        if (l["message"] == "Reconciliation failure: walk failed") return true;
      }
      return false;
    });
    EXPECT_EQ(cycles, 1);
  }  // stopping joins the loop while it waits for its next firing
  logging::setLineSinkForTesting(nullptr);
  for (const auto& l : lines) {
    if (l["message"] == "Reconciliation failure: walk failed") {
      EXPECT_EQ(l["severity"], "ERROR");
    }
  }
}

TEST(ReconciliationLoopTest, EndedContextStopsTheLoop) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  std::atomic<int> cycles{0};
  std::jthread loop =
      startReconciliationLoop(ctx, std::chrono::milliseconds(1), [&](const Context&) {
        ++cycles;
        return OkStatus();
      });
  loop.join();  // returns on its own: the first firing finds the context ended
  EXPECT_EQ(cycles.load(), 1);
}

}  // namespace
}  // namespace tarnwick::runtime
