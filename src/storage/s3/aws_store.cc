/*
 * Carries out object store operations as S3Client calls and wraps their failures with awsError and
 * some context. Reads start with a HEAD, whose length and entity tag steer the ranged requests
 * made later by the reader. Copies also start with a HEAD and, from a size threshold on, are split
 * by buildParts and run by several workers. Streaming writes go through S3WriteCloser, which
 * gathers bytes in one block, uploads it as a part when full, and needs a close to turn the parts
 * into an object. Code that starts a multipart upload carries its id through to the complete or
 * abort call.
 */
#include "storage/s3/aws_store.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "logging/log.h"
#include "storage/range_request_read_seek_closer.h"
#include "util/format.h"
#include "util/retry.h"
#include "util/safe_text.h"
#include "util/utils.h"
#include "util/worker_group.h"

namespace tarnwick::storage::s3 {

namespace {

// Each part copy, the completion and the abort get this limit separately, so retries of one part
// do not use up those of another.
constexpr int kCopyAttempts = 3;

Error awsError(const Error& cause) {
  return StorageError(kProviderAWS, cause);
}

// Errors come back without the provider wrapper; the callers add it with awsError.
Result<MetadataMap> uploadMetadata(const std::vector<std::string>& pairs) {
  auto m = metadataFromPairs(pairs);
  if (!m.ok()) return Fail(errorf("failed to use metadata for upload: %w", m.error()));
  return m;
}

}  // namespace

Result<S3ClientConfig> awsClientConfigFromEnvironment(const EnvLookup& env) {
  S3ClientConfig config;
  config.region = resolveRegion(env);
  if (config.region.empty()) config.region = "us-east-1";
  config.endpoint = endpointOverride(env);
  // A bare host and port is refused here, while the configuration is built, rather than at the
  // first request. Without an override the check is skipped.
  if (!config.endpoint.empty() && config.endpoint.find("://") == std::string::npos) {
    return Fail(errorf("invalid S3 endpoint URL: %s", redactURL(config.endpoint)));
  }
  config.credentials = std::make_shared<DefaultCredentialsChain>(env);
  config.bareNotFoundCode = "NotFound";
  return config;
}

// Part numbers start at 1 and the ranges are inclusive, without gaps or overlap. A size of 250
// with a part size of 100 gives part 1 bytes=0-99, part 2 bytes=100-199 and part 3 bytes=200-249.
// A size of 0 gives an empty plan.
Result<std::vector<CopyPart>> buildParts(int64_t size, int64_t partSize) {
  if (partSize < size / kMaxParts) partSize = size / kMaxParts + 1;
  // With a part size of zero, start would not advance and the loop below would not end.
  if (partSize <= 0) return Fail("part size must be positive");
  std::vector<CopyPart> parts;
  int64_t number = 1;
  for (int64_t start = 0; start < size; start += partSize, ++number) {
    // The last part is cut at size - 1, the object's final byte, so it may be shorter than the
    // others.
    int64_t end = std::min(start + partSize - 1, size - 1);
    parts.push_back({number, tarnwick::sprintf("bytes=%d-%d", start, end)});
  }
  return parts;
}

S3ObjectStore::S3ObjectStore(std::shared_ptr<S3Client> client, AWSOptions options)
    : client_(std::move(client)), options_(options) {}

Status S3ObjectStore::AddNotification(const Context&, const std::string&, const std::string&) {
  return Fail(awsError(Error::of(kNotImplemented)));
}

Result<NotificationMap> S3ObjectStore::Notifications(const Context&, const std::string&) {
  return Fail(awsError(Error::of(kNotImplemented)));
}

Status S3ObjectStore::Put(const Context& ctx, const std::string& bucket, const std::string& path,
                          Reader& data, const std::vector<std::string>& metadata) {
  // The pairs are checked before data is touched, so bad metadata fails without consuming the
  // caller's reader.
  auto meta = uploadMetadata(metadata);
  if (!meta.ok()) return Fail(awsError(meta.error()));
  auto st = managedUpload(ctx, *client_, bucket, path, data, *meta);
  if (!st.ok()) return Fail(awsError(errorf("failed to upload object: %w", st.error())));
  return OkStatus();
}

Status S3ObjectStore::PutResumable(const Context& ctx, const std::string& bucket,
                                   const std::string& path, ReadSeekCloser& data,
                                   const std::vector<std::string>& metadata,
                                   const UploadStateFile& state) {
  auto meta = uploadMetadata(metadata);
  if (!meta.ok()) return Fail(awsError(meta.error()));
  auto st = resumableUpload(ctx, *client_, bucket, path, data, *meta, state);
  if (!st.ok()) return Fail(awsError(errorf("failed to upload object: %w", st.error())));
  return OkStatus();
}

// Has no result to return, so a caller cannot learn from it whether the upload was really aborted.
void S3ObjectStore::AbortResumable(const Context& ctx, const UploadState& state) {
  abortQuietly(ctx, *client_, state.bucket, state.key, state.resumeToken);
}

Result<std::unique_ptr<WriteCloser>> S3ObjectStore::NewWriter(
    const Context& ctx, const std::string& bucket, const std::string& path,
    const std::vector<std::string>& metadata) {
  auto meta = uploadMetadata(metadata);
  if (!meta.ok()) return Fail(awsError(meta.error()));
  // The writer keeps a share of the client and its own copy of ctx, so it can outlive this call.
  // An error here means there is no writer to close.
  auto w = NewS3WriteCloser(ctx, client_, bucket, path, *meta, options_.writerPartSize);
  if (!w.ok()) return Fail(awsError(w.error()));
  return std::unique_ptr<WriteCloser>(std::move(*w));
}

Result<std::unique_ptr<ReadSeekCloser>> S3ObjectStore::Get(const Context& ctx,
                                                           const std::string& bucket,
                                                           const std::string& path) {
  return GetAt(ctx, bucket, path, 0);
}

// Needs the HEAD first: the length resolves a negative offset and rejects one past the end, and
// the entity tag ties the later requests to one version of the object. The first ranged request is
// made before this returns, so an object that cannot be opened fails here and not at the first
// read.
Result<std::unique_ptr<ReadSeekCloser>> S3ObjectStore::GetAt(const Context& ctx,
                                                             const std::string& bucket,
                                                             const std::string& path,
                                                             int64_t offset) {
  auto head = client_->headObject(ctx, bucket, path);
  if (!head.ok()) return Fail(awsError(errorf("failed to get object: %w", head.error())));
  if (!head->contentLength) return Fail(awsError(Error("expected s3 content length")));
  // Every request of the reader asks for the object that was there when it opened.
  RangeRequestFunc open = [client = client_, ctx, bucket, path, length = *head->contentLength,
                           etag = head->etag](int64_t position,
                                              int64_t end) -> Result<std::unique_ptr<ReadCloser>> {
    auto body = client->getObject(ctx, bucket, path, byteRange(position, end, length), etag);
    if (body.ok()) return std::unique_ptr<ReadCloser>(std::move(*body));
    // A cancelled context often surfaces as some transport error. Reporting the context's own
    // error instead lets callers recognise kCancelled. Other context errors, such as a deadline,
    // fall through to the request's error below.
    if (auto cerr = ctx.err(); cerr && isKind(*cerr, kCancelled)) {
      return Fail(errorf("failed to read object at %s/%s: %w", bucket, path, *cerr));
    }
    return Fail(errorf("failed to create read closer at %s/%s: %w", bucket, path, body.error()));
  };
  auto reader = NewRangeRequestReadSeekCloser(std::move(open), offset, *head->contentLength);
  if (!reader.ok()) {
    return Fail(awsError(errorf("failed to construct S3 read seek closer: %w", reader.error())));
  }
  return std::unique_ptr<ReadSeekCloser>(std::move(*reader));
}

Result<Stats> S3ObjectStore::Stat(const Context& ctx, const std::string& bucket,
                                  const std::string& path) {
  TW_ASSIGN_OR_RETURN(auto found, statAndETag(ctx, bucket, path));
  return found.first;
}

// Returns the entity tag from the same HEAD as the size and time, so that all three describe one
// version of the object. A response lacking the length or the time is an error, not a zero value
// that could pass for real data.
Result<std::pair<Stats, std::string>> S3ObjectStore::statAndETag(const Context& ctx,
                                                                 const std::string& bucket,
                                                                 const std::string& path) {
  auto head = client_->headObject(ctx, bucket, path);
  if (!head.ok()) return Fail(awsError(errorf("failed to get object: %w", head.error())));
  if (!head->contentLength) return Fail(awsError(Error("found object with nil content length")));
  if (!head->lastModified) return Fail(awsError(Error("found object with nil creation time")));
  return std::make_pair(Stats{*head->contentLength, *head->lastModified}, head->etag);
}

Result<MetadataMap> S3ObjectStore::Metadata(const Context& ctx, const std::string& bucket,
                                            const std::string& path) {
  auto head = client_->headObject(ctx, bucket, path);
  if (!head.ok()) return Fail(awsError(errorf("failed to get object: %w", head.error())));
  MetadataMap out;
  // Lowercased keys give callers one spelling to look up. Keys that differ only in case fall
  // together, and the one visited last wins.
  for (const auto& [k, v] : head->metadata)
    out[asciiLower(k)] = v;
  return out;
}

// Collects every page in memory before returning. If a page fails, the objects of the earlier
// pages are dropped and only the error is returned, so a caller does not mistake a partial listing
// for a full one.
Result<std::vector<Object>> S3ObjectStore::List(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix) {
  std::vector<Object> out;
  std::string token;
  do {
    auto page = client_->listObjectsV2(ctx, bucket, prefix, token);
    if (!page.ok()) return Fail(awsError(page.error()));
    // The listing gives one time per object, so the last-modified time fills both time fields.
    for (const ListedObject& o : page->objects)
      out.push_back(Object{bucket, o.key, o.lastModified, o.lastModified});
    // A truncated page that carries no continuation token also ends the loop; otherwise the
    // listing would start again from the first page.
    token = page->truncated ? page->nextContinuationToken : "";
  } while (!token.empty());
  return out;
}

Status S3ObjectStore::Delete(const Context& ctx, const std::string& bucket,
                             const std::string& path) {
  Status st = client_->deleteObject(ctx, bucket, path);
  if (!st.ok()) return Fail(awsError(errorf("failed to delete object: %w", st.error())));
  return OkStatus();
}

Status S3ObjectStore::DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                        const std::string& path, const Stats& expected) {
  TW_ASSIGN_OR_RETURN(auto found, statAndETag(ctx, bucket, path));
  // statAndETag has already wrapped its own errors. The lambda gives a failed delete the same form
  // as in Delete.
  return deleteIfUnchanged(
      ctx, *client_, *this, bucket, path, expected, found,
      [](const Error& err) { return awsError(errorf("failed to delete object: %w", err)); });
}

Status S3ObjectStore::Copy(const Context& ctx, const Object& source, const Object& destination) {
  std::string copySource = source.Bucket + "/" + source.Path;
  auto head = client_->headObject(ctx, source.Bucket, source.Path);
  if (!head.ok()) return Fail(awsError(errorf("failed to get source object: %w", head.error())));
  if (!head->contentLength) return Fail(awsError(Error("source object has nil content length")));
  // The threshold is inclusive: an object of exactly copyPartSize bytes takes the multipart path
  // with a single part, and one byte less goes through copyObject.
  if (*head->contentLength >= options_.copyPartSize) {
    return doMultipartCopy(ctx, copySource, destination, *head);
  }
  Status st = client_->copyObject(ctx, destination.Bucket, destination.Path, copySource);
  if (!st.ok()) return Fail(awsError(errorf("failed to copy object: %w", st.error())));
  return OkStatus();
}

Status S3ObjectStore::doMultipartCopy(const Context& ctx, const std::string& copySource,
                                      const Object& destination, const HeadObjectResult& head) {
  const std::string& bucket = destination.Bucket;
  const std::string& key = destination.Path;
  // Part copies carry only bytes, so the source's metadata has to be set here, when the new upload
  // is created.
  auto uploadId = client_->createMultipartUpload(ctx, bucket, key, head.metadata);
  if (!uploadId.ok()) {
    return Fail(awsError(errorf("failed to create multipart upload: %w", uploadId.error())));
  }
  auto parts = buildParts(*head.contentLength, options_.copyPartSize);
  if (!parts.ok()) return Fail(awsError(parts.error()));

  std::mutex mu;
  std::vector<CompletedPart> completed;  // guarded by mu
  std::optional<Error> firstFailure;     // guarded by mu
  // Parts finish in any order. The lock is taken only after the request and its retries are over,
  // so workers wait for each other just to record a result, not during the transfer.
  runBounded(options_.copyWorkers, parts->size(), [&](size_t i) {
    const CopyPart& part = (*parts)[i];
    // Declared outside the retried lambda so that the tag of the successful attempt is still there
    // when the part is recorded.
    std::string etag;
    Status st = WithRetries(ctx, kCopyAttempts, [&]() -> Status {
      TW_ASSIGN_OR_RETURN(etag, client_->uploadPartCopy(ctx, bucket, key, *uploadId, part.number,
                                                        copySource, part.range));
      return OkStatus();
    });
    std::lock_guard<std::mutex> lock(mu);
    if (st.ok()) {
      completed.push_back({etag, part.number});
    } else if (!firstFailure) {
      firstFailure = awsError(st.error());
    }
  });

  // Read without mu, which relies on runBounded returning only after its workers have finished.
  if (firstFailure) {
    // Parts already copied stay stored on S3 until the upload is aborted or completed. If the
    // abort fails as well, the error names both causes.
    Status abort = WithRetries(ctx, kCopyAttempts, [&] {
      return client_->abortMultipartUpload(ctx, bucket, key, *uploadId);
    });
    if (!abort.ok()) {
      return Fail(awsError(
          errorf("failed to abort copy part upload: %w (%w)", *firstFailure, abort.error())));
    }
    return Fail(awsError(errorf("failed to copy at part upload: %w", *firstFailure)));
  }
  // S3 requires the completion list in ascending part order, while completed is in order of
  // finishing: part 3 may come before part 1.
  std::sort(completed.begin(), completed.end(), [](const CompletedPart& a, const CompletedPart& b) {
    return a.partNumber < b.partNumber;
  });
  Status st = WithRetries(ctx, kCopyAttempts, [&] {
    return client_->completeMultipartUpload(ctx, bucket, key, *uploadId, completed);
  });
  if (!st.ok())
    return Fail(awsError(errorf("failed to complete multipart upload: %w", st.error())));
  return OkStatus();
}

Status S3ObjectStore::NewBucket(const Context& ctx, const std::string& bucket,
                                const std::vector<std::string>& labels) {
  // Tested before any request, and it also keeps labels[i + 1] in bounds in the loop below.
  if (labels.size() % 2 != 0) {
    return Fail(awsError(Error("number of key-value pairs must be even")));
  }
  Tags tags;
  for (size_t i = 0; i < labels.size(); i += 2)
    tags.emplace_back(labels[i], labels[i + 1]);
  Status st = client_->createBucket(ctx, bucket, "private");
  // Tagging needs an existing bucket, so it runs only after the creation succeeded. Both failures
  // give the same message, so an error does not prove that the bucket is absent.
  if (st.ok()) st = client_->putBucketTagging(ctx, bucket, tags);
  if (!st.ok()) return Fail(awsError(errorf("failed to create bucket: %w", st.error())));
  return OkStatus();
}

Result<std::string> S3ObjectStore::Sign(const std::string& bucket, const std::string& path,
                                        const std::string& method) {
  if (method != "GET") return Fail(awsError(Error("only GET method is supported")));
  // The cast drops fractions of a second: the default of 15 minutes becomes 900, and 1.5 seconds
  // becomes 1.
  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(options_.signedURLLifetime);
  auto url = client_->presignGetObject(bucket, path, lifetime);
  if (!url.ok()) return Fail(awsError(url.error()));
  return url;
}

// The upload id obtained here belongs to the returned writer, which completes or aborts it. Errors
// are returned unwrapped, and S3ObjectStore::NewWriter adds the provider wrapper.
Result<std::unique_ptr<S3WriteCloser>> NewS3WriteCloser(
    const Context& ctx, std::shared_ptr<S3Client> client, const std::string& bucket,
    const std::string& key, const MetadataMap& metadata, int64_t partSize) {
  auto uploadId = client->createMultipartUpload(ctx, bucket, key, metadata);
  if (!uploadId.ok()) {
    return Fail(errorf("failed to create multipart upload: %w", uploadId.error()));
  }
  if (partSize < kMinPartSize) {
    // The upload exists already; leaving it open would keep it on the service for good.
    abortQuietly(ctx, *client, bucket, key, *uploadId);
    return Fail("minimum part size is 5MB");
  }
  return std::unique_ptr<S3WriteCloser>(
      new S3WriteCloser(ctx, std::move(client), bucket, key, *uploadId, partSize));
}

// The block is allocated at full part size once and never resized; block_.size() serves as the
// part size from here on, and offset_ tells how much of it is filled.
S3WriteCloser::S3WriteCloser(const Context& ctx, std::shared_ptr<S3Client> client,
                             std::string bucket, std::string key, std::string uploadId,
                             int64_t partSize)
    : ctx_(ctx),
      client_(std::move(client)),
      block_(static_cast<size_t>(partSize), '\0'),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      uploadID_(std::move(uploadId)) {}

S3WriteCloser::~S3WriteCloser() {
  // A writer dropped without Close would leave its upload open on the service.
  if (!closed_) abortQuietly(ctx_, *client_, bucket_, key_, uploadID_);
}

// Fills the block and uploads it each time it is full. With a block of 5242880 bytes holding
// 5000000, a write of 300000 first takes 242880, uploads the part, then keeps the remaining 57120.
// A write that ends exactly on the boundary uploads at once and leaves the block empty.
Status S3WriteCloser::write(const char* buf, size_t n) {
  size_t taken = 0;
  while (taken < n) {
    size_t len = std::min(n - taken, block_.size() - offset_);
    std::copy(buf + taken, buf + taken + len, block_.data() + offset_);
    offset_ += len;
    taken += len;
    if (offset_ == block_.size()) TW_RETURN_IF_ERROR(flushActiveBlock());
  }
  return OkStatus();
}

Status S3WriteCloser::flushActiveBlock() {
  if (offset_ == 0) return OkStatus();
  // Part number kMaxParts itself is still allowed; only the one after it fails.
  if (nextPartNumber_ > kMaxParts) {
    // The service would refuse this part only once it was sent.
    err_ = tooManyPartsError(kMaxParts, static_cast<int64_t>(block_.size()));
    return Fail(*err_);
  }
  // Only the filled bytes are sent, since the rest of the block may hold data of the previous
  // part.
  auto etag = client_->uploadPart(ctx_, bucket_, key_, uploadID_, nextPartNumber_,
                                  std::string_view(block_.data(), offset_));
  if (!etag.ok()) {
    err_ = errorf("failed to stage block: %w", etag.error());
    return Fail(*err_);
  }
  completedParts_.push_back({*etag, nextPartNumber_});
  ++nextPartNumber_;
  // Reached only on success. A block whose upload failed stays full, and a later non-empty write
  // tries it again before taking new bytes. Because err_ is not cleared, close still refuses to
  // complete the upload even if that attempt succeeds.
  offset_ = 0;
  return OkStatus();
}

Status S3WriteCloser::close() {
  if (closed_) return Fail("close of a closed writer");
  // Set before any work, so a second close fails whatever the outcome of this one, and the
  // destructor sends no abort after a completed upload.
  closed_ = true;
  if (err_) {
    // The object was not stored: say so again rather than report success.
    abortQuietly(ctx_, *client_, bucket_, key_, uploadID_);
    return Fail(*err_);
  }
  // Both conditions are needed: after data that ended on a part boundary the block is empty too,
  // but there are parts to complete with.
  if (completedParts_.empty() && offset_ == 0) {
    // Completing with no parts is refused by S3 (MalformedXML): an empty writer stores
    // an empty object through one empty part.
    auto etag = client_->uploadPart(ctx_, bucket_, key_, uploadID_, 1, {});
    if (!etag.ok()) {
      abortQuietly(ctx_, *client_, bucket_, key_, uploadID_);
      return Fail(errorf("failed to stage block: %w", etag.error()));
    }
    // Appended directly, without going through the block, so offset_ is still 0 and the flush
    // below does nothing.
    completedParts_.push_back({*etag, 1});
  }
  // Sends what is left in the block as the final part, the only one that S3 lets be smaller than
  // its minimum part size.
  if (Status st = flushActiveBlock(); !st.ok()) {
    abortQuietly(ctx_, *client_, bucket_, key_, uploadID_);
    return st;
  }
  // The parts need no sorting here, as they were uploaded one after another with rising numbers.
  Status st = client_->completeMultipartUpload(ctx_, bucket_, key_, uploadID_, completedParts_);
  if (!st.ok()) return Fail(errorf("failed to complete multipart upload: %w", st.error()));
  return OkStatus();
}

}  // namespace tarnwick::storage::s3
