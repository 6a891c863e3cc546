/*
 * Turns the object-store calls into signed HTTP requests to the Blob service and its answers into
 * results. A request is built from blobURL or containerURL and goes through call, or through
 * openCall when the body is to be streamed; both copy it per attempt, let authorize stamp and sign
 * the copy, and turn an unexpected status into an error through blobServiceError. The do...
 * methods return plain errors, which the public methods wrap with storageError; deleteBlob wraps
 * its own. Uploads go to the block functions or to putBlob, and downloads combine a range reader
 * with a body that resumes. Readers and writers refer back to the store, so it has to outlive
 * them.
 */
#include "storage/azure/azure_store.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "logging/log.h"
#include "storage/azure/azure_blob_write_closer.h"
#include "storage/azure/shared_key.h"
#include "storage/azure/xml.h"
#include "storage/range_request_read_seek_closer.h"
#include "util/checksum.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::storage::azure {

namespace {

constexpr std::string_view kProvider = kProviderAzure;
// Resumptions of a broken download body.
constexpr int kMaxReadRetries = 3;
// Pauses between polls of a pending copy.
constexpr auto kFirstCopyPoll = std::chrono::milliseconds(50);
constexpr auto kMaxCopyPoll = std::chrono::seconds(2);

// Applied once per error, at the outer edge. A helper that wrapped its error as well would have it
// wrapped twice, which is why deleteBlob's result is passed on as it is.
Error storageError(const Error& cause) {
  return StorageError(kProvider, cause);
}

// A download body that resumes from the position reached when the connection breaks,
// up to kMaxReadRetries times, and only while the blob is unchanged (If-Match).
class RetryingBody final : public ReadCloser {
 public:
  using Open = std::function<Result<std::unique_ptr<http::ResponseBody>>(
      const Context&, int64_t position, const std::string& etag)>;
  // The body must be non-null and already open at `position`, an offset in the blob and not in the
  // range. The ETag is taken from body_, since the parameter has been moved from by then; it ties
  // later requests to the version this body came from.
  RetryingBody(Context ctx, Open open, std::unique_ptr<http::ResponseBody> body, int64_t position)
      : ctx_(std::move(ctx)), open_(std::move(open)), body_(std::move(body)), position_(position) {
    etag_ = body_->response().header("etag");
  }

  // Delivers bytes from the current body and, when a read fails, opens a new one where the last
  // good read ended, so the caller sees neither a gap nor a repeat. With a start at 100 and 40
  // bytes delivered before the break, the next request begins at 140.
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      auto r = body_->read(buf, n);
      if (r.ok()) {
        position_ += static_cast<int64_t>(*r);
        return r;
      }
      // The count covers the whole life of the body and is not reset by a good read: three breaks
      // are bridged, the fourth is returned. Once the context has ended, a new request could not
      // succeed, so the read error goes out at once.
      if (retries_ >= kMaxReadRetries || ctx_.done()) return r;
      ++retries_;
      body_->close().ignore();
      // A failed reopening ends the read with its own error. The open function has already retried
      // transient failures by then, and a blob that was replaced meanwhile fails the If-Match
      // condition.
      TW_ASSIGN_OR_RETURN(body_, open_(ctx_, position_, etag_));
    }
  }
  Status close() override { return body_->close(); }

 private:
  Context ctx_;
  Open open_;
  std::unique_ptr<http::ResponseBody> body_;
  // Offset in the blob of the next byte to deliver; it moves only when a read succeeds.
  int64_t position_;
  // Empty when the answer had no ETag; the resumed request then carries no If-Match.
  std::string etag_;
  int retries_ = 0;
};

// Takes an unsigned char because std::isalpha is undefined for negative values, which a plain char
// above 0x7f can have.
bool isIdentifierStart(unsigned char c) {
  return std::isalpha(c) || c == '_';
}

}  // namespace

// Ten random letters are ten bytes, which Base64 turns into 16 characters, padding included (four
// groups of three bytes, the last one short). The fixed length matters: the service requires all
// block IDs of one blob to be equally long.
std::string newBlockID() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One generator per thread, seeded on first use, so concurrent uploads need no lock here.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive: 0 to 51 covers the 52 letters and leaves out the terminating zero
  // of the array.
  std::uniform_int_distribution<int> pick(0, 51);
  std::string letters(10, 'a');
  for (char& c : letters)
    c = kLetters[pick(rng)];
  return base64Encode(letters);
}

// Checks what is about to travel as header names and values, and stops at the first offence. A
// name such as "_part1" passes; "1part", "a-b" and the empty name do not. An empty value is fine.
Status checkMetadata(const MetadataMap& metadata) {
  for (const auto& [key, value] : metadata) {
    // The emptiness test comes first, so that key[0] is read only when there is a first character.
    bool ok = !key.empty() && isIdentifierStart(static_cast<unsigned char>(key[0]));
    for (unsigned char c : key)
      ok = ok && (std::isalnum(c) || c == '_');
    if (!ok) return Fail(errorf("invalid metadata name %q: use letters, digits and '_'", key));
    for (unsigned char c : value) {
      // Refuses control characters, line breaks among them, and bytes above 0x7e, so UTF-8 text
      // beyond ASCII has to be encoded by the caller.
      if (c < 0x20 || c > 0x7e) {
        return Fail(errorf("invalid metadata value for %q: only printable ASCII is allowed", key));
      }
    }
  }
  return OkStatus();
}

// Expects names that checkMetadata accepted. It has to run before the request is authorized,
// because a SharedKey signature covers the x-ms- headers.
void addMetadataHeaders(http::Request& req, const MetadataMap& metadata) {
  for (const auto& [key, value] : metadata)
    req.headers.emplace_back("x-ms-meta-" + key, value);
}

// Builds the error for an answer with an unexpected status. The text is for people; the code and
// status are also attached as a ServiceError detail, so that callers need not parse the message.
Error blobServiceError(const http::Request& req, const http::Response& resp) {
  std::string code = resp.header("x-ms-error-code");
  // The header is asked first because the answer to a HEAD request has no body to hold a Code
  // element.
  if (code.empty()) code = xmlText(resp.body, "Code");
  std::string message = xmlText(resp.body, "Message");
  // Keeps the first line of the message. Without a line break, find returns npos and substr keeps
  // the whole text.
  message = message.substr(0, message.find('\n'));
  std::string text = sprintf("%s %s: RESPONSE %d", req.method, redactURL(req.url), resp.status);
  if (!code.empty()) text += ", ERROR CODE: " + outsideText(code, 256);
  if (!message.empty()) text += ": " + outsideText(message);
  return Error(text).withDetail(ServiceError{code, resp.status, false});
}

AzureObjectStore::AzureObjectStore(AzureOptions options, std::shared_ptr<TokenCredential> cred,
                                   std::shared_ptr<http::Client> client)
    : options_(std::move(options)), cred_(std::move(cred)), client_(std::move(client)) {
  while (!options_.serviceURL.empty() && options_.serviceURL.back() == '/')
    options_.serviceURL.pop_back();
  // Whether sharedKey_ is set decides two things later: authorize prefers it to the token
  // credential, and doSign refuses to work without it.
  if (!options_.accountKey.empty()) {
    sharedKey_ = SharedKeyCredential{options_.accountName, options_.accountKey};
  }
}

std::string AzureObjectStore::containerURL(const std::string& container) const {
  return options_.serviceURL + "/" + http::urlEscape(container);
}

std::string AzureObjectStore::blobURL(const std::string& container, const std::string& blob) const {
  return containerURL(container) + "/" + http::urlEscape(blob, true);
}

// Appends headers without looking for earlier ones, so it must get a request that has not been
// through it before; a second pass would leave two dates and two signatures. It comes last, after
// the other headers are in place, since those may be part of what is signed.
Status AzureObjectStore::authorize(const Context& ctx, http::Request& req) {
  req.headers.emplace_back("x-ms-version", std::string(kServiceVersion));
  // Must precede the signing below, which covers it. Taking the time per attempt also keeps a late
  // retry from going out with an old date, which the service would refuse.
  req.headers.emplace_back("x-ms-date", formatHTTPDate(nowUTC()));
  if (sharedKey_) return signSharedKey(*sharedKey_, req);
  if (cred_ == nullptr) return Fail("no azure credential configured");
  auto token = cred_->getToken(ctx);
  if (!token.ok()) return Fail(errorf("failed to get azure token: %w", token.error()));
  req.headers.emplace_back("Authorization", "Bearer " + token->token);
  return OkStatus();
}

// Sends a request and reads the whole answer; a status outside `ok` becomes an error. A body given
// as a view is not copied with the request, so its bytes must stay valid until this returns. Pass
// idempotent = false when a repetition would have an effect of its own, as doCopy and NewBucket
// do.
Result<http::Response> AzureObjectStore::call(const Context& ctx, const http::Request& req,
                                              std::vector<int> ok, bool idempotent) {
  // Method and URL are all an error message needs; the copy leaves out headers and body.
  http::Request shown{req.method, req.url, {}, {}, nullptr, -1};
  auto once = [&](int) -> Result<http::Response> {
    // A fresh copy for each attempt: authorize adds to it and send consumes it, while `req` stays
    // as the caller built it.
    http::Request sent = req;
    TW_RETURN_IF_ERROR(authorize(ctx, sent));
    TW_ASSIGN_OR_RETURN(http::Response resp, client_->send(ctx, std::move(sent)));
    if (std::find(ok.begin(), ok.end(), resp.status) == ok.end()) {
      return Fail(http::withRetryAfter(blobServiceError(shown, resp), resp));
    }
    return resp;
  };
  // A streamed body cannot be sent twice.
  if (!idempotent || req.bodyReader != nullptr) return once(1);
  return http::retry<http::Response>(ctx, retry_, transientError, once);
}

// Like call, but hands over the body unread, for downloads too large to hold in memory. The
// retries end once the body is open; a break after that is RetryingBody's to handle.
Result<std::unique_ptr<http::ResponseBody>> AzureObjectStore::openCall(const Context& ctx,
                                                                       const http::Request& req,
                                                                       std::vector<int> ok) {
  http::Request shown{req.method, req.url, {}, {}, nullptr, -1};
  auto once = [&](int) -> Result<std::unique_ptr<http::ResponseBody>> {
    http::Request sent = req;
    TW_RETURN_IF_ERROR(authorize(ctx, sent));
    TW_ASSIGN_OR_RETURN(std::unique_ptr<http::ResponseBody> body,
                        client_->open(ctx, std::move(sent)));
    if (std::find(ok.begin(), ok.end(), body->response().status) != ok.end()) return body;
    // The error's code and message may be in the body, so a refused answer is turned into a plain
    // response before the error is built.
    http::Response resp = http::failedAnswer(*body);
    return Fail(http::withRetryAfter(blobServiceError(shown, resp), resp));
  };
  return http::retry<std::unique_ptr<http::ResponseBody>>(ctx, retry_, transientError, once);
}

// The HEAD request behind Get, Stat, Metadata and the polling of Copy: size, times, ETag, metadata
// and copy status all arrive as headers.
Result<http::Response> AzureObjectStore::properties(const Context& ctx, const std::string& bucket,
                                                    const std::string& path) {
  return call(ctx, http::Request{"HEAD", blobURL(bucket, path), {}, {}, nullptr, -1}, {200});
}

Status AzureObjectStore::AddNotification(const Context&, const std::string&, const std::string&) {
  return Fail(storageError(Error::of(kNotImplemented)));
}

Result<NotificationMap> AzureObjectStore::Notifications(const Context&, const std::string&) {
  return Fail(storageError(Error::of(kNotImplemented)));
}

Status AzureObjectStore::Put(const Context& ctx, const std::string& bucket, const std::string& path,
                             Reader& data, const std::vector<std::string>& metadata) {
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(storageError(meta.error()));
  auto status = doPut(ctx, bucket, path, data, *meta);
  if (!status.ok()) return Fail(storageError(status.error()));
  return OkStatus();
}

Status AzureObjectStore::PutResumable(const Context& ctx, const std::string& bucket,
                                      const std::string& path, ReadSeekCloser& data,
                                      const std::vector<std::string>& metadata,
                                      const UploadStateFile& state) {
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(storageError(meta.error()));
  // The resumable path does not pass through doPut, which has its own check, so bad names are
  // caught here before any request.
  if (Status ok = checkMetadata(*meta); !ok.ok()) return Fail(storageError(ok.error()));
  std::optional<int64_t> size = data.remainingBytes();
  auto plan = planBlocks(size, kPutBlockSize);
  // Resuming needs a known size above one block. If a block is 8 MiB, a stream of exactly 8 MiB
  // goes to doPut and one byte more makes it resumable. A failed plan goes to doPut too, which
  // plans again and returns that error.
  Status st = !plan.ok() || !size || *size <= plan->blockSize
                  ? doPut(ctx, bucket, path, data, *meta)
                  : putResumable(ctx, *this, bucket, path, data, *meta, state);
  if (!st.ok()) return Fail(storageError(st.error()));
  return OkStatus();
}

// Either one Put Blob or a staged block list, decided by stageBlocks as it reads: a stream that
// ends within its first block goes to `whole`, any other comes back as blocks to commit. The size
// the stream reports only shapes the plan.
Status AzureObjectStore::doPut(const Context& ctx, const std::string& bucket,
                               const std::string& path, Reader& data, const MetadataMap& metadata) {
  TW_RETURN_IF_ERROR(checkMetadata(metadata));
  TW_ASSIGN_OR_RETURN(BlockPlan plan, planBlocks(data.remainingBytes(), kPutBlockSize));
  // Read to the end whatever size the stream gave: a file may have grown since.
  BlockSource source;
  // Captures by reference, which holds because stageBlocks returns before these variables go out
  // of scope. The caller's metadata is copied, and the computed checksum replaces any value it had
  // under the same key. The check afterwards reads back the length and checksum the service
  // recorded.
  source.whole = [&](std::string_view bytes) -> Status {
    MetadataMap withChecksum = metadata;
    std::string checksum = crc32cBase64(crc32c(bytes));
    withChecksum[kChecksumMetadataKey] = checksum;
    TW_RETURN_IF_ERROR(putBlob(ctx, bucket, path, withChecksum, bytes));
    return checkCommitted(ctx, *this, bucket, path, static_cast<int64_t>(bytes.size()), checksum);
  };
  TW_ASSIGN_OR_RETURN(std::vector<StagedBlock> blocks,
                      stageBlocks(ctx, *this, bucket, path, data, plan, source));
  // No blocks means that `whole` stored the blob already; committing an empty list now would
  // replace it with an empty blob.
  if (blocks.empty()) return OkStatus();
  return commitStaged(ctx, *this, bucket, path, blocks, metadata);
}

// Sends the bytes in a single request with their MD5, which the service compares with what
// arrived. Two loops are nested: call repeats transient failures, and this one repeats a send
// whose bytes arrived damaged.
Status AzureObjectStore::putBlob(const Context& ctx, const std::string& bucket,
                                 const std::string& path, const MetadataMap& metadata,
                                 std::string_view bytes) {
  std::array<uint8_t, 16> digest = md5(bytes);
  std::string sent =
      base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  http::Request req{"PUT", blobURL(bucket, path), {{"x-ms-blob-type", "BlockBlob"}}};
  req.headers.emplace_back("Content-MD5", sent);
  req.bodyView = bytes;
  addMetadataHeaders(req, metadata);
  for (int attempt = 1;; ++attempt) {
    auto resp = call(ctx, req, {201});
    if (resp.ok()) {
      std::string got = resp->header("content-md5");
      // An answer without a digest counts as success, since the service had ours to check. A
      // different digest fails at once and is not sent again.
      if (got.empty() || got == sent) return OkStatus();
      return Fail(
          errorf("the service received bytes of MD5 %s, not %s", outsideText(got, 64), sent));
    }
    if (!arrivedDamaged(resp.error())) return Fail(resp.error());
    // With three attempts allowed, the first two damaged arrivals are logged and sent again, and
    // the third is returned as the error.
    if (attempt >= kDamagedBlockAttempts) {
      return Fail(errorf("the blob %s/%s arrived damaged %d times in a row: %w", bucket, path,
                         attempt, resp.error()));
    }
    logging::Warnf(ctx, "The blob %s/%s arrived damaged, sending it again: %s", bucket, path,
                   resp.error());
  }
}

// Metadata is checked here, so a bad name fails before the caller has written anything. The writer
// keeps a reference to this store.
Result<std::unique_ptr<WriteCloser>> AzureObjectStore::NewWriter(
    const Context& ctx, const std::string& bucket, const std::string& path,
    const std::vector<std::string>& metadata) {
  auto meta = metadataFromPairs(metadata);
  if (!meta.ok()) return Fail(storageError(meta.error()));
  if (auto ok = checkMetadata(*meta); !ok.ok()) return Fail(storageError(ok.error()));
  return std::unique_ptr<WriteCloser>(
      std::make_unique<AzureBlobWriteCloser>(ctx, *this, bucket, path, std::move(*meta)));
}

Result<std::unique_ptr<ReadSeekCloser>> AzureObjectStore::Get(const Context& ctx,
                                                              const std::string& bucket,
                                                              const std::string& path) {
  return GetAt(ctx, bucket, path, 0);
}

Result<std::unique_ptr<ReadSeekCloser>> AzureObjectStore::GetAt(const Context& ctx,
                                                                const std::string& bucket,
                                                                const std::string& path,
                                                                int64_t offset) {
  auto r = doGetAt(ctx, bucket, path, offset);
  if (!r.ok()) return Fail(storageError(r.error()));
  return r;
}

// Asks for the properties first, because the range reader needs the blob's length and the ETag
// pins the version. The reader then calls rangeRequest for the ranges it wants, and each of those
// bodies can resume by itself.
Result<std::unique_ptr<ReadSeekCloser>> AzureObjectStore::doGetAt(const Context& ctx,
                                                                  const std::string& bucket,
                                                                  const std::string& path,
                                                                  int64_t offset) {
  auto props = properties(ctx, bucket, path);
  if (!props.ok()) return Fail(errorf("failed to get properties: %w", props.error()));
  if (!props->hasHeader("content-length")) return Fail("expected blob content length");
  auto length = parseDecimalInt64(props->header("content-length"));
  if (!length) return Fail("invalid blob content length");
  std::string url = blobURL(bucket, path);

  const int64_t objectLength = *length;
  // Opens [position, end); a retry after a broken body asks for the rest of the same range.
  auto openRange = [this, url, objectLength](int64_t end) -> RetryingBody::Open {
    // Everything is captured by value except the store, because the function lives on in the
    // reader and in its bodies long after doGetAt has returned.
    return [this, url, objectLength, end](
               const Context& c, int64_t position,
               const std::string& etag) -> Result<std::unique_ptr<http::ResponseBody>> {
      http::Request req{"GET", url, {}, {}, nullptr, -1};
      // An empty range means no range header, and the answer is then 200 with the whole blob; a
      // partial one is 206. Both are accepted below.
      std::string range = byteRange(position, end, objectLength);
      if (!range.empty()) req.headers.emplace_back("x-ms-range", std::move(range));
      // If the blob was overwritten in between, the service refuses with 412, and the reader gets
      // an error instead of bytes from two versions.
      if (!etag.empty()) req.headers.emplace_back("If-Match", etag);
      return openCall(c, std::move(req), {200, 206});
    };
  };
  // Every request of the reader asks for the blob that was there when it opened.
  RangeRequestFunc rangeRequest = [ctx, url, openRange, etag = props->header("etag")](
                                      int64_t position,
                                      int64_t end) -> Result<std::unique_ptr<ReadCloser>> {
    if (position < 0) return Fail("azure client library does not support negative offsets");
    RetryingBody::Open open = openRange(end);
    auto body = open(ctx, position, etag);
    if (!body.ok()) {
      // When the caller cancelled, the context's own cause is wrapped in place of the transport
      // error, so that a test for kCancelled still works further up.
      if (auto cause = ctx.err(); cause && isKind(*cause, kCancelled)) {
        return Fail(errorf("failed to read object at %s: %w", redactURL(url), *cause));
      }
      return Fail(body.error());
    }
    return std::unique_ptr<ReadCloser>(
        std::make_unique<RetryingBody>(ctx, open, std::move(*body), position));
  };
  auto reader = NewRangeRequestReadSeekCloser(rangeRequest, offset, *length);
  if (!reader.ok()) {
    return Fail(errorf("failed to construct azure read seek closer: %w", reader.error()));
  }
  return std::unique_ptr<ReadSeekCloser>(std::move(*reader));
}

Result<Stats> AzureObjectStore::Stat(const Context& ctx, const std::string& bucket,
                                     const std::string& path) {
  auto r = doStat(ctx, bucket, path);
  if (!r.ok()) return Fail(storageError(r.error()));
  return r->first;
}

// Returns the ETag beside the stats, so that DeleteIfUnchanged can tie its delete to the very
// version it compared.
Result<std::pair<Stats, std::string>> AzureObjectStore::doStat(const Context& ctx,
                                                               const std::string& bucket,
                                                               const std::string& path) {
  auto props = properties(ctx, bucket, path);
  if (!props.ok()) return Fail(errorf("failed to get blob properties: %w", props.error()));
  if (!props->hasHeader("content-length")) return Fail("found object with nil content length");
  if (!props->hasHeader("x-ms-creation-time")) return Fail("found blob with nil creation time");
  TW_ASSIGN_OR_RETURN(TimePoint created, parseHTTPDate(props->header("x-ms-creation-time")));
  auto length = parseDecimalInt64(props->header("content-length"));
  if (!length) return Fail("invalid blob content length");
  return std::make_pair(Stats{*length, created}, props->header("etag"));
}

Result<MetadataMap> AzureObjectStore::Metadata(const Context& ctx, const std::string& bucket,
                                               const std::string& path) {
  auto r = doMetadata(ctx, bucket, path);
  if (!r.ok()) return Fail(storageError(r.error()));
  return r;
}

Result<MetadataMap> AzureObjectStore::doMetadata(const Context& ctx, const std::string& bucket,
                                                 const std::string& path) {
  // The properties carry the same metadata as a download, without opening the body.
  auto props = properties(ctx, bucket, path);
  if (!props.ok()) {
    if (auto cause = ctx.err(); cause && isKind(*cause, kCancelled)) {
      return Fail(errorf("failed to download metadata: %w", *cause));
    }
    return Fail(props.error());
  }
  MetadataMap out;
  for (const auto& [name, value] : props->headers) {
    // The prefix is 10 characters long, hence substr(10). Names are lowercased because header
    // names have no reliable case: "x-ms-meta-Owner" is stored as "owner".
    if (name.rfind("x-ms-meta-", 0) == 0) out[asciiLower(name.substr(10))] = value;
  }
  return out;
}

Result<std::vector<Object>> AzureObjectStore::List(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix) {
  auto r = doList(ctx, bucket, prefix);
  if (!r.ok()) return Fail(storageError(r.error()));
  return r;
}

// Follows the listing page by page and returns all of it, or just the error if one page fails.
// Without a delimiter in the query, names at any depth below the prefix are included.
Result<std::vector<Object>> AzureObjectStore::doList(const Context& ctx, const std::string& bucket,
                                                     const std::string& prefix) {
  std::vector<Object> out;
  std::string marker;
  do {
    std::string url = containerURL(bucket) + "?restype=container&comp=list";
    if (!prefix.empty()) url += "&prefix=" + http::urlEscape(prefix);
    if (!marker.empty()) url += "&marker=" + http::urlEscape(marker);
    TW_ASSIGN_OR_RETURN(http::Response resp,
                        call(ctx, http::Request{"GET", url, {}, {}, nullptr, -1}, {200}));
    // The elements are views into resp.body, so they are used up within this pass, before the next
    // page's response takes its place.
    for (std::string_view blob : xmlElements(resp.body, "Blob")) {
      Object obj{bucket, xmlText(blob, "Name"), {}, {}};
      // A missing or unreadable date leaves the field at its default and does not fail the
      // listing.
      if (auto t = parseHTTPDate(xmlText(blob, "Creation-Time")); t.ok()) obj.Created = *t;
      if (auto t = parseHTTPDate(xmlText(blob, "Last-Modified")); t.ok()) obj.Updated = *t;
      out.push_back(std::move(obj));
    }
    // The service sends an empty marker with the last page, which ends the loop; a page may hold
    // no blobs and still have a successor.
    marker = xmlText(resp.body, "NextMarker");
  } while (!marker.empty());
  return out;
}

Status AzureObjectStore::Delete(const Context& ctx, const std::string& bucket,
                                const std::string& path) {
  return deleteBlob(ctx, bucket, path, "");
}

// Guards twice. Comparing the stats catches a change made before the call, and the ETag sent with
// the delete catches one made between the two requests.
Status AzureObjectStore::DeleteIfUnchanged(const Context& ctx, const std::string& bucket,
                                           const std::string& path, const Stats& expected) {
  auto found = doStat(ctx, bucket, path);
  if (!found.ok()) return Fail(storageError(found.error()));
  if (found->first != expected) {
    return Fail(objectChangedError(joinPath({bucket, path}), expected, found->first));
  }
  Status st = deleteBlob(ctx, bucket, path, found->second);
  if (st.ok()) return OkStatus();
  // A delete refused for its condition is reported as a changed object. Other failures fall
  // through to `st`, which deleteBlob has wrapped already.
  if (auto refused = refusedDeleteCondition(*this, ctx, bucket, path, expected, st.error())) {
    return Fail(*refused);
  }
  return st;
}

Status AzureObjectStore::deleteBlob(const Context& ctx, const std::string& bucket,
                                    const std::string& path, const std::string& ifMatch) {
  http::Request req{"DELETE", blobURL(bucket, path), {}, {}, nullptr, -1};
  if (!ifMatch.empty()) req.headers.emplace_back("If-Match", ifMatch);
  auto r = call(ctx, std::move(req), {202});
  if (!r.ok()) return Fail(storageError(errorf("failed to delete object: %w", r.error())));
  return OkStatus();
}

Status AzureObjectStore::Copy(const Context& ctx, const Object& source, const Object& destination) {
  auto r = doCopy(ctx, source, destination);
  if (!r.ok()) return Fail(storageError(r.error()));
  return OkStatus();
}

// Starts a copy within the service and waits until it is no longer pending. A copy that finishes
// at once reports "success" in the first answer and skips the loop.
Status AzureObjectStore::doCopy(const Context& ctx, const Object& source,
                                const Object& destination) {
  std::string dest = blobURL(destination.Bucket, destination.Path);
  http::Request req{"PUT", dest,    {{"x-ms-copy-source", blobURL(source.Bucket, source.Path)}},
                    {},    nullptr, -1};
  // Sent once: each request starts another copy.
  TW_ASSIGN_OR_RETURN(http::Response started, call(ctx, req, {202}, false));
  std::string copyID = started.header("x-ms-copy-id");
  std::string status = started.header("x-ms-copy-status");
  std::string description;
  auto pause = kFirstCopyPoll;
  while (status == "pending") {
    // Ends the wait when the context is done, before or during the pause. The copy runs in the
    // service and would go on without us, so it is aborted explicitly; the caller gets an error
    // either way.
    if (ctx.done() || !ctx.sleepFor(pause)) {
      // The abort must reach the service although the caller's context has ended.
      http::Request abort{"PUT",
                          dest + "?comp=copy&copyid=" + http::urlEscape(copyID),
                          {{"x-ms-copy-action", "abort"}},
                          {},
                          nullptr,
                          -1};
      auto aborted = call(Context::background(), std::move(abort), {204});
      if (!aborted.ok())
        return Fail(errorf("copy aborted and abort failed with %w", aborted.error()));
      return Fail("copy aborted");
    }
    // The pauses double up to the limit: 50, 100, 200, 400, 800 and 1600 ms, then 2 s each time.
    pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxCopyPoll);
    auto props = properties(ctx, destination.Bucket, destination.Path);
    if (!props.ok()) {
      // `status` still says "pending" here, so the loop is entered again and its first test leads
      // to the abort.
      if (ctx.done()) continue;  // the poll ended with the context: abort the copy
      return Fail(props.error());
    }
    status = props->header("x-ms-copy-status");
    description = props->header("x-ms-copy-status-description");
  }
  // Anything else, such as "failed", "aborted" or an absent status header, is an error, with the
  // service's description if a poll brought one.
  if (status == "success") return OkStatus();
  return Fail(errorf("failed to copy file (%s: %s)", status, description));
}

Status AzureObjectStore::NewBucket(const Context& ctx, const std::string& bucket,
                                   const std::vector<std::string>& labels) {
  if (labels.size() % 2 != 0) {
    return Fail(storageError(Error("number of key-value pairs must be even")));
  }
  auto r = call(
      ctx, http::Request{"PUT", containerURL(bucket) + "?restype=container", {}, {}, nullptr, -1},
      {201}, false);  // sent once: a repetition would meet the container it made
  if (!r.ok()) return Fail(storageError(errorf("failed to create container: %w", r.error())));
  return OkStatus();
}

Result<std::string> AzureObjectStore::Sign(const std::string& bucket, const std::string& path,
                                           const std::string& method) {
  auto r = doSign(bucket, path, method);
  if (!r.ok()) return Fail(storageError(r.error()));
  return r;
}

// Needs the account key and no request to the service, so it does not find out whether the blob
// exists. The query grants reading only, which is why other methods are refused. With the default
// lifetime, a URL signed at 12:00 ends at 12:15.
Result<std::string> AzureObjectStore::doSign(const std::string& bucket, const std::string& path,
                                             const std::string& method) {
  if (method != "GET") return Fail("only GET signing is supported");
  if (!sharedKey_) return Fail("cannot sign without SharedKeyCredential");
  TimePoint now = nowUTC();
  TW_ASSIGN_OR_RETURN(std::string query, readOnlyBlobSAS(*sharedKey_, bucket, path, now,
                                                         now + options_.signedURLLifetime));
  return blobURL(bucket, path) + "?" + query;
}

}  // namespace tarnwick::storage::azure
