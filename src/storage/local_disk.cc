/*
 * Stores objects as plain files under one root directory, with each object's metadata in a JSON
 * sidecar file next to it. Most public operations are thin: they run a private method or a local
 * lambda and turn its failure into a StorageError once, at the outer edge. Inside, a bucket and
 * path first become a BeneathPath through beneath(), and files are then reached by descriptors
 * opened from rootDir_. Writes fill a temporary file, put the sidecar in place and rename the data
 * last. Labels and notifications live only in memory, guarded by mu_.
 */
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
#include "logging/log.h"
#include "storage/local_file.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/utils.h"

namespace tarnwick::storage {

namespace {

constexpr int kDataFileMode = 0666;
constexpr int kSidecarMode = 0666;

// The size test must come first: for a shorter s the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The cast comes before the multiplication so that the product is computed in 64 bits. For tv_sec
// 2 and tv_nsec 500 the result is 2,000,000,500 nanoseconds.
TimePoint timeOf(const struct timespec& ts) {
  return UTCTimeFromUnixNanos(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Ten letters drawn from 52, with nothing checking for a repeat. The generator is thread_local, so
// concurrent callers need no lock around it.
std::string notificationID() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds of the distribution are inclusive, hence the size minus one.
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
// The counterpart of storageStatus for operations that return a value; a good result passes
// through untouched.
template <class T>
Result<T> storageResult(Result<T> r) {
  if (r.ok()) return r;
  return Fail(StorageError(kProviderLocal, r.error()));
}

std::string metadataJSON(const MetadataMap& md) {
  // Starting from an explicit object makes an empty map come out as {} rather than null, which
  // readMetadata would refuse as not being an object.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : md)
    obj[k] = v;
  return dumpJSON(obj);
}

// The writer NewWriter returns: data goes to a temporary file; close() writes the
// sidecar beside it, then renames the data into place.
class LocalDiskWriteCloser final : public WriteCloser {
 public:
  LocalDiskWriteCloser(std::unique_ptr<AtomicFile> w, MetadataMap metadata,
                       BeneathPath metadataPath)
      : w_(std::move(w)), metadata_(std::move(metadata)), metadataPath_(std::move(metadataPath)) {}

  Status write(const char* buf, size_t n) override {
    if (!w_) return Fail("write to a closed object writer");
    return w_->write(buf, n);
  }

  Status close() override {
    if (!w_) return Fail("object writer already closed");
    // Taking the file out of w_ first marks the writer closed whatever happens next. If the
    // sidecar cannot be written, the data is never committed, and a second close() reports the
    // writer as already closed instead of trying again.
    std::unique_ptr<AtomicFile> w = std::move(w_);
    // Set after the caller's metadata was parsed, so the computed checksum replaces a value the
    // caller gave under the same key.
    metadata_[std::string(kChecksumMetadataKey)] = crc32cBase64(w->writtenChecksum());
    TW_RETURN_IF_ERROR(writeFileAtomically(w->dirFd(), metadataPath_.name(), metadataPath_.full,
                                           metadataJSON(metadata_), kSidecarMode));
    return w->commit();
  }

 private:
  std::unique_ptr<AtomicFile> w_;  // null once closed
  MetadataMap metadata_;
  BeneathPath metadataPath_;
};

// Lists the directory dir (path dirPath) into out; names are visited in byte order,
// directories depth first. Subdirectories are opened through dir and never followed
// when they are links.
Status appendEntries(FileDescriptor dir, const std::string& dirPath, const std::string& bucket,
                     const std::string& prefix, std::vector<Object>& out) {
  DirStream stream = DirStream::adopt(dir);
  if (!stream.valid()) return Fail(osError("open", dirPath, errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(osError("readdirent", dirPath, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  // All names are collected before any is visited, because readdir gives no useful order. Sorting
  // is by name within one directory, not by full path: a folder "a" comes before a file "a.txt",
  // so "a/x" is listed ahead of "a.txt" although "." sorts before "/".
  std::sort(entries.begin(), entries.end());
  // This descriptor still belongs to stream and must not be closed here; it stays usable while
  // stream is alive, which covers the whole loop and the recursion.
  int dfd = ::dirfd(stream.get());
  for (auto& [name, type] : entries) {
    std::string child = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    bool haveStat = false;
    // Some file systems do not report a type in the directory entry, so it is looked up.
    // Everything that is not a directory, links included, then counts as a file, and the stat
    // result is kept to spare a second call below.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(errorf("failed to list: %w", osError("lstat", dirPath + "/" + name, errno)));
      }
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      std::string subPath = dirPath + "/" + name;
      FileDescriptor sub(
          ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Status listed = sub.valid() ? appendEntries(std::move(sub), subPath, bucket, child, out)
                                  : Status(Fail(osError("open", subPath, errno)));
      if (!listed.ok()) return Fail(errorf("failed to list children: %w", listed.error()));
      continue;
    }
    // Sidecars and unfinished temporary files are part of how objects are stored, not objects
    // themselves. The test comes after the directory branch, so a folder with such a name is still
    // entered.
    if (endsWith(name, kMetadataSuffix) || isPartialName(name)) continue;
    if (!haveStat && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(errorf("failed to list: %w", osError("lstat", dirPath + "/" + name, errno)));
    }
    // For a link these are the times of the link itself, since fstatat was told not to follow it.
    TimePoint modified = timeOf(st.st_mtim);
    out.push_back(Object{bucket, std::move(child), modified, modified});
  }
  return OkStatus();
}

}  // namespace

// The root is created when needed and then held open. The store keeps both forms: the text of root
// builds the full paths used in messages and results, while the open directory is what files are
// reached through.
Result<std::shared_ptr<LocalDiskObjectStore>> NewLocalDiskObjectStore(const Context&,
                                                                      const std::string& root,
                                                                      TopicMap topics) {
  TW_RETURN_IF_ERROR(EnsureDir(root));
  TW_ASSIGN_OR_RETURN(RootDir dir, RootDir::open(root));
  return std::shared_ptr<LocalDiskObjectStore>(
      new LocalDiskObjectStore(root, std::move(dir), std::move(topics)));
}

// Checks names by text alone, without touching the disk; links are dealt with later, when
// something is opened through rootDir_. The result carries the path relative to the root, the full
// path, and the name as the caller gave it for error texts.
Result<BeneathPath> LocalDiskObjectStore::beneath(const std::string& bucket,
                                                  const std::string& path) const {
  std::string shown = bucket.empty() ? path : path.empty() ? bucket : bucket + "/" + path;
  bool absolute = startsWith(bucket, "/") || startsWith(path, "/");
  // An embedded NUL would end the name early once it is passed to a system call as a C string, so
  // the file reached would differ from the one that was checked.
  if (absolute || shown.find('\0') != std::string::npos) return Fail(outsideRootError(shown));
  std::string relative = joinPath({bucket, path});
  // The comparison is with "../" and not with "..", so that an ordinary name such as "..x" is
  // still accepted.
  if (relative == ".." || startsWith(relative, "../")) return Fail(outsideRootError(shown));
  // An empty rel stands for the root itself. writableParent and both delete methods rely on this
  // to refuse the root with EISDIR.
  if (relative == ".") relative.clear();
  std::string full = joinPath({root_, relative});
  return BeneathPath{std::move(relative), std::move(full), std::move(shown)};
}

// For operations that must refuse a path leading out of the root but do not need it to exist: a
// missing file or folder counts as fine, while other failures are returned. The descriptor opened
// for the test is dropped at once.
Status LocalDiskObjectStore::confine(const BeneathPath& p) const {
  auto opened = rootDir_.openBeneath(p, O_PATH, "stat");
  if (opened.ok() || wrapsErrno(opened.error(), ENOENT) || wrapsErrno(opened.error(), ENOTDIR)) {
    return OkStatus();
  }
  return Fail(opened.error());
}

Status LocalDiskObjectStore::refuseLinkOut(int dir, const BeneathPath& p) const {
  struct stat st {};
  // Nothing under the name, or something that is not a link, leaves nothing to check here.
  if (::fstatat(dir, p.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return OkStatus();
  }
  // renameat and unlinkat act on the link itself, never through it, so this is no guard
  // of the root: it keeps the refusal of a name whose link leads out. A dangling link
  // inside the root is fine; one leading out, or a loop, is not.
  auto target = rootDir_.openBeneath(p, O_PATH, "stat");
  if (target.ok() || wrapsErrno(target.error(), ENOENT)) return OkStatus();
  return Fail(target.error());
}

// Creates the missing folders above p and returns a descriptor for the direct parent, in which the
// callers create both the temporary file and the sidecar. Both names are checked for links leading
// out, since a write replaces both.
Result<FileDescriptor> LocalDiskObjectStore::writableParent(const BeneathPath& p) const {
  if (p.rel.empty()) return Fail(osError("open", p.full, EISDIR));
  TW_ASSIGN_OR_RETURN(FileDescriptor dir, rootDir_.makeDir(p.parent()));
  TW_RETURN_IF_ERROR(refuseLinkOut(dir.get(), p));
  TW_RETURN_IF_ERROR(refuseLinkOut(dir.get(), p.withSuffix(kMetadataSuffix)));
  return dir;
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
  TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
  TW_ASSIGN_OR_RETURN(FileDescriptor dir, writableParent(target));
  // A stream of known size is checked against the free space first (a sparse file by the
  // blocks its data takes), so that a copy that cannot fit fails at once, before it fills
  // the disk that other programs (the recorders) write to.
  int64_t reserve = 0;
  // A stream that cannot tell its remaining size skips the check, and reserve stays 0.
  if (std::optional<int64_t> size = data.remainingBytes()) {
    std::optional<int64_t> allocated;
    struct stat src {};
    if (int fd = data.kernelCopySource(); fd >= 0 && ::fstat(fd, &src) == 0) {
      // st_blocks counts units of 512 bytes whatever the block size of the file system. A sparse
      // file of 1 GiB with 8 blocks in use counts as 4096 bytes.
      allocated = static_cast<int64_t>(src.st_blocks) * 512;
    }
    TW_ASSIGN_OR_RETURN(reserve, checkSpace(dir.get(), target.full, *size, allocated));
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file,
                      AtomicFile::create(dir.get(), target.name(), target.full, kDataFileMode));
  file->keepFree(reserve);
  // Bytes the kernel copies are never seen here: the source's checksum is then read from
  // the source itself, over the range copied (unless every byte went through write()).
  const int source = data.kernelCopySource();
  // Asks for the current position without moving it. This has to happen before copyFrom, which may
  // advance it. A source that cannot seek, such as a pipe, gives -1, and the checksum of the
  // written bytes is then used.
  const off_t start = source >= 0 ? ::lseek(source, 0, SEEK_CUR) : -1;
  TW_ASSIGN_OR_RETURN(int64_t copied, file->copyFrom(ctx, data, uploadRateLimiter()));
  uint32_t sourceCrc = file->writtenChecksum();
  // Fewer bytes seen by write() than copied means the kernel moved some of them. With a source at
  // position 100, 5000 bytes copied and none written, the checksum is read from the source over
  // the 5000 bytes starting at 100.
  if (start >= 0 && file->writtenBytes() != copied) {
    TW_ASSIGN_OR_RETURN(sourceCrc, fileChecksum(source, start, copied, "the source"));
  }
  // Verification precedes the sidecar and the commit, so a mismatch leaves an earlier object of
  // this name and its metadata as they were.
  TW_RETURN_IF_ERROR(file->verify(sourceCrc, copied, "the source"));
  md[std::string(kChecksumMetadataKey)] = crc32cBase64(sourceCrc);
  // The sidecar goes first so that the object never shows without its metadata.
  BeneathPath sidecar = target.withSuffix(kMetadataSuffix);
  TW_RETURN_IF_ERROR(
      writeFileAtomically(dir.get(), sidecar.name(), sidecar.full, metadataJSON(md), kSidecarMode));
  TW_RETURN_IF_ERROR(file->commit());
  auto topic = topics_.find(bucket);
  // A bucket with no topic, or with a null one, raises no event. The object is already in place by
  // now, so an error returned from the Publish below does not mean that the data was not stored.
  if (topic == topics_.end() || !topic->second) return OkStatus();
  // The ordered type keeps the keys as inserted, "bucket" before "name"; the plain json type would
  // sort them. Both values are the caller's own texts, not the cleaned path.
  nlohmann::ordered_json event;
  event["bucket"] = bucket;
  event["name"] = path;
  return topic->second->Publish(ctx, dumpJSON(event));
}

Result<std::unique_ptr<WriteCloser>> LocalDiskObjectStore::NewWriter(
    const Context&, const std::string& bucket, const std::string& path,
    const std::vector<std::string>& metadata) {
  // The lambda lets the early returns of the macros end in one place, where storageResult wraps
  // the error. The caller's metadata is parsed first, so bad pairs fail before any folder or file
  // is created.
  auto open = [&]() -> Result<std::unique_ptr<WriteCloser>> {
    TW_ASSIGN_OR_RETURN(MetadataMap md, metadataFromPairs(metadata));
    TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
    TW_ASSIGN_OR_RETURN(FileDescriptor dir, writableParent(target));
    TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file,
                        AtomicFile::create(dir.get(), target.name(), target.full, kDataFileMode));
    return std::unique_ptr<WriteCloser>(std::make_unique<LocalDiskWriteCloser>(
        std::move(file), std::move(md), target.withSuffix(kMetadataSuffix)));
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
  TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, openForReading(rootDir_, target));
  auto file = std::make_unique<LocalFileReader>(std::move(fd), target.full);
  // A negative offset counts back from the end: -100 on an object of 1000 bytes starts reading at
  // 900. Zero and above count from the start.
  TW_RETURN_IF_ERROR(file->seek(offset, offset < 0 ? Whence::kEnd : Whence::kStart));
  return std::unique_ptr<ReadSeekCloser>(std::move(file));
}

Result<Stats> LocalDiskObjectStore::Stat(const Context&, const std::string& bucket,
                                         const std::string& path) {
  return storageResult(statObject(bucket, path));
}

Result<Stats> LocalDiskObjectStore::StatOpened(const Context& ctx, const std::string& bucket,
                                               const std::string& path,
                                               const ReadSeekCloser& stream) {
  // The open reader is asked rather than the name, because the name may have been given to a newer
  // object since the stream was opened. A stream of another type falls back to a lookup by name.
  if (const auto* file = dynamic_cast<const LocalFileReader*>(&stream)) {
    return storageResult(file->stat());
  }
  return Stat(ctx, bucket, path);
}

Result<Stats> LocalDiskObjectStore::statObject(const std::string& bucket, const std::string& path) {
  TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
  // O_PATH opens the file only as a reference, so its details can be had without permission to
  // read its content.
  auto opened = rootDir_.openBeneath(target, O_PATH, "stat");
  if (!opened.ok()) {
    // A refusal for leaving the root is passed on without the prefix that the other failures get.
    if (isKind(opened.error(), kOutsideRoot)) return Fail(opened.error());
    return Fail(errorf("failed to read file stats: %w", opened.error()));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) {
    return Fail(errorf("failed to read file stats: %w", osError("stat", target.full, errno)));
  }
  return fileStats(st);
}

Result<MetadataMap> LocalDiskObjectStore::Metadata(const Context& ctx, const std::string& bucket,
                                                   const std::string& path) {
  return storageResult(readMetadata(ctx, bucket, path));
}

Result<MetadataMap> LocalDiskObjectStore::readMetadata(const Context& ctx,
                                                       const std::string& bucket,
                                                       const std::string& path) {
  std::string sidecarPath = path + std::string(kMetadataSuffix);
  TW_ASSIGN_OR_RETURN(BeneathPath object, beneath(bucket, path));
  // The object's own path is checked before its sidecar is opened, so an object whose link leads
  // out is refused even when a readable sidecar lies beside it.
  TW_RETURN_IF_ERROR(confine(object));
  auto opened = openAt(bucket, sidecarPath, 0);
  if (!opened.ok()) {
    Error err = opened.error();
    if (wrapsErrno(err, ENOENT)) {
      // The object itself exists: a missing sidecar is not a missing object.
      if (openForReading(rootDir_, object).ok()) err = Error(err.message());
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
    // A read of zero bytes is the end of the sidecar; shorter reads before that are simply
    // appended.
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
    // Keys come back in lower case however the sidecar spells them. If two keys differ only in
    // case, the one visited later replaces the other.
    out[lowerASCII(key)] = value.get<std::string>();
  }
  return out;
}

Result<std::vector<Object>> LocalDiskObjectStore::List(const Context&, const std::string& bucket,
                                                       const std::string& prefix) {
  return storageResult(listObjects(bucket, prefix));
}

// The prefix is taken as a path, not as the beginning of a name: "rec" lists the folder "rec" or
// the single file "rec", but not "recent.txt". The names returned include the prefix and leave out
// the bucket.
Result<std::vector<Object>> LocalDiskObjectStore::listObjects(const std::string& bucket,
                                                              const std::string& prefix) {
  TW_ASSIGN_OR_RETURN(BeneathPath start, beneath(bucket, prefix));
  auto opened = rootDir_.openBeneath(start, O_PATH, "stat");
  if (!opened.ok()) {
    // A bucket or folder that does not exist yet lists as empty; other failures are returned.
    if (wrapsErrno(opened.error(), ENOENT)) return std::vector<Object>{};
    return Fail(opened.error());
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Fail(osError("stat", start.full, errno));
  // A prefix naming a file yields just that file, with the path as the caller wrote it. The
  // filters in appendEntries do not apply here.
  if (!S_ISDIR(st.st_mode)) {
    TimePoint modified = timeOf(st.st_mtim);
    return std::vector<Object>{Object{bucket, prefix, modified, modified}};
  }
  // A descriptor opened with O_PATH cannot be read as a directory. Opening "." relative to it
  // gives a readable one for the very directory just examined, with no second walk along the path.
  FileDescriptor dir(::openat(opened->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(osError("open", start.full, errno));
  std::string cleanPrefix = prefix.empty() ? "" : cleanPath(prefix);
  // Without this, listing the root of a bucket as "." would give names such as "./x" instead of
  // "x".
  if (cleanPrefix == ".") cleanPrefix.clear();
  std::vector<Object> out;
  TW_RETURN_IF_ERROR(appendEntries(std::move(dir), start.full, bucket, cleanPrefix, out));
  return out;
}

Status LocalDiskObjectStore::Delete(const Context& ctx, const std::string& bucket,
                                    const std::string& path) {
  return storageStatus(deleteObject(ctx, bucket, path));
}

Status LocalDiskObjectStore::deleteObject(const Context& ctx, const std::string& bucket,
                                          const std::string& path) {
  if (ctx.done()) return Fail(Error::of(kCancelled));
  TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
  if (target.rel.empty()) return Fail(osError("remove", target.full, EISDIR));
  // The links on the way are resolved once, here; the checks of the last name and both removals
  // then act in this one directory. An O_PATH descriptor is enough for unlinkat.
  TW_ASSIGN_OR_RETURN(FileDescriptor dir,
                      rootDir_.openBeneath(target.parent(), O_PATH | O_DIRECTORY, "remove"));
  BeneathPath sidecar = target.withSuffix(kMetadataSuffix);
  TW_RETURN_IF_ERROR(refuseLinkOut(dir.get(), target));
  TW_RETURN_IF_ERROR(refuseLinkOut(dir.get(), sidecar));
  // An object without a sidecar can still be deleted, so ENOENT is accepted here. For the object
  // itself, below, it is an error.
  if (::unlinkat(dir.get(), sidecar.name().c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(osError("remove", sidecar.full, errno));
  }
  if (::unlinkat(dir.get(), target.name().c_str(), 0) != 0) {
    return Fail(osError("remove", target.full, errno));
  }
  return OkStatus();
}

Status LocalDiskObjectStore::DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                               const std::string& path, const Stats& expected) {
  return storageStatus(deleteUnchanged(ctx, bucket, path, expected));
}

// Deletes only when the file found is still the one described by expected. The comparison comes
// before the first unlinkat, so on a mismatch both the object and its sidecar stay.
Status LocalDiskObjectStore::deleteUnchanged(const Context& ctx, const std::string& bucket,
                                             const std::string& path, const Stats& expected) {
  if (ctx.done()) return Fail(Error::of(kCancelled));
  TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
  if (target.rel.empty()) return Fail(osError("remove", target.full, EISDIR));
  TW_ASSIGN_OR_RETURN(FileDescriptor dir,
                      rootDir_.openBeneath(target.parent(), O_PATH | O_DIRECTORY, "remove"));
  const std::string name = target.name();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(osError("remove", target.full, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // The identity is the target's (what Stat reports); the link itself is what goes.
    TW_ASSIGN_OR_RETURN(FileDescriptor linked, rootDir_.openBeneath(target, O_PATH, "stat"));
    if (::fstat(linked.get(), &st) != 0) return Fail(osError("stat", target.full, errno));
  }
  Stats found = fileStats(st);
  if (!sameObject(expected, found)) {
    return Fail(objectChangedError(joinPath({bucket, path}), expected, found));
  }
  BeneathPath sidecar = target.withSuffix(kMetadataSuffix);
  TW_RETURN_IF_ERROR(refuseLinkOut(dir.get(), sidecar));
  // Another file renamed onto the name between the fstatat above and the unlinkat below
  // would still be removed: that window, within one directory handle, is all that is left.
  if (::unlinkat(dir.get(), sidecar.name().c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(osError("remove", sidecar.full, errno));
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    return Fail(osError("remove", target.full, errno));
  }
  return OkStatus();
}

Status LocalDiskObjectStore::Copy(const Context& ctx, const Object& source,
                                  const Object& destination) {
  return storageStatus(copyObject(ctx, source, destination));
}

Status LocalDiskObjectStore::copyObject(const Context& ctx, const Object& source,
                                        const Object& destination) {
  TW_ASSIGN_OR_RETURN(BeneathPath from, beneath(source.Bucket, source.Path));
  TW_ASSIGN_OR_RETURN(BeneathPath to, beneath(destination.Bucket, destination.Path));
  TW_RETURN_IF_ERROR(confine(to));
  // The source is opened before writableParent creates any folder, so copying a missing object
  // leaves no empty folders at the destination.
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, openForReading(rootDir_, from));
  LocalFileReader reader(std::move(fd), from.full);
  // Kept as a lambda so that each early return inside it still reaches the close of the reader
  // below. The status of the copy is what counts; a failed close does not change it.
  auto copy = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(FileDescriptor dir, writableParent(to));
    TW_ASSIGN_OR_RETURN(std::unique_ptr<AtomicFile> file,
                        AtomicFile::create(dir.get(), to.name(), to.full, kDataFileMode));
    TW_RETURN_IF_ERROR(file->copyFrom(ctx, reader));
    return file->commit();
  };
  Status st = copy();
  CloseSilencingError(ctx, reader, "local file reader for copy");
  return st;
}

Result<RemovedWrites> LocalDiskObjectStore::RemoveAbandonedWrites(const Context& ctx,
                                                                  const std::string& bucket) {
  auto sweep = [&]() -> Result<RemovedWrites> {
    TW_ASSIGN_OR_RETURN(BeneathPath dir, beneath(bucket, ""));
    auto opened = rootDir_.openBeneath(dir, O_RDONLY | O_DIRECTORY);
    if (!opened.ok()) {
      // A bucket without a folder has nothing to sweep, so the result is empty rather than an
      // error.
      if (wrapsErrno(opened.error(), ENOENT)) return RemovedWrites{};
      return Fail(opened.error());
    }
    std::vector<Error> failures;
    RemovedWrites removed = sweepAbandonedPartials(opened->get(), dir.full, failures);
    // Folders that could not be swept are only logged. The call still succeeds and reports what
    // was removed elsewhere.
    for (const Error& err : failures)
      logging::Warnf(ctx, "Cannot sweep a folder for partial files: %s", err);
    return removed;
  };
  return storageResult(sweep());
}

// Gives the full path on disk with a fixed suffix, for GET only. The object need not exist, since
// confine accepts a missing one.
Result<std::string> LocalDiskObjectStore::Sign(const std::string& bucket, const std::string& path,
                                               const std::string& method) {
  auto sign = [&]() -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(BeneathPath target, beneath(bucket, path));
    TW_RETURN_IF_ERROR(confine(target));
    if (method != "GET") return Fail(errorf("unsupported method: %s", method));
    return target.full + "?signed";
  };
  return storageResult(sign());
}

Status LocalDiskObjectStore::NewBucket(const Context&, const std::string& bucket,
                                       const std::vector<std::string>& labels) {
  auto create = [&]() -> Status {
    // The name and the labels are both checked before the folder is made, and the lock is taken
    // only after the disk work, so readers of the maps do not wait for it.
    TW_ASSIGN_OR_RETURN(BeneathPath dir, beneath(bucket, ""));
    TW_ASSIGN_OR_RETURN(MetadataMap pairs, metadataFromPairs(labels));
    TW_RETURN_IF_ERROR(rootDir_.makeDir(dir));
    std::unique_lock lock(mu_);
    // Calling again for the same bucket replaces its whole set of labels. The key is the bucket as
    // spelled by the caller, so Label has to be asked with the same spelling.
    labels_[bucket] = std::move(pairs);
    return OkStatus();
  };
  return storageStatus(create());
}

// An unknown bucket and an unknown key both give "", the same as a label whose value is empty. The
// text is copied while the lock is held.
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
    TW_ASSIGN_OR_RETURN(BeneathPath dir, beneath(bucket, ""));
    TW_RETURN_IF_ERROR(confine(dir));
    std::unique_lock lock(mu_);
    // Each call appends, so adding one topic twice leaves two entries, each with an id of its own.
    notifications_[bucket][topic].push_back(Notification{topic, notificationID()});
    return OkStatus();
  };
  return storageStatus(add());
}

Result<NotificationMap> LocalDiskObjectStore::Notifications(const Context&,
                                                            const std::string& bucket) {
  auto get = [&]() -> Result<NotificationMap> {
    TW_ASSIGN_OR_RETURN(BeneathPath dir, beneath(bucket, ""));
    TW_RETURN_IF_ERROR(confine(dir));
    std::shared_lock lock(mu_);
    auto it = notifications_.find(bucket);
    // Returns a copy made under the lock, so later calls of AddNotification do not alter what the
    // caller holds.
    return it == notifications_.end() ? NotificationMap{} : it->second;
  };
  return storageResult(get());
}

}  // namespace tarnwick::storage
