// The loops' own behaviour: the reconciliation loop acts at once and logs a failed cycle;
// the others wait one interval before their first cycle.
#include "runtime/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/log_capture.h"

namespace tarnwick::runtime {
namespace {

TEST(ReconciliationLoopTest, FirstCycleAtOnceAndFailuresAreLogged) {
  std::atomic<int> cycles = 0;
  testing::LogCapture logs;
  {
    std::jthread loop =
        startReconciliationLoop(Context::background(), std::chrono::hours(1), [&](const Context&) {
          ++cycles;
          return Status(Fail("walk failed"));
        });
    ASSERT_TRUE(logs.waitFor("Reconciliation failure: walk failed"));
    EXPECT_EQ(cycles.load(), 1);
  }  // stopping joins the loop while it waits for its next firing
  for (const auto& l : logs.withMessage("Reconciliation failure: walk failed"))
    EXPECT_EQ(l["severity"], "ERROR");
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
