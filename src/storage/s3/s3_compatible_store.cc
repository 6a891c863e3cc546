/*
 * Stores objects on an S3-style service through the shared S3Client, keeping their metadata as
 * object tags. A write therefore takes two steps: the bytes are uploaded, then the tags, including
 * the body's CRC32C, are set. A streaming writer runs that same path on a thread fed by a pipe,
 * and close waits for its result. A read sends its first range request at once to learn where it
 * starts and how long the object is, then hands a range reader a function that opens later ranges
 * on the same entity tag. Client errors are given the store's provider label on the way out.
 */
#include "storage/s3/s3_compatible_store.h"

#include <cctype>

#include "storage/range_request_read_seek_closer.h"
#include "storage/s3/uploader.h"
#include "util/checksum.h"
#include "util/format.h"
#include "util/utils.h"

namespace tarnwick::storage::s3 {

namespace {

constexpr size_t kMaxObjectTags = 10;
constexpr size_t kMaxBucketTags = 50;

// Applied once per failure: openAt returns plain errors for GetAt to label, while putTagged and
// statAndETag label their own, so their callers pass those on unchanged.
Error compatError(const Error& cause) {
  return StorageError(kProviderS3Compatible, cause);
}

// Takes an unsigned char because isalnum is undefined for negative values. Bytes from 0x80 up
// pass, so multi-byte UTF-8 characters are allowed without a check of their encoding.
bool tagChar(unsigned char c) {
  return c >= 0x80 || std::isalnum(c) || c == ' ' || c == '+' || c == '-' || c == '=' || c == '.' ||
         c == '_' || c == ':' || c == '/' || c == '@';
}

// UTF-8 characters, not bytes.
size_t runeCount(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as one.
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

Tags tagsFrom(const MetadataMap& m) {
  return Tags(m.begin(), m.end());
}

// "bytes a-b/total" -> start a and total.
std::optional<std::pair<int64_t, int64_t>> parseContentRange(const std::string& v) {
  long long start = 0;
  long long end = 0;
  long long total = 0;
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/%lld", &start, &end, &total) != 3) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<int64_t>(start), static_cast<int64_t>(total));
}

std::optional<int64_t> contentLength(const http::Response& r) {
  const std::string* v = r.find("content-length");
  if (v == nullptr) return std::nullopt;
  // stoll throws when there is no number or it does not fit; both cases count as no length.
  try {
    return std::stoll(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first response of a read at offset: its stream, the position it starts at and the
// object's length.
struct FirstRead {
  // Null once the range reader has taken it or moved elsewhere.
  std::unique_ptr<http::ResponseBody> stream;
  int64_t position = 0;
  int64_t length = 0;
  std::string etag;  // the object's, which the later requests of the read ask for
};

// A read from offset asks for the first kFirstRangeBytes from there, as the range reader's
// first request does (a tail, offset < 0, ends at the object's end anyway). An empty
// object has no such range; it is read whole.
Result<FirstRead> openAt(const Context& ctx, S3Client& client, const std::string& bucket,
                         const std::string& key, int64_t offset) {
  // The end of an HTTP range is inclusive, hence the -1. A negative offset prints its own minus
  // sign: -5 becomes "bytes=-5", the last five bytes.
  std::string range = offset < 0
                          ? tarnwick::sprintf("bytes=%d", offset)
                          : tarnwick::sprintf("bytes=%d-%d", offset, offset + kFirstRangeBytes - 1);
  auto opened = client.getObject(ctx, bucket, key, range);
  // Only offset 0 gets the second try, since byte 0 is missing only from an empty object. A 416 at
  // another offset is returned as the error.
  if (!opened.ok() && offset == 0) {
    const ServiceError* se = findDetail<ServiceError>(opened.error());
    if (se != nullptr && se->httpStatus == 416) opened = client.getObject(ctx, bucket, key, "");
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<http::ResponseBody> s, std::move(opened));
  FirstRead out;
  const http::Response& r = s->response();
  // A partial reply's Content-Length covers just the range, so the object's length comes from
  // Content-Range. This is also how a tail learns its start: offset -5 of 1000 bytes is answered
  // "bytes 995-999/1000", giving position 995 and length 1000.
  if (r.status == 206) {
    const std::string* cr = r.find("content-range");
    auto parsed = cr == nullptr ? std::nullopt : parseContentRange(*cr);
    if (!parsed) return Fail("s3 GetObject: partial reply without a content range");
    out.position = parsed->first;
    out.length = parsed->second;
  } else {
    // A whole-object reply starts at byte 0, so position keeps its default and the content length
    // is the object's.
    auto len = contentLength(r);
    if (!len) return Fail("s3 GetObject: reply without a content length");
    out.length = *len;
  }
  // Without an ETag the field stays empty, and later requests go out with no If-Match.
  if (const std::string* etag = r.find("etag")) out.etag = *etag;
  out.stream = std::move(s);
  return out;
}

// The upload of a body of unknown length (resumable when given a state file and a
// seekable body), then its tags.
Status putTagged(const Context& ctx, S3Client& client, const std::string& bucket,
                 const std::string& path, Reader& data, const std::vector<std::string>& metadata,
                 const UploadStateFile* state = nullptr) {
  // Parsed before the upload, so malformed pairs fail before a byte is sent.
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(compatError(meta.error()));
  // Null when the reader cannot seek; the body then takes the managed upload even if a state file
  // was given.
  auto* seekable = dynamic_cast<ReadSeekCloser*>(&data);
  Result<uint32_t> sent = state != nullptr && seekable != nullptr
                              ? resumableUpload(ctx, client, bucket, path, *seekable, {}, *state)
                              : managedUpload(ctx, client, bucket, path, data, {});
  if (!sent.ok()) return Fail(compatError(sent.error()));
  // Tags are written once the bytes are in, so they can carry the object's checksum.
  (*meta)[std::string(kChecksumMetadataKey)] = crc32cBase64(*sent);
  // The checksum entry replaces one the caller passed under the same key and counts towards the
  // limit, which leaves room for nine others.
  Tags tags = tagsFrom(*meta);
  Status st = validateTags(tags, kMaxObjectTags);
  if (st.ok()) st = client.putObjectTagging(ctx, bucket, path, tags);
  if (!st.ok()) return Fail(compatError(st.error()));
  return OkStatus();
}

}  // namespace

// Stops at the first problem. Lengths are in characters: a key of 128 "é" passes although it is
// 256 bytes long. An empty value is allowed, an empty key is not.
Status validateTags(const Tags& tags, size_t maxTags) {
  if (tags.size() > maxTags) return Fail(errorf("tags cannot be more than %d", maxTags));
  for (const auto& [k, v] : tags) {
    if (k.empty() || runeCount(k) > 128) return Fail(errorf("tag key %q is invalid", k));
    if (runeCount(v) > 256) return Fail(errorf("tag value of %q is too long", k));
    // The message names the key even when the bad character is in the value.
    for (const std::string* s : {&k, &v}) {
      for (unsigned char c : *s) {
        if (!tagChar(c)) return Fail(errorf("tag %q contains an invalid character", k));
      }
    }
  }
  return OkStatus();
}

std::shared_ptr<S3Client> newS3CompatibleClient(const std::string& endpoint, bool secure,
                                                const std::string& accessKeyId,
                                                const std::string& secretAccessKey,
                                                const std::string& region) {
  S3ClientConfig config;
  config.endpoint = (secure ? "https://" : "http://") + endpoint;
  config.region = region.empty() ? "us-east-1" : region;
  config.credentials =
      std::make_shared<StaticCredentials>(Credentials{accessKeyId, secretAccessKey, ""});
  // A HEAD reply has no body to carry an error code; this gives a missing object the same code
  // that a GET reports.
  config.bareNotFoundCode = "NoSuchKey";
  return std::make_shared<S3Client>(std::move(config));
}

// This and the next two methods fail with kNotImplemented without sending a request.
Status S3CompatibleObjectStore::AddNotification(const Context&, const std::string&,
                                                const std::string&) {
  return Fail(compatError(Error::of(kNotImplemented)));
}

Result<NotificationMap> S3CompatibleObjectStore::Notifications(const Context&, const std::string&) {
  return Fail(compatError(Error::of(kNotImplemented)));
}

Result<std::string> S3CompatibleObjectStore::Sign(const std::string&, const std::string&,
                                                  const std::string&) {
  return Fail(compatError(Error::of(kNotImplemented)));
}

Status S3CompatibleObjectStore::Put(const Context& ctx, const std::string& bucket,
                                    const std::string& path, Reader& data,
                                    const std::vector<std::string>& metadata) {
  // No state file is passed, so even a seekable body takes the managed upload.
  return putTagged(ctx, *client_, bucket, path, data, metadata);
}

Status S3CompatibleObjectStore::PutResumable(const Context& ctx, const std::string& bucket,
                                             const std::string& path, ReadSeekCloser& data,
                                             const std::vector<std::string>& metadata,
                                             const UploadStateFile& state) {
  return putTagged(ctx, *client_, bucket, path, data, metadata, &state);
}

// Returns nothing, so a caller cannot learn from it whether the abort succeeded.
void S3CompatibleObjectStore::AbortResumable(const Context& ctx, const UploadState& state) {
  abortQuietly(ctx, *client_, state.bucket, state.key, state.resumeToken);
}

// Returns without waiting for the upload, so a failure of the upload or its tags is reported by
// close, not here.
Result<std::unique_ptr<WriteCloser>> S3CompatibleObjectStore::NewWriter(
    const Context& ctx, const std::string& bucket, const std::string& path,
    const std::vector<std::string>& metadata) {
  auto pipe = std::make_shared<Pipe>();
  // Shared by the thread and the writer without a lock: the thread sets it before ending, and
  // close reads it only after the join.
  auto outcome = std::make_shared<std::optional<Error>>();
  // Captures copies, including the shared client, because the thread can outlive this call and the
  // references passed to it.
  std::jthread upload([client = client_, ctx, bucket, path, metadata, pipe, outcome] {
    PipeReader reader(pipe);
    Status st = putTagged(ctx, *client, bucket, path, reader, metadata);
    // The read end is closed on both paths, as nothing reads the pipe once this thread ends.
    if (st.ok()) {
      pipe->closeRead();
    } else {
      *outcome = st.error();
      pipe->closeRead(st.error());
    }
  });
  return std::unique_ptr<WriteCloser>(
      new PipeWriteCloser(pipe, std::move(upload), std::move(outcome)));
}

PipeWriteCloser::~PipeWriteCloser() {
  // After close the thread is already joined. Otherwise the pipe must be ended first, because
  // destroying the jthread waits for the upload, which would still be waiting for data.
  if (closed_) return;
  // Dropped without close: end the stream with an error so that no object is stored.
  pipe_->closeWrite(Error("writer dropped before close"));
}

Status PipeWriteCloser::close() {
  if (closed_) return Fail("close of a closed writer");
  // Set before anything can fail, so a close that returns an error still counts and the destructor
  // leaves the pipe alone.
  closed_ = true;
  pipe_->closeWrite();
  upload_.join();  // the upload has posted its outcome once it ended
  // putTagged has already labelled this error. No error means that both the bytes and the tags
  // were stored.
  if (*outcome_) return Fail(**outcome_);
  return OkStatus();
}

Result<std::unique_ptr<ReadSeekCloser>> S3CompatibleObjectStore::Get(const Context& ctx,
                                                                     const std::string& bucket,
                                                                     const std::string& path) {
  return GetAt(ctx, bucket, path, 0);
}

// The first request is sent here, so a missing object fails this call rather than the first read.
Result<std::unique_ptr<ReadSeekCloser>> S3CompatibleObjectStore::GetAt(const Context& ctx,
                                                                       const std::string& bucket,
                                                                       const std::string& path,
                                                                       int64_t offset) {
  auto first = openAt(ctx, *client_, bucket, path, offset);
  if (!first.ok()) return Fail(compatError(first.error()));
  // Held by shared pointer because the stream is move-only, which would make the lambda
  // uncopyable, and because calls must be able to take the stream out of it.
  auto pending = std::make_shared<FirstRead>(std::move(*first));
  int64_t start = pending->position;
  RangeRequestFunc open = [client = client_, ctx, bucket, path, pending](
                              int64_t position,
                              int64_t end) -> Result<std::unique_ptr<ReadCloser>> {
    // The first open at the starting position gets the stream that is already there. Taking it
    // leaves null, so coming back to that position later sends a new request.
    if (pending->stream && position == pending->position) {
      return std::unique_ptr<ReadCloser>(std::move(pending->stream));
    }
    // Reached with a live stream when the reader seeks before reading, say to 500 after opening at
    // 0; the unused reply is dropped before the next request.
    pending->stream.reset();
    // The entity tag makes a later range fail with 412 if the object was replaced meanwhile,
    // instead of joining bytes of two versions.
    TW_ASSIGN_OR_RETURN(
        std::unique_ptr<http::ResponseBody> s,
        client->getObject(ctx, bucket, path, byteRange(position, end, pending->length),
                          pending->etag));
    return std::unique_ptr<ReadCloser>(std::move(s));
  };
  auto reader = NewRangeRequestReadSeekCloser(std::move(open), start, pending->length);
  if (!reader.ok()) return Fail(compatError(reader.error()));
  return std::unique_ptr<ReadSeekCloser>(std::move(*reader));
}

Result<Stats> S3CompatibleObjectStore::Stat(const Context& ctx, const std::string& bucket,
                                            const std::string& path) {
  TW_ASSIGN_OR_RETURN(auto found, statAndETag(ctx, bucket, path));
  return found.first;
}

// Size, time and entity tag come from one HEAD, so they describe the same version of the object.
Result<std::pair<Stats, std::string>> S3CompatibleObjectStore::statAndETag(
    const Context& ctx, const std::string& bucket, const std::string& path) {
  auto head = client_->headObject(ctx, bucket, path);
  if (!head.ok()) return Fail(compatError(head.error()));
  if (!head->contentLength || !head->lastModified) {
    return Fail(compatError(Error("s3 HeadObject: reply without size or modification time")));
  }
  return std::make_pair(Stats{*head->contentLength, *head->lastModified}, head->etag);
}

Result<MetadataMap> S3CompatibleObjectStore::Metadata(const Context& ctx, const std::string& bucket,
                                                      const std::string& path) {
  auto tags = client_->getObjectTagging(ctx, bucket, path);
  if (!tags.ok()) return Fail(compatError(tags.error()));
  MetadataMap out;
  // Keys are lowercased, so tags differing only in ASCII case collapse into one and the last
  // listed wins. The checksum tag written by an upload is returned too.
  for (const auto& [k, v] : *tags)
    out[asciiLower(k)] = v;
  return out;
}

Result<std::vector<Object>> S3CompatibleObjectStore::List(const Context& ctx,
                                                          const std::string& bucket,
                                                          const std::string& prefix) {
  std::vector<Object> out;
  std::string token;
  do {
    auto page = client_->listObjectsV2(ctx, bucket, prefix, token);
    if (!page.ok()) return Fail(compatError(page.error()));
    // The listing carries one time per object, so it fills both time fields.
    for (const ListedObject& o : page->objects)
      out.push_back(Object{bucket, o.key, o.lastModified, o.lastModified});
    // An empty token ends the loop even if the page says it is truncated; sending it again would
    // restart the listing at the first page. An error on a later page discards the objects
    // gathered so far.
    token = page->truncated ? page->nextContinuationToken : "";
  } while (!token.empty());
  return out;
}

Status S3CompatibleObjectStore::Delete(const Context& ctx, const std::string& bucket,
                                       const std::string& path) {
  // Sent without an entity tag, so it removes whatever version is there.
  Status st = client_->deleteObject(ctx, bucket, path);
  if (!st.ok()) return Fail(compatError(st.error()));
  return OkStatus();
}

Status S3CompatibleObjectStore::DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                                  const std::string& path, const Stats& expected) {
  // The comparison with expected catches changes made before this HEAD; the entity tag sent with
  // the delete covers those made after it, where the service honours If-Match.
  TW_ASSIGN_OR_RETURN(auto found, statAndETag(ctx, bucket, path));
  return deleteIfUnchanged(ctx, *client_, *this, bucket, path, expected, found,
                           [](const Error& err) { return compatError(err); });
}

Status S3CompatibleObjectStore::Copy(const Context& ctx, const Object& source,
                                     const Object& destination) {
  // The source is joined unencoded, because the client percent-encodes it; encoding here would do
  // it twice.
  Status st = client_->copyObject(ctx, destination.Bucket, destination.Path,
                                  source.Bucket + "/" + source.Path);
  if (!st.ok()) return Fail(compatError(st.error()));
  return OkStatus();
}

Status S3CompatibleObjectStore::NewBucket(const Context& ctx, const std::string& bucket,
                                          const std::vector<std::string>& labels) {
  // Malformed labels fail here, before the bucket is created.
  auto meta = metadataFromPairs(labels);
  if (!meta.ok()) return Fail(compatError(meta.error()));
  Status st = client_->createBucket(ctx, bucket, "");
  // Without labels no tagging request is sent.
  if (st.ok() && !meta->empty()) {
    Tags tags = tagsFrom(*meta);
    st = validateTags(tags, kMaxBucketTags);
    if (st.ok()) st = client_->putBucketTagging(ctx, bucket, tags);
  }
  if (!st.ok()) return Fail(compatError(st.error()));
  return OkStatus();
}

}  // namespace tarnwick::storage::s3
