#include "storage/azure/azure_blob_write_closer.h"

#include <algorithm>
#include <cstring>

#include "logging/log.h"
#include "storage/azure/xml.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/utils.h"

namespace tarnwick::storage::azure {

namespace {

constexpr int64_t kBlockSizeStep = int64_t{1} << 20;
constexpr int kNonceLength = 16;

// Where a resumable upload stands: its token (empty: a new one is needed) and the blocks
// the service holds.
struct BlockResume {
  std::string nonce;
  std::map<std::string, int64_t> staged;
};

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
  return BlockResume{prior->resumeToken, std::move(staged)};
}

}  // namespace

std::string resumableBlockID(std::string_view block, int64_t index) {
  // Sixteen digits of the block's MD5 and eight of its index, zero-padded: every block ID
  // has the same length, and a staged block of this ID holds these very bytes.
  std::string digits = std::to_string(index);
  return base64Encode(HexMD5(block).substr(0, 16) +
                      std::string(8 - std::min<size_t>(8, digits.size()), '0') + digits);
}

std::string newBlockNonce() {
  return HexMD5(newUUIDv4()).substr(0, kNonceLength);
}

Status stageBlock(const Context& ctx, AzureObjectStore& store, const std::string& container,
                  const std::string& blob, const std::string& id, std::string_view body) {
  http::Request req{"PUT",
                    store.blobURL(container, blob) + "?comp=block&blockid=" + http::urlEscape(id)};
  req.bodyView = body;
  auto resp = store.call(ctx, req, {201});
  if (!resp.ok()) return Fail(errorf("failed to stage block: %w", resp.error()));
  return OkStatus();
}

Status commitBlocks(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, const std::vector<std::string>& ids,
                    const MetadataMap& metadata) {
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const std::string& id : ids)
    list += "<Latest>" + xmlEscape(id) + "</Latest>";
  list += "</BlockList>";
  http::Request req{"PUT", store.blobURL(container, blob) + "?comp=blocklist", {}, list, nullptr,
                    -1};
  addMetadataHeaders(req, metadata);
  auto resp = store.call(ctx, req, {201});
  if (!resp.ok()) return Fail(errorf("failed to commit block list: %w", resp.error()));
  return OkStatus();
}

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
      if (!size) return Fail("the block list holds a block without a size");
      blocks[xmlText(block, "Name")] = *size;
    }
  }
  return blocks;
}

Status putResumable(const Context& ctx, AzureObjectStore& store, const std::string& container,
                    const std::string& blob, ReadSeekCloser& data, const MetadataMap& metadata,
                    const UploadStateFile& state) {
  std::optional<int64_t> size = data.remainingBytes();
  TW_ASSIGN_OR_RETURN(BlockPlan plan, planBlocks(size, kPutBlockSize));
  if (!size || *size <= plan.blockSize) return Fail("a stream of one block cannot resume");
  int64_t count = (*size + plan.blockSize - 1) / plan.blockSize;
  if (count > plan.maxBlocks) return Fail("the stream needs more blocks than one blob can take");
  TW_ASSIGN_OR_RETURN(int64_t start, data.seek(0, Whence::kCurrent));
  TW_ASSIGN_OR_RETURN(BlockResume point,
                      blockResume(ctx, store, container, blob, state, plan.blockSize));
  if (point.nonce.empty()) {
    point.nonce = newBlockNonce();
    if (Status saved = state.save(state.fresh(point.nonce, plan.blockSize)); !saved.ok()) {
      logging::Warnf(ctx, "Failed to save the state of the upload of %s/%s, it cannot resume: %s",
                     container, blob, saved.error());
    }
  }
  // Every block is read, so that its ID tells whether the service already holds it: a
  // staged block is kept only when it holds the source's bytes at that place.
  std::vector<std::string> ids;
  std::string buf;
  TW_RETURN_IF_ERROR(data.seek(start, Whence::kStart));
  for (int64_t i = 0; i < count; ++i) {
    int64_t length = std::min(plan.blockSize, *size - i * plan.blockSize);
    buf.resize(static_cast<size_t>(length));
    TW_RETURN_IF_ERROR(readFull(data, buf.data(), buf.size()));
    ids.push_back(resumableBlockID(buf, i));
    if (auto it = point.staged.find(ids.back()); it != point.staged.end() && it->second == length)
      continue;
    TW_RETURN_IF_ERROR(stageBlock(ctx, store, container, blob, ids.back(), buf));
  }
  buf = std::string();
  TW_RETURN_IF_ERROR(commitBlocks(ctx, store, container, blob, ids, metadata));
  state.remove(ctx);
  return OkStatus();
}

Result<BlockPlan> planBlocks(std::optional<int64_t> size, int64_t blockSize, int64_t maxBlocks) {
  BlockPlan plan{std::clamp<int64_t>(blockSize, 1, kMaxBlockSize), std::max<int64_t>(1, maxBlocks)};
  if (!size) return plan;
  if (*size < 0) return Fail(errorf("invalid upload size %d", *size));
  int64_t limit = plan.maxBlocks * kMaxBlockSize;
  if (*size > limit) {
    return Fail(errorf("a blob of %d bytes is larger than the %d bytes a block blob can store",
                       *size, limit));
  }
  int64_t needed = (*size + plan.maxBlocks - 1) / plan.maxBlocks;
  if (needed > plan.blockSize) {
    plan.blockSize =
        std::min(kMaxBlockSize, (needed + kBlockSizeStep - 1) / kBlockSizeStep * kBlockSizeStep);
  }
  return plan;
}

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
  if (Status st = stageBlock(ctx_, store_, container_, blob_, id, {block_.data(), offset_});
      !st.ok()) {
    err_ = st.error();
    return Fail(*err_);
  }
  offset_ = 0;
  blockIDs_.push_back(std::move(id));
  return OkStatus();
}

Status AzureBlobWriteCloser::close() {
  // A failed stage leaves the blob uncommitted; the failure is reported again here so
  // that a caller never takes the object for stored.
  if (err_) return Fail(*err_);
  if (committed_) return OkStatus();
  TW_RETURN_IF_ERROR(flushActiveBlock());
  if (Status st = commitBlocks(ctx_, store_, container_, blob_, blockIDs_, metadata_); !st.ok()) {
    err_ = st.error();
    return Fail(*err_);
  }
  committed_ = true;
  block_ = std::string();
  return OkStatus();
}

}  // namespace tarnwick::storage::azure
