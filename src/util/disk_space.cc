#include "util/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "util/os_error.h"

namespace tarnwick {

Result<int64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(osError("statvfs", path, errno));
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace tarnwick
