/*
 * Turns inotify notifications for a directory tree into a queue of create, remove and rename
 * events. Start() watches the existing directories and then launches the reader thread, which
 * passes each kernel record to handle(); that keeps the map from watch descriptor to path current
 * and calls push(). Consumers wait in next(), nextBatch() or nextFor() until an event comes or
 * close() ends the wait. dirsMu_ guards the map and queueMu_ the queue, and neither is taken while
 * the other is held.
 */
#include "watch/recursive_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "logging/log.h"
#include "util/os_error.h"

namespace tarnwick::watch {
namespace {

// What every directory is watched for: entries created, moved in, deleted or moved out,
// and the directory itself deleted or moved.
constexpr uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

Error watchError(const std::string& dir, int err) {
  Error e = osError("inotify_add_watch", dir, err);
  if (err != ENOSPC) return e;
  // The kernel reports its per-user watch limit as a full device.
  return Error(e.message() + " (limit fs.inotify.max_user_watches reached)");
}

// A directory can go between being listed and being watched or opened. addTree() takes these two
// errors as that case and moves on without logging.
bool vanished(int err) {
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

RecursiveWatch::RecursiveWatch(std::string root, size_t capacity, FileDescriptor inotify,
                               FileDescriptor wake)
    : root_(std::move(root)),
      capacity_(capacity),
      inotify_(std::move(inotify)),
      wake_(std::move(wake)) {}

RecursiveWatch::~RecursiveWatch() {
  close();
}

Result<std::unique_ptr<RecursiveWatch>> RecursiveWatch::Start(const std::string& root,
                                                              size_t capacity) {
  FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return Fail(osError("inotify_init1", root, errno));
  FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return Fail(osError("eventfd", root, errno));
  std::unique_ptr<RecursiveWatch> w(
      new RecursiveWatch(root, capacity, std::move(inotify), std::move(wake)));
  // This runs before the reader starts, so rootWd_ is set before handle() can compare against it.
  // addTree() then adds root a second time, which gives the same descriptor.
  TW_ASSIGN_OR_RETURN(w->rootWd_, w->addOne(root));
  TW_RETURN_IF_ERROR(w->addTree(root, /*report=*/false, /*strict=*/true));
  // The raw pointer stays good when w is returned, as moving a unique_ptr leaves the object where
  // it is.
  w->reader_ = std::jthread([p = w.get()](std::stop_token stop) { p->readLoop(stop); });
  return w;
}

std::optional<WatchEvent> RecursiveWatch::next() {
  std::unique_lock lock(queueMu_);
  queueCv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  WatchEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::vector<WatchEvent> RecursiveWatch::nextBatch(size_t max) {
  std::vector<WatchEvent> out;
  std::unique_lock lock(queueMu_);
  queueCv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return out;
  // A max of 0 counts as 1, so an empty result means closed and nothing else.
  while (!queue_.empty() && out.size() < std::max<size_t>(max, 1)) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

std::optional<WatchEvent> RecursiveWatch::nextFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queueMu_);
  // A timeout and a closed watch both give nullopt; the caller can't tell them apart from the
  // result.
  if (!queueCv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) {
    return std::nullopt;
  }
  if (closed_) return std::nullopt;
  WatchEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

void RecursiveWatch::close() {
  // A second caller waits here until the first has joined the reader, then finds it no longer
  // joinable.
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    queue_.clear();
  }
  queueCv_.notify_all();
  if (reader_.joinable()) {
    // The stop flag alone would not end a poll() that has no timeout. The write makes wake_
    // readable, which does.
    reader_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    // The reader polls and reads inotify_, so it must have ended before the descriptor is closed.
    reader_.join();
  }
  // Closing the descriptor removes every watch at once.
  inotify_.reset();
  std::lock_guard lock(dirsMu_);
  dirs_.clear();
}

size_t RecursiveWatch::watchedDirectories() const {
  std::lock_guard lock(dirsMu_);
  return dirs_.size();
}

void RecursiveWatch::handleForTesting(int wd, uint32_t mask, const std::string& name) {
  handle(wd, mask, name);
}

void RecursiveWatch::readLoop(std::stop_token stop) {
  // Large enough for many events per read; aligned as the kernel writes them.
  std::vector<inotify_event> storage(64 * 1024 / sizeof(inotify_event));
  char* buf = reinterpret_cast<char*>(storage.data());
  // Taken from the element count, so it matches the storage even if the division rounds down. With
  // a 16-byte header it is 4096 * 16 = 65536.
  const size_t size = storage.size() * sizeof(inotify_event);
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::Errorf(Context::background(), "Failed to wait for file-system events: %s",
                      osError("poll", root_, errno));
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t len = ::read(inotify_.get(), buf, size);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logging::Errorf(Context::background(), "Failed to read file-system events: %s",
                      osError("read", root_, errno));
      return;
    }
    for (char* p = buf; p < buf + len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // The kernel pads the name with NUL bytes and counts them in len, so the string is built up
      // to the first NUL. A len of 0 means the event concerns the watched directory itself.
      handle(ev->wd, ev->mask, ev->len > 0 ? std::string(ev->name) : std::string());
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void RecursiveWatch::handle(int wd, uint32_t mask, const std::string& name) {
  // Must come before the lookup: an overflow record carries descriptor -1, which is in no map
  // entry.
  if (mask & IN_Q_OVERFLOW) {
    // The kernel dropped events, maybe the creation of directories: watch whatever is
    // not watched yet. The lost entries themselves are left to reconciliation.
    dropped_.fetch_add(1);
    logging::Debugf(Context::background(), "File-system event queue overflowed at %s", root_);
    (void)addTree(root_, /*report=*/false, /*strict=*/false);
    return;
  }
  Dir dir;
  {
    std::lock_guard lock(dirsMu_);
    auto it = dirs_.find(wd);
    // Records for a descriptor that forgetMovedAway() has dropped may still be waiting in the
    // kernel's queue; they end here.
    if (it == dirs_.end()) return;
    if (mask & IN_IGNORED) {
      dirs_.erase(it);
      return;
    }
    // Copied so that the lock is free again before addTree() runs, since addOne() takes the same
    // mutex.
    dir = it->second;
  }
  std::string path = name.empty() ? dir.path : dir.path + "/" + name;
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    push(WatchEventKind::kCreate, path);
    if (mask & IN_ISDIR) (void)addTree(path, /*report=*/true, /*strict=*/false);
    return;
  }
  if (mask & IN_DELETE) push(WatchEventKind::kRemove, path);
  if (mask & IN_MOVED_FROM) push(WatchEventKind::kRename, path);
  // A directory below the root is reported by its parent; only the root speaks for
  // itself.
  if ((mask & IN_DELETE_SELF) && wd == rootWd_) push(WatchEventKind::kRemove, dir.path);
  if ((mask & IN_MOVE_SELF) && wd == rootWd_) push(WatchEventKind::kRename, dir.path);
  if ((mask & IN_MOVE_SELF) && wd != rootWd_) forgetMovedAway(wd);
}

Result<int> RecursiveWatch::addOne(const std::string& dir) {
  // IN_ONLYDIR makes anything but a directory fail with ENOTDIR. The root may be a symbolic link
  // to a directory; below it links are refused.
  uint32_t mask = kEvents | IN_ONLYDIR | (dir == root_ ? 0 : IN_DONT_FOLLOW);
  int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
  if (wd < 0) return Fail(watchError(dir, errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(osError("stat", dir, errno));
  std::lock_guard lock(dirsMu_);
  // Watching a directory again (it moved within the tree) gives its old descriptor:
  // the new path replaces the old one.
  dirs_[wd] = Dir{dir, st.st_dev, st.st_ino};
  return wd;
}

// Walks the tree with a stack of paths instead of recursion. Each directory is watched before it
// is listed, so an entry made in between is not lost, but it may be reported twice: by the scan
// and by its own notification.
Status RecursiveWatch::addTree(const std::string& top, bool report, bool strict) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    auto wd = addOne(dir);
    if (!wd.ok()) {
      // A missing root is not passed over like a missing subdirectory: it is returned when strict
      // and logged otherwise.
      bool gone =
          dir != root_ && (wrapsErrno(wd.error(), ENOENT) || wrapsErrno(wd.error(), ENOTDIR));
      if (gone) continue;
      if (strict) return Fail(wd.error());
      logging::Errorf(Context::background(), "Failed to watch directory %s: %s", dir, wd.error());
      continue;
    }
    DirStream d = DirStream::open(dir.c_str());
    if (!d.valid()) {
      int err = errno;
      if (vanished(err)) continue;
      Error e = osError("open", dir, err);
      if (strict) return Fail(e);
      logging::Errorf(Context::background(), "Failed to watch directory %s: %s", dir, e);
      continue;
    }
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + std::string(name);
      bool isDir = e->d_type == DT_DIR;
      // Some file systems leave the type out. lstat() does not follow links, so a link to a
      // directory is not descended into.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (report) push(WatchEventKind::kCreate, path);
      if (isDir) todo.push_back(std::move(path));
    }
  }
  return OkStatus();
}

// Runs on the IN_MOVE_SELF of a directory below the root. inotify delivers the new parent's
// IN_MOVED_TO first, so after a move within the tree addTree() has already stored the new paths.
// Entries whose stored path no longer leads to them are dropped.
void RecursiveWatch::forgetMovedAway(int movedWd) {
  std::vector<int> stale;
  {
    std::lock_guard lock(dirsMu_);
    auto it = dirs_.find(movedWd);
    if (it == dirs_.end()) return;
    const std::string prefix = it->second.path;
    for (const auto& [wd, dir] : dirs_) {
      // The added slash keeps siblings apart: for "/r/a" this takes "/r/a" and "/r/a/b" but not
      // "/r/ab".
      bool under = dir.path == prefix || dir.path.rfind(prefix + "/", 0) == 0;
      if (!under) continue;
      // Still where we think it is: the move was within the tree and the directory has
      // been watched under its new path already.
      struct stat st {};
      // Device and inode are compared because another directory may by now have the old path.
      bool inPlace =
          ::stat(dir.path.c_str(), &st) == 0 && st.st_dev == dir.dev && st.st_ino == dir.ino;
      if (!inPlace) stale.push_back(wd);
    }
    for (int wd : stale)
      dirs_.erase(wd);
  }
  // The directory left the tree: its events would carry paths that are no longer true.
  for (int wd : stale)
    ::inotify_rm_watch(inotify_.get(), wd);
}

void RecursiveWatch::push(WatchEventKind kind, std::string path) {
  {
    std::lock_guard lock(queueMu_);
    if (closed_) return;
    // When the queue is full the new event is the one lost; those already queued stay.
    if (queue_.size() < capacity_) {
      queue_.push_back(WatchEvent{kind, std::move(path)});
      overflowing_.store(false);
      queueCv_.notify_one();
      return;
    }
  }
  dropped_.fetch_add(1);
  // Only the first drop after a successful push logs, as that push cleared the flag.
  if (!overflowing_.exchange(true)) {
    logging::Debugf(Context::background(),
                    "File-system event queue full; dropping events until it drains");
  }
}

}  // namespace tarnwick::watch
