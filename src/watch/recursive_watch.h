// RecursiveWatch: file-system notifications for a whole directory tree over inotify. One
// inotify watch per directory; a reader thread adds a watch for every directory that
// appears later (created, made with mkdir -p, or moved in with its contents) and then
// scans it, so entries made inside it before its watch existed are reported too.
//
// Notifications become events of three kinds (create, remove, rename) on a bounded
// queue. When the queue is full, or the kernel's own queue overflows, events are
// dropped and counted; the periodic reconciliation repairs the index. Directory watches
// are kept up to date even while events are being dropped.
//
// Safe for concurrent use: next() is meant for one consumer, close() may be called from
// any thread; the reader thread owns the inotify descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/file_descriptor.h"
#include "util/result.h"

namespace tarnwick::watch {

enum class WatchEventKind { kCreate, kRemove, kRename };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::kCreate;
  std::string path;  // absolute
  bool operator==(const WatchEvent&) const = default;
};

inline constexpr size_t kWatchQueueCapacity = 2048;

class RecursiveWatch {
 public:
  // Watches root and every directory below it (symbolic links are not followed below the
  // root). Existing entries are not reported. Any directory that cannot be watched is an
  // error.
  static Result<std::unique_ptr<RecursiveWatch>> Start(const std::string& root,
                                                       size_t capacity = kWatchQueueCapacity);
  ~RecursiveWatch();
  RecursiveWatch(const RecursiveWatch&) = delete;
  RecursiveWatch& operator=(const RecursiveWatch&) = delete;

  // The next event in arrival order; waits for one. nullopt once closed.
  std::optional<WatchEvent> next();
  // Like next(), then takes the events queued behind the first too, at most max in all;
  // empty once the watch is closed.
  std::vector<WatchEvent> nextBatch(size_t max);
  // Like next(), giving up after timeout (for tests).
  std::optional<WatchEvent> nextFor(std::chrono::milliseconds timeout);

  // Unregisters every watch and stops the reader; queued events are discarded and next()
  // returns nullopt from now on. Idempotent.
  void close();

  uint64_t dropped() const { return dropped_.load(); }
  size_t watchedDirectories() const;

  // Feeds one raw notification through the same handling as the reader (for tests of
  // notifications the kernel gives only under load, such as its queue overflow).
  void handleForTesting(int wd, uint32_t mask, const std::string& name);
  int rootWatchForTesting() const { return rootWd_; }

 private:
  struct Dir {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  RecursiveWatch(std::string root, size_t capacity, FileDescriptor inotify, FileDescriptor wake);
  void readLoop(std::stop_token stop);
  void handle(int wd, uint32_t mask, const std::string& name);
  // Watches dir and every directory below it; with report, every entry found is queued as
  // created. Returns the first error when strict, otherwise logs and skips failures.
  Status addTree(const std::string& dir, bool report, bool strict);
  Result<int> addOne(const std::string& dir);
  void forgetMovedAway(int wd);
  void push(WatchEventKind kind, std::string path);

  const std::string root_;
  const size_t capacity_;
  FileDescriptor inotify_;
  FileDescriptor wake_;  // eventfd that tells the reader to stop
  int rootWd_ = -1;

  mutable std::mutex dirsMu_;
  std::map<int, Dir> dirs_;  // watch descriptor to directory; guarded by dirsMu_

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<WatchEvent> queue_;  // guarded by queueMu_
  bool closed_ = false;           // guarded by queueMu_
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> overflowing_{false};  // logs one line per run of drops

  std::mutex closeMu_;   // serialises close()
  std::jthread reader_;  // last member: stopped and joined before the rest goes
};

}  // namespace tarnwick::watch
