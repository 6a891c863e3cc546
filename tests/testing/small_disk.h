// A small ext4 file system of its own, loop-mounted for one test: full disks can be made
// and freed without touching the host's. Mounting needs root; without it (or without loop
// devices) the mount fails with a reason that tests give to GTEST_SKIP. The file system
// has 1 KiB blocks and no blocks kept for the superuser, so that "full" means full for the
// agent too. Unmounted when destroyed. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

class SmallDisk {
 public:
  // Makes an image of `bytes` in folder and mounts it at folder/mnt. On failure,
  // mounted() is false and skipReason() tells why.
  SmallDisk(const std::filesystem::path& folder, int64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skipReason() const { return skipReason_; }
  const std::filesystem::path& root() const { return mnt_; }

  // Bytes that may still be written.
  int64_t freeBytes() const;
  // Gives the files (paths relative to root()) the change time `unixSeconds`, as a machine
  // whose clock was wrong would have: the file system is unmounted, the inodes are edited
  // with debugfs, and it is mounted again. False when that failed.
  bool setChangeTimes(const std::vector<std::pair<std::string, int64_t>>& files);
  // Writes files under root()/name (a folder) until not one more byte fits, as a recorder
  // filling the disk would; returns the bytes written.
  int64_t fill(const std::string& name = "filler");

 private:
  std::filesystem::path image_;
  std::filesystem::path mnt_;
  bool mounted_ = false;
  std::string skipReason_;
};

}  // namespace tarnwick::testing
