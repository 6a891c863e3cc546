// S3CompatibleObjectStore: the "s3_compatible" provider for an S3-speaking service at a
// configured endpoint with static keys, addressed path-style. Metadata and bucket labels
// are stored as tags; Put streams a body of unknown length; NewWriter returns a writer
// that feeds a background Put (a thread of ours) through a synchronous pipe. The store is
// safe for concurrent use; a writer or reader belongs to one task.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/object_store.h"
#include "storage/s3/pipe.h"
#include "storage/s3/s3_client.h"

namespace tarnwick::storage::s3 {

// What the S3 tagging rules allow: at most maxTags tags, keys of 1 to 128 characters,
// values of at most 256, from letters, digits, spaces and + - = . _ : / @.
Status validateTags(const Tags& tags, size_t maxTags);

// The client for an endpoint "host[:port]" with static SigV4 keys.
std::shared_ptr<S3Client> newS3CompatibleClient(const std::string& endpoint, bool secure,
                                                const std::string& accessKeyId,
                                                const std::string& secretAccessKey,
                                                const std::string& region);

class S3CompatibleObjectStore final : public ObjectStore {
 public:
  S3CompatibleObjectStore(std::shared_ptr<S3Client> client, bool secure)
      : client_(std::move(client)), secure_(secure) {}

  Status AddNotification(const Context& ctx, const std::string& bucket,
                         const std::string& topic) override;
  Status Copy(const Context& ctx, const Object& source, const Object& destination) override;
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& path) override;
  // One HEAD, then DeleteObject with If-Match on the entity tag it gave. Services that
  // ignore the condition on DeleteObject (radosgw 16 does) leave the time between the two
  // requests open.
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
  std::string Scheme() const override { return secure_ ? "https" : "http"; }
  Result<std::string> Sign(const std::string& bucket, const std::string& path,
                           const std::string& method) override;
  Result<Stats> Stat(const Context& ctx, const std::string& bucket,
                     const std::string& path) override;

 private:
  // Stat's HEAD: the object's Stats and its entity tag.
  Result<std::pair<Stats, std::string>> statAndETag(const Context& ctx, const std::string& bucket,
                                                    const std::string& path);

  std::shared_ptr<S3Client> client_;
  const bool secure_;
};

// The writer of S3CompatibleObjectStore::NewWriter. write() returns once the upload has
// taken the bytes; close() ends the stream and waits for the upload's outcome.
class PipeWriteCloser final : public WriteCloser {
 public:
  PipeWriteCloser(std::shared_ptr<Pipe> pipe, std::jthread upload,
                  std::shared_ptr<std::optional<Error>> outcome)
      : pipe_(std::move(pipe)), upload_(std::move(upload)), outcome_(std::move(outcome)) {}
  ~PipeWriteCloser() override;
  Status write(const char* buf, size_t n) override { return pipe_->write(buf, n); }
  Status close() override;

 private:
  std::shared_ptr<Pipe> pipe_;
  std::jthread upload_;
  std::shared_ptr<std::optional<Error>> outcome_;  // written by the upload before it ends
  bool closed_ = false;
};

}  // namespace tarnwick::storage::s3
