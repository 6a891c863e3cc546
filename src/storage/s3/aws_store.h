// S3ObjectStore: the "aws" provider on Amazon S3 (or any endpoint named by
// AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL, addressed path-style). Metadata is object
// user metadata; NewWriter returns an S3WriteCloser that uploads one part at a time;
// copies switch at AWSOptions::copyPartSize from one CopyObject to a parallel
// UploadPartCopy. The store is safe for concurrent use; a writer or reader belongs to one
// task.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/object_store.h"
#include "storage/s3/aws_options.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/uploader.h"

namespace tarnwick::storage::s3 {

// The region, endpoint and credentials the "aws" provider finds in the environment.
Result<S3ClientConfig> awsClientConfigFromEnvironment(const EnvLookup& env);

// One part of a multipart copy: its number and "bytes=start-end" range.
struct CopyPart {
  int64_t number = 0;
  std::string range;
};
// Plans the parts of a copy of size bytes with partSize parts, growing the part size so
// that no copy needs more than 10,000 parts.
Result<std::vector<CopyPart>> buildParts(int64_t size, int64_t partSize);

class S3ObjectStore final : public ObjectStore {
 public:
  S3ObjectStore(std::shared_ptr<S3Client> client, AWSOptions options = {});

  Status AddNotification(const Context& ctx, const std::string& bucket,
                         const std::string& topic) override;
  Status Copy(const Context& ctx, const Object& source, const Object& destination) override;
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& path) override;
  // One HEAD, then DeleteObject with If-Match on the entity tag it gave; see
  // S3Client::deleteObject for the services that ignore the condition.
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
  Status Put(const Context& ctx, const std::string& bucket, const std::string& path, Reader& data,
             const std::vector<std::string>& metadata) override;
  Status PutResumable(const Context& ctx, const std::string& bucket, const std::string& path,
                      ReadSeekCloser& data, const std::vector<std::string>& metadata,
                      const UploadStateFile& state) override;
  void AbortResumable(const Context& ctx, const UploadState& state) override;
  std::string Scheme() const override { return "s3"; }
  Result<std::string> Sign(const std::string& bucket, const std::string& path,
                           const std::string& method) override;
  Result<Stats> Stat(const Context& ctx, const std::string& bucket,
                     const std::string& path) override;

  const AWSOptions& options() const { return options_; }

 private:
  // Stat's HEAD: the object's Stats and its entity tag.
  Result<std::pair<Stats, std::string>> statAndETag(const Context& ctx, const std::string& bucket,
                                                    const std::string& path);
  Status doMultipartCopy(const Context& ctx, const std::string& copySource,
                         const Object& destination, const HeadObjectResult& head);

  std::shared_ptr<S3Client> client_;
  const AWSOptions options_;
};

// The writer of S3ObjectStore::NewWriter: one part-sized buffer, each full part uploaded
// as soon as it is full, the first failure latched; Close completes the upload, or
// aborts it after a failure. Used by one task.
class S3WriteCloser final : public WriteCloser {
 public:
  ~S3WriteCloser() override;
  Status write(const char* buf, size_t n) override;
  Status close() override;

 private:
  friend Result<std::unique_ptr<S3WriteCloser>> NewS3WriteCloser(const Context&,
                                                                 std::shared_ptr<S3Client>,
                                                                 const std::string&,
                                                                 const std::string&,
                                                                 const MetadataMap&, int64_t);
  S3WriteCloser(const Context& ctx, std::shared_ptr<S3Client> client, std::string bucket,
                std::string key, std::string uploadId, int64_t partSize);
  Status flushActiveBlock();

  const Context ctx_;
  std::shared_ptr<S3Client> client_;
  std::string block_;
  size_t offset_ = 0;
  int64_t nextPartNumber_ = 1;
  std::vector<CompletedPart> completedParts_;
  std::optional<Error> err_;
  const std::string bucket_;
  const std::string key_;
  const std::string uploadID_;
  bool closed_ = false;
};

Result<std::unique_ptr<S3WriteCloser>> NewS3WriteCloser(
    const Context& ctx, std::shared_ptr<S3Client> client, const std::string& bucket,
    const std::string& key, const MetadataMap& metadata, int64_t partSize);

}  // namespace tarnwick::storage::s3
