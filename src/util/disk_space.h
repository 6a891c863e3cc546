// Free space of file systems, as an unprivileged writer sees it. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace tarnwick {

// The bytes that ordinary users may still write on the file system holding path (blocks
// kept for the superuser are not counted).
Result<int64_t> freeBytes(const std::string& path);

// The free bytes as above and the size of the file system holding path.
struct DiskSpace {
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
};
Result<DiskSpace> diskSpace(const std::string& path);

}  // namespace tarnwick
