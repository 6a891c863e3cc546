// The index database's reserve: a file of allocated disk blocks kept beside the database
// (<database>-reserve), given up when the disk is full so that retention, the one thing that
// can free a full disk, still finds room for the few index pages it must write, and taken
// again once there is room. Start-up gives it up before opening the index when the disk has
// less free space than the reserve; only retention gives it up while the agent runs, so
// that registrations on a full disk keep failing rather than eat it.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick::database {

// What the reserve holds: room for the shared index of the write-ahead log (32 KiB) and a
// pass of retention over a full batch. Measured on the index of 1000 recordings: marking
// them all adds 0.56 MB to the log, removing their rows 0.9 MB more (by then their files
// have freed far more than that).
inline constexpr int64_t kDiskReserveBytes = 2 * 1024 * 1024;

// True when err is, or wraps, the engine's report of a full disk (no page could be added,
// or the shared index could not be given disk blocks).
bool isDiskFull(const Error& err);

class DiskReserve {
 public:
  DiskReserve(std::string path, int64_t bytes = kDiskReserveBytes)
      : path_(std::move(path)), bytes_(bytes) {}

  // The reserve of the database named by a connection string (see databaseConnectionString),
  // or null when the string names no database file.
  static std::shared_ptr<DiskReserve> forConnection(const std::string& connection);

  // Gives the reserve up when the disk has less free space than the reserve itself.
  void releaseIfLow(const Context& ctx);
  // Gives the reserve up; true when it was held (and is now free space).
  bool release(const Context& ctx);
  // Takes the reserve again when it is not held and the disk has room for it and as much
  // again; a failure to allocate it is only logged.
  void replenish(const Context& ctx);
  bool held() const;
  const std::string& path() const { return path_; }

 private:
  bool heldLocked() const;

  const std::string path_;
  const int64_t bytes_;
  mutable std::mutex mu_;  // serialises changes of the file
};

}  // namespace tarnwick::database
