// gcsObjectStore: the "google_cloud" ObjectStore on Google Cloud Storage over the JSON
// API: uploads (one multipart request for small objects, a resumable session in chunks
// with one chunk of memory for large ones), attributes, ranged reads, listing with page
// tokens, delete, rewrite-based copies, bucket creation with labels, Pub/Sub
// notification configurations and V4 signed URLs. Failed requests are retried when the
// retry test says so. Safe for concurrent use; readers and writers belong to one task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/retry.h"
#include "storage/gcs/credentials.h"
#include "storage/object_store.h"

namespace tarnwick::storage::gcs {

// Upload chunk size: also the most the writer holds in memory. A multiple of 256 KiB.
inline constexpr size_t kDefaultChunkSize = 16 * 1024 * 1024;

// What NewBucket creates a bucket with; the labels it is given are added to these.
struct BucketAttrs {
  std::string location;
  std::string storageClass;
  std::map<std::string, std::string> labels;
};

// What the store keeps: where and how it sends requests, and the project and attributes
// of the buckets and notifications it creates.
struct GCSOptions {
  std::string endpoint = "https://storage.googleapis.com";  // JSON API root
  std::shared_ptr<GoogleCredential> credential;             // null: no authorization
  size_t chunkSize = kDefaultChunkSize;
  http::RetryPolicy retry{6, std::chrono::milliseconds(1000), std::chrono::milliseconds(30000)};
  std::string projectID;
  std::optional<BucketAttrs> bucketAttrs;  // none: NewBucket fails
  std::chrono::nanoseconds signedURLLifetime = std::chrono::minutes(15);
};

// The retry test: the client's own transient-error test (429, 408, 5xx, a dropped or
// refused connection), else an HTTP/2 stream reset with INTERNAL_ERROR, logged at
// warning level on logCtx.
bool shouldRetry(const Context& logCtx, const Error& err);

class GCSObjectStore final : public ObjectStore {
 public:
  GCSObjectStore(const Context& loadCtx, GCSOptions options, std::shared_ptr<http::Client> client);

  Status AddNotification(const Context& ctx, const std::string& bucket,
                         const std::string& topic) override;
  Status Copy(const Context& ctx, const Object& source, const Object& destination) override;
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& path) override;
  // One attributes request, then a delete with ifGenerationMatch on the generation it gave
  // (the service refuses another generation with 412).
  Status DeleteIfUnchanged(const Context& ctx, const std::string& bucket, const std::string& path,
                           const Stats& expected) override;
  Result<std::unique_ptr<ReadSeekCloser>> Get(const Context& ctx, const std::string& bucket,
                                              const std::string& path) override;
  Result<std::unique_ptr<ReadSeekCloser>> GetAt(const Context& ctx, const std::string& bucket,
                                                const std::string& path, int64_t offset) override;
  Result<std::vector<Object>> List(const Context& ctx, const std::string& bucket,
                                   const std::string& prefix) override;
  Result<MetadataMap> Metadata(const Context& ctx, const std::string& bucket,
                               const std::string& path) override;
  Status NewBucket(const Context& ctx, const std::string& bucket,
                   const std::vector<std::string>& labels) override;
  Result<std::unique_ptr<WriteCloser>> NewWriter(const Context& ctx, const std::string& bucket,
                                                 const std::string& path,
                                                 const std::vector<std::string>& metadata) override;
  Result<NotificationMap> Notifications(const Context& ctx, const std::string& bucket) override;
  // The resumable session of a large object: its address is saved in `state` once the
  // session starts; the next attempt asks the service how many bytes it kept (a status
  // query) and goes on from there. A session the service no longer knows (404, 410)
  // starts afresh; one of a changed source is cancelled (DELETE of its address).
  Status PutResumable(const Context& ctx, const std::string& bucket, const std::string& path,
                      ReadSeekCloser& data, const std::vector<std::string>& metadata,
                      const UploadStateFile& state) override;
  void AbortResumable(const Context& ctx, const UploadState& state) override;
  Status Put(const Context& ctx, const std::string& bucket, const std::string& path, Reader& data,
             const std::vector<std::string>& metadata) override;
  std::string Scheme() const override { return "gs"; }
  Result<std::string> Sign(const std::string& bucket, const std::string& path,
                           const std::string& method) override;
  Result<Stats> Stat(const Context& ctx, const std::string& bucket,
                     const std::string& path) override;

  // One authorized request, retried by the retry test when idempotent. A status outside
  // 2xx (and 308) becomes the API's error.
  Result<http::Response> call(const Context& ctx, const http::Request& req, bool idempotent);
  std::string objectURL(const std::string& bucket, const std::string& name) const;
  std::string uploadURL(const std::string& bucket) const;
  const GCSOptions& options() const { return options_; }
  http::Client& client() { return *client_; }
  Status authorize(const Context& ctx, http::Request& req);

 private:
  // Where a saved session stands: finished, or holding `kept` bytes; neither when the
  // upload must start afresh.
  struct SessionPoint {
    bool complete = false;
    std::optional<int64_t> kept;
    std::string resource;  // the stored object's, when complete
  };
  Status doPutResumable(const Context& ctx, const std::string& bucket, const std::string& path,
                        ReadSeekCloser& data, MetadataMap metadata, const UploadStateFile& state);
  // attempt, and when the object arrived damaged, attempt once more from the source
  // (rewound to start, when it can be); every error is the store's.
  Status sentAgainIfDamaged(const Context& ctx, const std::string& bucket, const std::string& path,
                            ReadSeekCloser* source, std::optional<int64_t> start,
                            const std::function<Status()>& attempt);
  // One upload of data; an object it left of other bytes than data's is deleted.
  Status putOnce(const Context& ctx, const std::string& bucket, const std::string& path,
                 Reader& data, MetadataMap metadata);
  // Deletes the generation an upload stored at bucket/path (its resource `answer`) when it
  // does not hold the source's bytes.
  void dropStored(const Context& ctx, const std::string& bucket, const std::string& path,
                  const std::string& answer);
  Result<SessionPoint> sessionPoint(const Context& ctx, const UploadStateFile& state,
                                    const UploadState& prior);

  struct Attrs {
    int64_t size = 0;
    TimePoint created{};
    TimePoint updated{};
    MetadataMap metadata;
    std::string generation;  // of the object's data, new with every write at the name
    std::string crc32c;      // the service's checksum of the object's bytes (base64)
  };
  Result<Attrs> attrs(const Context& ctx, const std::string& bucket, const std::string& name);
  // Stat's answer and the object's generation.
  Result<std::pair<Stats, std::string>> statAndGeneration(const Context& ctx,
                                                          const std::string& bucket,
                                                          const std::string& path);
  // Deletes the object, only while it has that generation when generation is not empty.
  Status deleteObject(const Context& ctx, const std::string& bucket, const std::string& path,
                      const std::string& generation);
  Result<std::unique_ptr<ReadSeekCloser>> doGetAt(const Context& ctx, const std::string& bucket,
                                                  const std::string& path, int64_t offset);
  Result<std::vector<Object>> doList(const Context& ctx, const std::string& bucket,
                                     const std::string& prefix);
  Status doNewBucket(const Context& ctx, const std::string& bucket,
                     const std::vector<std::string>& labels);
  Result<std::string> doSign(const std::string& bucket, const std::string& path,
                             const std::string& method);

  Context loadCtx_;
  GCSOptions options_;
  std::shared_ptr<http::Client> client_;
};

// The API's JSON error as an Error: "googleapi: Error 404: <message>, <reason>", with a
// ServiceError detail (reason, status).
Error apiError(const http::Response& resp);

// The V4 signed URL of an object for a method, valid for lifetime from now.
Result<std::string> signedURLV4(const ServiceAccountKey& key, const std::string& endpoint,
                                const std::string& bucket, const std::string& name,
                                const std::string& method, std::chrono::nanoseconds lifetime,
                                TimePoint now);

}  // namespace tarnwick::storage::gcs
