// The S3 REST client shared by the "aws" and "s3_compatible" stores: one method per
// service operation, each request signed with our SigV4 signer and sent over the pooled
// HTTP client; requests that are safe to send again are retried when they fail for a
// passing reason (each attempt signed anew). Service errors become Errors carrying a ServiceError
// detail (the S3 error code and HTTP status), so StorageError answers kind questions from them; a
// bare 404 to a HEAD gets the code the owning store's client library would report.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/retry.h"
#include "storage/object_store.h"
#include "storage/s3/credentials.h"
#include "storage/s3/sigv4.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::storage::s3 {

struct S3ClientConfig {
  // Base URL of the service ("http://127.0.0.1:7480"); addressed path-style. Empty means
  // Amazon S3 in the region, addressed as awsAddress says.
  std::string endpoint;
  std::string region = "us-east-1";
  std::shared_ptr<CredentialsProvider> credentials;
  // The code given to a HEAD answered by a 404 without a body.
  std::string bareNotFoundCode = "NotFound";
  http::ClientOptions http = storeClientOptions();
  http::RetryPolicy retry;
};

struct HeadObjectResult {
  std::optional<int64_t> contentLength;
  std::optional<TimePoint> lastModified;
  MetadataMap metadata;  // user metadata, names as the service returned them
  std::string etag;
};

struct ListedObject {
  std::string key;
  TimePoint lastModified{};
  int64_t size = 0;
};

struct ListPage {
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string nextContinuationToken;
};

struct CompletedPart {
  std::string etag;
  int64_t partNumber = 0;
  // The part's CRC32C and length, for the checksum of the whole object.
  uint32_t crc32c = 0;
  int64_t size = 0;
};

// One part of an unfinished multipart upload, as ListParts reports it.
struct StoredPart {
  int64_t partNumber = 0;
  std::string etag;
  int64_t size = 0;
  // Listed by services that keep the checksums parts were sent with.
  std::optional<uint32_t> crc32c;
};

// How a body's integrity travels: its CRC32C always goes in x-amz-checksum-crc32c (and the
// answer's echo of it must agree). The payload is signed with its SHA-256 too, which every
// service checks, unless the service is known to verify the CRC32C itself: then it goes
// unsigned, so that the bytes are not hashed a second time.
struct BodyChecksum {
  uint32_t crc32c = 0;
  bool serviceVerifies = false;
};

// A multipart upload begun with checksums: its ID, and whether the service's answer showed
// that it verifies them (it named the algorithm back).
struct StartedUpload {
  std::string uploadId;
  bool checksumsVerified = false;
};

using Tags = std::vector<std::pair<std::string, std::string>>;

class S3Client {
 public:
  explicit S3Client(S3ClientConfig config);

  Result<HeadObjectResult> headObject(const Context& ctx, const std::string& bucket,
                                      const std::string& key);
  // The object's body as a stream; range is a Range header value ("bytes=5-") or empty.
  // A non-empty ifMatch (an ETag) is sent as If-Match: another object there then fails
  // with 412. The stream's response() holds the status (200 or 206) and headers.
  Result<std::unique_ptr<http::ResponseBody>> getObject(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& key,
                                                        const std::string& range,
                                                        const std::string& ifMatch = "");
  Status putObject(const Context& ctx, const std::string& bucket, const std::string& key,
                   std::string_view body, const MetadataMap& metadata,
                   std::optional<BodyChecksum> checksum = std::nullopt);
  Result<std::string> createMultipartUpload(const Context& ctx, const std::string& bucket,
                                            const std::string& key, const MetadataMap& metadata);
  // A multipart upload whose whole object gets a CRC32C (x-amz-checksum-type FULL_OBJECT),
  // where the service keeps one; its parts must then carry theirs.
  Result<StartedUpload> createChecksummedUpload(const Context& ctx, const std::string& bucket,
                                                const std::string& key,
                                                const MetadataMap& metadata);
  // The part's ETag.
  Result<std::string> uploadPart(const Context& ctx, const std::string& bucket,
                                 const std::string& key, const std::string& uploadId,
                                 int64_t partNumber, std::string_view body,
                                 std::optional<BodyChecksum> checksum = std::nullopt);
  Result<std::string> uploadPartCopy(const Context& ctx, const std::string& bucket,
                                     const std::string& key, const std::string& uploadId,
                                     int64_t partNumber, const std::string& copySource,
                                     const std::string& range);
  // With wholeCrc32c (an upload of createChecksummedUpload that the service verifies), the
  // object's checksum goes along and the service's answer must name the same.
  Status completeMultipartUpload(const Context& ctx, const std::string& bucket,
                                 const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts,
                                 std::optional<uint32_t> wholeCrc32c = std::nullopt);
  // Every part the service holds for the upload, across all pages of the listing. An
  // upload the service does not know fails with the code "NoSuchUpload" (Amazon S3) or
  // "NoSuchKey" (radosgw).
  Result<std::vector<StoredPart>> listParts(const Context& ctx, const std::string& bucket,
                                            const std::string& key, const std::string& uploadId);
  Status abortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& uploadId);
  Result<ListPage> listObjectsV2(const Context& ctx, const std::string& bucket,
                                 const std::string& prefix, const std::string& continuationToken,
                                 int maxKeys = 0);
  // With ifMatch (an entity tag), only while the object still has that tag: Amazon S3
  // refuses otherwise (412 PreconditionFailed). Services without conditional deletes
  // ignore the header and delete whatever is there (radosgw 16 does).
  Status deleteObject(const Context& ctx, const std::string& bucket, const std::string& key,
                      const std::string& ifMatch = "");
  // copySource is "bucket/key"; it is percent-encoded on the wire.
  Status copyObject(const Context& ctx, const std::string& bucket, const std::string& key,
                    const std::string& copySource);
  Status createBucket(const Context& ctx, const std::string& bucket, const std::string& acl);
  Status putBucketTagging(const Context& ctx, const std::string& bucket, const Tags& tags);
  Status putObjectTagging(const Context& ctx, const std::string& bucket, const std::string& key,
                          const Tags& tags);
  Result<Tags> getObjectTagging(const Context& ctx, const std::string& bucket,
                                const std::string& key);
  // A presigned GET URL valid for lifetime.
  Result<std::string> presignGetObject(const std::string& bucket, const std::string& key,
                                       std::chrono::seconds lifetime) {
    return presign("GET", bucket, key, lifetime);
  }
  Result<std::string> presign(const std::string& method, const std::string& bucket,
                              const std::string& key, std::chrono::seconds lifetime);

  struct Call;

 private:
  struct Target {
    std::string host;
    std::string baseUrl;  // scheme://host
    std::string path;     // canonical path
  };
  Target target(const std::string& bucket, const std::string& key) const;
  Result<http::Request> sign(const Context& ctx, const Call& call, const std::string& payloadHash,
                             std::string& url) const;
  Result<std::string> createUpload(const Context& ctx, Call& call, http::Response* answer);
  Result<http::Response> send(const Context& ctx, const Call& call);

  const S3ClientConfig config_;
  std::string scheme_;
  std::string endpointHost_;
  http::Client http_;
};

// Where a request for bucket/key goes on Amazon S3 in region: virtual-host style
// (bucket.s3.REGION.amazonaws.com/key), or path style (s3.REGION.amazonaws.com/bucket/key)
// for a bucket whose name has dots. path is canonical (percent-encoded).
struct AwsAddress {
  std::string host;
  std::string path;
  bool operator==(const AwsAddress&) const = default;
};
AwsAddress awsAddress(const std::string& region, const std::string& bucket, const std::string& key);

// The error of an answer whose checksum differs from what was sent: the body was damaged on
// the way, so it is sent again (code "BadDigest", as the services say it).
Error checksumMismatchError(std::string_view operation, std::string_view sent,
                            std::string_view answered);
// True for a service's refusal of a body that arrived damaged (its hash or checksum differs
// from the one signed or sent): sending the same bytes again may succeed.
bool damagedBody(const Error& err);

// An S3 error answer as an Error with a ServiceError detail. body may be empty.
Error serviceError(std::string_view operation, long status, std::string_view body,
                   std::string_view bareCode);

// "Tue, 15 Nov 1994 08:12:31 GMT".
using http::parseHttpDate;

// The deletion behind DeleteIfUnchanged of both S3 stores: `found` is what a HEAD just
// told (stats and entity tag). A changed object is left alone (kObjectChanged); otherwise
// the delete is sent on the entity tag, and a refused condition is told apart from other
// failures, which mapError turns into the store's own error.
Status deleteIfUnchanged(const Context& ctx, S3Client& client, ObjectStore& store,
                         const std::string& bucket, const std::string& path, const Stats& expected,
                         const std::pair<Stats, std::string>& found,
                         const std::function<Error(const Error&)>& mapError);

}  // namespace tarnwick::storage::s3
