// AzureBlobWriteCloser: the writer NewWriter returns. It fills a block buffer, stages
// each full block with Put Block under a fresh 16-character block ID, and at close
// stages the rest and commits the block list (with the blob's metadata). The first
// failure is latched: a later close then succeeds without committing, so no partial
// blob is ever created. One task at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/azure/azure_store.h"

namespace tarnwick::storage::azure {

class AzureBlobWriteCloser final : public WriteCloser {
 public:
  AzureBlobWriteCloser(const Context& ctx, AzureObjectStore& store, std::string container,
                       std::string blob, MetadataMap metadata, size_t blockSize = kWriterBlockSize);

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
  std::optional<Error> err_;
  bool committed_ = false;
};

}  // namespace tarnwick::storage::azure
