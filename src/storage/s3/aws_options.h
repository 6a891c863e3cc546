// AWSOptions: what the "aws" store keeps besides its client: how long its signed URLs
// last, how it copies large objects and the part size of its writer. Plain values, set
// once before the store is built.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::storage::s3 {

struct AWSOptions {
  std::chrono::nanoseconds signedURLLifetime = std::chrono::minutes(15);
  // A copy of an object of at least copyPartSize bytes goes in parts of that size, at
  // most copyWorkers of them at once.
  int copyWorkers = 10;
  int64_t copyPartSize = 100 * 1024 * 1024;
  int64_t writerPartSize = 5 * 1024 * 1024;

  bool operator==(const AWSOptions&) const = default;
};

}  // namespace tarnwick::storage::s3
