/*
 * Checks how the block pipeline is sized and how it runs. The plan turns block size, memory budget
 * and concurrency into counts of buffers and workers. The caller then repeats acquire, fill and
 * push and ends with finish, while the send callback runs on other threads and its first failure
 * comes back through finish.
 */
#include "storage/block_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace tarnwick::storage {
namespace {

TEST(PlanPipeline, BuffersWithinTheBudgetAndOneMoreThanTheWorkers) {
  struct Case {
    int64_t blockSize;
    int64_t budget;
    int concurrency;
    PipelinePlan want;
  };
  const int64_t MiB = 1 << 20;
  // Each plan is {buffers, workers}. A 32 MiB budget holds four 8 MiB blocks, so three workers
  // leave one buffer to fill, and five are cut to four. A 64 MiB block still gets one buffer.
  for (const Case& c : {Case{8 * MiB, 32 * MiB, 3, {4, 3}}, Case{8 * MiB, 32 * MiB, 5, {4, 4}},
                        Case{8 * MiB, 16 * MiB, 3, {2, 2}}, Case{64 * MiB, 32 * MiB, 3, {1, 1}},
                        Case{1 * MiB, 32 * MiB, 0, {2, 1}}}) {
    SCOPED_TRACE(c.blockSize / MiB);
    EXPECT_EQ(planPipeline(c.blockSize, c.budget, c.concurrency), c.want);
  }
}

// Blocks overlap in flight, no more buffers than planned exist, and each is reused.
TEST(BlockPipeline, SendsBlocksAtOnceFromReusedBuffers) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  std::set<int64_t> sent;
  // The letter depends on the index, so a buffer refilled while still in flight would show the
  // wrong bytes.
  auto send = [&](int64_t index, std::string_view bytes) -> Status {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_EQ(bytes, std::string(4, static_cast<char>('a' + index % 26)));
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // The first three wait for each other: they are sent at the same time or not at all.
    if (index < 3) cv.wait(lock, [&] { return most >= 3; });
    --inFlight;
    sent.insert(index);
    return OkStatus();
  };
  std::set<BlockBuffer*> buffers;
  {
    BlockPipeline pipeline(4, {4, 3}, send);
    for (int64_t i = 0; i < 40; ++i) {
      BlockBuffer* buf = pipeline.acquire();
      ASSERT_NE(buf, nullptr);
      buffers.insert(buf);
      BufReadSeekCloser in(std::string(4, static_cast<char>('a' + i % 26)));
      ASSERT_EQ(*buf->fill(in), 4u);
      pipeline.push(i, buf);
    }
    ASSERT_TRUE(pipeline.finish().ok());
  }
  EXPECT_EQ(most, 3);
  EXPECT_EQ(sent.size(), 40u);
  EXPECT_LE(buffers.size(), 4u);
}

TEST(BlockPipeline, TheFirstFailureStopsItAndIsReturned) {
  auto send = [](int64_t index, std::string_view) -> Status {
    if (index == 2) return Fail("block 2 refused");
    return OkStatus();
  };
  BlockPipeline pipeline(8, {2, 1}, send);
  // The bound ends the loop even if acquire never returns null after the failure.
  int64_t pushed = 0;
  for (; pushed < 1000; ++pushed) {
    BlockBuffer* buf = pipeline.acquire();
    if (buf == nullptr) break;
    pipeline.push(pushed, buf);
  }
  EXPECT_LT(pushed, 1000) << "acquire stops handing out buffers";
  Status st = pipeline.finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "block 2 refused");
}

}  // namespace
}  // namespace tarnwick::storage
