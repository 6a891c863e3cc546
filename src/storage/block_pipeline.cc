/*
 * Moves blocks from one reading task to worker threads and recycles a bounded set of buffers
 * between them. A buffer goes from acquire to the reader, through push into the waiting queue, to
 * a worker's send and back to the free list. One mutex guards the queue, the lists, the closed
 * flag and the first failure. A failure wakes the reader out of acquire; finish closes the queue
 * and joins the workers.
 */
#include "storage/block_pipeline.h"

#include <algorithm>

namespace tarnwick::storage {

PipelinePlan planPipeline(int64_t blockSize, int64_t memoryBudget, int concurrency) {
  // A budget of 64 MiB with 8 MiB blocks affords 8 buffers; at concurrency 4 that plans 4 workers
  // and 5 buffers. A budget of 20 MiB affords 2, so 2 workers share 2 buffers.
  int64_t affordable = std::max<int64_t>(1, memoryBudget / std::max<int64_t>(1, blockSize));
  PipelinePlan plan;
  plan.workers = static_cast<int>(std::clamp<int64_t>(affordable, 1, std::max(1, concurrency)));
  // One buffer more than the workers lets the next block be read while the others are
  // sent, as far as the budget allows.
  plan.buffers = static_cast<int>(std::min<int64_t>(plan.workers + 1, affordable));
  return plan;
}

BlockBuffer::BlockBuffer(size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}

Result<size_t> BlockBuffer::fill(Reader& data) {
  size_ = 0;
  while (size_ < capacity_) {
    TW_ASSIGN_OR_RETURN(size_t n, data.read(data_.get() + size_, capacity_ - size_));
    if (n == 0) break;
    size_ += n;
  }
  return size_;
}

Status BlockBuffer::fillExactly(Reader& data, size_t n) {
  size_ = 0;
  n = std::min(n, capacity_);
  TW_RETURN_IF_ERROR(readFull(data, data_.get(), n));
  size_ = n;
  return OkStatus();
}

BlockPipeline::BlockPipeline(size_t blockSize, const PipelinePlan& plan, Send send)
    : blockSize_(blockSize), buffers_(std::max(1, plan.buffers)), send_(std::move(send)) {
  for (int i = 0; i < std::clamp(plan.workers, 1, buffers_); ++i)
    workers_.emplace_back([this] { work(); });
}

BlockPipeline::~BlockPipeline() {
  finish().ignore();
}

BlockBuffer* BlockPipeline::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  spaceCv_.wait(lock, [this] {
    return !free_.empty() || static_cast<int>(owned_.size()) < buffers_ || failure_.has_value();
  });
  // Checked before the free list, so a failure stops the reader even when buffers are available.
  if (failure_) return nullptr;
  if (free_.empty()) {
    // Made under the lock: the reader is the only caller, and a worker never waits for it.
    owned_.push_back(std::make_unique<BlockBuffer>(blockSize_));
    return owned_.back().get();
  }
  BlockBuffer* buf = free_.back();
  free_.pop_back();
  return buf;
}

void BlockPipeline::release(BlockBuffer* buf) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(buf);
  spaceCv_.notify_all();
}

void BlockPipeline::push(int64_t index, BlockBuffer* buf) {
  std::lock_guard<std::mutex> lock(mu_);
  waiting_.push_back({index, buf});
  workCv_.notify_one();
}

void BlockPipeline::fail(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_) failure_ = err;
  spaceCv_.notify_all();
}

Status BlockPipeline::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  // Workers leave only once closed_ is set and the queue is empty, so the join also drains the
  // blocks already pushed.
  workCv_.notify_all();
  workers_.clear();  // joins
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return Fail(*failure_);
  return OkStatus();
}

void BlockPipeline::work() {
  for (;;) {
    Job job;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      workCv_.wait(lock, [this] { return !waiting_.empty() || closed_; });
      if (waiting_.empty()) return;
      job = waiting_.front();
      waiting_.pop_front();
      // After a failure the remaining jobs are still taken, unsent, so that their buffers return
      // and the queue empties.
      skip = failure_.has_value();
    }
    Status sent = skip ? OkStatus() : send_(job.index, job.buf->bytes());
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(job.buf);
    if (!sent.ok() && !failure_) failure_ = sent.error();
    spaceCv_.notify_all();
  }
}

}  // namespace tarnwick::storage
