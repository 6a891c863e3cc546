#include "storage/azure/azure_blob_write_closer.h"

#include <algorithm>
#include <cstring>

#include "storage/azure/xml.h"
#include "util/format.h"

namespace tarnwick::storage::azure {

namespace {

constexpr int64_t kBlockSizeStep = int64_t{1} << 20;

}  // namespace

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
  http::Request req{
      "PUT", store_.blobURL(container_, blob_) + "?comp=block&blockid=" + http::urlEscape(id)};
  // A repetition sends the block again from the buffer, which stays as it is until then.
  req.bodyView = std::string_view(block_.data(), offset_);
  auto resp = store_.call(ctx_, req, {201});
  if (!resp.ok()) {
    err_ = errorf("failed to stage block: %w", resp.error());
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
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const std::string& id : blockIDs_)
    list += "<Latest>" + xmlEscape(id) + "</Latest>";
  list += "</BlockList>";
  http::Request req{"PUT", store_.blobURL(container_, blob_) + "?comp=blocklist", {}, list, nullptr,
                    -1};
  addMetadataHeaders(req, metadata_);
  auto resp = store_.call(ctx_, req, {201});
  if (!resp.ok()) {
    err_ = errorf("failed to commit block list: %w", resp.error());
    return Fail(*err_);
  }
  committed_ = true;
  block_ = std::string();
  return OkStatus();
}

}  // namespace tarnwick::storage::azure
