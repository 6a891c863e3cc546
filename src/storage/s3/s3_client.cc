#include "storage/s3/s3_client.h"

#include <ctime>

#include "http/retry.h"
#include "storage/s3/xml.h"
#include "util/checksum.h"
#include "util/format.h"
#include "util/hash.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::storage::s3 {

struct S3Client::Call {
  std::string operation;
  std::string method;
  std::string bucket;
  std::string key;
  Pairs query;
  Pairs headers;
  std::string_view body;
  // Sending it again does no harm: it is retried when it fails for a passing reason.
  bool idempotent = true;
  // The service may answer 200 and report an error in the body.
  bool errorInBody = false;
  // The signed payload hash; empty: the body's SHA-256.
  std::string payloadHash = {};
  // The body's checksum, which the answer's echo must agree with.
  std::optional<BodyChecksum> checksum = {};
};

namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
constexpr const char* kChecksumHeader = "x-amz-checksum-crc32c";
constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Stands in for the service's error code when a reply has no usable XML body. A status without an
// entry keeps its number, so 502 gives "HTTP502".
std::string statusCode(long status) {
  switch (status) {
    case 301:
      return "MovedPermanently";
    case 304:
      return "NotModified";
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 411:
      return "MissingContentLength";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    default:
      return tarnwick::sprintf("HTTP%d", static_cast<int64_t>(status));
  }
}

// The header takes the base64 of the raw 16 digest bytes, 24 characters, and not of their hex
// form.
std::string contentMD5(std::string_view body) {
  auto d = md5(body);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string tagsDocument(const Tags& tags) {
  std::string doc = tarnwick::sprintf("<Tagging xmlns=\"%s\"><TagSet>", kS3Namespace);
  // Keys and values are escaped, since an "&" or "<" in a tag would otherwise break the document.
  for (const auto& [k, v] : tags)
    doc += "<Tag><Key>" + xmlEscape(k) + "</Key><Value>" + xmlEscape(v) + "</Value></Tag>";
  return doc + "</TagSet></Tagging>";
}

void addMetadata(Pairs& headers, const MetadataMap& metadata) {
  for (const auto& [k, v] : metadata)
    headers.emplace_back(std::string(kMetaPrefix) + k, v);
}

// Some operations answer 200 and still report an error in the body.
std::optional<Error> errorInBody(std::string_view op, const http::Response& r) {
  // A cheap search spares most successful replies the extra parse. The root element is then
  // checked as well, so a reply that merely contains an Error element deeper down is not taken for
  // a failure.
  if (r.body.find("<Error>") == std::string::npos) return std::nullopt;
  auto doc = parseXml(r.body);
  if (!doc.ok() || doc->name != "Error") return std::nullopt;
  return serviceError(op, r.status, r.body, "");
}

Result<XmlElement> parseReply(std::string_view op, const http::Response& r) {
  auto doc = parseXml(r.body);
  if (!doc.ok()) return Fail(errorf("s3 %s: unexpected reply: %w", op, doc.error()));
  return doc;
}

// Puts the body's checksum on the call: the header, and the payload hash it allows.
void addChecksum(S3Client::Call& call, const std::optional<BodyChecksum>& checksum) {
  if (!checksum) return;
  call.headers.emplace_back(kChecksumHeader, crc32cBase64(checksum->crc32c));
  if (checksum->serviceVerifies) call.payloadHash = std::string(kUnsignedPayload);
  call.checksum = checksum;
}

// An answer that names the body's checksum must name the one sent.
Status checkEcho(std::string_view op, const http::Response& r,
                 const std::optional<BodyChecksum>& checksum) {
  if (!checksum) return OkStatus();
  const std::string* echo = r.find(kChecksumHeader);
  std::string sent = crc32cBase64(checksum->crc32c);
  if (echo != nullptr && *echo != sent) return Fail(checksumMismatchError(op, sent, *echo));
  if (echo == nullptr && checksum->serviceVerifies) {
    // Its signature left the bytes unchecked: an answer without the checksum proves nothing.
    return Fail(checksumMismatchError(op, sent, "none"));
  }
  return OkStatus();
}

}  // namespace

Error checksumMismatchError(std::string_view operation, std::string_view sent,
                            std::string_view answered) {
  return Error(tarnwick::sprintf("s3 %s: the service holds a body with CRC32C %s, not the %s sent",
                                 operation, outsideText(answered, 64), sent))
      .withDetail(ServiceError{"BadDigest", 400, true});
}

bool damagedBody(const Error& err) {
  const ServiceError* se = findDetail<ServiceError>(err);
  return se != nullptr && (se->code == "BadDigest" || se->code == "XAmzContentSHA256Mismatch");
}

// The code comes from the XML body if there is one, then from bareCode for a 404, then from the
// status. A HEAD of a missing object has no body, so with bareCode "NoSuchKey" it reports that; a
// 403 reports "Forbidden" regardless of bareCode.
Error serviceError(std::string_view operation, long status, std::string_view body,
                   std::string_view bareCode) {
  std::string code;
  std::string message;
  if (!body.empty()) {
    if (auto doc = parseXml(body); doc.ok() && doc->name == "Error") {
      code = doc->childText("Code");
      message = doc->childText("Message");
    }
  }
  if (code.empty())
    code = status == 404 && !bareCode.empty() ? std::string(bareCode) : statusCode(status);
  std::string text = tarnwick::sprintf("s3 %s: status %d: %s", operation,
                                       static_cast<int64_t>(status), outsideText(code, 256));
  if (!message.empty()) text += ": " + outsideText(message);
  // The detail carries the code as received, while the message holds the form that went through
  // outsideText. Code that decides on an error should use the detail.
  return Error(text).withDetail(ServiceError{code, static_cast<int>(status), false});
}

// http_ is built from the member, since the parameter has been moved from. This needs config_ to
// be declared before http_.
S3Client::S3Client(S3ClientConfig config) : config_(std::move(config)), http_(config_.http) {
  // An empty endpoint means Amazon S3. endpointHost_ then stays empty, which target() and
  // createBucket() test for.
  if (config_.endpoint.empty()) {
    scheme_ = "https";
    return;
  }
  // "store:9000/x" gives the scheme https and the host "store:9000": a missing scheme defaults to
  // https, the port stays because it belongs to the signed host, and the path is dropped.
  size_t sep = config_.endpoint.find("://");
  scheme_ = sep == std::string::npos ? "https" : config_.endpoint.substr(0, sep);
  endpointHost_ = sep == std::string::npos ? config_.endpoint : config_.endpoint.substr(sep + 3);
  if (size_t slash = endpointHost_.find('/'); slash != std::string::npos) {
    endpointHost_.resize(slash);
  }
}

// A configured endpoint gets the bucket in the path, which works without a DNS name for each
// bucket. Signing and sending both use the host and path returned here, so that they cannot
// differ.
S3Client::Target S3Client::target(const std::string& bucket, const std::string& key) const {
  if (!endpointHost_.empty()) {
    return {endpointHost_, scheme_ + "://" + endpointHost_, canonicalPath(bucket, key)};
  }
  AwsAddress a = awsAddress(config_.region, bucket, key);
  return {a.host, scheme_ + "://" + a.host, a.path};
}

AwsAddress awsAddress(const std::string& region, const std::string& bucket,
                      const std::string& key) {
  std::string host = "s3." + region + ".amazonaws.com";
  // The service's certificate covers one label before its domain, so a bucket whose
  // name has dots would fail the TLS name check as a host: it goes in the path instead.
  if (bucket.empty() || bucket.find('.') != std::string::npos) {
    return {host, canonicalPath(bucket, key)};
  }
  // The bucket "logs" becomes the first label of the host and leaves the path, whereas "my.logs"
  // was handled above.
  return {bucket + "." + host, canonicalPath("", key)};
}

Result<http::Request> S3Client::sign(const Context& ctx, const Call& call,
                                     const std::string& payloadHash, std::string& url) const {
  auto creds = config_.credentials->get(ctx);
  if (!creds.ok())
    return Fail(errorf("s3 %s: failed to get credentials: %w", call.operation, creds.error()));
  Target t = target(call.bucket, call.key);
  std::string date = amzDate(nowUTC());
  SigningInput in{call.method, t.host, t.path, call.query, call.headers, payloadHash};
  in.headers.emplace_back("x-amz-content-sha256", in.payloadHash);
  in.headers.emplace_back("x-amz-date", date);
  if (!creds->sessionToken.empty())
    in.headers.emplace_back("x-amz-security-token", creds->sessionToken);
  http::Request req;
  req.method = call.method;
  url = t.baseUrl + t.path;
  if (!call.query.empty()) url += "?" + canonicalQuery(call.query);
  req.url = url;
  req.headers = in.headers;
  req.headers.emplace_back("Host", t.host);
  req.headers.emplace_back("Authorization", authorization(in, Scope{config_.region}, date, *creds));
  req.bodyView = call.body;
  return req;
}

Result<http::Response> S3Client::send(const Context& ctx, const Call& call) {
  // Hashed once, however often the body is sent.
  const std::string payloadHash =
      call.payloadHash.empty() ? hexSha256(call.body) : call.payloadHash;
  auto once = [&](int) -> Result<http::Response> {
    std::string url;
    TW_ASSIGN_OR_RETURN(http::Request req, sign(ctx, call, payloadHash, url));
    auto resp = http_.send(ctx, std::move(req));
    if (!resp.ok()) return Fail(errorf("s3 %s: %w", call.operation, resp.error()));
    if (resp->status >= 300) {
      std::string bare = call.method == "HEAD" ? config_.bareNotFoundCode : std::string();
      return Fail(http::withRetryAfter(serviceError(call.operation, resp->status, resp->body, bare),
                                       *resp));
    }
    if (call.errorInBody) {
      if (auto err = errorInBody(call.operation, *resp)) return Fail(*err);
    }
    if (Status echo = checkEcho(call.operation, *resp, call.checksum); !echo.ok()) {
      return Fail(echo.error());
    }
    return resp;
  };
  if (!call.idempotent) return once(1);
  // A body damaged on the way is sent again as it is: the bytes held are the source's.
  auto again = [](const Error& err) { return transientError(err) || damagedBody(err); };
  return http::retry<http::Response>(ctx, config_.retry, again, once);
}

Result<HeadObjectResult> S3Client::headObject(const Context& ctx, const std::string& bucket,
                                              const std::string& key) {
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, {"HeadObject", "HEAD", bucket, key, {}, {}, {}}));
  HeadObjectResult out;
  if (const std::string* len = r.find("content-length")) {
    try {
      out.contentLength = std::stoll(*len);
    } catch (const std::exception&) {
      // A length that is no number or overflows is left unset and does not fail the call.
      out.contentLength.reset();
    }
  }
  if (const std::string* lm = r.find("last-modified")) out.lastModified = parseHttpDate(*lm);
  if (const std::string* etag = r.find("etag")) out.etag = *etag;
  for (const auto& [name, value] : r.headers) {
    // "x-amz-meta-owner" is stored as "owner", the reverse of addMetadata().
    if (name.rfind(kMetaPrefix, 0) == 0) out.metadata[name.substr(kMetaPrefix.size())] = value;
  }
  return out;
}

Result<std::unique_ptr<http::ResponseBody>> S3Client::getObject(const Context& ctx,
                                                                const std::string& bucket,
                                                                const std::string& key,
                                                                const std::string& range,
                                                                const std::string& ifMatch) {
  Call call{"GetObject", "GET", bucket, key, {}, {}, {}};
  if (!range.empty()) call.headers.emplace_back("Range", range);
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  auto once = [&](int) -> Result<std::unique_ptr<http::ResponseBody>> {
    std::string url;
    TW_ASSIGN_OR_RETURN(http::Request req, sign(ctx, call, std::string(kEmptyPayloadHash), url));
    auto stream = http_.open(ctx, std::move(req));
    if (!stream.ok()) return Fail(errorf("s3 GetObject: %w", stream.error()));
    int status = (*stream)->response().status;
    if (status < 300) return stream;
    std::string body;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {  // error bodies are small; never read more than 256 KiB
      auto n = (*stream)->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      body.append(buf, *n);
    }
    (*stream)->close().ignore();
    return Fail(
        http::withRetryAfter(serviceError("GetObject", status, body, ""), (*stream)->response()));
  };
  return http::retry<std::unique_ptr<http::ResponseBody>>(ctx, config_.retry, transientError, once);
}

Status S3Client::putObject(const Context& ctx, const std::string& bucket, const std::string& key,
                           std::string_view body, const MetadataMap& metadata,
                           std::optional<BodyChecksum> checksum) {
  Call call{"PutObject", "PUT", bucket, key, {}, {}, body};
  addMetadata(call.headers, metadata);
  addChecksum(call, checksum);
  TW_RETURN_IF_ERROR(send(ctx, call));
  return OkStatus();
}

Result<std::string> S3Client::createMultipartUpload(const Context& ctx, const std::string& bucket,
                                                    const std::string& key,
                                                    const MetadataMap& metadata) {
  // Each request starts another upload: a repetition would leave one behind, unused.
  Call call{"CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}}, {}, {}, false};
  addMetadata(call.headers, metadata);
  return createUpload(ctx, call, nullptr);
}

Result<StartedUpload> S3Client::createChecksummedUpload(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& key,
                                                        const MetadataMap& metadata) {
  Call call{"CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}}, {}, {}, false};
  addMetadata(call.headers, metadata);
  call.headers.emplace_back("x-amz-checksum-algorithm", "CRC32C");
  call.headers.emplace_back("x-amz-checksum-type", "FULL_OBJECT");
  http::Response answer;
  TW_ASSIGN_OR_RETURN(std::string id, createUpload(ctx, call, &answer));
  // A service that ignores the request for checksums names no algorithm in its answer.
  const std::string* algorithm = answer.find("x-amz-checksum-algorithm");
  return StartedUpload{id, algorithm != nullptr && asciiLower(*algorithm) == "crc32c"};
}

Result<std::string> S3Client::createUpload(const Context& ctx, Call& call, http::Response* answer) {
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
  TW_ASSIGN_OR_RETURN(XmlElement doc, parseReply(call.operation, r));
  std::string id = doc.childText("UploadId");
  if (id.empty()) return Fail("s3 CreateMultipartUpload: reply without an upload ID");
  if (answer != nullptr) *answer = std::move(r);
  return id;
}

Result<std::string> S3Client::uploadPart(const Context& ctx, const std::string& bucket,
                                         const std::string& key, const std::string& uploadId,
                                         int64_t partNumber, std::string_view body,
                                         std::optional<BodyChecksum> checksum) {
  Call call{"UploadPart",
            "PUT",
            bucket,
            key,
            {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
            {},
            body};
  addChecksum(call, checksum);
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
  const std::string* etag = r.find("etag");
  return etag == nullptr ? std::string() : *etag;
}

Result<std::string> S3Client::uploadPartCopy(const Context& ctx, const std::string& bucket,
                                             const std::string& key, const std::string& uploadId,
                                             int64_t partNumber, const std::string& copySource,
                                             const std::string& range) {
  // The range header is added without a test for empty, so the caller must supply a range. The
  // last flag is set because S3 may send status 200 before the copy has finished.
  Call call{
      "UploadPartCopy",
      "PUT",
      bucket,
      key,
      {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
      {{"x-amz-copy-source", uriEncode(copySource, false)}, {"x-amz-copy-source-range", range}},
      {},
      true,
      true};
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
  TW_ASSIGN_OR_RETURN(XmlElement doc, parseReply(call.operation, r));
  // A copy reports its ETag in the XML reply, where uploadPart() finds it in a header.
  return doc.childText("ETag");
}

Status S3Client::completeMultipartUpload(const Context& ctx, const std::string& bucket,
                                         const std::string& key, const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts,
                                         std::optional<uint32_t> wholeCrc32c) {
  std::string doc = tarnwick::sprintf("<CompleteMultipartUpload xmlns=\"%s\">", kS3Namespace);
  for (const CompletedPart& p : parts) {
    doc += "<Part><ETag>" + xmlEscape(p.etag) + "</ETag><PartNumber>" +
           std::to_string(p.partNumber) + "</PartNumber>";
    if (wholeCrc32c) doc += "<ChecksumCRC32C>" + crc32cBase64(p.crc32c) + "</ChecksumCRC32C>";
    doc += "</Part>";
  }
  doc += "</CompleteMultipartUpload>";
  Call call{"CompleteMultipartUpload",
            "POST",
            bucket,
            key,
            {{"uploadId", uploadId}},
            {{"Content-Type", "application/xml"}},
            doc,
            true,
            true};
  const std::string sent = wholeCrc32c ? crc32cBase64(*wholeCrc32c) : std::string();
  if (wholeCrc32c) {
    call.headers.emplace_back(kChecksumHeader, sent);
    call.headers.emplace_back("x-amz-checksum-type", "FULL_OBJECT");
  }
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
  if (!wholeCrc32c) return OkStatus();
  TW_ASSIGN_OR_RETURN(XmlElement answer, parseReply(call.operation, r));
  std::string held = answer.childText("ChecksumCRC32C");
  if (held != sent) return Fail(checksumMismatchError(call.operation, sent, held));
  return OkStatus();
}

Result<std::vector<StoredPart>> S3Client::listParts(const Context& ctx, const std::string& bucket,
                                                    const std::string& key,
                                                    const std::string& uploadId) {
  std::vector<StoredPart> parts;
  std::string marker;
  for (;;) {
    Call call{"ListParts", "GET", bucket, key, {{"uploadId", uploadId}}, {}, {}};
    if (!marker.empty()) call.query.emplace_back("part-number-marker", marker);
    TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
    TW_ASSIGN_OR_RETURN(XmlElement doc, parseReply(call.operation, r));
    for (const XmlElement* p : doc.all("Part")) {
      auto number = parseDecimalInt64(p->childText("PartNumber"));
      auto size = parseDecimalInt64(p->childText("Size"));
      if (!number || !size) return Fail("s3 ListParts: part without a number or size");
      parts.push_back(
          {*number, p->childText("ETag"), *size, crc32cFromBase64(p->childText("ChecksumCRC32C"))});
    }
    if (doc.childText("IsTruncated") != "true") return parts;
    std::string next = doc.childText("NextPartNumberMarker");
    if (next.empty() || next == marker) {
      return Fail("s3 ListParts: truncated listing without a new part number marker");
    }
    marker = std::move(next);
  }
}

Status S3Client::abortMultipartUpload(const Context& ctx, const std::string& bucket,
                                      const std::string& key, const std::string& uploadId) {
  TW_RETURN_IF_ERROR(
      send(ctx, {"AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", uploadId}}, {}, {}}));
  return OkStatus();
}

// Fetches a single page; the caller passes nextContinuationToken back in for the next one. A
// maxKeys of 0 or less leaves the page size to the service.
Result<ListPage> S3Client::listObjectsV2(const Context& ctx, const std::string& bucket,
                                         const std::string& prefix,
                                         const std::string& continuationToken, int maxKeys) {
  Call call{"ListObjectsV2", "GET", bucket, "", {{"list-type", "2"}, {"prefix", prefix}}, {}, {}};
  if (!continuationToken.empty()) call.query.emplace_back("continuation-token", continuationToken);
  if (maxKeys > 0) call.query.emplace_back("max-keys", std::to_string(maxKeys));
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
  TW_ASSIGN_OR_RETURN(XmlElement doc, parseReply(call.operation, r));
  ListPage page;
  page.truncated = doc.childText("IsTruncated") == "true";
  page.nextContinuationToken = doc.childText("NextContinuationToken");
  for (const XmlElement* c : doc.all("Contents")) {
    ListedObject o;
    o.key = c->childText("Key");
    // A time that cannot be parsed leaves the field at its default, and an unreadable size below
    // becomes 0. One odd entry does not fail the page.
    if (auto t = parseTimestamp(c->childText("LastModified")); t.ok()) o.lastModified = *t;
    try {
      o.size = std::stoll(c->childText("Size"));
    } catch (const std::exception&) {
      o.size = 0;
    }
    page.objects.push_back(std::move(o));
  }
  // An empty token means the first page, so a caller that went on with it would start the listing
  // over.
  if (page.truncated && page.nextContinuationToken.empty()) {
    return Fail("s3 ListObjectsV2: truncated listing without a continuation token");
  }
  return page;
}

Status S3Client::deleteObject(const Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& ifMatch) {
  // An empty ifMatch deletes unconditionally. Otherwise S3 refuses with 412 when the object's
  // current ETag differs.
  Call call{"DeleteObject", "DELETE", bucket, key, {}, {}, {}};
  // Signed with the other headers, so that the condition cannot be stripped on the way.
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  TW_RETURN_IF_ERROR(send(ctx, call));
  return OkStatus();
}

Status S3Client::copyObject(const Context& ctx, const std::string& bucket, const std::string& key,
                            const std::string& copySource) {
  // The data moves inside the service, so the request has no body. The last flag makes send() look
  // for an error in a 200 reply.
  Call call{"CopyObject", "PUT", bucket,
            key,          {},    {{"x-amz-copy-source", uriEncode(copySource, false)}},
            {},           true,  true};
  TW_RETURN_IF_ERROR(send(ctx, call));
  return OkStatus();
}

Status S3Client::createBucket(const Context& ctx, const std::string& bucket,
                              const std::string& acl) {
  // Sent once: a repetition after a lost answer would meet the bucket it made.
  Call call{"CreateBucket", "PUT", bucket, "", {}, {}, {}, false};
  if (!acl.empty()) call.headers.emplace_back("x-amz-acl", acl);
  // Amazon S3 outside us-east-1 refuses a bucket without its location.
  std::string doc;
  // us-east-1 is the default location and is not named in the request. A configured endpoint gets
  // no location either.
  if (endpointHost_.empty() && config_.region != "us-east-1") {
    doc = tarnwick::sprintf(
        "<CreateBucketConfiguration xmlns=\"%s\"><LocationConstraint>%s</LocationConstraint>"
        "</CreateBucketConfiguration>",
        kS3Namespace, xmlEscape(config_.region));
    // body is a view of doc, which is why doc is declared outside this block: it has to live until
    // send() returns.
    call.body = doc;
  }
  TW_RETURN_IF_ERROR(send(ctx, call));
  return OkStatus();
}

Status S3Client::putBucketTagging(const Context& ctx, const std::string& bucket, const Tags& tags) {
  // S3 replaces the whole tag set, so tags must hold those to keep as well as new ones. The
  // checksum and the body come from the same string and have to match.
  std::string doc = tagsDocument(tags);
  TW_RETURN_IF_ERROR(send(ctx, {"PutBucketTagging",
                                "PUT",
                                bucket,
                                "",
                                {{"tagging", ""}},
                                {{"Content-MD5", contentMD5(doc)}},
                                doc}));
  return OkStatus();
}

Status S3Client::putObjectTagging(const Context& ctx, const std::string& bucket,
                                  const std::string& key, const Tags& tags) {
  // As for buckets, the given tags replace all earlier ones of the object.
  std::string doc = tagsDocument(tags);
  TW_RETURN_IF_ERROR(send(ctx, {"PutObjectTagging",
                                "PUT",
                                bucket,
                                key,
                                {{"tagging", ""}},
                                {{"Content-MD5", contentMD5(doc)}},
                                doc}));
  return OkStatus();
}

Result<Tags> S3Client::getObjectTagging(const Context& ctx, const std::string& bucket,
                                        const std::string& key) {
  Call call{"GetObjectTagging", "GET", bucket, key, {{"tagging", ""}}, {}, {}};
  TW_ASSIGN_OR_RETURN(http::Response r, send(ctx, call));
  TW_ASSIGN_OR_RETURN(XmlElement doc, parseReply(call.operation, r));
  Tags out;
  // A reply without a TagSet yields no tags, not an error. Tags keep the order of the reply.
  if (const XmlElement* set = doc.child("TagSet")) {
    for (const XmlElement* tag : set->all("Tag"))
      out.emplace_back(tag->childText("Key"), tag->childText("Value"));
  }
  return out;
}

// Contacts S3 not at all, so a missing bucket or key shows only when the URL is used. The URL is
// valid for this one method, and with temporary credentials it stops working when they expire,
// even if lifetime is longer.
Result<std::string> S3Client::presign(const std::string& method, const std::string& bucket,
                                      const std::string& key, std::chrono::seconds lifetime) {
  // There is no caller's context here, so a fetch of credentials cannot be cancelled from outside.
  auto creds = config_.credentials->get(Context::background());
  if (!creds.ok()) return Fail(errorf("failed to get credentials: %w", creds.error()));
  Target t = target(bucket, key);
  // No extra headers or payload hash go into the signature, so the user of the URL need not know
  // of any.
  SigningInput in{method, t.host, t.path, {}, {}, {}};
  std::string query =
      presignedQuery(in, Scope{config_.region}, amzDate(nowUTC()), lifetime.count(), *creds);
  return t.baseUrl + t.path + "?" + query;
}

// found holds the object's stats and entity tag as the caller last saw them. The comparison
// catches changes made before that look, and the If-Match condition catches those made between the
// look and the delete.
Status deleteIfUnchanged(const Context& ctx, S3Client& client, ObjectStore& store,
                         const std::string& bucket, const std::string& path, const Stats& expected,
                         const std::pair<Stats, std::string>& found,
                         const std::function<Error(const Error&)>& mapError) {
  if (found.first != expected) {
    return Fail(objectChangedError(joinPath({bucket, path}), expected, found.first));
  }
  // Without an entity tag (a service that sends none) only the check above holds.
  Status st = client.deleteObject(ctx, bucket, path, found.second);
  if (st.ok()) return OkStatus();
  // Gets the service's own error, before mapError rewrites it. If it finds that the condition was
  // the reason, its error is returned; any other failure goes through mapError.
  if (auto refused = refusedDeleteCondition(store, ctx, bucket, path, expected, st.error())) {
    return Fail(*refused);
  }
  return Fail(mapError(st.error()));
}

}  // namespace tarnwick::storage::s3
