// AzureBlobWriteCloser: the writer NewWriter returns, and Put's block upload. It fills a
// block buffer, stages each full block with Put Block under a fresh 16-character block
// ID, and at close stages the rest and commits the block list (with the blob's
// metadata). The first failure is latched: a later close then succeeds without
// committing, so no partial blob is ever created. planBlocks sizes the blocks so that a
// blob of known size fits the service's block count. One task at a time.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/azure/azure_store.h"
#include "util/checksum.h"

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

// Staged blocks go out a few at a time (kBlockConcurrency), each from one of the buffers
// kBlockMemoryBudget affords (at least one): for 8 MiB blocks three, all in flight, the
// next block read as soon as one has gone (a read from the page cache takes milliseconds;
// a fourth buffer bought no time and 8 MiB more memory).
inline constexpr int kBlockConcurrency = 3;
inline constexpr int64_t kBlockMemoryBudget = int64_t{24} << 20;
// How often a block the service found damaged on arrival is sent before the upload fails.
inline constexpr int kDamagedBlockAttempts = 3;

// Whether a refused Put Block (or Put Blob) says that the bytes arrived other than sent:
// their MD5 did not match the Content-MD5 the request carried.
bool arrivedDamaged(const Error& err);

// Put Block: stages body as the block `id` of the blob, with its MD5 (digest) in
// Content-MD5, which the service verifies; a digest the service answers with must match.
Status stageBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                  const std::string& blob, const std::string& id, std::string_view body,
                  const std::array<uint8_t, 16>& digest);
Status stageBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                  const std::string& blob, const std::string& id, std::string_view body);
// stageBlock, sent again while the service finds the block damaged on arrival, up to
// kDamagedBlockAttempts times; then the error says so. `index` names the block in messages.
Status stageVerifiedBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                          const std::string& blob, const std::string& id, int64_t index,
                          std::string_view body, const std::array<uint8_t, 16>& digest);
// Put Block List: commits the blocks, in order, as the blob with its metadata.
Status commitBlocks(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, const std::vector<std::string>& ids,
                    const MetadataMap& metadata);
// Get Blob Properties: the blob must be `length` bytes long and record `checksum` under
// kChecksumMetadataKey.
Status checkCommitted(const Context& ctx, AzureObjectStore& store, const std::string& container,
                      const std::string& blob, int64_t length, const std::string& checksum);

// The block ID of block `index` of a resumable upload: a digest of the block's bytes and
// the index, the same length for every block, in Base64. The next attempt finds the
// blocks it can keep by them: one staged under this ID holds these bytes at this place.
std::string resumableBlockID(std::string_view block, int64_t index);
std::string resumableBlockID(const std::array<uint8_t, 16>& md5, int64_t index);

// One block of an upload as it was sent (or kept from an earlier attempt).
struct StagedBlock {
  std::string id;
  std::array<uint8_t, 16> md5{};
  uint32_t crc32c = 0;
  int64_t length = 0;
  bool kept = false;  // the service held it already; it was not sent
};

// What stageBlocks reads and may skip.
struct BlockSource {
  // The bytes to read when known (the source must hold them all); else to the end.
  std::optional<int64_t> size;
  // Blocks the service holds (by ID, with their sizes): those are kept, not sent. May be null.
  const std::map<std::string, int64_t>* staged = nullptr;
  // When set, a stream that ends within its first block goes to it (one Put Blob) and
  // nothing is staged.
  std::function<Status(std::string_view)> whole;
};

// Reads data in blocks of the plan's size and stages them with IDs of resumableBlockID,
// several at a time from reused buffers; the blocks in order (none after `whole` took the
// stream). The first failure stops the reading and is returned once every block in flight
// has ended.
Result<std::vector<StagedBlock>> stageBlocks(const Context& ctx, AzureObjectStore& store,
                                             const std::string& container, const std::string& blob,
                                             Reader& data, const BlockPlan& plan,
                                             const BlockSource& source);
// Commits the blocks with the metadata and the CRC32C of all their bytes (under
// kChecksumMetadataKey), then checks that the blob the service describes is as long as
// they are and carries that checksum.
Status commitStaged(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, const std::vector<StagedBlock>& blocks,
                    const MetadataMap& metadata);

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
// discarded untouched. A kept block's range of the committed blob is read back and must
// hold the source's bytes, or every block is staged again and committed anew. Blocks left by an
// abandoned attempt are never deleted: the service discards uncommitted blocks by itself after a
// week. Only for a stream of known size longer than one block (a shorter one goes out as one Put
// Blob, with nothing to resume).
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
  Crc32c checksum_;  // of every byte staged
  size_t offset_ = 0;
  int64_t maxBlocks_;
  std::optional<Error> err_;
  bool committed_ = false;
};

}  // namespace tarnwick::storage::azure
