#include "database/backed_shm.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cerrno>
#include <mutex>

namespace tarnwick::database::sql {
namespace {

using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
MmapFn engineMmap = nullptr;

// The engine maps the shared index writable and shared; the database file itself, when it
// is mapped at all, only for reading.
void* allocatingMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (fd >= 0 && (flags & MAP_SHARED) != 0 && (prot & PROT_WRITE) != 0) {
    int err = ::posix_fallocate(fd, off, static_cast<off_t>(len));
    if (err == ENOSPC || err == EDQUOT || err == EIO) {
      errno = err;
      return MAP_FAILED;
    }
  }
  return engineMmap(addr, len, prot, flags, fd, off);
}

void install() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return;
  auto current = reinterpret_cast<MmapFn>(vfs->xGetSystemCall(vfs, "mmap"));
  if (current == nullptr) return;
  engineMmap = current;
  vfs->xSetSystemCall(vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(allocatingMmap));
}

}  // namespace

void installBackedSharedMemory() {
  static std::once_flag once;
  std::call_once(once, install);
}

}  // namespace tarnwick::database::sql
