/*
 * Turns the block counts statvfs reports for a path's file system into bytes.
 */
#include "util/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "util/os_error.h"

namespace tarnwick {

Result<DiskSpace> diskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(osError("statvfs", path, errno));
  // statvfs counts blocks in f_frsize units, and f_bavail leaves out those reserved for privileged
  // users.
  auto unit = static_cast<int64_t>(st.f_frsize);
  return DiskSpace{static_cast<int64_t>(st.f_bavail) * unit,
                   static_cast<int64_t>(st.f_blocks) * unit};
}

Result<int64_t> freeBytes(const std::string& path) {
  TW_ASSIGN_OR_RETURN(DiskSpace space, diskSpace(path));
  return space.freeBytes;
}

}  // namespace tarnwick
