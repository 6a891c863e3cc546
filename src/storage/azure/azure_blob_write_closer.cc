/*
 * Stores blobs in Azure as staged blocks, which become the blob only when a block list naming them
 * is committed. There are two ways in. putResumable takes a seekable source of known size, plans
 * the blocks, keeps those an earlier attempt left staged, sends the others through a pipeline,
 * commits, and checks the result. AzureBlobWriteCloser takes bytes as they are written, stages
 * each full buffer in turn and commits in close(). Both stage through stageVerifiedBlock and
 * commit through commitBlocks, and both record the CRC32C of the whole stream in the blob's
 * metadata.
 */
#include "storage/azure/azure_blob_write_closer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "logging/log.h"
#include "storage/azure/xml.h"
#include "storage/block_pipeline.h"
#include "util/checksum.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::storage::azure {

namespace {

// When planBlocks has to enlarge the block size, it rounds up to a multiple of this (1 MiB).
constexpr int64_t kBlockSizeStep = int64_t{1} << 20;
constexpr int kNonceLength = 16;

// Where a resumable upload stands: its token (empty: a new one is needed) and the blocks
// the service holds.
struct BlockResume {
  // Kept in the state file only; the block IDs of a resumable upload come from the bytes and the
  // index, not from this.
  std::string nonce;
  // Block ID to length in bytes, as the service lists them.
  std::map<std::string, int64_t> staged;
};

// Decides between resuming and starting afresh. Without a state, or with one that no longer fits,
// the result is empty and the caller makes a new token; a state that does not fit is removed
// first. If the service cannot be asked for its blocks, the error goes to the caller and the state
// stays for another attempt.
Result<BlockResume> blockResume(const Context& ctx, AzureObjectStore& store,
                                const std::string& container, const std::string& blob,
                                const UploadStateFile& state, int64_t blockSize) {
  std::optional<UploadState> prior = state.load(ctx);
  if (!prior) return BlockResume{};
  if (!state.namesDestination(*prior)) {
    logging::Warnf(ctx, "Discarding the upload state %s: it names %s/%s, not %s/%s", state.path(),
                   prior->bucket, prior->key, container, blob);
    state.remove(ctx);
    return BlockResume{};
  }
  // Another block size moves the block boundaries, so the staged blocks would no longer line up
  // with the ones about to be read.
  if (!state.matches(*prior) || prior->partSize != blockSize) {
    // Its uncommitted blocks cannot be removed; the service discards them after a week.
    logging::Infof(ctx, "The source of the unfinished upload of %s/%s changed, starting afresh",
                   container, blob);
    state.remove(ctx);
    return BlockResume{};
  }
  TW_ASSIGN_OR_RETURN(auto staged, uncommittedBlocks(ctx, store, container, blob));
  logging::Infof(ctx, "Resuming the upload of %s/%s with %d blocks already staged", container, blob,
                 static_cast<int64_t>(staged.size()));
  // The observer gets the sum of all blocks the service holds, before any of them has been
  // compared with the source.
  if (SendObserver* observer = ctx.sendObserver()) {
    int64_t held = 0;
    for (const auto& [id, size] : staged)
      held += size;
    observer->resumed(held);
  }
  return BlockResume{prior->resumeToken, std::move(staged)};
}

// Reads the next block at `offset` into buf: the planned length of a source of known size
// (which must hold it), else up to a full buffer.
Status fillBlock(BlockBuffer& buf, Reader& data, const BlockPlan& plan, const BlockSource& source,
                 int64_t offset) {
  if (!source.size) {
    auto n = buf.fill(data);
    if (!n.ok()) return Fail(n.error());
    return OkStatus();
  }
  // The last block is shorter: with 10 bytes in blocks of 4, offset 8 asks for min(4, 2) = 2
  // bytes. A source that ends early is an error here, not a shorter blob.
  Status st =
      buf.fillExactly(data, static_cast<size_t>(std::min(plan.blockSize, *source.size - offset)));
  if (st.ok()) return st;
  return Fail(errorf("failed to read the source at byte %d of its %d: %w", offset, *source.size,
                     st.error()));
}

}  // namespace

// The index keeps equal blocks at different places apart. Index 7 gives "00000007", so the ID is
// 16 + 8 = 24 characters before base64 and 32 after; Azure demands one length for all block IDs of
// a blob. The min() keeps the subtraction from wrapping if an index had more than eight digits.
std::string resumableBlockID(const std::array<uint8_t, 16>& md5, int64_t index) {
  // Sixteen digits of the block's MD5 and eight of its index, zero-padded: every block ID
  // has the same length, and a staged block of this ID holds these very bytes.
  std::string digits = std::to_string(index);
  return base64Encode(hexEncode(md5.data(), md5.size()).substr(0, 16) +
                      std::string(8 - std::min<size_t>(8, digits.size()), '0') + digits);
}

std::string resumableBlockID(std::string_view block, int64_t index) {
  return resumableBlockID(md5(block), index);
}

// A fresh random UUID is hashed and cut to kNonceLength characters, so each call gives a new token
// of one length.
std::string newBlockNonce() {
  return HexMD5(newUUIDv4()).substr(0, kNonceLength);
}

// True only for a 400 whose code or message says that the body did not match its checksum.
// stageVerifiedBlock repeats a block for these errors alone; any other goes straight to its
// caller.
bool arrivedDamaged(const Error& err) {
  const ServiceError* se = findDetail<ServiceError>(err);
  if (se == nullptr || se->httpStatus != 400) return false;
  if (se->code == "Md5Mismatch" || se->code == "Crc64Mismatch") return true;
  // Azurite says InvalidOperation, "Provided contentMD5 doesn't match."
  return se->code == "InvalidOperation" &&
         asciiLower(err.message()).find("md5") != std::string::npos;
}

// Stages one block without changing the blob itself. The digest must be that of body: it goes
// along as Content-MD5, so that the service can refuse bytes damaged on the way, and is compared
// again with the digest in the answer.
Status stageBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                  const std::string& blob, const std::string& id, std::string_view body,
                  const std::array<uint8_t, 16>& digest) {
  // A base64 ID can hold "+", "/" and "=", which must be escaped in a query.
  http::Request req{"PUT",
                    store.blobURL(container, blob) + "?comp=block&blockid=" + http::urlEscape(id)};
  req.bodyView = body;
  std::string sent =
      base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  req.headers.emplace_back("Content-MD5", sent);
  auto resp = store.call(ctx, req, {201});
  if (!resp.ok()) return Fail(errorf("failed to stage block: %w", resp.error()));
  // The service's own digest of what it received, where it sends one.
  if (std::string got = resp->header("content-md5"); !got.empty() && got != sent) {
    // Shaped like the service's own refusal, code and status included, so that arrivedDamaged
    // recognizes it and the block is staged again.
    return Fail(Error(sprintf("failed to stage block: the service received bytes of MD5 %s, not %s",
                              outsideText(got, 64), sent))
                    .withDetail(ServiceError{"Md5Mismatch", 400, true}));
  }
  return OkStatus();
}

Status stageBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                  const std::string& blob, const std::string& id, std::string_view body) {
  return stageBlock(ctx, store, container, blob, id, body, md5(body));
}

// Stages the block under the same ID until it arrives intact, at most kDamagedBlockAttempts times.
// Repeating is harmless, since a block staged again under its ID replaces the earlier one. The
// body must stay unchanged until this returns; the index serves only the messages.
Status stageVerifiedBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                          const std::string& blob, const std::string& id, int64_t index,
                          std::string_view body, const std::array<uint8_t, 16>& digest) {
  for (int attempt = 1;; ++attempt) {
    Status st = stageBlock(ctx, store, container, blob, id, body, digest);
    if (st.ok() || !arrivedDamaged(st.error())) return st;
    if (attempt >= kDamagedBlockAttempts) {
      return Fail(errorf("block %d of %s/%s arrived damaged %d times in a row: %w", index,
                         container, blob, attempt, st.error()));
    }
    logging::Warnf(ctx, "Block %d of %s/%s arrived damaged, staging it again: %s", index, container,
                   blob, st.error());
  }
}

// Makes the blob out of staged blocks, in the order of ids, replacing what was stored under the
// name. An empty list is valid and gives an empty blob. "Latest" lets the service take the newest
// version of each block, looking at uncommitted ones first.
Status commitBlocks(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, const std::vector<std::string>& ids,
                    const MetadataMap& metadata) {
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const std::string& id : ids)
    list += "<Latest>" + xmlEscape(id) + "</Latest>";
  list += "</BlockList>";
  std::array<uint8_t, 16> digest = md5(list);
  std::string sent =
      base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  http::Request req{"PUT", store.blobURL(container, blob) + "?comp=blocklist", {}, list, nullptr,
                    -1};
  // For this request the MD5 covers the XML list, not the blob's content, so it proves only that
  // the list arrived whole.
  req.headers.emplace_back("Content-MD5", sent);
  addMetadataHeaders(req, metadata);
  auto resp = store.call(ctx, req, {201});
  if (!resp.ok()) return Fail(errorf("failed to commit block list: %w", resp.error()));
  if (std::string got = resp->header("content-md5"); !got.empty() && got != sent) {
    return Fail(errorf("failed to commit block list: the service received a list of MD5 %s, not %s",
                       outsideText(got, 64), sent));
  }
  return OkStatus();
}

// Gives the blocks staged but not committed, keyed by the base64 ID in the form resumableBlockID
// returns, so that stageBlocks can look its own IDs up directly.
Result<std::map<std::string, int64_t>> uncommittedBlocks(const Context& ctx,
                                                         AzureObjectStore& store,
                                                         const std::string& container,
                                                         const std::string& blob) {
  http::Request req{"GET",
                    store.blobURL(container, blob) + "?comp=blocklist&blocklisttype=uncommitted"};
  auto resp = store.call(ctx, req, {200, 404});
  if (!resp.ok()) return Fail(errorf("failed to get the block list: %w", resp.error()));
  std::map<std::string, int64_t> blocks;
  // A blob that was never committed and holds no block does not exist.
  if (resp->status == 404) return blocks;
  for (std::string_view list : xmlElements(resp->body, "UncommittedBlocks")) {
    for (std::string_view block : xmlElements(list, "Block")) {
      auto size = parseDecimalInt64(xmlText(block, "Size"));
      // The size takes part in the decision to keep a block, so a listing without one fails
      // instead of being guessed at.
      if (!size) return Fail("the block list holds a block without a size");
      blocks[xmlText(block, "Name")] = *size;
    }
  }
  return blocks;
}

// Reads the source in order on the calling thread and hands each filled buffer to the pipeline,
// which runs send on it. The result holds the blocks in index order, whatever order they finished
// in. It is empty when the stream had no bytes or when source.whole stored it in one request.
Result<std::vector<StagedBlock>> stageBlocks(const Context& ctx, AzureObjectStore& store,
                                             const std::string& container, const std::string& blob,
                                             Reader& data, const BlockPlan& plan,
                                             const BlockSource& source) {
  std::vector<StagedBlock> blocks;
  std::mutex mu;  // guards blocks
  auto send = [&](int64_t index, std::string_view bytes) -> Status {
    // The ID is left empty at first because it is derived from the MD5 computed here.
    StagedBlock block{"", md5(bytes), crc32c(bytes), static_cast<int64_t>(bytes.size()), false};
    block.id = resumableBlockID(block.md5, index);
    if (source.staged != nullptr) {
      auto it = source.staged->find(block.id);
      // Both ID and length must match before the upload of a block is skipped; putResumable checks
      // the kept ones again after the commit.
      block.kept = it != source.staged->end() && it->second == block.length;
    }
    if (!block.kept) {
      TW_RETURN_IF_ERROR(
          stageVerifiedBlock(ctx, store, container, blob, block.id, index, bytes, block.md5));
    }
    std::lock_guard<std::mutex> lock(mu);
    // Blocks may finish out of order: if index 3 is first, the vector grows to four entries and 0
    // to 2 are filled in later.
    if (blocks.size() <= static_cast<size_t>(index)) blocks.resize(static_cast<size_t>(index) + 1);
    blocks[static_cast<size_t>(index)] = std::move(block);
    return OkStatus();
  };
  BlockPipeline pipeline(static_cast<size_t>(plan.blockSize),
                         planPipeline(plan.blockSize, kBlockMemoryBudget, kBlockConcurrency), send);
  // A stream that fails or overflows stops the reading; the blocks read before still go
  // out, for a later attempt to keep.
  std::optional<Error> stopped;
  int64_t offset = 0;
  for (int64_t index = 0; !stopped; ++index) {
    if (source.size && offset >= *source.size) break;
    BlockBuffer* buf = pipeline.acquire();
    // No buffer means that reading ends here; finish() below reports what went wrong in the
    // pipeline.
    if (buf == nullptr) break;
    Status filled = fillBlock(*buf, data, plan, source, offset);
    // Only a buffer that is not full proves that the stream has ended. A stream of exactly one
    // full buffer is therefore staged as a block.
    if (filled.ok() && index == 0 && source.whole && buf->size() < buf->capacity()) {
      // The stream ended within its first block: one Put Blob, nothing to stage.
      Status st = source.whole(buf->bytes());
      // The buffer goes back only after source.whole has used its bytes, and the pipeline is
      // finished before the outcome of that request is returned.
      pipeline.release(buf);
      TW_RETURN_IF_ERROR(pipeline.finish());
      TW_RETURN_IF_ERROR(st);
      return std::vector<StagedBlock>{};
    }
    // One read past the last allowed block is needed to see the end: with maxBlocks 3, indexes 0
    // to 2 are blocks and the read for index 3 must give no bytes.
    if (filled.ok() && index >= plan.maxBlocks && buf->size() > 0) {
      // The service would refuse only the commit, after every block was sent.
      filled =
          Fail(errorf("the stream is longer than %d blocks of %d bytes (%d bytes in all), the most "
                      "one blob can take",
                      plan.maxBlocks, plan.blockSize, plan.maxBlocks * plan.blockSize));
    }
    // Each acquired buffer is either pushed or released; this one holds nothing to send.
    if (!filled.ok() || buf->size() == 0) {
      pipeline.release(buf);
      if (!filled.ok()) stopped = filled.error();
      break;
    }
    offset += static_cast<int64_t>(buf->size());
    pipeline.push(index, buf);
  }
  // Must come before blocks is used, since send fills it through a reference. A failed send is
  // reported ahead of a failure of the source.
  TW_RETURN_IF_ERROR(pipeline.finish());
  if (stopped) return Fail(*stopped);
  return blocks;
}

// Commits the blocks in the order given and checks the stored blob. The checksum of the whole
// stream is combined from each block's CRC and length, without reading any data again; the
// combination depends on the order, so blocks must be in stream order.
Status commitStaged(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, const std::vector<StagedBlock>& blocks,
                    const MetadataMap& metadata) {
  std::vector<std::string> ids;
  Crc32c checksum;
  for (const StagedBlock& block : blocks) {
    ids.push_back(block.id);
    checksum.append(block.crc32c, static_cast<uint64_t>(block.length));
  }
  // Works on a copy, where the computed checksum replaces any value the caller had under that key.
  MetadataMap withChecksum = metadata;
  withChecksum[kChecksumMetadataKey] = checksum.base64();
  TW_RETURN_IF_ERROR(commitBlocks(ctx, store, container, blob, ids, withChecksum));
  return checkCommitted(ctx, store, container, blob, static_cast<int64_t>(checksum.length()),
                        withChecksum[kChecksumMetadataKey]);
}

// Compares the stored blob's length and its recorded checksum with what was sent. The checksum
// read here is the metadata written at the commit, not one the service computed from the bytes,
// which is why kept blocks are also read back separately.
Status checkCommitted(const Context& ctx, AzureObjectStore& store, const std::string& container,
                      const std::string& blob, int64_t length, const std::string& checksum) {
  http::Request head{"HEAD", store.blobURL(container, blob), {}, {}, nullptr, -1};
  TW_ASSIGN_OR_RETURN(http::Response props, store.call(ctx, head, {200}));
  std::string held = props.header("content-length");
  // A length that does not parse is an empty optional, which equals no number, so it fails too.
  if (parseDecimalInt64(held) != length) {
    return Fail(errorf("the stored blob %s/%s holds %s bytes, not the %d sent", container, blob,
                       outsideText(held, 32), length));
  }
  std::string recorded = props.header(std::string("x-ms-meta-") + kChecksumMetadataKey);
  if (recorded != checksum) {
    return Fail(errorf("the stored blob %s/%s records the checksum %q, not the %s sent", container,
                       blob, outsideText(recorded, 64), checksum));
  }
  return OkStatus();
}

// Reads back from the committed blob the range of each kept block and compares its MD5 with the
// source's. False means other bytes were found; an error means the range could not be read. Blocks
// sent in this run are skipped, as their digest was checked when they were staged.
Result<bool> keptBlocksHoldTheSource(const Context& ctx, AzureObjectStore& store,
                                     const std::string& container, const std::string& blob,
                                     const std::vector<StagedBlock>& blocks) {
  int64_t offset = 0;
  for (const StagedBlock& block : blocks) {
    int64_t start = offset;
    // Advances for skipped blocks too, so later ranges stay right. The range's end is inclusive: a
    // second block of 4 bytes after one of 4 is "bytes=4-7".
    offset += block.length;
    if (!block.kept) continue;
    http::Request req{"GET", store.blobURL(container, blob), {}, {}, nullptr, -1};
    req.headers.emplace_back("x-ms-range", sprintf("bytes=%d-%d", start, offset - 1));
    TW_ASSIGN_OR_RETURN(http::Response resp, store.call(ctx, req, {206}));
    if (md5(resp.body) != block.md5) return false;
  }
  return true;
}

// Uploads from the source's current position to its end and can continue an earlier attempt. The
// size must be known and larger than one block, else it fails before anything is sent. An error
// while staging, committing or checking leaves the state file, so that a later call can pick up
// the staged blocks.
Status putResumable(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, ReadSeekCloser& data, const MetadataMap& metadata,
                    const UploadStateFile& state) {
  std::optional<int64_t> size = data.remainingBytes();
  TW_ASSIGN_OR_RETURN(BlockPlan plan, planBlocks(size, kPutBlockSize));
  if (!size || *size <= plan.blockSize) return Fail("a stream of one block cannot resume");
  // Rounds up: 10 bytes in blocks of 4 are (10 + 3) / 4 = 3 blocks.
  int64_t count = (*size + plan.blockSize - 1) / plan.blockSize;
  if (count > plan.maxBlocks) return Fail("the stream needs more blocks than one blob can take");
  TW_ASSIGN_OR_RETURN(int64_t start, data.seek(0, Whence::kCurrent));
  TW_ASSIGN_OR_RETURN(BlockResume point,
                      blockResume(ctx, store, container, blob, state, plan.blockSize));
  // The state is saved before the first block is staged, so that an interruption at any later
  // point leaves something to resume from. A failed save costs only that ability; the upload goes
  // on.
  if (point.nonce.empty()) {
    point.nonce = newBlockNonce();
    if (Status saved = state.save(state.fresh(point.nonce, plan.blockSize)); !saved.ok()) {
      logging::Warnf(ctx, "Failed to save the state of the upload of %s/%s, it cannot resume: %s",
                     container, blob, saved.error());
    }
  }
  // Every block is read, so that its ID tells whether the service already holds it: a
  // staged block is kept only when its ID names the source's bytes at that place, and
  // after the commit its range of the blob is read back to prove it.
  for (;;) {
    // Needed in the second round, when the source has been read to its end.
    TW_RETURN_IF_ERROR(data.seek(start, Whence::kStart));
    TW_ASSIGN_OR_RETURN(std::vector<StagedBlock> blocks,
                        stageBlocks(ctx, store, container, blob, data, plan,
                                    BlockSource{size, &point.staged, nullptr}));
    TW_RETURN_IF_ERROR(commitStaged(ctx, store, container, blob, blocks, metadata));
    TW_ASSIGN_OR_RETURN(bool intact, keptBlocksHoldTheSource(ctx, store, container, blob, blocks));
    if (intact) break;
    logging::Warnf(ctx,
                   "A block kept from the unfinished upload of %s/%s holds other bytes than the "
                   "source, starting afresh",
                   container, blob);
    // With nothing to keep, the next round sends every block and has none to read back, so the
    // loop runs at most twice. Its commit replaces the blob just written.
    point.staged.clear();
  }
  state.remove(ctx);
  return OkStatus();
}

// Chooses the block size so that the blob fits in maxBlocks blocks. With an unknown size the
// wanted block size stands, and stageBlocks enforces the limit while reading.
Result<BlockPlan> planBlocks(std::optional<int64_t> size, int64_t blockSize, int64_t maxBlocks) {
  // Both values end up at least 1, so they can be divided by.
  BlockPlan plan{std::clamp<int64_t>(blockSize, 1, kMaxBlockSize), std::max<int64_t>(1, maxBlocks)};
  if (!size) return plan;
  if (*size < 0) return Fail(errorf("invalid upload size %d", *size));
  int64_t limit = plan.maxBlocks * kMaxBlockSize;
  if (*size > limit) {
    return Fail(errorf("a blob of %d bytes is larger than the %d bytes a block blob can store",
                       *size, limit));
  }
  // For 95 MiB in at most 10 blocks, 9.5 MiB are needed; a wanted size of 4 MiB is too small and
  // becomes 10 MiB. The cap at kMaxBlockSize still suffices, because the check above ensures that
  // needed is no larger.
  int64_t needed = (*size + plan.maxBlocks - 1) / plan.maxBlocks;
  if (needed > plan.blockSize) {
    plan.blockSize =
        std::min(kMaxBlockSize, (needed + kBlockSizeStep - 1) / kBlockSizeStep * kBlockSizeStep);
  }
  return plan;
}

// Allocates the whole block buffer up front. The block size is used as given and must be above
// zero, since write() advances only by filling this buffer.
AzureBlobWriteCloser::AzureBlobWriteCloser(const Context& ctx, AzureObjectStore& store,
                                           std::string container, std::string blob,
                                           MetadataMap metadata, size_t blockSize,
                                           int64_t maxBlocks)
    : ctx_(ctx),
      store_(store),
      container_(std::move(container)),
      blob_(std::move(blob)),
      metadata_(std::move(metadata)),
      block_(blockSize, '\0'),
      maxBlocks_(maxBlocks) {}

// Collects bytes and stages a block whenever the buffer is full: 10 bytes with blocks of 4 stage
// two blocks and leave 2 bytes for the next write or close(). After a failure every call returns
// that same error. close() gives the buffer up, so no write may follow it.
Status AzureBlobWriteCloser::write(const char* buf, size_t n) {
  if (err_) return Fail(*err_);
  while (n > 0) {
    size_t k = std::min(n, block_.size() - offset_);
    std::memcpy(block_.data() + offset_, buf, k);
    offset_ += k;
    buf += k;
    n -= k;
    if (offset_ == block_.size()) TW_RETURN_IF_ERROR(flushActiveBlock());
  }
  return OkStatus();
}

// Stages what the buffer holds, a full block from write() or the shorter rest from close(). A
// failure is kept in err_, which stops all later calls.
Status AzureBlobWriteCloser::flushActiveBlock() {
  if (offset_ == 0) return OkStatus();
  if (static_cast<int64_t>(blockIDs_.size()) >= maxBlocks_) {
    // The service would refuse only the commit, after every block was sent.
    err_ = errorf(
        "the stream is longer than %d blocks of %d bytes (%d bytes in all), the most "
        "one blob can take",
        maxBlocks_, block_.size(), maxBlocks_ * static_cast<int64_t>(block_.size()));
    return Fail(*err_);
  }
  std::string id = newBlockID();
  // A repetition sends the block again from the buffer, which stays as it is until then.
  std::string_view bytes(block_.data(), offset_);
  if (Status st = stageVerifiedBlock(ctx_, store_, container_, blob_, id,
                                     static_cast<int64_t>(blockIDs_.size()), bytes, md5(bytes));
      !st.ok()) {
    err_ = st.error();
    return Fail(*err_);
  }
  // Updated only once the block is staged, so that the checksum and the ID list describe the same
  // blocks in the same order.
  checksum_.update(bytes);
  offset_ = 0;
  blockIDs_.push_back(std::move(id));
  return OkStatus();
}

Status AzureBlobWriteCloser::close() {
  // A failed stage leaves the blob uncommitted; the failure is reported again here so
  // that a caller never takes the object for stored.
  if (err_) return Fail(*err_);
  // A second close() after a success does nothing, so the blob is not committed twice.
  if (committed_) return OkStatus();
  // Sends the last, partly filled block. If nothing was ever written, no block exists and the
  // commit creates an empty blob.
  TW_RETURN_IF_ERROR(flushActiveBlock());
  metadata_[kChecksumMetadataKey] = checksum_.base64();
  if (Status st = commitBlocks(ctx_, store_, container_, blob_, blockIDs_, metadata_); !st.ok()) {
    err_ = st.error();
    return Fail(*err_);
  }
  committed_ = true;
  // Frees the block's memory now, as the object may live on after close().
  block_ = std::string();
  return OkStatus();
}

}  // namespace tarnwick::storage::azure
