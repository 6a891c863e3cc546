#include "storage/local_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "logging/close.h"
#include "storage/local_file.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/utils.h"

namespace tarnwick::storage {

namespace {

constexpr int kDataFileMode = 0666;
constexpr int kSidecarMode = 0777;
constexpr int kMaxSymlinkHops = 40;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool isInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (startsWith(path, root) && path[root.size()] == '/');
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : parentOf(path);
}

// Pushes the elements of path onto todo so that the first element is popped first.
void pushElements(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    if (j > i) elements.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  todo.insert(todo.end(), elements.rbegin(), elements.rend());
}

Error refusal(const std::string& shown) {
  return Error(sprintf("%q leads outside the storage root", shown), kOutsideRoot);
}

TimePoint timeOf(const struct timespec& ts) {
  return UTCTimeFromUnixNanos(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string notificationID() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string id(10, 'a');
  for (char& c : id)
    c = kLetters[pick(rng)];
  return id;
}

// Every failure of a store operation leaves as a StorageError of this provider.
Status storageStatus(Status st) {
  if (st.ok()) return st;
  return Fail(StorageError(kProviderLocal, st.error()));
}
template <class T>
Result<T> storageResult(Result<T> r) {
  if (r.ok()) return r;
  return Fail(StorageError(kProviderLocal, r.error()));
}

std::string metadataJSON(const MetadataMap& md) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : md)
    obj[k] = v;
  return dumpJSON(obj);
}

// The writer NewWriter returns: data goes to a temporary file; close() writes the
// sidecar, then renames the data into place.
class LocalDiskWriteCloser final : public WriteCloser {
 public:
  LocalDiskWriteCloser(std::unique_ptr<AtomicFile> w, std::string metadataBytes,
                       std::string metadataPath)
      : w_(std::move(w)),
        metadataBytes_(std::move(metadataBytes)),
        metadataPath_(std::move(metadataPath)) {}

  Status write(const char* buf, size_t n) override {
    if (!w_) return Fail("write to a closed object writer");
    return w_->write(buf, n);
  }

  Status close() override {
    if (!w_) return Fail("object writer already closed");
    std::unique_ptr<AtomicFile> w = std::move(w_);
    if (!metadataBytes_.empty()) {
      TW_RETURN_IF_ERROR(writeFileAtomically(metadataPath_, metadataBytes_, kSidecarMode));
    }
    return w->commit();
  }

 private:
  std::unique_ptr<AtomicFile> w_;  // null once closed
  std::string metadataBytes_;
  std::string metadataPath_;
};

// Lists one directory into out; names are visited in byte order, directories depth first.
Status appendEntries(const std::string& dirPath, const std::string& bucket,
                     const std::string& prefix, std::vector<Object>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), ::closedir);
  if (!dir) return Fail(osError("open", dirPath, errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(osError("readdirent", dirPath, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  std::sort(entries.begin(), entries.end());
  int dfd = ::dirfd(dir.get());
  for (auto& [name, type] : entries) {
    std::string child = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    bool haveStat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(errorf("failed to list: %w", osError("lstat", dirPath + "/" + name, errno)));
      }
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      Status sub = appendEntries(dirPath + "/" + name, bucket, child, out);
      if (!sub.ok()) return Fail(errorf("failed to list children: %w", sub.error()));
      continue;
    }
    if (endsWith(name, kMetadataSuffix) || endsWith(name, kPartialSuffix)) continue;
    if (!haveStat && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(errorf("failed to list: %w", osError("lstat", dirPath + "/" + name, errno)));
    }
    TimePoint modified = timeOf(st.st_mtim);
    out.push_back(Object{bucket, std::move(child), modified, modified});
  }
  return OkStatus();
}

}  // namespace

Result<std::shared_ptr<LocalDiskObjectStore>> NewLocalDiskObjectStore(const Context&,
                                                                      const std::string& root,
                                                                      TopicMap topics) {
  TW_RETURN_IF_ERROR(EnsureDir(root));
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    return Fail(osError("realpath", root, errno));
  }
  return std::shared_ptr<LocalDiskObjectStore>(
      new LocalDiskObjectStore(root, resolved, std::move(topics)));
}

// Resolves relative under the real root the way the kernel will, following every
// symbolic link (also dangling ones, which a create would follow), and refuses a
// destination outside the root. Elements that do not exist yet are taken as they are.
Status LocalDiskObjectStore::confineLinks(const std::string& relative,
                                          const std::string& shown) const {
  std::string current = realRoot_;
  std::vector<std::string> todo;
  pushElements(todo, relative);
  int hops = 0;
  while (!todo.empty()) {
    std::string element = std::move(todo.back());
    todo.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      current = parentOf(current);
      continue;
    }
    std::string next = current == "/" ? "/" + element : current + "/" + element;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (++hops > kMaxSymlinkHops) return Fail(osError("stat", shown, ELOOP));
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return Fail(osError("readlink", next, errno));
    target.resize(static_cast<size_t>(n));
    if (startsWith(target, "/")) current = "/";
    pushElements(todo, target);
  }
  if (!isInside(current, realRoot_)) return Fail(refusal(shown));
  return OkStatus();
}

Result<std::string> LocalDiskObjectStore::fullPath(const std::string& bucket,
                                                   const std::string& path) const {
  std::string shown = bucket.empty() ? path : path.empty() ? bucket : bucket + "/" + path;
  bool absolute = startsWith(bucket, "/") || startsWith(path, "/");
  if (absolute || shown.find('\0') != std::string::npos) {
    return Fail(refusal(shown));
  }
  std::string relative = joinPath({bucket, path});
  if (relative == ".." || startsWith(relative, "../")) return Fail(refusal(shown));
  TW_RETURN_IF_ERROR(confineLinks(relative, shown));
  return joinPath({root_, relative});
}

Status LocalDiskObjectStore::Put(const Context& ctx, const std::string& bucket,
                                 const std::string& path, Reader& data,
                                 const std::vector<std::string>& metadata) {
  return storageStatus(putObject(ctx, bucket, path, data, metadata));
}

Status LocalDiskObjectStore::putObject(const Context& ctx, const std::string& bucket,
                                       const std::string& path, Reader& data,
                                       const std::vector<std::string>& metadata) {
  TW_ASSIGN_OR_RETURN(MetadataMap md, metadataFromPairs(metadata));
  TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
  TW_ASSIGN_OR_RETURN(std::string sidecar, fullPath(bucket, path + std::string(kMetadataSuffix)));
  TW_RETURN_IF_ERROR(EnsureDir(dirOf(full)));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file, AtomicFile::create(full, kDataFileMode));
  TW_RETURN_IF_ERROR(file->copyFrom(data));
  // The sidecar goes first so that the object never shows without its metadata.
  TW_RETURN_IF_ERROR(writeFileAtomically(sidecar, metadataJSON(md), kSidecarMode));
  TW_RETURN_IF_ERROR(file->commit());
  auto topic = topics_.find(bucket);
  if (topic == topics_.end() || !topic->second) return OkStatus();
  nlohmann::ordered_json event;
  event["bucket"] = bucket;
  event["name"] = path;
  return topic->second->Publish(ctx, dumpJSON(event));
}

Result<std::unique_ptr<WriteCloser>> LocalDiskObjectStore::NewWriter(
    const Context&, const std::string& bucket, const std::string& path,
    const std::vector<std::string>& metadata) {
  auto open = [&]() -> Result<std::unique_ptr<WriteCloser>> {
    TW_ASSIGN_OR_RETURN(MetadataMap md, metadataFromPairs(metadata));
    TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
    TW_ASSIGN_OR_RETURN(std::string sidecar, fullPath(bucket, path + std::string(kMetadataSuffix)));
    TW_RETURN_IF_ERROR(EnsureDir(dirOf(full)));
    TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file, AtomicFile::create(full, kDataFileMode));
    return std::unique_ptr<WriteCloser>(
        std::make_unique<LocalDiskWriteCloser>(std::move(file), metadataJSON(md), sidecar));
  };
  return storageResult(open());
}

Result<std::unique_ptr<ReadSeekCloser>> LocalDiskObjectStore::Get(const Context& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& path) {
  return GetAt(ctx, bucket, path, 0);
}

Result<std::unique_ptr<ReadSeekCloser>> LocalDiskObjectStore::GetAt(const Context&,
                                                                    const std::string& bucket,
                                                                    const std::string& path,
                                                                    int64_t offset) {
  return storageResult(openAt(bucket, path, offset));
}

Result<std::unique_ptr<ReadSeekCloser>> LocalDiskObjectStore::openAt(const std::string& bucket,
                                                                     const std::string& path,
                                                                     int64_t offset) {
  TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, openForReading(full));
  auto file = std::make_unique<LocalFileReader>(std::move(fd), full);
  TW_RETURN_IF_ERROR(file->seek(offset, offset < 0 ? Whence::kEnd : Whence::kStart));
  return std::unique_ptr<ReadSeekCloser>(std::move(file));
}

Result<Stats> LocalDiskObjectStore::Stat(const Context&, const std::string& bucket,
                                         const std::string& path) {
  return storageResult(statObject(bucket, path));
}

Result<Stats> LocalDiskObjectStore::statObject(const std::string& bucket, const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    return Fail(errorf("failed to read file stats: %w", osError("stat", full, errno)));
  }
  return Stats{static_cast<int64_t>(st.st_size), timeOf(st.st_ctim)};
}

Result<MetadataMap> LocalDiskObjectStore::Metadata(const Context& ctx, const std::string& bucket,
                                                   const std::string& path) {
  return storageResult(readMetadata(ctx, bucket, path));
}

Result<MetadataMap> LocalDiskObjectStore::readMetadata(const Context& ctx,
                                                       const std::string& bucket,
                                                       const std::string& path) {
  std::string sidecarPath = path + std::string(kMetadataSuffix);
  TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
  auto opened = openAt(bucket, sidecarPath, 0);
  if (!opened.ok()) {
    Error err = opened.error();
    if (wrapsErrno(err, ENOENT)) {
      // The object itself exists: a missing sidecar is not a missing object.
      if (openForReading(full).ok()) err = Error(err.message());
    }
    return Fail(errorf("failed to get metadata at %s/%s: %w", bucket, sidecarPath, err));
  }
  std::unique_ptr<ReadSeekCloser> reader = std::move(opened).value();
  std::string text;
  char buf[4096];
  for (;;) {
    auto got = reader->read(buf, sizeof buf);
    if (!got.ok()) {
      CloseSilencingError(ctx, *reader, "local disk metadata reader");
      return Fail(errorf("failed to read metadata: %w", got.error()));
    }
    if (*got == 0) break;
    text.append(buf, *got);
  }
  CloseSilencingError(ctx, *reader, "local disk metadata reader");
  auto parsed = parseJSON(text);
  if (!parsed.ok()) return Fail(errorf("failed to unmarshal metadata: %w", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(errorf("failed to unmarshal metadata: %w",
                       Error("metadata is not a JSON object of texts")));
  }
  MetadataMap out;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) {
      return Fail(errorf("failed to unmarshal metadata: %w",
                         errorf("metadata value of %q is not a text", key)));
    }
    out[lowerASCII(key)] = value.get<std::string>();
  }
  return out;
}

Result<std::vector<Object>> LocalDiskObjectStore::List(const Context&, const std::string& bucket,
                                                       const std::string& prefix) {
  return storageResult(listObjects(bucket, prefix));
}

Result<std::vector<Object>> LocalDiskObjectStore::listObjects(const std::string& bucket,
                                                              const std::string& prefix) {
  TW_ASSIGN_OR_RETURN(std::string start, fullPath(bucket, prefix));
  struct stat st {};
  if (::stat(start.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<Object>{};
    return Fail(osError("stat", start, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    TimePoint modified = timeOf(st.st_mtim);
    return std::vector<Object>{Object{bucket, prefix, modified, modified}};
  }
  std::string cleanPrefix = prefix.empty() ? "" : cleanPath(prefix);
  if (cleanPrefix == ".") cleanPrefix.clear();
  std::vector<Object> out;
  TW_RETURN_IF_ERROR(appendEntries(start, bucket, cleanPrefix, out));
  return out;
}

Status LocalDiskObjectStore::Delete(const Context& ctx, const std::string& bucket,
                                    const std::string& path) {
  return storageStatus(deleteObject(ctx, bucket, path));
}

Status LocalDiskObjectStore::deleteObject(const Context& ctx, const std::string& bucket,
                                          const std::string& path) {
  if (ctx.done()) return Fail(Error::of(kCancelled));
  TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
  TW_ASSIGN_OR_RETURN(std::string sidecar, fullPath(bucket, path + std::string(kMetadataSuffix)));
  if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
    return Fail(osError("remove", sidecar, errno));
  }
  if (::unlink(full.c_str()) != 0) return Fail(osError("remove", full, errno));
  return OkStatus();
}

Status LocalDiskObjectStore::Copy(const Context& ctx, const Object& source,
                                  const Object& destination) {
  return storageStatus(copyObject(ctx, source, destination));
}

Status LocalDiskObjectStore::copyObject(const Context& ctx, const Object& source,
                                        const Object& destination) {
  TW_ASSIGN_OR_RETURN(std::string from, fullPath(source.Bucket, source.Path));
  TW_ASSIGN_OR_RETURN(std::string to, fullPath(destination.Bucket, destination.Path));
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, openForReading(from));
  LocalFileReader reader(std::move(fd), from);
  auto copy = [&]() -> Status {
    TW_RETURN_IF_ERROR(EnsureDir(dirOf(to)));
    TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file, AtomicFile::create(to, kDataFileMode));
    TW_RETURN_IF_ERROR(file->copyFrom(reader));
    return file->commit();
  };
  Status st = copy();
  CloseSilencingError(ctx, reader, "local file reader for copy");
  return st;
}

Result<std::string> LocalDiskObjectStore::Sign(const std::string& bucket, const std::string& path,
                                               const std::string& method) {
  auto sign = [&]() -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(std::string full, fullPath(bucket, path));
    if (method != "GET") return Fail(errorf("unsupported method: %s", method));
    return full + "?signed";
  };
  return storageResult(sign());
}

Status LocalDiskObjectStore::NewBucket(const Context&, const std::string& bucket,
                                       const std::vector<std::string>& labels) {
  auto create = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(std::string dir, fullPath(bucket, ""));
    TW_ASSIGN_OR_RETURN(MetadataMap pairs, metadataFromPairs(labels));
    TW_RETURN_IF_ERROR(EnsureDir(dir));
    std::unique_lock lock(mu_);
    labels_[bucket] = std::move(pairs);
    return OkStatus();
  };
  return storageStatus(create());
}

std::string LocalDiskObjectStore::Label(const std::string& bucket, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto b = labels_.find(bucket);
  if (b == labels_.end()) return "";
  auto v = b->second.find(key);
  return v == b->second.end() ? "" : v->second;
}

Status LocalDiskObjectStore::AddNotification(const Context&, const std::string& bucket,
                                             const std::string& topic) {
  auto add = [&]() -> Status {
    TW_RETURN_IF_ERROR(fullPath(bucket, ""));
    std::unique_lock lock(mu_);
    notifications_[bucket][topic].push_back(Notification{topic, notificationID()});
    return OkStatus();
  };
  return storageStatus(add());
}

Result<NotificationMap> LocalDiskObjectStore::Notifications(const Context&,
                                                            const std::string& bucket) {
  auto get = [&]() -> Result<NotificationMap> {
    TW_RETURN_IF_ERROR(fullPath(bucket, ""));
    std::shared_lock lock(mu_);
    auto it = notifications_.find(bucket);
    return it == notifications_.end() ? NotificationMap{} : it->second;
  };
  return storageResult(get());
}

}  // namespace tarnwick::storage
