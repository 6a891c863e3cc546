// The managed upload behind Put of both S3 stores: the stream is read part by part; a
// stream that fits in one part becomes a single PutObject, a longer one a multipart
// upload whose parts go out on a few worker threads while the next part is read. The
// part size grows with the stream's size when the stream knows it (planParts), so that
// any object up to the service's 5 TiB fits in its 10,000 parts; the parts held in
// memory at once are bounded by kUploadMemoryBudget (at least one part, whatever its
// size). A failed upload is aborted so no partial object is left behind. One call per
// upload; the client is shared.
#pragma once

#include <cstdint>
#include <string>

#include "storage/object_store.h"
#include "storage/s3/s3_client.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::storage::s3 {

// The service's multipart limits: every part but the last at least kMinPartSize, none
// above kMaxPartSize, at most kMaxParts parts, an object of at most kMaxObjectSize.
inline constexpr int64_t kMinPartSize = 5 * int64_t{1024 * 1024};
inline constexpr int64_t kMaxPartSize = int64_t{5} << 30;
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int64_t kMaxObjectSize = int64_t{5} << 40;
// The part buffers one upload may hold at once; a part bigger than this is held alone.
inline constexpr int64_t kUploadMemoryBudget = int64_t{128} << 20;

struct UploadOptions {
  // The part size for a stream of unknown size, and the least one for a known size.
  int64_t partSize = kMinPartSize;
  int concurrency = 5;
  // The service's part limit (lowered by tests).
  int64_t maxParts = kMaxParts;
};

// How an upload is cut: parts of partSize (a whole number of MiB once it had to grow),
// at most buffers of them in memory (read ahead or being sent), workers sending at once.
struct PartPlan {
  int64_t partSize = kMinPartSize;
  int buffers = 1;
  int workers = 1;
  int64_t maxParts = kMaxParts;
  bool operator==(const PartPlan&) const = default;
};

// The plan for a stream of `size` bytes (nullopt: unknown, then options.partSize is kept
// and an upload that would need part maxParts + 1 fails before sending it). A size above
// kMaxObjectSize, or a negative one, is an error.
Result<PartPlan> planParts(std::optional<int64_t> size, const UploadOptions& options);

// The error of a stream that outgrew maxParts parts of partSize bytes.
Error tooManyPartsError(int64_t maxParts, int64_t partSize);

// Reads data to its end and stores it as bucket/key with the given user metadata; the CRC32C
// of the object stored. Every part carries its CRC32C, which the service's answer must
// agree with; a part whose body the service found damaged is sent again.
Result<uint32_t> managedUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                               const std::string& key, Reader& data, const MetadataMap& metadata,
                               const UploadOptions& options = {});

// managedUpload that can resume (ObjectStore::PutResumable): a multipart upload saves its
// upload ID in `state` before its first part goes out; the next call for the same state
// asks the service which parts it holds (ListParts) and sends only the others; a held part
// is kept only when its listed checksum (or else its ETag, an MD5) matches the same range of
// today's source, which is read for that. A source that changed, or a part size that no longer
// fits, aborts the old upload and starts afresh; an upload the service no longer knows
// (NoSuchUpload; NoSuchKey from radosgw) starts afresh. A failure keeps the upload and its state;
// success removes the state. A stream of unknown size, or one that fits in one part, is not
// resumable and goes through managedUpload.
Result<uint32_t> resumableUpload(const Context& ctx, S3Client& client, const std::string& bucket,
                                 const std::string& key, ReadSeekCloser& data,
                                 const MetadataMap& metadata, const UploadStateFile& state,
                                 const UploadOptions& options = {});

// Reads until buf holds size bytes or the stream ends; the bytes read.
Result<size_t> readPart(Reader& data, std::string& buf, size_t size);

// Aborts a multipart upload on a context that outlives the caller's cancellation, so
// that a cancelled upload still cleans up; failures are logged ("failed to abort
// upload: %s").
void abortQuietly(const Context& ctx, S3Client& client, const std::string& bucket,
                  const std::string& key, const std::string& uploadId);

}  // namespace tarnwick::storage::s3
