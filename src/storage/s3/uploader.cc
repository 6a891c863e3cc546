#include "storage/s3/uploader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "util/format.h"

namespace tarnwick::storage::s3 {

namespace {

constexpr auto kAbortTimeout = std::chrono::seconds(30);

struct PartJob {
  int64_t number = 0;
  std::string data;
};

// The parts waiting for a worker (at most one) and the outcome of those sent.
class PartPipeline {
 public:
  PartPipeline(const Context& ctx, S3Client& client, const std::string& bucket,
               const std::string& key, const std::string& uploadId, int workers)
      : ctx_(ctx), client_(client), bucket_(bucket), key_(key), uploadId_(uploadId) {
    for (int i = 0; i < workers; ++i)
      workers_.emplace_back([this] { work(); });
  }

  // Blocks while a part is already waiting. False once a part failed.
  bool push(PartJob job) {
    std::unique_lock<std::mutex> lock(mu_);
    spaceCv_.wait(lock, [this] { return waiting_.empty() || failure_.has_value(); });
    if (failure_) return false;
    waiting_.push_back(std::move(job));
    workCv_.notify_one();
    return true;
  }

  // Waits for every part; the sorted parts, or the first failure.
  Result<std::vector<CompletedPart>> finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    workCv_.notify_all();
    workers_.clear();  // joins
    if (failure_) return Fail(*failure_);
    std::sort(done_.begin(), done_.end(), [](const CompletedPart& a, const CompletedPart& b) {
      return a.partNumber < b.partNumber;
    });
    return done_;
  }

  void fail(const Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) failure_ = err;
    spaceCv_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      PartJob job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workCv_.wait(lock, [this] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) return;
        job = std::move(waiting_.front());
        waiting_.pop_front();
        spaceCv_.notify_all();
        if (failure_) continue;
      }
      auto etag = client_.uploadPart(ctx_, bucket_, key_, uploadId_, job.number, job.data);
      std::lock_guard<std::mutex> lock(mu_);
      if (etag.ok()) {
        done_.push_back({*etag, job.number});
      } else if (!failure_) {
        failure_ = etag.error();
        spaceCv_.notify_all();
      }
    }
  }

  const Context ctx_;
  S3Client& client_;
  const std::string& bucket_;
  const std::string& key_;
  const std::string& uploadId_;
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable spaceCv_;
  std::deque<PartJob> waiting_;        // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::optional<Error> failure_;       // guarded by mu_
  std::vector<CompletedPart> done_;    // guarded by mu_
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

Status multipartUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                       const std::string& key, Reader& data, const MetadataMap& metadata,
                       const UploadOptions& options, std::string firstPart) {
  TW_ASSIGN_OR_RETURN(std::string uploadId,
                      client.createMultipartUpload(ctx, bucket, key, metadata));
  std::optional<Error> failure;
  std::vector<CompletedPart> parts;
  {
    PartPipeline pipeline(ctx, client, bucket, key, uploadId, std::max(1, options.concurrency));
    bool more = pipeline.push({1, std::move(firstPart)});
    for (int64_t number = 2; more; ++number) {
      std::string buf;
      auto n = readPart(data, buf, static_cast<size_t>(options.partSize));
      if (!n.ok()) {
        pipeline.fail(n.error());
        break;
      }
      if (*n == 0) break;
      more = pipeline.push({number, std::move(buf)});
    }
    auto result = pipeline.finish();
    if (result.ok()) {
      parts = std::move(*result);
    } else {
      failure = result.error();
    }
  }
  if (!failure) {
    auto st = client.completeMultipartUpload(ctx, bucket, key, uploadId, parts);
    if (st.ok()) return OkStatus();
    failure = st.error();
  }
  abortQuietly(ctx, client, bucket, key, uploadId);
  return Fail(*failure);
}

}  // namespace

Result<size_t> readPart(Reader& data, std::string& buf, size_t size) {
  buf.resize(size);
  size_t filled = 0;
  while (filled < size) {
    TW_ASSIGN_OR_RETURN(size_t n, data.read(buf.data() + filled, size - filled));
    if (n == 0) break;
    filled += n;
  }
  buf.resize(filled);
  return filled;
}

void abortQuietly(const Context& ctx, S3Client& client, const std::string& bucket,
                  const std::string& key, const std::string& uploadId) {
  auto [abortCtx, cancel] = Context::background().withTags(ctx.tags()).withTimeout(kAbortTimeout);
  Status st = client.abortMultipartUpload(abortCtx, bucket, key, uploadId);
  cancel();
  if (!st.ok()) logging::Errorf(ctx, "failed to abort upload: %s", st.error());
}

Status managedUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                     const std::string& key, Reader& data, const MetadataMap& metadata,
                     const UploadOptions& options) {
  std::string first;
  TW_ASSIGN_OR_RETURN(size_t n, readPart(data, first, static_cast<size_t>(options.partSize)));
  if (n < static_cast<size_t>(options.partSize)) {
    return client.putObject(ctx, bucket, key, first, metadata);
  }
  return multipartUpload(ctx, client, bucket, key, data, metadata, options, std::move(first));
}

}  // namespace tarnwick::storage::s3
