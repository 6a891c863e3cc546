/*
 * Turns the saved state of an unfinished upload into JSON text and back, and manages the files
 * that hold it. Reads go through one path, from bounded file read to strict decoding, so loading a
 * single state and sweeping a folder agree on what counts as readable. Writes encode the whole
 * state and replace the file atomically. File names are derived from the request alone, so a later
 * attempt finds its state without an index. The sweep recognises files by name, then judges a
 * state by the creation time stored inside it.
 */
#include "storage/upload_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "storage/local_file.h"
#include "storage/object_store.h"
#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/json_text.h"

namespace tarnwick::storage {
namespace {

constexpr int kStateFileMode = 0600;
constexpr int kStateDirMode = 0700;
// Shared by uploadStateName and isStateName; if they disagreed, the sweep would pass over the
// files that saves create.
constexpr std::string_view kStateSuffix = ".json";
// A state file is a few hundred bytes; anything much larger is not one of ours.
constexpr int64_t kMaxStateFileSize = 64 * 1024;

// Reads a state file without following a link in its place and without waiting on a FIFO
// or device there: only a regular file of ours is read.
Result<std::string> readStateFile(const std::string& path) {
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK lets a FIFO open at once so that the type
  // check below can refuse it. That check uses fstat on the open descriptor, so it describes the
  // very file that is read.
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errorf("%s is not a regular file", path));
  if (st.st_size > kMaxStateFileSize) {
    return Fail(errorf("%s is larger than %d bytes", path, int64_t{kMaxStateFileSize}));
  }
  // One byte more than the limit, so a file that grows after fstat is still caught: filling all
  // 65537 bytes proves it exceeds 65536.
  std::string text(static_cast<size_t>(kMaxStateFileSize) + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(osError("read", path, errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > static_cast<size_t>(kMaxStateFileSize)) {
    return Fail(errorf("%s is larger than %d bytes", path, int64_t{kMaxStateFileSize}));
  }
  text.resize(filled);
  return text;
}

Result<std::string> requiredText(const nlohmann::json& doc, const char* member) {
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_string()) return Fail(errorf("missing text member %q", member));
  return it->get<std::string>();
}

// A number written with a fraction, such as 5.0, is refused rather than rounded.
Result<int64_t> requiredInt(const nlohmann::json& doc, const char* member) {
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_number_integer()) {
    return Fail(errorf("missing integer member %q", member));
  }
  return it->get<int64_t>();
}

Result<TimePoint> requiredTime(const nlohmann::json& doc, const char* member) {
  TW_ASSIGN_OR_RETURN(std::string text, requiredText(doc, member));
  return parseTimestamp(text);
}

// The length test comes first, so name[0] exists and a bare ".json" is refused.
bool isStateName(const std::string& name) {
  return name.size() > kStateSuffix.size() && name[0] != '.' && name.ends_with(kStateSuffix);
}

// Errors pass through unchanged; load depends on this to recognise ENOENT from the open.
Result<UploadState> readUploadState(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string text, readStateFile(path));
  return decodeUploadState(text);
}

void removeFile(const Context& ctx, const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::Warnf(ctx, "failed to remove upload state %s: %s", path,
                   osError("remove", path, errno));
  }
}

}  // namespace

std::string encodeUploadState(const UploadState& s) {
  nlohmann::ordered_json doc;
  doc["provider"] = s.provider;
  doc["bucket"] = s.bucket;
  doc["key"] = s.key;
  doc["sourceSize"] = s.source.size;
  doc["sourceChangeTime"] = formatTimestamp(s.source.changeTime);
  doc["resumeToken"] = s.resumeToken;
  doc["partSize"] = s.partSize;
  doc["created"] = formatTimestamp(s.created);
  return dumpJSON(doc) + "\n";
}

// Any missing or mistyped member fails the whole decode, so callers get a complete state or none.
Result<UploadState> decodeUploadState(std::string_view text) {
  TW_ASSIGN_OR_RETURN(nlohmann::json doc, parseJSON(text));
  if (!doc.is_object()) return Fail("upload state is not a JSON object");
  UploadState s;
  TW_ASSIGN_OR_RETURN(s.provider, requiredText(doc, "provider"));
  TW_ASSIGN_OR_RETURN(s.bucket, requiredText(doc, "bucket"));
  TW_ASSIGN_OR_RETURN(s.key, requiredText(doc, "key"));
  TW_ASSIGN_OR_RETURN(s.source.size, requiredInt(doc, "sourceSize"));
  TW_ASSIGN_OR_RETURN(s.source.changeTime, requiredTime(doc, "sourceChangeTime"));
  TW_ASSIGN_OR_RETURN(s.resumeToken, requiredText(doc, "resumeToken"));
  TW_ASSIGN_OR_RETURN(s.partSize, requiredInt(doc, "partSize"));
  TW_ASSIGN_OR_RETURN(s.created, requiredTime(doc, "created"));
  if (s.resumeToken.empty()) return Fail("upload state without a resume token");
  // A source of 0 bytes is accepted, but a part size of 0 is refused because no upload can be cut
  // into empty parts.
  if (s.partSize <= 0 || s.source.size < 0) return Fail("upload state with a negative size");
  return s;
}

std::string uploadStateName(const std::string& provider, const std::string& bucket,
                            const std::string& key, const std::string& contentID,
                            const std::string& deviceID) {
  // Length-prefixed, so that no two different requests run together into one text.
  std::string joined;
  // For example, "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc"; plain joining
  // would make both "abc". Changing the order or form renames every state, and unfinished uploads
  // would no longer be found.
  for (const std::string* part : {&provider, &bucket, &key, &contentID, &deviceID})
    joined += std::to_string(part->size()) + ":" + *part;
  return hexSha256(joined).substr(0, 40) + std::string(kStateSuffix);
}

// path_ is built from the member dir_, not the moved-from parameter, which works because dir_ is
// declared before path_ in the class.
UploadStateFile::UploadStateFile(std::string dir, std::string name, UploadState expected)
    : dir_(std::move(dir)), path_(dir_ + "/" + name), expected_(std::move(expected)) {}

std::optional<UploadState> UploadStateFile::load(const Context& ctx) const {
  Result<UploadState> state = readUploadState(path_);
  if (state.ok()) return *state;
  // A missing file, or a missing folder, is the normal first attempt, so it is neither logged nor
  // removed.
  if (wrapsErrno(state.error(), ENOENT)) return std::nullopt;
  logging::Warnf(ctx, "Discarding unreadable upload state %s: %s", path_, state.error());
  removeFile(ctx, path_);
  return std::nullopt;
}

bool UploadStateFile::namesDestination(const UploadState& loaded) const {
  return loaded.provider == expected_.provider && loaded.bucket == expected_.bucket &&
         loaded.key == expected_.key;
}

// Kept apart from namesDestination so that a caller can tell a changed source, whose old upload is
// still its own, from a state naming another destination.
bool UploadStateFile::matches(const UploadState& loaded) const {
  return namesDestination(loaded) && loaded.source == expected_.source;
}

Status UploadStateFile::save(const UploadState& state) const {
  // Only the last folder level is created, so its parent must exist. An existing folder keeps its
  // mode, and a plain file of that name passes here but fails the O_DIRECTORY open.
  if (::mkdir(dir_.c_str(), kStateDirMode) != 0 && errno != EEXIST) {
    return Fail(osError("mkdir", dir_, errno));
  }
  FileDescriptor dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(osError("open", dir_, errno));
  // Undoes the constructor's join: with dir_ "/v/uploads" (10 characters), substr(11) of
  // "/v/uploads/x.json" is "x.json".
  std::string name = path_.substr(dir_.size() + 1);
  return writeFileAtomically(dir.get(), name, path_, encodeUploadState(state), kStateFileMode);
}

void UploadStateFile::remove(const Context& ctx) const {
  removeFile(ctx, path_);
}

// Starting from expected_ means the saved state passes matches() on the next attempt, provided the
// destination and source are unchanged.
UploadState UploadStateFile::fresh(std::string resumeToken, int64_t partSize) const {
  UploadState s = expected_;
  s.resumeToken = std::move(resumeToken);
  s.partSize = partSize;
  s.created = nowUTC();
  return s;
}

int expireUploadStates(const Context& ctx, const std::string& dir, std::chrono::nanoseconds maxAge,
                       const AbortUpload& abort, TimePoint now) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno != ENOENT) logging::Warnf(ctx, "%s", osError("open", dir, errno));
    return 0;
  }
  // Names are collected before anything is removed, because POSIX leaves open whether readdir
  // reports entries that change during a scan.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get()))
    names.emplace_back(e->d_name);
  int removed = 0;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    if (isPartialName(name)) {
      struct stat st {};
      // Partial files are judged by modification time, without being parsed. Young ones stay
      // because a save may still be writing them; removed ones are not counted in the result.
      if (::lstat(path.c_str(), &st) == 0 &&
          now - std::chrono::system_clock::from_time_t(st.st_mtime) > maxAge) {
        removeFile(ctx, path);
      }
      continue;
    }
    if (!isStateName(name)) continue;
    Result<UploadState> state = readUploadState(path);
    // A state aged exactly maxAge is kept, and so is one dated in the future, whose age is
    // negative.
    if (state.ok() && now - state->created <= maxAge) continue;
    if (state.ok()) {
      logging::Infof(ctx, "Abandoning the unfinished upload of %s/%s started %s", state->bucket,
                     state->key, formatTimestamp(state->created));
      // Runs before the removal, while the file still holds the token; if the process stops in
      // between, the next sweep can try again.
      if (abort) abort(ctx, *state);
    } else {
      logging::Warnf(ctx, "Discarding unreadable upload state %s: %s", path, state.error());
    }
    removeFile(ctx, path);
    // Counts states given up, even when the unlink itself failed and was only logged.
    ++removed;
  }
  return removed;
}

}  // namespace tarnwick::storage
