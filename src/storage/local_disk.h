// LocalDiskObjectStore: the "local" provider. Buckets are directories under one root,
// objects are plain files, and an object's metadata lives in a JSON sidecar named after
// it with "-localdisk-metadata.json" appended. Recording files that other programs drop
// under the root are objects without any import step.
//
// Every bucket, path and list prefix is confined to the root: one that leads outside it
// (through "..", an absolute path or a symbolic link) is refused before any file is
// touched. Each operation resolves its path once beneath a handle of the root that the
// store holds (RootDir) and then works on the descriptors it got, so a link swapped in
// while it runs cannot lead it out. Only regular files are objects: a FIFO, socket or
// device is never waited on. Objects and sidecars are written under a temporary name in
// the same directory and renamed into place once complete and synced, so a failed write
// never leaves a partial object behind.
//
// Safe for concurrent use: labels and notifications are guarded by mu_; file operations
// take no lock (callers must not write, or delete, an object that is being written).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/local_file.h"
#include "storage/object_store.h"

namespace tarnwick::storage {

inline constexpr std::string_view kMetadataSuffix = "-localdisk-metadata.json";

// Where object-written events go.
class PubSubTopic {
 public:
  virtual ~PubSubTopic() = default;
  virtual Status Publish(const Context& ctx, std::string_view data) = 0;
};
using TopicMap = std::map<std::string, std::shared_ptr<PubSubTopic>>;

class LocalDiskObjectStore final : public ObjectStore {
 public:
  Status AddNotification(const Context& ctx, const std::string& bucket,
                         const std::string& topic) override;
  Status Copy(const Context& ctx, const Object& source, const Object& destination) override;
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& path) override;
  // Compares and unlinks within one directory handle; only the moment between the
  // comparison and the unlink stays open (a file renamed onto the path then is deleted).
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
  // Sweeps the bucket's folders for partial files that no running write holds (see
  // AtomicFile); a missing bucket holds none. Folders it cannot read are logged and skipped.
  Result<RemovedWrites> RemoveAbandonedWrites(const Context& ctx,
                                              const std::string& bucket) override;
  std::string Scheme() const override { return "file"; }
  Result<std::string> Sign(const std::string& bucket, const std::string& path,
                           const std::string& method) override;
  Result<Stats> Stat(const Context& ctx, const std::string& bucket,
                     const std::string& path) override;
  // The open file's own status when stream is one of this store's files.
  Result<Stats> StatOpened(const Context& ctx, const std::string& bucket, const std::string& path,
                           const ReadSeekCloser& stream) override;

  // The bucket's label value, or "" when the bucket or the key has none.
  std::string Label(const std::string& bucket, const std::string& key) const;

  const std::string& root() const { return root_; }

 private:
  friend Result<std::shared_ptr<LocalDiskObjectStore>> NewLocalDiskObjectStore(const Context&,
                                                                               const std::string&,
                                                                               TopicMap);
  LocalDiskObjectStore(std::string root, RootDir rootDir, TopicMap topics)
      : root_(std::move(root)), rootDir_(std::move(rootDir)), topics_(std::move(topics)) {}

  // bucket/path below the root, or the refusal of a path that climbs out by its spelling.
  Result<BeneathPath> beneath(const std::string& bucket, const std::string& path) const;
  // Refuses p when it leads outside the root (an entry that does not exist yet is fine).
  Status confine(const BeneathPath& p) const;
  // Refuses the entry p of the directory dir when it is a link that leads outside.
  Status refuseLinkOut(int dir, const BeneathPath& p) const;
  // The directory holding p, created as needed, ready for p (and its sidecar) to be written.
  Result<FileDescriptor> writableParent(const BeneathPath& p) const;

  Status putObject(const Context& ctx, const std::string& bucket, const std::string& path,
                   Reader& data, const std::vector<std::string>& metadata);
  Status copyObject(const Context& ctx, const Object& source, const Object& destination);
  Status deleteObject(const Context& ctx, const std::string& bucket, const std::string& path);
  Status deleteUnchanged(const Context& ctx, const std::string& bucket, const std::string& path,
                         const Stats& expected);
  Result<std::unique_ptr<ReadSeekCloser>> openAt(const std::string& bucket, const std::string& path,
                                                 int64_t offset);
  Result<std::vector<Object>> listObjects(const std::string& bucket, const std::string& prefix);
  Result<MetadataMap> readMetadata(const Context& ctx, const std::string& bucket,
                                   const std::string& path);
  Result<Stats> statObject(const std::string& bucket, const std::string& path);

  const std::string root_;
  const RootDir rootDir_;  // the handle every path is resolved beneath
  const TopicMap topics_;

  mutable std::shared_mutex mu_;
  std::map<std::string, NotificationMap> notifications_;              // guarded by mu_
  std::map<std::string, std::map<std::string, std::string>> labels_;  // guarded by mu_
};

// Ensures root exists (its EnsureDir error is returned as is) and builds the store.
Result<std::shared_ptr<LocalDiskObjectStore>> NewLocalDiskObjectStore(const Context& ctx,
                                                                      const std::string& root,
                                                                      TopicMap topics);

}  // namespace tarnwick::storage
