// AzureBlobWriteCloser: the writer NewWriter returns, and Put's block upload. It fills a
// block buffer, stages each full block with Put Block under a fresh 16-character block
// ID, and at close stages the rest and commits the block list (with the blob's
// metadata). The first failure is latched: a later close then succeeds without
// committing, so no partial blob is ever created. planBlocks sizes the blocks so that a
// blob of known size fits the service's block count. One task at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/azure/azure_store.h"

namespace tarnwick::storage::azure {

// The service's limits on a block blob built from blocks.
inline constexpr int64_t kMaxBlocks = 50000;
inline constexpr int64_t kMaxBlockSize = int64_t{4000} << 20;
inline constexpr int64_t kMaxBlobSize = kMaxBlocks * kMaxBlockSize;  // about 190.7 TiB

// Blocks of blockSize bytes (a whole number of MiB once it had to grow), at most
// maxBlocks of them.
struct BlockPlan {
  int64_t blockSize = 0;
  int64_t maxBlocks = kMaxBlocks;
  bool operator==(const BlockPlan&) const = default;
};

// The plan for a blob of `size` bytes: blocks of at least `blockSize`, grown so that the
// blob fits in maxBlocks. nullopt keeps blockSize; the writer then fails before staging
// block maxBlocks + 1. A size above kMaxBlobSize (in maxBlocks blocks), or a negative
// one, is an error.
Result<BlockPlan> planBlocks(std::optional<int64_t> size, int64_t blockSize,
                             int64_t maxBlocks = kMaxBlocks);

// Put Block: stages body as the block `id` of the blob.
Status stageBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                  const std::string& blob, const std::string& id, std::string_view body);
// Put Block List: commits the blocks, in order, as the blob with its metadata.
Status commitBlocks(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, const std::vector<std::string>& ids,
                    const MetadataMap& metadata);

// The block ID of block `index` of a resumable upload: a digest of the block's bytes and
// the index, the same length for every block, in Base64. The next attempt finds the
// blocks it can keep by them: one staged under this ID holds these bytes at this place.
std::string resumableBlockID(std::string_view block, int64_t index);
// A fresh token for the state of a resumable upload: 16 random hexadecimal digits. It
// marks the attempt in the state only; block IDs come from the blocks' bytes.
std::string newBlockNonce();

// The uncommitted blocks the service holds for a blob, by ID, with their sizes. A blob
// without any is not an error.
Result<std::map<std::string, int64_t>> uncommittedBlocks(const Context& ctx,
                                                         AzureObjectStore& store,
                                                         const std::string& container,
                                                         const std::string& blob);

// Put that resumes (ObjectStore::PutResumable): blocks of the plan's size carry the IDs of
// resumableBlockID; the next call with the same `state` asks the service for the
// uncommitted blocks (Get Block List), reads the source again and stages only the blocks
// whose IDs are missing, then commits the full list. A state that names another blob is
// discarded untouched. Blocks left by an abandoned attempt are never deleted: the service discards
// uncommitted blocks by itself after a week. Only for a stream of known size longer than
// one block (a shorter one goes out as one Put Blob, with nothing to resume).
Status putResumable(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, ReadSeekCloser& data, const MetadataMap& metadata,
                    const UploadStateFile& state);

class AzureBlobWriteCloser final : public WriteCloser {
 public:
  AzureBlobWriteCloser(const Context& ctx, AzureObjectStore& store, std::string container,
                       std::string blob, MetadataMap metadata, size_t blockSize = kWriterBlockSize,
                       int64_t maxBlocks = kMaxBlocks);

  Status write(const char* buf, size_t n) override;
  Status close() override;

  const std::vector<std::string>& blockIDs() const { return blockIDs_; }
  // Whether close() committed the block list.
  bool committed() const { return committed_; }

 private:
  Status flushActiveBlock();

  Context ctx_;
  AzureObjectStore& store_;
  std::string container_;
  std::string blob_;
  MetadataMap metadata_;
  std::string block_;
  std::vector<std::string> blockIDs_;
  size_t offset_ = 0;
  int64_t maxBlocks_;
  std::optional<Error> err_;
  bool committed_ = false;
};

}  // namespace tarnwick::storage::azure
