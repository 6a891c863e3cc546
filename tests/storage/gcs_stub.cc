/*
 * Serves an in-memory imitation of the Cloud Storage JSON API over HTTP, with the OAuth token
 * endpoint and the metadata server's token beside it. Handlers that touch shared state hold mu;
 * the storage ones first call checkFault, which records the request and may answer with an
 * injected error, and then, except for PUT and DELETE on an upload session, authorized. Object
 * writes go through store, which numbers generations, and resource turns a stored object into its
 * JSON description. A resumable upload runs over several requests: a POST opens a session, PUTs
 * append to it in order, and only the finishing PUT makes the object visible in its bucket.
 */
#include "storage/gcs_stub.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "http/client.h"
#include "storage/gcs/credentials.h"
#include "util/checksum.h"
#include "util/hash.h"
#include "util/time_text.h"

namespace tarnwick::storage::testing {

namespace {

void sendError(httplib::Response& res, int status, const std::string& message,
               const std::string& reason) {
  res.status = status;
  // The innermost extra braces make "errors" an array holding one object, and the status is
  // repeated as "code" in the body.
  nlohmann::json body = {{"error",
                          {{"code", status},
                           {"message", message},
                           {"errors", {{{"reason", reason}, {"message", message}}}}}}};
  res.set_content(body.dump(), "application/json");
}

// Size and generation go out as decimal strings, the form the JSON API uses for 64-bit integers.
// Both time fields carry the one stored timestamp.
nlohmann::json resource(const std::string& bucket, const std::string& name, const GCSStub::Obj& o) {
  nlohmann::json r = {{"kind", "storage#object"},
                      {"bucket", bucket},
                      {"name", name},
                      {"size", std::to_string(o.data.size())},
                      {"timeCreated", o.created},
                      {"updated", o.created},
                      {"generation", std::to_string(o.generation)}};
  // Both checksums are calculated from the bytes held at the time of the call, so they follow the
  // data without being stored.
  auto digest = md5(o.data);
  // The 16 raw digest bytes are encoded, not their hex text, which gives 24 base64 characters.
  r["md5Hash"] = base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  r["crc32c"] = crc32cBase64(crc32c(o.data));
  if (!o.metadata.empty()) r["metadata"] = o.metadata;
  return r;
}

// As the service does: the checksums a client gives for an object (in X-Goog-Hash,
// "crc32c=B64,md5=B64", or in the resource of a multipart upload) must be those of the bytes
// that arrived; the error to answer, or "" when they are.
std::string checkHashes(const std::string& data, const std::string& crc, const std::string& md5) {
  std::string got = crc32cBase64(crc32c(data));
  // An empty expected value means the client gave none and is not compared. CRC32C goes first, so
  // when both are wrong the message names the CRC.
  if (!crc.empty() && crc != got) {
    return "Provided CRC32C \"" + crc + "\" doesn't match calculated CRC32C \"" + got + "\".";
  }
  // The namespace must be spelled out because the parameter md5 hides the function of that name.
  auto d = tarnwick::md5(data);
  std::string gotMD5 = base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
  if (!md5.empty() && md5 != gotMD5) {
    return "Provided MD5 hash \"" + md5 + "\" doesn't match calculated MD5 hash \"" + gotMD5 +
           "\".";
  }
  return "";
}

// The value of one hash in an X-Goog-Hash header ("" when it names none).
std::string hashOf(const std::string& header, const std::string& name) {
  size_t at = header.find(name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 1;
  // For "crc32c=AAAA,md5=BBBB" and "md5", at is 12 and start is 16. No comma follows, so the
  // length is npos minus 16, still far beyond the end, and substr takes the rest.
  return header.substr(start, header.find(',', start) - start);
}

// Turns the URL-safe alphabet and missing padding of JWT parts into ordinary base64 before
// decoding. Text that does not decode yields an empty string.
std::string fromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A 256-byte signature arrives as 342 characters, so two "=" bring it to 344, a multiple of
  // four.
  while (s.size() % 4 != 0)
    s.push_back('=');
  auto out = base64Decode(s);
  return out.ok() ? *out : "";
}

// Here input must be the exact signed text and sig the raw signature bytes, already decoded. The
// unique_ptrs free the OpenSSL objects on each return path.
bool verifyRS256(const std::string& pem, const std::string& input, const std::string& sig) {
  // The BIO reads pem in place without copying, so pem has to outlive it; the reference parameter
  // does for the length of this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // PEM text that holds no readable public key counts as a failed verification.
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Comparing with 1 matters: OpenSSL can return a negative value on errors, which would pass as
  // true in a plain condition.
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

}  // namespace

GCSStub::GCSStub() {
  routes();
}

// Faults are kept by HTTP method, not by path, and a new call replaces what was left of the old
// one. After failNext("POST", 2, 503) the next two POSTs that reach checkFault get 503 and the
// third is handled normally.
void GCSStub::failNext(const std::string& method, int count, int status) {
  std::lock_guard<std::mutex> g(mu);
  faults_[method] = {count, status};
}

// An empty token turns the check in authorized off.
void GCSStub::requireToken(std::string token) {
  std::lock_guard<std::mutex> g(mu);
  token_ = std::move(token);
}

// The caller must already hold mu, as this changes the request log and the fault counts. When it
// returns true the answer is already in res and the handler must just return.
bool GCSStub::checkFault(const httplib::Request& req, httplib::Response& res) {
  std::string query;
  for (const auto& [k, v] : req.params)
    query += (query.empty() ? "?" : "&") + k + "=" + v;
  // Logged before the fault is decided, so refused requests appear too. The query is rebuilt from
  // parsed parameters, so its order and escaping can differ from what was sent.
  requests.push_back(req.method + " " + req.path + query);
  auto it = faults_.find(req.method);
  // A used-up entry stays in the map with count 0, which means the same as no entry.
  if (it == faults_.end() || it->second.first == 0) return false;
  --it->second.first;
  sendError(res, it->second.second, "injected fault", "backendError");
  return true;
}

// The caller must hold mu. Overwriting a name also takes a fresh generation, whatever number obj
// came with, so a generation tells two versions of one object apart.
const GCSStub::Obj& GCSStub::store(const std::string& bucket, const std::string& name, Obj obj) {
  obj.generation = nextGeneration_++;
  return buckets[bucket].objects[name] = std::move(obj);
}

// The whole header must match exactly. On false the 401 is already in res, so the caller only has
// to return.
bool GCSStub::authorized(const httplib::Request& req, httplib::Response& res) {
  if (token_.empty() || req.get_header_value("Authorization") == "Bearer " + token_) return true;
  sendError(res, 401, "Invalid Credentials", "authError");
  return false;
}

void GCSStub::routes() {
  // The handlers below capture this, so the stub must stay alive and at the same address while the
  // server can call them.
  httplib::Server& s = server_.server();
  // Buckets.
  s.Post("/storage/v1/b", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    // The fault check comes first, so a request is logged and can use up a fault even when its
    // token would be refused.
    if (checkFault(req, res) || !authorized(req, res)) return;
    auto doc = nlohmann::json::parse(req.body);
    std::string name = doc.value("name", "");
    // Creating a bucket twice is a conflict and leaves the existing one and its objects untouched.
    if (buckets.count(name)) {
      return sendError(res, 409,
                       "Your previous request to create the named bucket succeeded "
                       "and you already own it.",
                       "conflict");
    }
    buckets[name] = Bucket{req.get_param_value("project"), doc, {}, {}};
    res.set_content(doc.dump(), "application/json");
  });
  // Uploads: media, multipart, and the start of a resumable session.
  s.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    if (checkFault(req, res) || !authorized(req, res)) return;
    std::string bucket = req.matches[1];
    if (!buckets.count(bucket))
      return sendError(res, 404, "The specified bucket does not exist.", "notFound");
    std::string type = req.get_param_value("uploadType");
    // The time is taken as the request arrives, so an object from a resumable upload carries the
    // time its session was opened, not finished.
    Obj obj{{}, {}, formatTimestamp(nowUTC())};
    std::string name = req.get_param_value("name");
    if (type == "media") {
      obj.data = req.body;
    } else {
      nlohmann::json meta;
      if (type == "multipart") {
        std::string ct = req.get_header_value("Content-Type");
        // The 9 is the length of "boundary=". The rest of the header is taken whole, so the
        // boundary is expected unquoted and last: "multipart/related; boundary=xyz" gives "--xyz".
        std::string boundary = "--" + ct.substr(ct.find("boundary=") + 9);
        // Each part is headers, a blank line, then content; adding 4 steps over the blank line.
        // The first part is the JSON resource and the second the object's bytes.
        size_t p1 = req.body.find("\r\n\r\n") + 4;
        size_t e1 = req.body.find("\r\n" + boundary, p1);
        meta = nlohmann::json::parse(req.body.substr(p1, e1 - p1));
        size_t p2 = req.body.find("\r\n\r\n", e1) + 4;
        // Searching from the end for the closing delimiter keeps data that itself contains line
        // breaks or similar text whole. The line break before the delimiter belongs to it, not to
        // the object.
        size_t e2 = req.body.rfind("\r\n" + boundary + "--");
        obj.data = req.body.substr(p2, e2 - p2);
      } else if (type == "resumable") {
        meta = nlohmann::json::parse(req.body);
      } else {
        return sendError(res, 400, "bad uploadType", "invalid");
      }
      // A name in the resource wins over the one in the query.
      if (meta.contains("name")) name = meta["name"];
      // Only multipart has its bytes at this point; a resumable upload is checked when it
      // finishes. Checking before store means a bad upload leaves any earlier version in place.
      if (type == "multipart") {
        std::string bad = checkHashes(obj.data, meta.value("crc32c", std::string()),
                                      meta.value("md5Hash", std::string()));
        if (!bad.empty()) return sendError(res, 400, bad, "invalid");
      }
      if (meta.contains("metadata"))
        obj.metadata = meta["metadata"].get<std::map<std::string, std::string>>();
    }
    if (type == "resumable") {
      std::string id = "u" + std::to_string(nextID_++);
      // The session starts with the metadata and no data, and nothing is listed in the bucket yet.
      sessions_[id] = Session{bucket, name, obj};
      // The session's address is on the host the client reached (a relay, maybe).
      res.set_header("Location", "http://" + req.get_header_value("Host") +
                                     "/upload/storage/v1/b/" + bucket +
                                     "/o?uploadType=resumable&upload_id=" + id);
      return;
    }
    res.set_content(resource(bucket, name, store(bucket, name, obj)).dump(), "application/json");
  });
  // Chunks of a resumable session.
  s.Put(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    if (checkFault(req, res)) return;
    auto it = sessions_.find(req.get_param_value("upload_id"));
    if (it == sessions_.end()) return sendError(res, 404, "No such upload", "notFound");
    Session& sess = it->second;
    // A completed upload answers every later request (a status query after a lost
    // answer) with its object, as the service does.
    if (!sess.finished.empty()) return res.set_content(sess.finished, "application/json");
    std::string range = req.get_header_value("Content-Range");  // bytes a-b/total or */total
    std::string total = range.substr(range.find('/') + 1);
    if (range.find("bytes */") != 0) {
      size_t first = std::stoull(range.substr(6));
      if (first != sess.obj.data.size()) return sendError(res, 400, "bad offset", "invalid");
      // Only a chunk with an open total must be a multiple of 262144 bytes; the one that states
      // the total may have any length.
      if (total == "*" && req.body.size() % (256 * 1024) != 0) {
        return sendError(res, 400, "chunk not a multiple of 256 KiB", "invalid");
      }
      largestChunk = std::max(largestChunk, req.body.size());
      receivedChunkBytes += static_cast<int64_t>(req.body.size());
      sess.obj.data += req.body;
    }
    if (total == "*") {
      res.status = 308;
      if (!sess.obj.data.empty()) {  // nothing kept yet: no Range
        // The last position is inclusive: 262144 bytes held are reported as "bytes=0-262143". With
        // nothing held, the subtraction would wrap around.
        res.set_header("Range", "bytes=0-" + std::to_string(sess.obj.data.size() - 1));
      }
      return;
    }
    // The stated total is compared after this request's chunk was added: 262144 bytes held plus
    // 100 arriving need a total of 262244.
    if (std::stoull(total) != sess.obj.data.size()) {
      return sendError(res, 400, "size mismatch", "invalid");
    }
    std::string hashes = req.get_header_value("X-Goog-Hash");
    // The hashes cover the whole object, not just the last chunk.
    std::string bad = checkHashes(sess.obj.data, hashOf(hashes, "crc32c"), hashOf(hashes, "md5"));
    if (!bad.empty()) {
      // The upload cannot finish with other bytes: the session is gone.
      sessions_.erase(it);
      return sendError(res, 400, bad, "invalid");
    }
    // Non-empty finished text marks the session as complete, so repeated requests get this same
    // answer, generation included, and do not store the object again.
    sess.finished =
        resource(sess.bucket, sess.name, store(sess.bucket, sess.name, sess.obj)).dump();
    res.set_content(sess.finished, "application/json");
  });
  // Cancelling a resumable session: the service answers 499 and forgets it.
  s.Delete(R"(/upload/storage/v1/b/([^/]+)/o)",
           [this](const httplib::Request& req, httplib::Response& res) {
             std::lock_guard<std::mutex> g(mu);
             if (checkFault(req, res)) return;
             // The count returned by erase tells an unknown session from a cancelled one in a
             // single step.
             if (sessions_.erase(req.get_param_value("upload_id")) == 0) {
               return sendError(res, 404, "No such upload", "notFound");
             }
             sendError(res, 499, "Client Closed Request", "cancelled");
           });
  // Rewrites: the first call answers with a token, the second finishes.
  s.Post(R"(/storage/v1/b/([^/]+)/o/(.+)/rewriteTo/b/([^/]+)/o/(.+))",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::lock_guard<std::mutex> g(mu);
           if (checkFault(req, res) || !authorized(req, res)) return;
           auto& src = buckets[req.matches[1]].objects;
           auto it = src.find(req.matches[2]);
           if (it == src.end()) return sendError(res, 404, "No such object", "notFound");
           // Only the presence of the token is looked at. The first answer is always unfinished,
           // so a client has to call again, and nothing is copied until it does.
           if (!req.has_param("rewriteToken")) {
             res.set_content(R"({"done":false,"rewriteToken":"tok/1"})", "application/json");
             return;
           }
           // The source is passed by value, so rewriting an object onto itself works. The copy
           // keeps data, metadata and creation time but gets its own generation.
           store(req.matches[3], req.matches[4], it->second);
           res.set_content(R"({"done":true})", "application/json");
         });
  // Notification configurations.
  s.Post(R"(/storage/v1/b/([^/]+)/notificationConfigs)",
         [this](const httplib::Request& req, httplib::Response& res) {
           std::lock_guard<std::mutex> g(mu);
           if (checkFault(req, res) || !authorized(req, res)) return;
           auto b = buckets.find(req.matches[1]);
           if (b == buckets.end()) return sendError(res, 404, "No such bucket", "notFound");
           auto doc = nlohmann::json::parse(req.body);
           // Ids come from the same counter as upload sessions and replace any id the client sent.
           doc["id"] = std::to_string(nextID_++);
           b->second.notifications.push_back(doc);
           res.set_content(doc.dump(), "application/json");
         });
  s.Get(R"(/storage/v1/b/([^/]+)/notificationConfigs)",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard<std::mutex> g(mu);
          if (checkFault(req, res) || !authorized(req, res)) return;
          auto b = buckets.find(req.matches[1]);
          if (b == buckets.end()) return sendError(res, 404, "No such bucket", "notFound");
          nlohmann::json items = b->second.notifications;
          res.set_content(nlohmann::json{{"items", items}}.dump(), "application/json");
        });
  // Listing with page tokens.
  s.Get(R"(/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    if (checkFault(req, res) || !authorized(req, res)) return;
    auto b = buckets.find(req.matches[1]);
    if (b == buckets.end())
      return sendError(res, 404, "The specified bucket does not exist.", "notFound");
    std::string prefix = req.get_param_value("prefix");
    // The page token is the last name of the previous page, so a listing resumes strictly after
    // it. This relies on objects being iterated in name order.
    std::string after = req.get_param_value("pageToken");
    nlohmann::json items = nlohmann::json::array();
    std::string next;
    for (const auto& [name, o] : b->second.objects) {
      // With position 0, rfind is a starts-with test; an empty prefix matches each name.
      if (name.rfind(prefix, 0) != 0 || (!after.empty() && name <= after)) continue;
      // The page is closed only when one more match turns up. With pageSize 2 and a, b, c,
      // reaching c sets next to "b"; with just a and b no token is given. A pageSize of 0 would
      // call back() on an empty array.
      if (static_cast<int>(items.size()) == pageSize) {
        next = items.back()["name"];
        break;
      }
      items.push_back(resource(b->first, name, o));
    }
    nlohmann::json body = {{"kind", "storage#objects"}, {"items", items}};
    if (!next.empty()) body["nextPageToken"] = next;
    res.set_content(body.dump(), "application/json");
  });
  // Object resource and media.
  s.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    if (checkFault(req, res) || !authorized(req, res)) return;
    auto b = buckets.find(req.matches[1]);
    if (b == buckets.end())
      return sendError(res, 404, "The specified bucket does not exist.", "notFound");
    // The second group takes the rest of the path, slashes included, so a name such as "a/b.txt"
    // is found whole.
    auto o = b->second.objects.find(req.matches[2]);
    // A generation asked for is served only while it is the live one (older ones are not
    // kept here).
    if (o == b->second.objects.end() ||
        (req.has_param("generation") &&
         req.get_param_value("generation") != std::to_string(o->second.generation))) {
      return sendError(res, 404, "No such object: " + b->first + "/" + std::string(req.matches[2]),
                       "notFound");
    }
    if (req.get_param_value("alt") != "media") {
      res.set_content(resource(b->first, o->first, o->second).dump(), "application/json");
      return;
    }
    // The server library answers a Range header itself (206 with the asked bytes).
    res.set_content(o->second.data, "application/octet-stream");
  });
  s.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    if (checkFault(req, res) || !authorized(req, res)) return;
    auto& objs = buckets[req.matches[1]].objects;
    auto it = objs.find(req.matches[2]);
    if (it == objs.end()) return sendError(res, 404, "No such object", "notFound");
    // With this parameter the delete goes ahead only if the live generation is the one named;
    // otherwise 412 is sent and the object stays.
    if (req.has_param("ifGenerationMatch") &&
        req.get_param_value("ifGenerationMatch") != std::to_string(it->second.generation)) {
      return sendError(res, 412, "At least one of the pre-conditions you specified did not hold.",
                       "conditionNotMet");
    }
    objs.erase(it);
    res.status = 204;
  });
  // Token endpoint: a service-account JWT (verified with the trusted key) or a refresh
  // token; the metadata server's token.
  s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    // This route skips checkFault, so token requests are logged here instead of in requests and do
    // not use up faults set for POST.
    tokenForms.push_back(req.body);
    if (req.get_param_value("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      std::string jwt = req.get_param_value("assertion");
      // A JWT is header.payload.signature: the text before the last dot is what was signed, still
      // encoded, and the rest is the signature.
      size_t dot = jwt.rfind('.');
      if (!verifyRS256(publicKey_, jwt.substr(0, dot), fromBase64URL(jwt.substr(dot + 1)))) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
                        "application/json");
        return;
      }
    } else if (req.get_param_value("refresh_token") != "refresh-1") {
      // Any grant type other than the JWT one ends up in this branch and is judged by its refresh
      // token alone.
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})",
                      "application/json");
      return;
    }
    // Handing out this token does not change what authorized expects; that is set only by
    // requireToken.
    res.set_content(R"({"access_token":"ya29.stub","expires_in":3599,"token_type":"Bearer"})",
                    "application/json");
  });
  s.Get("/computeMetadata/v1/instance/service-accounts/default/token",
        [](const httplib::Request& req, httplib::Response& res) {
          // The metadata server demands this header, so a client that leaves it out gets 403. The
          // handler touches no shared state and takes no lock.
          if (req.get_header_value("Metadata-Flavor") != "Google") {
            res.status = 403;
            return;
          }
          res.set_content(R"({"access_token":"ya29.metadata","expires_in":3599})",
                          "application/json");
        });
}

}  // namespace tarnwick::storage::testing
