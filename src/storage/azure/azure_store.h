// AzureObjectStore: the "azure" ObjectStore on Azure Blob Storage over the Blob service
// REST API. Containers are buckets, blob names are paths. Requests are authorized with
// the account key (SharedKey) when one is configured, else with a bearer token from the
// token credential. Blob and container addresses are built from the configured service
// URL. Safe for concurrent use; the readers and writers it returns belong to one task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/retry.h"
#include "storage/azure/azure_options.h"
#include "storage/azure/credential.h"
#include "storage/azure/shared_key.h"
#include "storage/object_store.h"

namespace tarnwick::storage::azure {

// Block size of the writer returned by NewWriter.
inline constexpr size_t kWriterBlockSize = 1024 * 1024;
// Block size of Put's streamed upload; a stream shorter than one block is sent as a
// single Put Blob.
inline constexpr size_t kPutBlockSize = 8 * 1024 * 1024;

// A block ID: ten random ASCII letters in standard Base64, 16 characters.
std::string newBlockID();

class AzureObjectStore final : public ObjectStore {
 public:
  // cred may be null when the options carry an account key.
  AzureObjectStore(AzureOptions options, std::shared_ptr<TokenCredential> cred,
                   std::shared_ptr<http::Client> client);

  Status AddNotification(const Context& ctx, const std::string& bucket,
                         const std::string& topic) override;
  Status Copy(const Context& ctx, const Object& source, const Object& destination) override;
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& path) override;
  // One Get Blob Properties, then Delete Blob with If-Match on the ETag it gave (the
  // service refuses a changed blob with 412 ConditionNotMet).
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
  std::string Scheme() const override { return "https"; }
  Result<std::string> Sign(const std::string& bucket, const std::string& path,
                           const std::string& method) override;
  Result<Stats> Stat(const Context& ctx, const std::string& bucket,
                     const std::string& path) override;

  const AzureOptions& options() const { return options_; }
  std::string blobURL(const std::string& container, const std::string& blob) const;
  std::string containerURL(const std::string& container) const;

  // One authorized Blob service request; a status outside ok is an error carrying the
  // service's error code. An idempotent request is retried (authorized anew each time)
  // when it fails for a passing reason. Used by the writer too.
  Result<http::Response> call(const Context& ctx, const http::Request& req, std::vector<int> ok,
                              bool idempotent = true);
  Result<std::unique_ptr<http::ResponseBody>> openCall(const Context& ctx, const http::Request& req,
                                                       std::vector<int> ok);
  // How failed requests are retried (tests shorten the pauses).
  http::RetryPolicy& retryPolicy() { return retry_; }
  Status authorize(const Context& ctx, http::Request& req);

 private:
  Status doPut(const Context& ctx, const std::string& bucket, const std::string& path, Reader& data,
               const MetadataMap& metadata);
  // One Put Blob of bytes, with their MD5 for the service to verify (sent again while it
  // finds them damaged on arrival, up to kDamagedBlockAttempts times).
  Status putBlob(const Context& ctx, const std::string& bucket, const std::string& path,
                 const MetadataMap& metadata, std::string_view bytes);
  Result<std::unique_ptr<ReadSeekCloser>> doGetAt(const Context& ctx, const std::string& bucket,
                                                  const std::string& path, int64_t offset);
  // Stat's answer and the blob's ETag.
  Result<std::pair<Stats, std::string>> doStat(const Context& ctx, const std::string& bucket,
                                               const std::string& path);
  // Delete Blob, only while the blob has the ETag ifMatch when that is not empty.
  Status deleteBlob(const Context& ctx, const std::string& bucket, const std::string& path,
                    const std::string& ifMatch);
  Result<MetadataMap> doMetadata(const Context& ctx, const std::string& bucket,
                                 const std::string& path);
  Result<std::vector<Object>> doList(const Context& ctx, const std::string& bucket,
                                     const std::string& prefix);
  Status doCopy(const Context& ctx, const Object& source, const Object& destination);
  Result<std::string> doSign(const std::string& bucket, const std::string& path,
                             const std::string& method);
  Result<http::Response> properties(const Context& ctx, const std::string& bucket,
                                    const std::string& path);

  AzureOptions options_;  // serviceURL without a trailing '/'
  // From the options' account name and key, when there is a key.
  std::optional<SharedKeyCredential> sharedKey_;
  std::shared_ptr<TokenCredential> cred_;
  http::RetryPolicy retry_;
  std::shared_ptr<http::Client> client_;
};

// The Blob service's error for a reply: its code (x-ms-error-code or the XML body) and
// status as a ServiceError detail.
Error blobServiceError(const http::Request& req, const http::Response& resp);

// Metadata names become x-ms-meta-* headers: names must be C# identifiers and values
// printable ASCII, or the request is refused before it is sent.
Status checkMetadata(const MetadataMap& metadata);
void addMetadataHeaders(http::Request& req, const MetadataMap& metadata);

}  // namespace tarnwick::storage::azure
