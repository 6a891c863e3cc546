/*
 * Implements the object store on the Cloud Storage JSON API, with uploads checked end to end by
 * CRC32C. Requests pass through call, which adds a token, turns failing statuses into errors and
 * retries only what the caller marks as repeatable; opening a download does the same steps on its
 * own. Uploads run through GCSWriter, which picks one multipart request or a resumable session and
 * compares the service's checksum with its own. On a mismatch the Put paths delete what was stored
 * and send a seekable source once more. Saved session state lets PutResumable go on where an
 * earlier call stopped.
 */
#include "storage/gcs/gcs_store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "logging/log.h"
#include "storage/range_request_read_seek_closer.h"
#include "util/checksum.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/json_text.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::storage::gcs {

namespace {

constexpr std::string_view kProvider = kProviderGoogleCloud;
constexpr std::chrono::seconds kMaxSignedURLLifetime{7 * 24 * 3600};

Error storageError(const Error& cause) {
  return StorageError(kProvider, cause);
}

// The object's error when a request about it found nothing, the bucket's for bucket-wide
// requests; the API error stays inside as the cause.
Error notFoundAs(const Error& err, const ErrorKind& kind) {
  // Only a 404 is relabelled; other errors, and those without a ServiceError detail, pass
  // unchanged, so that later status checks still see them. The caller picks the kind because the
  // same status means a missing object or a missing bucket.
  const ServiceError* se = findDetail<ServiceError>(err);
  if (se == nullptr || se->httpStatus != 404) return err;
  return Error(std::string(kind.name), kind).withCause(err);
}

Result<TimePoint> jsonTime(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  // A missing or non-string member gives the zero TimePoint instead of an error; only a string
  // that does not parse fails.
  if (it == doc.end() || !it->is_string()) return TimePoint{};
  return parseTimestamp(it->get<std::string>());
}

// A stream that holds a chunk in memory and uploads it: a multipart upload when the
// whole object fits in one chunk, a resumable session otherwise.
class GCSWriter final : public WriteCloser {
 public:
  GCSWriter(const Context& ctx, GCSObjectStore& store, std::string bucket, std::string name,
            MetadataMap metadata)
      : ctx_(ctx),
        store_(store),
        bucket_(std::move(bucket)),
        name_(std::move(name)),
        metadata_(std::move(metadata)) {
    buffer_.reserve(store_.options().chunkSize);
  }

  Status write(const char* buf, size_t n) override {
    // After a failure the writer stays failed: bytes may be missing in the middle, so later writes
    // and close report the same error.
    if (err_) return Fail(*err_);
    size_t chunk = store_.options().chunkSize;
    while (n > 0) {
      // A full chunk is sent only once more data follows: the last chunk must carry the
      // total size.
      if (buffer_.size() >= chunk) TW_RETURN_IF_ERROR(latch(sendChunk(false)));
      // Example with a chunk of 8 bytes: writing 20 fills 8, sends them because more follows,
      // fills and sends 8 more, and leaves 4 buffered for close. A source of exactly 8 sends
      // nothing here, and close uploads it in one request. If the service kept only part of a
      // chunk, k is limited to the room that this freed.
      size_t k = std::min(n, chunk - buffer_.size());
      buffer_.append(buf, k);
      // Hashed when accepted, not when sent, so a chunk that is sent twice counts once.
      crc_.update(std::string_view(buf, k));
      buf += k;
      n -= k;
    }
    return OkStatus();
  }

  // Continues the session at sessionURL, where the service holds the first `kept` bytes;
  // the next write carries the byte after them (the caller adds those bytes to digest()).
  void resume(std::string sessionURL, int64_t kept) {
    // Setting the address also makes close finish this session instead of sending a multipart
    // upload, and makes sendChunk skip startSession. To be called before the first write, while
    // the buffer is still empty.
    sessionURL_ = std::move(sessionURL);
    sent_ = kept;
  }
  // The CRC32C of every byte of the object so far; the bytes the service holds already go
  // in unsent.
  Crc32c& digest() { return crc_; }
  // The object's resource the service sent when the upload completed ("" before).
  const std::string& finished() const { return finished_; }
  // Called with the address of a session once it is started (to save it).
  void onSessionStarted(std::function<void(const std::string&)> f) { onSession_ = std::move(f); }

  Status close() override {
    if (err_) return Fail(*err_);
    if (done_) return OkStatus();
    // No session means that no chunk was sent, so the buffer holds the whole object, possibly
    // empty, and one request is enough.
    if (sessionURL_.empty()) {
      TW_RETURN_IF_ERROR(latch(multipart()));
    } else {
      TW_RETURN_IF_ERROR(latch(sendChunk(true)));
    }
    done_ = true;
    buffer_ = std::string();
    return OkStatus();
  }

 private:
  Status latch(Status s) {
    if (!s.ok()) err_ = s.error();
    return s;
  }

  // The metadata document of a resumable upload. It carries no checksum, since the bytes are not
  // all read when the session starts; the last chunk brings it in a header.
  std::string resource() const {
    nlohmann::ordered_json doc = {{"name", name_}};
    if (!metadata_.empty()) doc["metadata"] = metadata_;
    return doc.dump();
  }

  // An object the service stored must carry the checksum of the bytes given to it, which it
  // verified (the final request carries it): one that does not came from other bytes.
  Status checkStored(const std::string& answer) {
    // Kept before the check, so that after a mismatch dropStored can read from it which generation
    // to delete.
    finished_ = answer;
    auto doc = parseJSON(answer);
    std::string held;
    // An answer that is not a JSON object, or has no crc32c, leaves held empty, which never equals
    // the base64 checksum: unproven counts as a mismatch.
    if (doc.ok() && doc->is_object()) held = doc->value("crc32c", std::string());
    if (held == crc_.base64()) return OkStatus();
    return Fail(Error(sprintf("the object stored for %s/%s has CRC32C %q, not the source's %s",
                              bucket_, name_, outsideText(held, 64), crc_.base64()),
                      kChecksumMismatch));
  }

  Status multipart() {
    // 32 hex digits derived from a fresh UUID, so that the boundary line does not turn up inside
    // the object's own bytes, which would cut the body short.
    std::string boundary = hexEncode(md5(newUUIDv4()).data(), 16);
    nlohmann::ordered_json doc = {{"name", name_}, {"crc32c", crc_.base64()}};
    if (!metadata_.empty()) doc["metadata"] = metadata_;
    // Two parts, in the order the service expects: the JSON resource, then the bytes. The crc32c
    // in the resource lets the service verify the bytes before it stores them.
    std::string body = "--" + boundary +
                       "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + doc.dump() +
                       "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += buffer_;
    body += "\r\n--" + boundary + "--\r\n";
    http::Request req{"POST",
                      store_.uploadURL(bucket_) + "?uploadType=multipart",
                      {{"Content-Type", "multipart/related; boundary=" + boundary}}};
    // bodyView only refers to body, which has to live until call returns.
    req.bodyView = body;
    auto answer = store_.call(ctx_, req, false);
    if (!answer.ok()) return Fail(refusedObject(answer.error()));
    return checkStored(answer->body);
  }

  // The request that ends an upload refused as invalid: the service found the bytes differ
  // from the object's checksum (the upload cannot end any other way), and they are to be
  // sent again from the source.
  static Error refusedObject(const Error& err) {
    const ServiceError* se = findDetail<ServiceError>(err);
    // Only a 400 is taken for damaged bytes, and the new kind is what sentAgainIfDamaged looks
    // for. Other errors keep their kind, so sendChunk can still retry the passing ones.
    if (se == nullptr || se->httpStatus != 400) return err;
    return Error(sprintf("the service refused the object: %s", err.message()), kChecksumMismatch);
  }

  Status startSession() {
    http::Request req{"POST",
                      store_.uploadURL(bucket_) + "?uploadType=resumable",
                      {{"Content-Type", "application/json; charset=UTF-8"}},
                      resource(),
                      nullptr,
                      -1};
    TW_ASSIGN_OR_RETURN(http::Response resp, store_.call(ctx_, req, false));
    sessionURL_ = resp.header("location");
    if (sessionURL_.empty()) return Fail("resumable upload: the service sent no session address");
    // Reported before any chunk goes out, so the address can be saved by the time the service
    // holds bytes worth resuming.
    if (onSession_) onSession_(sessionURL_);
    return OkStatus();
  }

  // Sends the buffer as the next chunk. A chunk that failed for a passing reason goes
  // again from what the service kept, which a status query tells: the buffer holds every
  // byte the service has not confirmed.
  Status sendChunk(bool last) {
    if (sessionURL_.empty()) TW_RETURN_IF_ERROR(startSession());
    auto transient = [this](const Error& err) { return shouldRetry(ctx_, err); };
    return http::retry<void>(ctx_, store_.options().retry, transient, [&](int attempt) -> Status {
      // The first attempt sends at once. Later ones ask first, because a request that failed here
      // may still have reached the service; sending from the old offset could then repeat bytes
      // that it holds.
      if (attempt > 1) {
        TW_ASSIGN_OR_RETURN(bool complete, queryKept());
        if (complete) {
          // The final request had arrived and only its answer was lost; queryKept has already
          // checked the stored object.
          if (last) return OkStatus();
          return Fail("resumable upload: the service ended the upload early");
        }
      }
      return sendChunkOnce(last);
    });
  }

  // Asks the service how much of the upload it kept and drops that from the buffer; true
  // when the service has the whole object already.
  Result<bool> queryKept() {
    http::Request req{"PUT", sessionURL_, {{"Content-Range", "bytes */*"}}};
    TW_ASSIGN_OR_RETURN(http::Response resp, store_.call(ctx_, req, false));
    if (resp.status == 200 || resp.status == 201) {
      sent_ += static_cast<int64_t>(buffer_.size());
      buffer_.clear();
      TW_RETURN_IF_ERROR(checkStored(resp.body));
      return true;
    }
    if (resp.status != 308) {
      return Fail(errorf("resumable upload: unexpected status %d for a status query", resp.status));
    }
    TW_RETURN_IF_ERROR(keep(resp));
    return false;
  }

  // Drops from the buffer what the service says it kept (its Range answer).
  Status keep(const http::Response& resp) {
    int64_t first = sent_;
    int64_t end = sent_ + static_cast<int64_t>(buffer_.size());
    // Stays 0 without a Range header, which is how the service says that it holds nothing yet.
    int64_t persisted = 0;
    std::string kept = resp.header("range");  // "bytes=0-N"
    if (size_t dash = kept.find('-'); dash != std::string::npos) {
      auto last = parseDecimalInt64(std::string_view(kept).substr(dash + 1));
      if (!last) return Fail(errorf("resumable upload: invalid Range answer %q", kept));
      // The header names the last byte kept, so the count is one more: bytes=0-1048575 means
      // 1048576 bytes. With sent_ at 0 and 2097152 bytes buffered, the first half is dropped and
      // sent_ becomes 1048576.
      persisted = *last + 1;
    }
    // Below first, the service lost bytes that are gone from the buffer and cannot be sent again;
    // above end, it claims bytes that were never sent. Neither can be continued.
    if (persisted < first || persisted > end) {
      return Fail(errorf("resumable upload: the service kept %d bytes of %d", persisted, end));
    }
    buffer_.erase(0, static_cast<size_t>(persisted - first));
    sent_ = persisted;
    return OkStatus();
  }

  // One chunk request; the service may keep less than it was sent, and the rest stays in
  // the buffer for the next request.
  Status sendChunkOnce(bool last) {
    int64_t first = sent_;
    int64_t end = sent_ + static_cast<int64_t>(buffer_.size());
    std::string range;
    if (buffer_.empty()) {
      // With no bytes left the request only states the total, as when a resumed session already
      // holds everything: sent_ at 10 states a total of 10.
      range = sprintf("bytes */%d", end);
    } else {
      // With sent_ at 8388608 and 100 bytes buffered, the last chunk gives bytes
      // 8388608-8388707/8388708. An earlier chunk has a star in place of the total, which is not
      // known yet.
      range = sprintf("bytes %d-%d/%s", first, end - 1, last ? std::to_string(end) : "*");
    }
    http::Request req{"PUT", sessionURL_, {{"Content-Range", range}}};
    // The service verifies the whole object's checksum when its last byte arrives.
    if (last) req.headers.emplace_back("X-Goog-Hash", "crc32c=" + crc_.base64());
    req.bodyView = buffer_;
    auto answer = store_.call(ctx_, req, false);
    if (!answer.ok()) return Fail(last ? refusedObject(answer.error()) : answer.error());
    http::Response& resp = *answer;
    if (last) {
      if (resp.status != 200 && resp.status != 201) {
        return Fail(
            errorf("resumable upload: unexpected status %d at the last chunk", resp.status));
      }
      return checkStored(resp.body);
    }
    if (resp.status != 308) {
      return Fail(errorf("resumable upload: unexpected status %d for a chunk", resp.status));
    }
    return keep(resp);
  }

  Context ctx_;
  GCSObjectStore& store_;
  std::string bucket_;
  std::string name_;
  MetadataMap metadata_;
  // The bytes accepted but not confirmed: the object's range that starts at offset sent_, never
  // more than one chunk. Bytes leave it only when the service reports them kept.
  std::string buffer_;
  std::string sessionURL_;  // a capability: never in a message
  std::function<void(const std::string&)> onSession_;
  Crc32c crc_;
  std::string finished_;
  int64_t sent_ = 0;
  std::optional<Error> err_;
  bool done_ = false;
};

// Reads the next n bytes of data into a checksum, without sending them.
Status hashUnsent(ReadSeekCloser& data, int64_t n, Crc32c& crc) {
  // At most 256 KiB are held at once, however large n is. The source is left right behind the n
  // bytes, where the copy of the rest goes on.
  std::string buf(static_cast<size_t>(std::min<int64_t>(n, 256 * 1024)), '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    TW_ASSIGN_OR_RETURN(size_t got, data.read(buf.data(), want));
    if (got == 0)
      return Fail("resumable upload: the source ended before the bytes the service holds");
    crc.update(std::string_view(buf.data(), got));
    n -= static_cast<int64_t>(got);
  }
  return OkStatus();
}

// What an object resource the service sent tells of the object a session stored.
struct StoredObject {
  std::string bucket, name, crc32c, generation;
};

// Unreadable JSON, or a member that is missing or not a string, gives empty fields rather than an
// error; holdsSource then refuses an empty checksum and dropStored an empty generation.
StoredObject storedObject(const std::string& resource) {
  StoredObject out;
  auto doc = parseJSON(resource);
  if (!doc.ok() || !doc->is_object()) return out;
  auto text = [&](const char* member) {
    auto it = doc->find(member);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return StoredObject{text("bucket"), text("name"), text("crc32c"), text("generation")};
}

// Whether the object a continued session stored is this very source at bucket/name: the
// bytes the service held before this attempt were never sent by it, so only the whole
// object's CRC32C shows they are the source's. An object without one proves nothing.
bool holdsSource(const StoredObject& stored, const std::string& bucket, const std::string& name,
                 const Crc32c& source) {
  return stored.bucket == bucket && stored.name == name && !stored.crc32c.empty() &&
         stored.crc32c == source.base64();
}

}  // namespace

bool shouldRetry(const Context& logCtx, const Error& err) {
  // An internal error on an HTTP/2 stream is worth another try on its own, except when the call
  // was cancelled or ran out of time: a retry would then outlive what the caller allowed.
  if (const http::TransportError* te = findDetail<http::TransportError>(err);
      te != nullptr && te->http2InternalError && !isKind(err, kCancelled) &&
      !isKind(err, kDeadlineExceeded)) {
    logging::Warnf(logCtx, "Retrying http2 internal stream error: %s", err);
    return true;
  }
  return transientError(err);
}

Error apiError(const http::Response& resp) {
  std::string message;
  std::string reason;
  auto doc = parseJSON(resp.body);
  // Each level is checked before it is read, since a failing server or a proxy may answer with
  // HTML or other JSON. What is missing is left out of the text, and the status code alone still
  // makes an error.
  if (doc.ok() && doc->is_object() && doc->contains("error") && (*doc)["error"].is_object()) {
    const auto& e = (*doc)["error"];
    if (e.contains("message") && e["message"].is_string())
      message = e["message"].get<std::string>();
    if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty() &&
        e["errors"][0].is_object() && e["errors"][0].contains("reason") &&
        e["errors"][0]["reason"].is_string()) {
      reason = e["errors"][0]["reason"].get<std::string>();
    }
  }
  std::string text = sprintf("googleapi: Error %d", resp.status);
  if (!message.empty()) text += ": " + outsideText(message);
  if (!reason.empty()) text += ", " + outsideText(reason);
  // The detail keeps the numeric status, which notFoundAs, refusedObject and the session code test
  // instead of parsing the text.
  return Error(text).withDetail(ServiceError{reason, resp.status, false});
}

GCSObjectStore::GCSObjectStore(const Context& loadCtx, GCSOptions options,
                               std::shared_ptr<http::Client> client)
    : loadCtx_(loadCtx), options_(std::move(options)), client_(std::move(client)) {
  // URLs are built by appending paths that begin with a slash, so an endpoint ending in one would
  // give a double slash.
  while (!options_.endpoint.empty() && options_.endpoint.back() == '/')
    options_.endpoint.pop_back();
}

// The name is escaped as a single path segment, since the API takes a slash inside an object name
// only in escaped form.
std::string GCSObjectStore::objectURL(const std::string& bucket, const std::string& name) const {
  return options_.endpoint + "/storage/v1/b/" + http::urlEscape(bucket) + "/o/" +
         http::urlEscape(name);
}

// sessionPoint also compares saved session addresses with this prefix, so a change of its form
// makes saved sessions be discarded.
std::string GCSObjectStore::uploadURL(const std::string& bucket) const {
  return options_.endpoint + "/upload/storage/v1/b/" + http::urlEscape(bucket) + "/o";
}

Status GCSObjectStore::authorize(const Context& ctx, http::Request& req) {
  if (options_.credential == nullptr) return OkStatus();
  auto token = options_.credential->getToken(ctx);
  if (!token.ok()) return Fail(errorf("failed to get google token: %w", token.error()));
  req.headers.emplace_back("Authorization", "Bearer " + token->token);
  return OkStatus();
}

Result<http::Response> GCSObjectStore::call(const Context& ctx, const http::Request& req,
                                            bool idempotent) {
  auto once = [&](int) -> Result<http::Response> {
    // Each attempt works on a copy: authorize appends a header, which would pile up on a shared
    // request, and a retry long after the first attempt may need a newer token.
    http::Request sent = req;
    TW_RETURN_IF_ERROR(authorize(ctx, sent));
    TW_ASSIGN_OR_RETURN(http::Response resp, client_->send(ctx, std::move(sent)));
    // 308 is how a resumable session says that it is not finished, so it counts as an answer and
    // not as a failure.
    if ((resp.status < 200 || resp.status > 299) && resp.status != 308) {
      return Fail(http::withRetryAfter(apiError(resp), resp));
    }
    return resp;
  };
  // A body that comes from a reader is used up by the first send and cannot be repeated, whatever
  // the caller says of the request.
  if (!idempotent || req.bodyReader != nullptr) return once(1);
  return http::retry<http::Response>(
      ctx, options_.retry, [this](const Error& err) { return shouldRetry(loadCtx_, err); }, once);
}

Result<GCSObjectStore::Attrs> GCSObjectStore::attrs(const Context& ctx, const std::string& bucket,
                                                    const std::string& name) {
  auto resp = call(ctx, http::Request{"GET", objectURL(bucket, name), {}, {}, nullptr, -1}, true);
  if (!resp.ok()) return Fail(notFoundAs(resp.error(), kGCSObjectNotExist));
  auto doc = parseJSON(resp->body);
  if (!doc.ok() || !doc->is_object()) return Fail("object attributes: the answer is not JSON");
  Attrs out;
  // The API sends the 64-bit size as a JSON string. A member of another type makes value throw,
  // text that does not start with a number makes stoll throw, and both end in the catch. A missing
  // size counts as 0.
  try {
    out.size = std::stoll(doc->value("size", std::string("0")));
  } catch (const std::exception&) {
    return Fail("object attributes: invalid size");
  }
  TW_ASSIGN_OR_RETURN(out.created, jsonTime(*doc, "timeCreated"));
  TW_ASSIGN_OR_RETURN(out.updated, jsonTime(*doc, "updated"));
  out.generation = doc->value("generation", std::string());
  out.crc32c = doc->value("crc32c", std::string());
  if (auto m = doc->find("metadata"); m != doc->end() && m->is_object()) {
    for (const auto& [k, v] : m->items()) {
      if (v.is_string()) out.metadata[k] = v.get<std::string>();
    }
  }
  return out;
}

Status GCSObjectStore::Put(const Context& ctx, const std::string& bucket, const std::string& path,
                           Reader& data, const std::vector<std::string>& metadata) {
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(storageError(meta.error()));
  // Only a source that can seek can be read twice. When the cast or the position query fails,
  // start stays empty and a damaged upload is reported instead of repeated.
  auto* seekable = dynamic_cast<ReadSeekCloser*>(&data);
  std::optional<int64_t> start;
  if (seekable != nullptr) {
    if (auto at = seekable->seek(0, Whence::kCurrent); at.ok()) start = *at;
  }
  return sentAgainIfDamaged(ctx, bucket, path, seekable, start,
                            [&] { return putOnce(ctx, bucket, path, data, *meta); });
}

Status GCSObjectStore::sentAgainIfDamaged(const Context& ctx, const std::string& bucket,
                                          const std::string& path, ReadSeekCloser* source,
                                          std::optional<int64_t> start,
                                          const std::function<Status()>& attempt) {
  Status st = attempt();
  // One repeat at most, and only for a checksum mismatch; other errors go straight back. The
  // source returns to where the caller had it, not to its beginning, since uploads start from the
  // current position.
  if (!st.ok() && source != nullptr && start && isKind(st.error(), kChecksumMismatch)) {
    logging::Warnf(ctx, "Uploading %s/%s again from its source: %s", bucket, path, st.error());
    st.ignore();
    if (auto back = source->seek(*start, Whence::kStart); !back.ok()) {
      return Fail(storageError(back.error()));
    }
    st = attempt();
  }
  // The error is wrapped once, here, so attempts return theirs unwrapped.
  if (!st.ok()) return Fail(storageError(st.error()));
  return OkStatus();
}

Status GCSObjectStore::putOnce(const Context& ctx, const std::string& bucket,
                               const std::string& path, Reader& data, MetadataMap metadata) {
  GCSWriter writer(ctx, *this, bucket, path, std::move(metadata));
  auto copied = copyStream(writer, data, 256 * 1024);
  logging::Debugf(ctx, "wrote %d bytes with err '%s'", copied.ok() ? *copied : int64_t{0},
                  copied.ok() ? std::string() : copied.error().message());
  // A failed copy returns without close, so the request that ends the upload is not made and no
  // partial object appears under this name.
  if (!copied.ok()) return Fail(copied.error());
  Status closed = writer.close();
  // A mismatch may come from the service's answer, when the object is already stored, or from a
  // refusal, when nothing is. dropStored tells them apart by the answer, which is empty after a
  // refusal.
  if (!closed.ok() && isKind(closed.error(), kChecksumMismatch)) {
    dropStored(ctx, bucket, path, writer.finished());
  }
  return closed;
}

void GCSObjectStore::dropStored(const Context& ctx, const std::string& bucket,
                                const std::string& path, const std::string& answer) {
  StoredObject stored = storedObject(answer);
  // Deletes only what the answer names exactly: same bucket, same name and a known generation.
  // Without the generation the delete could remove an object that someone else wrote meanwhile.
  if (stored.bucket != bucket || stored.name != path || stored.generation.empty()) return;
  if (Status deleted = deleteObject(ctx, bucket, path, stored.generation); !deleted.ok()) {
    logging::Warnf(ctx, "Failed to delete %s/%s, which does not hold the source's bytes: %s",
                   bucket, path, deleted.error());
  }
}

Status GCSObjectStore::PutResumable(const Context& ctx, const std::string& bucket,
                                    const std::string& path, ReadSeekCloser& data,
                                    const std::vector<std::string>& metadata,
                                    const UploadStateFile& state) {
  std::optional<int64_t> size = data.remainingBytes();
  // An object of one chunk goes out in one request: nothing to resume.
  if (!size || *size <= static_cast<int64_t>(options_.chunkSize)) {
    return Put(ctx, bucket, path, data, metadata);
  }
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(storageError(meta.error()));
  auto start = data.seek(0, Whence::kCurrent);
  if (!start.ok()) return Fail(storageError(start.error()));
  // Sent once more in a session of its own.
  return sentAgainIfDamaged(ctx, bucket, path, &data, *start,
                            [&] { return doPutResumable(ctx, bucket, path, data, *meta, state); });
}

Status GCSObjectStore::doPutResumable(const Context& ctx, const std::string& bucket,
                                      const std::string& path, ReadSeekCloser& data,
                                      MetadataMap metadata, const UploadStateFile& state) {
  // Where this object begins in the source: the session's offsets count from here, and a fresh
  // start seeks back to it.
  TW_ASSIGN_OR_RETURN(int64_t start, data.seek(0, Whence::kCurrent));
  const auto chunk = static_cast<int64_t>(options_.chunkSize);
  GCSWriter writer(ctx, *this, bucket, path, std::move(metadata));
  bool continued = false;
  if (std::optional<UploadState> prior = state.load(ctx)) {
    // An error here ends the call with the state file kept, so that a later call can still resume.
    TW_ASSIGN_OR_RETURN(SessionPoint point, sessionPoint(ctx, state, *prior));
    if (point.complete) {
      // The session finished before (its answer was lost): done if what it stored is
      // this source, afresh otherwise (the new upload replaces it).
      Crc32c whole;
      TW_RETURN_IF_ERROR(hashUnsent(data, data.remainingBytes().value_or(0), whole));
      state.remove(ctx);
      if (holdsSource(storedObject(point.resource), bucket, path, whole)) {
        return OkStatus();
      }
      logging::Warnf(ctx,
                     "The finished upload of %s/%s does not hold the source's bytes, "
                     "starting afresh",
                     bucket, path);
      // Hashing has read the source to its end; the new upload needs it back at the start.
      TW_RETURN_IF_ERROR(data.seek(start, Whence::kStart));
    } else if (point.kept) {
      // The bytes the service holds are read here, unsent, to check the object at the end.
      TW_RETURN_IF_ERROR(hashUnsent(data, *point.kept, writer.digest()));
      // Zero bytes kept still counts as a live session: it is continued from byte 0 with nothing
      // hashed. With 16777216 bytes kept, those are read into the digest and the next write
      // carries the byte at offset 16777216.
      writer.resume(prior->resumeToken, *point.kept);
      continued = true;
      logging::Infof(ctx, "Resuming the upload of %s/%s at byte %d", bucket, path, *point.kept);
      if (SendObserver* observer = ctx.sendObserver()) observer->resumed(*point.kept);
    }
  }
  // Runs for a new session only; a continued one keeps its address and its state file. A state
  // that cannot be saved costs only the chance to resume, so the upload goes on.
  writer.onSessionStarted([&](const std::string& url) {
    if (Status saved = state.save(state.fresh(url, chunk)); !saved.ok()) {
      logging::Warnf(ctx, "Failed to save the state of the upload of %s/%s, it cannot resume: %s",
                     bucket, path, saved.error());
    }
  });
  // A failure here, or one in close other than a checksum mismatch, leaves the state file in
  // place, so that a later call finds the session and goes on from it.
  TW_RETURN_IF_ERROR(copyStream(writer, data, 256 * 1024));
  Status closed = writer.close();
  if (closed.ok()) {
    state.remove(ctx);
    return OkStatus();
  }
  if (!isKind(closed.error(), kChecksumMismatch)) return closed;
  // The object holds other bytes than the source's (a continued session held others, or
  // bytes were damaged on the way): the session is of no more use, and what it stored at
  // this name goes (only that generation), so that the next attempt starts a session of its own.
  state.remove(ctx);
  dropStored(ctx, bucket, path, writer.finished());
  return Fail(Error(sprintf("resumable upload: the object stored for %s/%s does not hold the "
                            "source's bytes%s: %s",
                            bucket, path, continued ? " (the continued session held others)" : "",
                            closed.error().message()),
                    kChecksumMismatch));
}

// Three outcomes: an empty point means start a new session, complete means the service already
// finished the object, and otherwise kept is the offset to go on from. Errors leave the state file
// in place; the paths that give up the session remove it.
Result<GCSObjectStore::SessionPoint> GCSObjectStore::sessionPoint(const Context& ctx,
                                                                  const UploadStateFile& state,
                                                                  const UploadState& prior) {
  const UploadState& mine = state.expected();
  // Only a session of this very object is queried, continued or cancelled: a state naming
  // anything else, or an address that is not one of this bucket's uploads, is dropped.
  if (!state.namesDestination(prior) ||
      !prior.resumeToken.starts_with(uploadURL(mine.bucket) + "?")) {
    // The session address is a capability: it never goes into a log line.
    logging::Warnf(ctx, "Discarding the upload state %s: it names an upload of %s/%s, not %s/%s",
                   state.path(), prior.bucket, prior.key, mine.bucket, mine.key);
    state.remove(ctx);
    return SessionPoint{};
  }
  // doPutResumable saves the chunk size as partSize, so a changed chunkSize option also starts the
  // upload afresh.
  if (!state.matches(prior) || prior.partSize != static_cast<int64_t>(options_.chunkSize)) {
    logging::Infof(ctx, "The source of the unfinished upload of %s/%s changed, starting afresh",
                   prior.bucket, prior.key);
    AbortResumable(ctx, prior);
    state.remove(ctx);
    return SessionPoint{};
  }
  http::Request query{"PUT", prior.resumeToken, {{"Content-Range", "bytes */*"}}};
  auto resp = call(ctx, query, false);
  if (!resp.ok()) {
    const ServiceError* se = findDetail<ServiceError>(resp.error());
    // 404 and 410 mean that the service no longer has the session. Another failure may pass, so
    // the state stays and the error goes to the caller.
    if (se == nullptr || (se->httpStatus != 404 && se->httpStatus != 410)) {
      return Fail(errorf("failed to query the unfinished upload: %w", resp.error()));
    }
    logging::Infof(ctx, "The unfinished upload of %s/%s is no longer known, starting afresh",
                   prior.bucket, prior.key);
    state.remove(ctx);
    return SessionPoint{};
  }
  // call lets through only 2xx and 308, so a status other than 308 means finished here, and the
  // body is the stored object's resource.
  if (resp->status != 308) return SessionPoint{true, std::nullopt, resp->body};
  std::string kept = resp->header("range");  // "bytes=0-N", absent when nothing was kept
  if (kept.empty()) return SessionPoint{false, 0, {}};
  size_t dash = kept.find('-');
  auto last = dash == std::string::npos
                  ? std::nullopt
                  : parseDecimalInt64(std::string_view(kept).substr(dash + 1));
  if (!last) return Fail(errorf("resumable upload: invalid Range answer %q", kept));
  return SessionPoint{false, *last + 1, {}};
}

void GCSObjectStore::AbortResumable(const Context& ctx, const UploadState& state) {
  // The service answers the cancellation of a session with 499.
  auto resp = call(ctx, http::Request{"DELETE", state.resumeToken}, false);
  const ServiceError* se = resp.ok() ? nullptr : findDetail<ServiceError>(resp.error());
  if (!resp.ok() && (se == nullptr || se->httpStatus != 499)) {
    logging::Warnf(ctx, "failed to cancel upload session: %s", resp.error());
  }
}

Result<std::unique_ptr<WriteCloser>> GCSObjectStore::NewWriter(
    const Context& ctx, const std::string& bucket, const std::string& path,
    const std::vector<std::string>& metadata) {
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(storageError(meta.error()));
  return std::unique_ptr<WriteCloser>(
      std::make_unique<GCSWriter>(ctx, *this, bucket, path, std::move(*meta)));
}

Result<std::unique_ptr<ReadSeekCloser>> GCSObjectStore::Get(const Context& ctx,
                                                            const std::string& bucket,
                                                            const std::string& path) {
  return GetAt(ctx, bucket, path, 0);
}

Result<std::unique_ptr<ReadSeekCloser>> GCSObjectStore::GetAt(const Context& ctx,
                                                              const std::string& bucket,
                                                              const std::string& path,
                                                              int64_t offset) {
  TW_ASSIGN_OR_RETURN(auto found, statAndGeneration(ctx, bucket, path));
  const Stats& stats = found.first;
  // Every request of the reader asks for the generation that was there when it opened.
  std::string url = objectURL(bucket, path) + "?alt=media";
  // Pins later range requests to the same content, so that a reader cannot mix bytes of two
  // objects when the name is overwritten in between.
  if (!found.second.empty()) url += "&generation=" + found.second;
  const int64_t length = stats.SizeBytes;
  // ctx, url and length are copied into the function, since it may run after GetAt has returned.
  // The store is held by pointer and has to outlive the reader.
  RangeRequestFunc rangeRequest = [this, ctx, url, length](
                                      int64_t position,
                                      int64_t end) -> Result<std::unique_ptr<ReadCloser>> {
    auto once = [&](int) -> Result<std::unique_ptr<ReadCloser>> {
      http::Request req{"GET", url, {}, {}, nullptr, -1};
      std::string range = byteRange(position, end, length);
      if (!range.empty()) req.headers.emplace_back("Range", std::move(range));
      // call returns a whole response, so the token, the status check and the retry are done here
      // for a streamed body. The retry covers the opening only, not reads from the body
      // afterwards.
      TW_RETURN_IF_ERROR(authorize(ctx, req));
      TW_ASSIGN_OR_RETURN(std::unique_ptr<http::ResponseBody> body,
                          client_->open(ctx, std::move(req)));
      if (int s = body->response().status; s == 200 || s == 206) {
        return std::unique_ptr<ReadCloser>(std::move(body));
      }
      http::Response resp = http::failedAnswer(*body);
      return Fail(http::withRetryAfter(notFoundAs(apiError(resp), kGCSObjectNotExist), resp));
    };
    return http::retry<std::unique_ptr<ReadCloser>>(
        ctx, options_.retry, [this](const Error& err) { return shouldRetry(loadCtx_, err); }, once);
  };
  auto reader = NewRangeRequestReadSeekCloser(rangeRequest, offset, stats.SizeBytes);
  if (!reader.ok()) return Fail(storageError(reader.error()));
  return std::unique_ptr<ReadSeekCloser>(std::move(*reader));
}

Result<Stats> GCSObjectStore::Stat(const Context& ctx, const std::string& bucket,
                                   const std::string& path) {
  TW_ASSIGN_OR_RETURN(auto found, statAndGeneration(ctx, bucket, path));
  return found.first;
}

Result<std::pair<Stats, std::string>> GCSObjectStore::statAndGeneration(const Context& ctx,
                                                                        const std::string& bucket,
                                                                        const std::string& path) {
  auto a = attrs(ctx, bucket, path);
  if (!a.ok()) {
    return Fail(storageError(errorf("failed to read object attributes: %w", a.error())));
  }
  return std::make_pair(Stats{a->size, a->created}, a->generation);
}

Result<MetadataMap> GCSObjectStore::Metadata(const Context& ctx, const std::string& bucket,
                                             const std::string& path) {
  auto a = attrs(ctx, bucket, path);
  if (!a.ok()) {
    return Fail(storageError(errorf("failed to get object attributes: %w", a.error())));
  }
  MetadataMap out;
  // Keys are lowered so that lookups need one spelling; of keys that differ only in case, one
  // value remains. The checksum is added afterwards and so wins over a user key of the same name.
  for (const auto& [k, v] : a->metadata)
    out[asciiLower(k)] = v;
  // The service keeps every object's CRC32C, which the upload sent and it verified.
  if (!a->crc32c.empty()) out[std::string(kChecksumMetadataKey)] = a->crc32c;
  return out;
}

Result<std::vector<Object>> GCSObjectStore::List(const Context& ctx, const std::string& bucket,
                                                 const std::string& prefix) {
  auto r = doList(ctx, bucket, prefix);
  if (!r.ok()) return Fail(storageError(errorf("error listing objects: %w", r.error())));
  return r;
}

Result<std::vector<Object>> GCSObjectStore::doList(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix) {
  std::vector<Object> out;
  std::string pageToken;
  // Runs at least once and follows page tokens until an answer has none. With 2500 matching
  // objects and pages of at most 1000, that takes three requests or more.
  do {
    std::string url = options_.endpoint + "/storage/v1/b/" + http::urlEscape(bucket) +
                      "/o?maxResults=1000&prefix=" + http::urlEscape(prefix);
    if (!pageToken.empty()) url += "&pageToken=" + http::urlEscape(pageToken);
    auto resp = call(ctx, http::Request{"GET", url, {}, {}, nullptr, -1}, true);
    if (!resp.ok()) return Fail(notFoundAs(resp.error(), kGCSBucketNotExist));
    auto doc = parseJSON(resp->body);
    if (!doc.ok() || !doc->is_object()) return Fail("object listing: the answer is not JSON");
    if (auto items = doc->find("items"); items != doc->end() && items->is_array()) {
      for (const auto& item : *items) {
        Object obj{bucket, item.value("name", std::string()), {}, {}};
        TW_ASSIGN_OR_RETURN(obj.Created, jsonTime(item, "timeCreated"));
        TW_ASSIGN_OR_RETURN(obj.Updated, jsonTime(item, "updated"));
        out.push_back(std::move(obj));
      }
    }
    pageToken = doc->value("nextPageToken", std::string());
  } while (!pageToken.empty());
  return out;
}

Status GCSObjectStore::Delete(const Context& ctx, const std::string& bucket,
                              const std::string& path) {
  return deleteObject(ctx, bucket, path, "");
}

Status GCSObjectStore::DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                         const std::string& path, const Stats& expected) {
  TW_ASSIGN_OR_RETURN(auto found, statAndGeneration(ctx, bucket, path));
  if (found.first != expected) {
    return Fail(objectChangedError(joinPath({bucket, path}), expected, found.first));
  }
  // Bound to the generation just read, so that an object written between the check and the delete
  // is not removed; the service refuses instead.
  Status st = deleteObject(ctx, bucket, path, found.second);
  if (st.ok()) return OkStatus();
  if (auto refused = refusedDeleteCondition(*this, ctx, bucket, path, expected, st.error())) {
    return Fail(*refused);
  }
  return st;
}

Status GCSObjectStore::deleteObject(const Context& ctx, const std::string& bucket,
                                    const std::string& path, const std::string& generation) {
  std::string url = objectURL(bucket, path);
  if (!generation.empty()) url += "?ifGenerationMatch=" + http::urlEscape(generation);
  // A delete bound to one generation can be repeated safely: a repeat finds nothing.
  auto r = call(ctx, http::Request{"DELETE", url, {}, {}, nullptr, -1}, !generation.empty());
  if (!r.ok()) {
    return Fail(storageError(
        errorf("failed to delete object: %w", notFoundAs(r.error(), kGCSObjectNotExist))));
  }
  return OkStatus();
}

Status GCSObjectStore::Copy(const Context& ctx, const Object& source, const Object& destination) {
  std::string url = objectURL(source.Bucket, source.Path) + "/rewriteTo/b/" +
                    http::urlEscape(destination.Bucket) + "/o/" + http::urlEscape(destination.Path);
  std::string token;
  // The service may copy a large object in steps: an answer that is not done brings a token that
  // the next request must carry. The first request has none.
  for (;;) {
    std::string full = token.empty() ? url : url + "?rewriteToken=" + http::urlEscape(token);
    auto resp = call(
        ctx, http::Request{"POST", full, {{"Content-Type", "application/json"}}, "{}", nullptr, -1},
        false);
    if (!resp.ok()) return Fail(storageError(notFoundAs(resp.error(), kGCSObjectNotExist)));
    auto doc = parseJSON(resp->body);
    if (!doc.ok() || !doc->is_object()) {
      return Fail(storageError(Error("object rewrite: the answer is not JSON")));
    }
    if (doc->value("done", false)) return OkStatus();
    token = doc->value("rewriteToken", std::string());
    // Without this check the loop would start the copy over again and again.
    if (token.empty()) {
      return Fail(storageError(Error("object rewrite: not done and no rewrite token")));
    }
  }
}

Status GCSObjectStore::NewBucket(const Context& ctx, const std::string& bucket,
                                 const std::vector<std::string>& labels) {
  auto r = doNewBucket(ctx, bucket, labels);
  if (!r.ok()) return Fail(storageError(r.error()));
  return OkStatus();
}

Status GCSObjectStore::doNewBucket(const Context& ctx, const std::string& bucket,
                                   const std::vector<std::string>& labels) {
  if (labels.size() % 2 != 0) return Fail("number of key-value pairs must be even");
  if (!options_.bucketAttrs) return Fail("creating bucket requires bucket config");
  // The configured labels are the base, and the call's own pairs replace those of the same key: a
  // configured env=dev with the pair env, prod gives env=prod.
  std::map<std::string, std::string> merged = options_.bucketAttrs->labels;
  for (size_t i = 0; i < labels.size(); i += 2)
    merged[labels[i]] = labels[i + 1];
  nlohmann::ordered_json doc = {{"name", bucket}};
  if (!options_.bucketAttrs->location.empty()) doc["location"] = options_.bucketAttrs->location;
  if (!options_.bucketAttrs->storageClass.empty()) {
    doc["storageClass"] = options_.bucketAttrs->storageClass;
  }
  if (!merged.empty()) doc["labels"] = merged;
  std::string url =
      options_.endpoint + "/storage/v1/b?project=" + http::urlEscape(options_.projectID);
  auto resp = call(
      ctx,
      http::Request{"POST", url, {{"Content-Type", "application/json"}}, doc.dump(), nullptr, -1},
      true);
  if (resp.ok()) return OkStatus();
  const ServiceError* se = findDetail<ServiceError>(resp.error());
  // 409 counts as success. This also covers a repeat by call after a lost answer, which finds the
  // bucket that the first attempt made.
  if (se != nullptr && se->httpStatus == 409) {
    logging::Infof(ctx, "bucket %s already exists", bucket);
    return OkStatus();
  }
  return Fail(errorf("failed to create bucket %s: %w", bucket, resp.error()));
}

Status GCSObjectStore::AddNotification(const Context& ctx, const std::string& bucket,
                                       const std::string& topic) {
  nlohmann::ordered_json doc = {{"topic", sprintf("//pubsub.googleapis.com/projects/%s/topics/%s",
                                                  options_.projectID, topic)},
                                {"event_types", {"OBJECT_FINALIZE"}},
                                {"payload_format", "JSON_API_V1"}};
  std::string url =
      options_.endpoint + "/storage/v1/b/" + http::urlEscape(bucket) + "/notificationConfigs";
  // Not marked repeatable: a second request could register a second configuration for the same
  // topic.
  auto resp = call(
      ctx,
      http::Request{"POST", url, {{"Content-Type", "application/json"}}, doc.dump(), nullptr, -1},
      false);
  if (!resp.ok()) {
    return Fail(storageError(
        errorf("failed to add notification: %w", notFoundAs(resp.error(), kGCSBucketNotExist))));
  }
  return OkStatus();
}

Result<NotificationMap> GCSObjectStore::Notifications(const Context& ctx,
                                                      const std::string& bucket) {
  std::string url =
      options_.endpoint + "/storage/v1/b/" + http::urlEscape(bucket) + "/notificationConfigs";
  auto resp = call(ctx, http::Request{"GET", url, {}, {}, nullptr, -1}, true);
  if (!resp.ok()) return Fail(storageError(notFoundAs(resp.error(), kGCSBucketNotExist)));
  auto doc = parseJSON(resp->body);
  if (!doc.ok() || !doc->is_object()) {
    return Fail(storageError(Error("notification listing: the answer is not JSON")));
  }
  NotificationMap out;
  if (auto items = doc->find("items"); items != doc->end() && items->is_array()) {
    for (const auto& item : *items) {
      std::string topic = item.value("topic", std::string());
      size_t slash = topic.rfind("/topics/");
      // Undoes the form that AddNotification writes: a topic ending in /topics/uploads becomes
      // uploads, 8 being the length of /topics/. A name without that part stays as it is.
      std::string topicID = slash == std::string::npos ? topic : topic.substr(slash + 8);
      out[topicID].push_back(Notification{topicID, item.value("id", std::string())});
    }
  }
  return out;
}

Result<std::string> GCSObjectStore::Sign(const std::string& bucket, const std::string& path,
                                         const std::string& method) {
  auto r = doSign(bucket, path, method);
  if (!r.ok()) return Fail(storageError(r.error()));
  return r;
}

Result<std::string> GCSObjectStore::doSign(const std::string& bucket, const std::string& path,
                                           const std::string& method) {
  const ServiceAccountKey* key = options_.credential ? options_.credential->signingKey() : nullptr;
  if (key == nullptr) {
    return Fail("storage: unable to sign: the credentials hold no service account key");
  }
  return signedURLV4(*key, options_.endpoint, bucket, path, method, options_.signedURLLifetime,
                     nowUTC());
}

Result<std::string> signedURLV4(const ServiceAccountKey& key, const std::string& endpoint,
                                const std::string& bucket, const std::string& name,
                                const std::string& method, std::chrono::nanoseconds lifetime,
                                TimePoint now) {
  if (lifetime > kMaxSignedURLLifetime || lifetime <= std::chrono::nanoseconds::zero()) {
    return Fail("storage: expires must be within seven days from now");
  }
  size_t schemeEnd = endpoint.find("://");
  std::string scheme = endpoint.substr(0, schemeEnd);
  // The endpoint needs its scheme: the host starts three characters after it, past the colon and
  // two slashes, and ends at the next slash.
  std::string host = endpoint.substr(schemeEnd + 3);
  host = host.substr(0, host.find('/'));
  std::string stamp = formatTimestampSeconds(now);  // 2024-03-05T07:08:09Z
  std::string timestamp;
  for (char c : stamp) {
    // Turns 2024-03-05T07:08:09Z into 20240305T070809Z, so date is 20240305 and scope is
    // 20240305/auto/storage/goog4_request.
    if (c != '-' && c != ':') timestamp.push_back(c);
  }
  std::string date = timestamp.substr(0, 8);
  std::string scope = date + "/auto/storage/goog4_request";
  std::string path = "/";
  path += http::urlEscape(bucket);
  path += '/';
  path += http::urlEscape(name, true);
  int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  // The parameters must stay in this alphabetical order: the service rebuilds the sorted query,
  // and a signature over another order would not match. The signature parameter is added after
  // signing, since it cannot cover itself.
  std::string query = "X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential=" +
                      http::urlEscape(key.clientEmail + "/" + scope) + "&X-Goog-Date=" + timestamp +
                      "&X-Goog-Expires=" + std::to_string(expires) + "&X-Goog-SignedHeaders=host";
  // Method, path, query, signed headers, their names and the payload marker, with an empty line
  // that ends the header block. Method and host are covered, so the URL works only for this method
  // at this host.
  std::string canonical =
      method + "\n" + path + "\n" + query + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  // The private key signs a short text with the hash of the request, not the request itself. Its
  // time and scope repeat what the query says and have to agree with it.
  std::string toSign =
      "GOOG4-RSA-SHA256\n" + timestamp + "\n" + scope + "\n" + hexSha256(canonical);
  auto sig = rsaSha256Sign(key.privateKey, toSign);
  if (!sig.ok()) return Fail(errorf("storage: unable to sign: %w", sig.error()));
  std::string hexSig = hexEncode(reinterpret_cast<const uint8_t*>(sig->data()), sig->size());
  return scheme + "://" + host + path + "?" + query + "&X-Goog-Signature=" + hexSig;
}

}  // namespace tarnwick::storage::gcs
