// BlockPipeline: the blocks (parts) of one upload go from the reading task to a few worker
// threads that send them, so that blocks overlap in flight while the next one is read. A
// block holds one of a fixed number of buffers from before it is read until it has been
// sent: the memory held is bounded however fast the reader is. The buffers are allocated
// once per upload, on first use, and reused block after block, so that the kernel is not
// asked for fresh zeroed pages for every block. The first failure stops the pipeline.
// One reading task calls acquire/push/finish; the send function runs on the workers, at
// the same time for different blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage {

// How many buffers of blockSize fit in memoryBudget (at least one), and how many of them
// are sent at once (at most concurrency, at least one).
struct PipelinePlan {
  int buffers = 1;
  int workers = 1;
  bool operator==(const PipelinePlan&) const = default;
};
PipelinePlan planPipeline(int64_t blockSize, int64_t memoryBudget, int concurrency);

// One reusable block buffer: `capacity` bytes, of which the first `size` hold the block.
class BlockBuffer {
 public:
  explicit BlockBuffer(size_t capacity);
  char* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  std::string_view bytes() const { return {data_.get(), size_}; }
  // Fills the buffer from data until it is full or the stream ends; the bytes read.
  Result<size_t> fill(Reader& data);
  // Fills exactly n bytes (at most the capacity); a shorter stream is an error.
  Status fillExactly(Reader& data, size_t n);

 private:
  // Not value-initialised: a buffer's pages are written by its first fill, not zeroed.
  std::unique_ptr<char[]> data_;
  size_t capacity_;
  size_t size_ = 0;
};

class BlockPipeline {
 public:
  // Sends block `index` (from 0, in reading order). Runs on a worker thread.
  using Send = std::function<Status(int64_t index, std::string_view bytes)>;

  BlockPipeline(size_t blockSize, const PipelinePlan& plan, Send send);
  // Joins the workers (after the blocks pushed so far went out).
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Waits until a buffer is free; nullptr once a block failed.
  BlockBuffer* acquire();
  // Gives back a buffer taken by acquire() that carries no block to send.
  void release(BlockBuffer* buf);
  // Hands the block read into an acquired buffer to the workers.
  void push(int64_t index, BlockBuffer* buf);
  // Stops the pipeline with err (the first failure wins); blocks not yet sent are dropped.
  void fail(const Error& err);
  // Waits for every block pushed; the first failure, if any.
  Status finish();

 private:
  struct Job {
    int64_t index = 0;
    BlockBuffer* buf = nullptr;
  };
  void work();

  const size_t blockSize_;
  const int buffers_;
  Send send_;
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable spaceCv_;
  std::vector<std::unique_ptr<BlockBuffer>> owned_;  // guarded by mu_: every buffer made
  std::vector<BlockBuffer*> free_;                   // guarded by mu_
  std::deque<Job> waiting_;                          // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  std::optional<Error> failure_;                     // guarded by mu_
  std::vector<std::jthread> workers_;                // last: joined before the state above goes
};

}  // namespace tarnwick::storage
