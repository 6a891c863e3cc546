// AzureBlobWriteCloser: the writer NewWriter returns, and Put's block upload. It fills a
// block buffer, stages each full block with Put Block under a fresh 16-character block
// ID, and at close stages the rest and commits the block list (with the blob's
// metadata). The first failure is latched: a later close then succeeds without
// committing, so no partial blob is ever created. planBlocks sizes the blocks so that a
// blob of known size fits the service's block count. One task at a time.
#pragma once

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
