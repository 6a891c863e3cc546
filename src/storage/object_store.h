// The object store contract shared by every storage provider: the ObjectStore interface,
// its records, the StorageError that every failed store operation returns, the error
// kinds callers test with isKind() and the metadata-list rule. Each provider keeps its own
// options in its own folder.
// Stores are built once at start-up and shared by every task, so each implementation
// must be safe for concurrent use; the streams they return belong to one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "storage/upload_state.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"
#include "util/os_error.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::storage {

// Error kinds that callers test. The first three are the ones the controller relies on.
inline constexpr ErrorKind kObjectNotFound{"object does not exist"};
inline constexpr ErrorKind kBucketNotFound{"bucket does not exist"};
inline constexpr ErrorKind kDirectoryNotEmpty{"directory is not empty"};
using tarnwick::kSeekNegative;  // shared with the generic streams of util/io.h
inline constexpr ErrorKind kSeekPastEnd{"seek would move cursor past end of object"};
inline constexpr ErrorKind kNotImplemented{"not implemented"};
// DeleteIfUnchanged, or a reader checking its object, found another object than the one
// expected at the path.
inline constexpr ErrorKind kObjectChanged{"object is not the one expected"};
// The file system holding the object has not enough free space for it (less than its
// size and the room that must stay free for other writers), or ran out while writing it.
inline constexpr ErrorKind kInsufficientSpace{"not enough space"};
// The store refused the object's name (too long, or holding what it does not take): the
// same name can never succeed.
inline constexpr ErrorKind kInvalidObjectName{"invalid object name"};
// The path names a FIFO, socket, device or directory: never opened as an object, so that
// nothing waits on it; the recordings API answers 400.
inline constexpr ErrorKind kNotRegularFile{"not a regular file"};

// What a store holds after an upload is not the source's bytes (its checksum differs, or the
// service refused the bytes it got as damaged): the upload is to be sent again from its
// source, never counted as stored.
inline constexpr ErrorKind kChecksumMismatch{"stored bytes differ from the source's"};
// kSeekNegative carries a different text in util/io.h; stores report it with this one.
Error seekNegativeError();

// Provider names, as accepted by LoadObjectStore and carried by StorageError.
inline constexpr std::string_view kProviderLocal = "local";
inline constexpr std::string_view kProviderAWS = "aws";
inline constexpr std::string_view kProviderS3Compatible = "s3_compatible";
inline constexpr std::string_view kProviderAzure = "azure";
inline constexpr std::string_view kProviderGoogleCloud = "google_cloud";

// Detail attached by the cloud providers to the typed error a service returned: its
// error code ("NoSuchKey", "BlobNotFound") and HTTP status. clientInternal marks an error
// produced inside a client library rather than sent by the service.
struct ServiceError {
  std::string code;
  int httpStatus = 0;
  bool clientInternal = false;
};
// The Cloud Storage client's own "does not exist" errors.
inline constexpr ErrorKind kGCSObjectNotExist{"storage: object doesn't exist"};
inline constexpr ErrorKind kGCSBucketNotExist{"storage: bucket doesn't exist"};

// Detail that marks an Error as a StorageError and names its provider.
struct StorageErrorInfo {
  std::string provider;
};

// A StorageError: its message is the cause's message unchanged; the cause stays
// reachable. The provider decides, from the cause, which of the store's error kinds the
// error matches (the local provider: a missing file is both a missing object and a
// missing bucket; S3: the service's error code; ...), so that isKind() gives the
// provider's answer. Any other kind matches when the cause is, or wraps, it.
Error StorageError(std::string_view provider, const Error& cause);

// True when a failed request may succeed if sent again: no answer or a broken one, or a
// service error with a passing status (5xx, 429, 408) or a throttling code.
bool transientError(const Error& err);
// The provider of a StorageError, or nullptr when err is not one.
const std::string* storageErrorProvider(const Error& err);

// An object reference.
struct Object {
  std::string Bucket;
  std::string Path;
  TimePoint Created{};
  TimePoint Updated{};

  // Bucket and Path joined with "/" and cleaned lexically.
  std::string String() const;
  bool operator==(const Object&) const = default;
};

// Which file a local object is. A file stays the same file while its device, inode and
// modification time stay (with its size): chmod, chown, a hard link, an extended
// attribute or a read move only the change time, which therefore says nothing about
// which file is there.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  TimePoint Modified{};
  bool operator==(const FileIdentity&) const = default;
};

struct Stats {
  int64_t SizeBytes = 0;
  // The same value for an unchanged object every time; its meaning is the provider's.
  TimePoint CreationTime{};
  // Set by the local store, whose CreationTime is the file's change time.
  std::optional<FileIdentity> File = std::nullopt;
  bool operator==(const Stats&) const = default;
};

// True when found (what Stat reports now) is the object that was described as indexed.
// The size must match; then, where both carry a FileIdentity, it alone decides. An
// indexed description without one (a cloud object, or a local file indexed before
// identities were kept) matches an equal CreationTime, or a local file not modified since
// that time: only the change time of such a file can have moved.
bool sameObject(const Stats& indexed, const Stats& found);

// One subscription of a topic to a bucket's object-written events.
struct Notification {
  std::string Topic;
  std::string ID;
  bool operator==(const Notification&) const = default;
};

using MetadataMap = std::map<std::string, std::string>;
// The user-metadata member in which an upload records the CRC32C of all the object's bytes
// (crc32cBase64: the base64 of its four big-endian bytes), so that anyone can verify the
// stored object later against the recording. Stores that can still write metadata once the
// bytes are in (S3-compatible tags, a local sidecar, a blob's commit) or that keep the
// checksum themselves (a Cloud Storage resource) report it in Metadata with the caller's
// entries.
inline constexpr const char* kChecksumMetadataKey = "tarnwick_crc32c";
using NotificationMap = std::map<std::string, std::vector<Notification>>;

// Metadata and labels travel as one flat list: key, value, key, value. An odd count is
// refused with "metadata key/values must be even"; a repeated key keeps its last value.
Result<MetadataMap> metadataFromPairs(const std::vector<std::string>& pairs);

// The kObjectChanged error of DeleteIfUnchanged for the object shown as `shown`.
Error objectChangedError(const std::string& shown, const Stats& expected, const Stats& found);

// What RemoveAbandonedWrites removed.
struct RemovedWrites {
  int64_t files = 0;
  int64_t bytes = 0;  // the space they held
};

class ObjectStore;
// For the stores whose DeleteIfUnchanged sends a conditional delete: nullopt unless the
// service refused the condition (HTTP 412 in `err`). Then Stat tells what happened since
// the check: the object has gone (Stat's kObjectNotFound error, as some services refuse
// the condition of a missing object) or another one is there (kObjectChanged, with its
// Stats when Stat could read them).
std::optional<Error> refusedDeleteCondition(ObjectStore& store, const Context& ctx,
                                            const std::string& bucket, const std::string& path,
                                            const Stats& expected, const Error& err);

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual Status AddNotification(const Context& ctx, const std::string& bucket,
                                 const std::string& topic) = 0;
  // Only Bucket and Path of the two objects are used.
  virtual Status Copy(const Context& ctx, const Object& source, const Object& destination) = 0;
  // A missing object gives an error matching kObjectNotFound.
  virtual Status Delete(const Context& ctx, const std::string& bucket, const std::string& path) = 0;
  // Deletes the object only while it is still the one described by `expected` (as Stat
  // reported it when it was indexed; compared by sameObject). Another object at the
  // path is left alone with an error matching kObjectChanged; a missing one gives
  // kObjectNotFound. This default compares Stat's answer just before Delete, which leaves
  // the time between the two calls open; providers that can do better override it.
  virtual Status DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                   const std::string& path, const Stats& expected);
  // GetAt with offset 0.
  virtual Result<std::unique_ptr<ReadSeekCloser>> Get(const Context& ctx, const std::string& bucket,
                                                      const std::string& path) = 0;
  // The stream starts at offset; a negative offset counts back from the object's end.
  virtual Result<std::unique_ptr<ReadSeekCloser>> GetAt(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& path,
                                                        int64_t offset) = 0;
  virtual Result<std::vector<Object>> List(const Context& ctx, const std::string& bucket,
                                           const std::string& prefix) = 0;
  // Keys come back lowercased.
  virtual Result<MetadataMap> Metadata(const Context& ctx, const std::string& bucket,
                                       const std::string& path) = 0;
  virtual Status NewBucket(const Context& ctx, const std::string& bucket,
                           const std::vector<std::string>& labels) = 0;
  // The object exists only once close() of the returned stream succeeds. Errors of
  // write() and close() on it are plain errors, not StorageErrors.
  virtual Result<std::unique_ptr<WriteCloser>> NewWriter(
      const Context& ctx, const std::string& bucket, const std::string& path,
      const std::vector<std::string>& metadata) = 0;
  virtual Result<NotificationMap> Notifications(const Context& ctx, const std::string& bucket) = 0;
  // Reads data to its end and returns once the object is stored.
  virtual Status Put(const Context& ctx, const std::string& bucket, const std::string& path,
                     Reader& data, const std::vector<std::string>& metadata) = 0;
  // Put that survives being cut short: an upload that fails, is cancelled or dies with
  // the process, then is asked again with the same state file, checks with the service
  // what it already holds and sends only the rest. data is read from its current offset,
  // which must be its start. A changed source or an upload the service no longer knows
  // starts afresh; success forgets the state; a failure keeps it for the next attempt.
  // This default cannot resume and simply calls Put, which starts over.
  virtual Status PutResumable(const Context& ctx, const std::string& bucket,
                              const std::string& path, ReadSeekCloser& data,
                              const std::vector<std::string>& metadata,
                              const UploadStateFile& state) {
    (void)state;
    return Put(ctx, bucket, path, data, metadata);
  }
  // Gives up an unfinished upload that PutResumable saved (one kept too long). The default
  // has nothing to give up.
  virtual void AbortResumable(const Context& ctx, const UploadState& state) {
    (void)ctx;
    (void)state;
  }
  // Removes what writes into bucket left behind when the process making them died (the
  // local store's partial files that no running write holds). The other stores leave
  // nothing of the kind (an unfinished upload is the service's, see AbortResumable): this
  // default removes nothing.
  virtual Result<RemovedWrites> RemoveAbandonedWrites(const Context& ctx,
                                                      const std::string& bucket) {
    (void)ctx;
    (void)bucket;
    return RemovedWrites{};
  }
  virtual std::string Scheme() const = 0;
  virtual Result<std::string> Sign(const std::string& bucket, const std::string& path,
                                   const std::string& method) = 0;
  // Fails (kObjectNotFound) when the object is missing.
  virtual Result<Stats> Stat(const Context& ctx, const std::string& bucket,
                             const std::string& path) = 0;
  // Stat of the object that stream (from Get or GetAt of this store, for bucket and path)
  // reads. The local store asks the open file, so the answer describes the very bytes the
  // stream reads, whatever is at the path now; this default asks Stat of bucket and path.
  virtual Result<Stats> StatOpened(const Context& ctx, const std::string& bucket,
                                   const std::string& path, const ReadSeekCloser& stream) {
    (void)stream;
    return Stat(ctx, bucket, path);
  }
};

// The HTTP settings of the cloud stores' clients: the defaults, with a time limit of its own
// on every request with a body (a part, a block, a chunk, a whole object), scaled to the
// body's size and the upload bound, so that a peer taking the body at a trickle cannot hold
// an upload for ever; the store's retries then apply as to any other failure.
http::ClientOptions storeClientOptions(http::RequestDeadlines deadlines = {});

}  // namespace tarnwick::storage
