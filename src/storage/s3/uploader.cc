#include "storage/s3/uploader.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "util/checksum.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick::storage::s3 {

namespace {

constexpr auto kAbortTimeout = std::chrono::seconds(30);

struct PartJob {
  int64_t number = 0;
  std::string data;
  uint32_t crc32c = 0;
};

constexpr int64_t kPartSizeStep = int64_t{1} << 20;

// Parts go from the reading task to the workers. A part holds one of `buffers` slots
// from before it is read until it has been sent, so the memory held is bounded however
// fast the reader is. A sent part's buffer is kept for the next one, so that its pages are
// not handed back and asked for (zeroed) again for every part. When the reader fails, the
// parts it has already read are still sent if the upload can be resumed (the service keeps
// them for the next attempt), and dropped otherwise (the upload is aborted anyway).
class PartPipeline {
 public:
  PartPipeline(const Context& ctx, S3Client& client, const std::string& bucket,
               const std::string& key, const std::string& uploadId, const PartPlan& plan,
               bool serviceVerifies, bool resumable)
      : ctx_(ctx),
        client_(client),
        bucket_(bucket),
        key_(key),
        uploadId_(uploadId),
        serviceVerifies_(serviceVerifies),
        resumable_(resumable),
        freeSlots_(std::max(1, plan.buffers)) {
    for (int i = 0; i < std::max(1, plan.workers); ++i)
      workers_.emplace_back([this] { work(); });
  }

  // Blocks until a part buffer may be filled, and gives it. Nothing once a part or the
  // reader failed.
  std::optional<std::string> acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    spaceCv_.wait(lock, [this] { return freeSlots_ > 0 || failure_ || readFailure_; });
    if (failure_ || readFailure_) return std::nullopt;
    --freeSlots_;
    if (spare_.empty()) return std::string();
    std::string buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
  }

  // Gives back a slot taken by acquire() that carries no part, with its buffer.
  void release(std::string buf) {
    std::lock_guard<std::mutex> lock(mu_);
    ++freeSlots_;
    spare_.push_back(std::move(buf));
    spaceCv_.notify_all();
  }

  // Hands a part read into an acquired slot to the workers.
  void push(PartJob job) {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_.push_back(std::move(job));
    workCv_.notify_one();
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
    if (readFailure_) return Fail(*readFailure_);
    std::sort(done_.begin(), done_.end(), [](const CompletedPart& a, const CompletedPart& b) {
      return a.partNumber < b.partNumber;
    });
    return done_;
  }

  // The reader's failure: no part is read after it.
  void fail(const Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (resumable_) {
      if (!readFailure_) readFailure_ = err;
    } else if (!failure_) {
      failure_ = err;
    }
    spaceCv_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      PartJob job;
      bool skip = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workCv_.wait(lock, [this] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) return;
        job = std::move(waiting_.front());
        waiting_.pop_front();
        skip = failure_.has_value();
      }
      std::optional<Result<std::string>> etag;
      if (!skip) {
        etag.emplace(client_.uploadPart(ctx_, bucket_, key_, uploadId_, job.number, job.data,
                                        BodyChecksum{job.crc32c, serviceVerifies_}));
      }
      const auto size = static_cast<int64_t>(job.data.size());
      std::lock_guard<std::mutex> lock(mu_);
      ++freeSlots_;
      spare_.push_back(std::move(job.data));
      spaceCv_.notify_all();
      if (!etag) continue;
      if (etag->ok()) {
        done_.push_back({**etag, job.number, job.crc32c, size});
      } else if (!failure_) {
        failure_ = etag->error();
      }
    }
  }

  const Context ctx_;
  S3Client& client_;
  const std::string& bucket_;
  const std::string& key_;
  const std::string& uploadId_;
  const bool serviceVerifies_;
  const bool resumable_;
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable spaceCv_;
  int freeSlots_;                      // guarded by mu_
  std::vector<std::string> spare_;     // guarded by mu_: buffers of sent parts
  std::deque<PartJob> waiting_;        // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::optional<Error> failure_;       // guarded by mu_: a part's, or the reader's if not resumable
  std::optional<Error> readFailure_;   // guarded by mu_: the reader's, parts read before still go
  std::vector<CompletedPart> done_;    // guarded by mu_
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

// Reads the parts after the first into the pipeline until the stream ends; a failure is
// handed to the pipeline.
void feedParts(PartPipeline& pipeline, Reader& data, const PartPlan& plan) {
  for (int64_t number = 2;; ++number) {
    std::optional<std::string> buf = pipeline.acquire();
    if (!buf) return;
    auto n = readPart(data, *buf, static_cast<size_t>(plan.partSize));
    if (!n.ok() || *n == 0) {
      pipeline.release(std::move(*buf));
      if (!n.ok()) pipeline.fail(n.error());
      return;
    }
    if (number > plan.maxParts) {
      // The service would refuse this part only after it was sent; stop here instead.
      pipeline.release(std::move(*buf));
      pipeline.fail(tooManyPartsError(plan.maxParts, plan.partSize));
      return;
    }
    const uint32_t crc = crc32c(*buf);
    pipeline.push({number, std::move(*buf), crc});
  }
}

// The CRC32C of the object that the sorted parts make up.
uint32_t wholeChecksum(const std::vector<CompletedPart>& parts) {
  Crc32c whole;
  for (const CompletedPart& p : parts)
    whole.append(p.crc32c, p.size);
  return whole.value();
}

// Completes the upload; the object's checksum goes along where the service verifies it.
Result<uint32_t> complete(const Context& ctx, S3Client& client, const std::string& bucket,
                          const std::string& key, const StartedUpload& upload,
                          const std::vector<CompletedPart>& parts) {
  const uint32_t whole = wholeChecksum(parts);
  std::optional<uint32_t> sent;
  if (upload.checksumsVerified) sent = whole;
  TW_RETURN_IF_ERROR(
      client.completeMultipartUpload(ctx, bucket, key, upload.uploadId, parts, sent));
  return whole;
}

Result<uint32_t> multipartUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                                 const std::string& key, Reader& data, const MetadataMap& metadata,
                                 const PartPlan& plan, std::string firstPart) {
  TW_ASSIGN_OR_RETURN(StartedUpload upload,
                      client.createChecksummedUpload(ctx, bucket, key, metadata));
  const std::string& uploadId = upload.uploadId;
  std::optional<Error> failure;
  std::vector<CompletedPart> parts;
  {
    PartPipeline pipeline(ctx, client, bucket, key, uploadId, plan, upload.checksumsVerified,
                          /*resumable=*/false);
    if (pipeline.acquire()) {
      const uint32_t crc = crc32c(firstPart);
      pipeline.push({1, std::move(firstPart), crc});
    }
    feedParts(pipeline, data, plan);
    auto result = pipeline.finish();
    if (result.ok()) {
      parts = std::move(*result);
    } else {
      failure = result.error();
    }
  }
  if (!failure) {
    auto whole = complete(ctx, client, bucket, key, upload, parts);
    if (whole.ok()) return *whole;
    failure = whole.error();
  }
  abortQuietly(ctx, client, bucket, key, uploadId);
  return Fail(*failure);
}

// The parts the service already holds with the length they must have, by number.
using StoredParts = std::map<int64_t, StoredPart>;

// The upload to continue (its ID empty: start a new one) and the parts it holds.
struct ResumePoint {
  StartedUpload upload;
  StoredParts stored;
};

// Amazon S3 says NoSuchUpload for an upload ID it does not know; radosgw says NoSuchKey.
bool noSuchUpload(const Error& err) {
  const ServiceError* se = findDetail<ServiceError>(err);
  return se != nullptr && (se->code == "NoSuchUpload" || se->code == "NoSuchKey");
}

// What remains of the upload saved as `prior`: nothing when it cannot be continued (the old
// upload is aborted when it may still exist), else its ID and the parts it holds.
Result<ResumePoint> resumePoint(const Context& ctx, S3Client& client, const std::string& bucket,
                                const std::string& key, const UploadStateFile& state,
                                const UploadState& prior, int64_t partSize) {
  if (!state.namesDestination(prior)) {
    logging::Warnf(ctx, "Discarding the upload state %s: it names %s/%s, not %s/%s", state.path(),
                   prior.bucket, prior.key, bucket, key);
    state.remove(ctx);
    return ResumePoint{};
  }
  if (!state.matches(prior) || prior.partSize != partSize) {
    logging::Infof(ctx, "The source of the unfinished upload of %s/%s changed, starting afresh",
                   bucket, key);
    abortQuietly(ctx, client, bucket, key, prior.resumeToken);
    state.remove(ctx);
    return ResumePoint{};
  }
  auto listed = client.listParts(ctx, bucket, key, prior.resumeToken);
  if (!listed.ok() && noSuchUpload(listed.error())) {
    logging::Infof(ctx, "The unfinished upload of %s/%s is no longer known, starting afresh",
                   bucket, key);
    state.remove(ctx);
    return ResumePoint{};
  }
  if (!listed.ok()) {
    return Fail(errorf("failed to list the parts of the unfinished upload: %w", listed.error()));
  }
  ResumePoint point{{prior.resumeToken, false}, {}};
  int64_t held = 0;
  for (StoredPart& part : *listed) {
    held += part.size;
    // A service that lists the parts' checksums verified them when they came.
    if (part.crc32c) point.upload.checksumsVerified = true;
    point.stored[part.partNumber] = std::move(part);
  }
  if (SendObserver* observer = ctx.sendObserver()) observer->resumed(held);
  logging::Infof(ctx, "Resuming the upload of %s/%s with %d parts already stored", bucket, key,
                 static_cast<int64_t>(point.stored.size()));
  return point;
}

// Whether a part the service holds carries exactly these bytes (whose CRC32C is crc): the
// checksum the service lists for it, or else its ETag, the MD5 of its bytes (what S3 and
// radosgw send for a part stored without a customer key). An ETag of another form proves
// nothing, so such a part is sent again.
bool holdsBytes(const StoredPart& part, std::string_view bytes, uint32_t crc) {
  if (static_cast<int64_t>(bytes.size()) != part.size) return false;
  if (part.crc32c) return *part.crc32c == crc;
  std::string etag = part.etag;
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  for (char& c : etag)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return etag == HexMD5(bytes);
}

// Reads the parts of a `size`-byte stream that begins at `start` in data and hands those
// the service does not hold yet to the pipeline. A part the service holds is read too and
// kept (it goes to `kept`) only when its ETag shows that it holds these very bytes; any
// other is sent again under its number, replacing what the service held. A failure is
// handed to the pipeline.
void feedMissingParts(PartPipeline& pipeline, ReadSeekCloser& data, int64_t start, int64_t size,
                      const PartPlan& plan, const StoredParts& stored,
                      std::vector<CompletedPart>& kept) {
  int64_t count = (size + plan.partSize - 1) / plan.partSize;
  if (count > plan.maxParts) return pipeline.fail(tooManyPartsError(plan.maxParts, plan.partSize));
  if (auto moved = data.seek(start, Whence::kStart); !moved.ok()) {
    return pipeline.fail(moved.error());
  }
  for (int64_t number = 1; number <= count; ++number) {
    int64_t offset = (number - 1) * plan.partSize;
    int64_t length = std::min(plan.partSize, size - offset);
    std::optional<std::string> buf = pipeline.acquire();
    if (!buf) return;
    auto n = readPart(data, *buf, static_cast<size_t>(length));
    if (!n.ok() || static_cast<int64_t>(*n) != length) {
      pipeline.release(std::move(*buf));
      return pipeline.fail(n.ok() ? errorf("the source ended after %d of its %d bytes",
                                           offset + static_cast<int64_t>(*n), size)
                                  : n.error());
    }
    const uint32_t crc = crc32c(*buf);
    if (auto it = stored.find(number); it != stored.end() && holdsBytes(it->second, *buf, crc)) {
      pipeline.release(std::move(*buf));
      kept.push_back({it->second.etag, number, crc, length});
      continue;
    }
    pipeline.push({number, std::move(*buf), crc});
  }
}

// Sends the parts the service lacks and completes the upload; the object's CRC32C.
Result<uint32_t> sendAndComplete(const Context& ctx, S3Client& client, const std::string& bucket,
                                 const std::string& key, ReadSeekCloser& data, int64_t start,
                                 int64_t size, const PartPlan& plan, const ResumePoint& point) {
  std::vector<CompletedPart> parts;
  {
    PartPipeline pipeline(ctx, client, bucket, key, point.upload.uploadId, plan,
                          point.upload.checksumsVerified, /*resumable=*/true);
    feedMissingParts(pipeline, data, start, size, plan, point.stored, parts);
    TW_ASSIGN_OR_RETURN(std::vector<CompletedPart> sent, pipeline.finish());
    parts.insert(parts.end(), sent.begin(), sent.end());
  }
  std::sort(parts.begin(), parts.end(), [](const CompletedPart& a, const CompletedPart& b) {
    return a.partNumber < b.partNumber;
  });
  return complete(ctx, client, bucket, key, point.upload, parts);
}

}  // namespace

Result<PartPlan> planParts(std::optional<int64_t> size, const UploadOptions& options) {
  PartPlan plan;
  plan.maxParts = std::max<int64_t>(1, options.maxParts);
  plan.partSize = std::clamp(options.partSize, kMinPartSize, kMaxPartSize);
  if (size) {
    if (*size < 0) return Fail(errorf("invalid upload size %d", *size));
    if (*size > kMaxObjectSize) {
      return Fail(
          errorf("an object of %d bytes is larger than the %d bytes a multipart upload "
                 "can store",
                 *size, kMaxObjectSize));
    }
    int64_t needed = (*size + plan.maxParts - 1) / plan.maxParts;
    if (needed > plan.partSize) {
      plan.partSize =
          std::min(kMaxPartSize, (needed + kPartSizeStep - 1) / kPartSizeStep * kPartSizeStep);
    }
  }
  int concurrency = std::max(1, options.concurrency);
  // One buffer more than the workers lets the next part be read while the others are
  // sent, as far as the budget allows.
  int64_t affordable = std::max<int64_t>(1, kUploadMemoryBudget / plan.partSize);
  plan.buffers = static_cast<int>(std::min<int64_t>(concurrency + 1, affordable));
  plan.workers = std::min(concurrency, plan.buffers);
  return plan;
}

Error tooManyPartsError(int64_t maxParts, int64_t partSize) {
  return errorf(
      "the stream is longer than %d parts of %d bytes (%d bytes in all), the most one "
      "multipart upload can take",
      maxParts, partSize, maxParts * partSize);
}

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

Result<uint32_t> managedUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                               const std::string& key, Reader& data, const MetadataMap& metadata,
                               const UploadOptions& options) {
  TW_ASSIGN_OR_RETURN(PartPlan plan, planParts(data.remainingBytes(), options));
  std::string first;
  TW_ASSIGN_OR_RETURN(size_t n, readPart(data, first, static_cast<size_t>(plan.partSize)));
  if (n < static_cast<size_t>(plan.partSize)) {
    // Signed with its SHA-256, which every service checks; the CRC32C goes along for those
    // that check it too.
    const uint32_t crc = crc32c(first);
    TW_RETURN_IF_ERROR(client.putObject(ctx, bucket, key, first, metadata, BodyChecksum{crc}));
    return crc;
  }
  return multipartUpload(ctx, client, bucket, key, data, metadata, plan, std::move(first));
}

Result<uint32_t> resumableUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                                 const std::string& key, ReadSeekCloser& data,
                                 const MetadataMap& metadata, const UploadStateFile& state,
                                 const UploadOptions& options) {
  std::optional<int64_t> size = data.remainingBytes();
  TW_ASSIGN_OR_RETURN(PartPlan plan, planParts(size, options));
  std::optional<UploadState> prior = state.load(ctx);
  ResumePoint point;
  if (prior) {
    TW_ASSIGN_OR_RETURN(point, resumePoint(ctx, client, bucket, key, state, *prior, plan.partSize));
  }
  if (!size || *size <= plan.partSize) {
    if (!point.upload.uploadId.empty()) {
      abortQuietly(ctx, client, bucket, key, point.upload.uploadId);
      state.remove(ctx);
    }
    return managedUpload(ctx, client, bucket, key, data, metadata, options);
  }
  TW_ASSIGN_OR_RETURN(int64_t start, data.seek(0, Whence::kCurrent));
  // Without a saved state nobody could resume the upload: it is aborted when it fails.
  bool saved = !point.upload.uploadId.empty();
  if (point.upload.uploadId.empty()) {
    TW_ASSIGN_OR_RETURN(point.upload, client.createChecksummedUpload(ctx, bucket, key, metadata));
    Status st = state.save(state.fresh(point.upload.uploadId, plan.partSize));
    saved = st.ok();
    if (!saved) {
      logging::Warnf(ctx, "Failed to save the state of the upload of %s/%s, it cannot resume: %s",
                     bucket, key, st.error());
    }
  }
  auto sent = sendAndComplete(ctx, client, bucket, key, data, start, *size, plan, point);
  if (sent.ok()) {
    state.remove(ctx);
  } else if (!saved) {
    abortQuietly(ctx, client, bucket, key, point.upload.uploadId);
  }
  return sent;
}

}  // namespace tarnwick::storage::s3
