/*
 * Runs mkfs.ext4, mount, umount and debugfs as child processes to make and edit a file system kept
 * in an image file. The constructor stops at the first step that fails and leaves a skip reason;
 * mounted_ turns true only after the last step, and the destructor and setChangeTimes do nothing
 * without it. fill and freeBytes go through the mount folder, so they need a mounted disk.
 */
#include "testing/small_disk.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

#include "testing/subprocess.h"

namespace tarnwick::testing {
namespace {

// Writes chunks of `chunk` bytes to one new file until the disk refuses; the bytes written.
int64_t writeUntilFull(const std::filesystem::path& file, size_t chunk) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::vector<char> zeros(chunk, 'x');
  int64_t written = 0;
  while (true) {
    ssize_t n = ::write(fd, zeros.data(), zeros.size());
    // A nearly full disk may take part of a chunk: that short count is added, and the next write
    // fails and ends the loop.
    if (n <= 0) break;
    written += n;
  }
  ::fsync(fd);
  ::close(fd);
  return written;
}

}  // namespace

SmallDisk::SmallDisk(const std::filesystem::path& folder, int64_t bytes)
    : image_(folder / "disk.img"), mnt_(folder / "mnt") {
  if (::geteuid() != 0) {
    skipReason_ = "needs root to loop-mount a small file system (CI runs as root)";
    return;
  }
  std::filesystem::create_directories(mnt_);
  int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool sized = fd >= 0 && ::ftruncate(fd, bytes) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) {
    skipReason_ = "cannot make the disk image " + image_.string();
    return;
  }
  RunResult made =
      runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image_.string()});
  if (made.exitCode != 0) {
    skipReason_ = "mkfs.ext4 failed: " + made.err;
    return;
  }
  RunResult mount = runProgram({"/usr/bin/mount", "-o", "loop", image_.string(), mnt_.string()});
  if (mount.exitCode != 0) {
    skipReason_ = "cannot loop-mount a file system here: " + mount.err;
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) runProgram({"/usr/bin/umount", "-l", mnt_.string()});
}

bool SmallDisk::setChangeTimes(const std::vector<std::pair<std::string, int64_t>>& files) {
  if (!mounted_) return false;
  // A plain unmount, not a lazy one: debugfs edits the image directly, so the kernel must let go
  // of it first. With a file still open this fails and the disk stays mounted.
  if (runProgram({"/usr/bin/umount", mnt_.string()}).exitCode != 0) return false;
  mounted_ = false;
  bool ok = true;
  for (const auto& [path, seconds] : files) {
    std::string inode = "/" + path;
    // ctime_extra holds the nanoseconds and the high bits of the seconds, so a leftover value
    // would shift the time just set.
    for (const std::string& request :
         {"set_inode_field " + inode + " ctime @" + std::to_string(seconds),
          "set_inode_field " + inode + " ctime_extra 0"}) {
      ok = ok &&
           runProgram({"/usr/sbin/debugfs", "-w", "-R", request, image_.string()}).exitCode == 0;
    }
  }
  RunResult mount = runProgram({"/usr/bin/mount", "-o", "loop", image_.string(), mnt_.string()});
  mounted_ = mount.exitCode == 0;
  return ok && mounted_;
}

int64_t SmallDisk::freeBytes() const {
  struct statvfs st {};
  if (::statvfs(mnt_.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int64_t SmallDisk::fill(const std::string& name) {
  std::filesystem::path dir = mnt_ / name;
  std::filesystem::create_directories(dir);
  int64_t written = 0;
  // Large chunks first, then ever smaller ones, then the last bytes in files of their own.
  int part = 0;
  for (size_t chunk :
       {size_t{1} << 20, size_t{64} << 10, size_t{4} << 10, size_t{1} << 10, size_t{1}}) {
    written += writeUntilFull(dir / ("part" + std::to_string(part++)), chunk);
  }
  // The first byte of a tail file takes a whole 1 KiB block, and 1023 more then fit in it. The
  // loop also ends when freeBytes() gives -1.
  for (int i = 0; i < 64 && freeBytes() > 0; ++i)
    written += writeUntilFull(dir / ("tail" + std::to_string(i)), 1);
  return written;
}

}  // namespace tarnwick::testing
