// The managed upload behind Put of both S3 stores: the stream is read part by part; a
// stream that fits in one part becomes a single PutObject, a longer one a multipart
// upload whose parts go out on a few worker threads while the next part is read. Memory
// stays bounded by (concurrency + 2) parts whatever the object's size; a failed upload
// is aborted so no partial object is left behind. One call per upload; the client is
// shared.
#pragma once

#include <cstdint>
#include <string>

#include "storage/object_store.h"
#include "storage/s3/s3_client.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage::s3 {

inline constexpr int64_t kMinPartSize = 5 * 1024 * 1024;

struct UploadOptions {
  int64_t partSize = kMinPartSize;
  int concurrency = 5;
};

// Reads data to its end and stores it as bucket/key with the given user metadata.
Status managedUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                     const std::string& key, Reader& data, const MetadataMap& metadata,
                     const UploadOptions& options = {});

// Reads until buf holds size bytes or the stream ends; the bytes read.
Result<size_t> readPart(Reader& data, std::string& buf, size_t size);

// Aborts a multipart upload on a context that outlives the caller's cancellation, so
// that a cancelled upload still cleans up; failures are logged ("failed to abort
// upload: %s").
void abortQuietly(const Context& ctx, S3Client& client, const std::string& bucket,
                  const std::string& key, const std::string& uploadId);

}  // namespace tarnwick::storage::s3
