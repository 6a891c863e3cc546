/*
 * Computes Azure Storage signatures with HMAC-SHA256 under the Base64-decoded account key, and
 * converts HTTP dates. For a request, sharedKeyStringToSign flattens the method, headers and URL
 * into text, and signSharedKey puts that text's signature in the Authorization header.
 * readOnlyBlobSAS signs a different text and returns a URL query instead. The service rebuilds the
 * same text from what it receives, so field order, empty fields and newlines must match exactly.
 */
#include "storage/azure/shared_key.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <vector>

#include "util/format.h"
#include "util/hash.h"
#include "util/utils.h"

namespace tarnwick::storage::azure {

namespace {

std::string headerValue(const http::Request& req, std::string_view name) {
  // The name argument must already be lowercase, as only the header's side is lowered. The first
  // match wins, and an absent header gives "", which still takes its line in the signed text.
  for (const auto& [n, v] : req.headers) {
    if (asciiLower(n) == name) return v;
  }
  return "";
}

std::string canonicalizedHeaders(const http::Request& req) {
  // The map puts the lowercased names in sorted order, which the signature requires whatever order
  // the request lists them in.
  std::map<std::string, std::string> xms;
  for (const auto& [n, v] : req.headers) {
    std::string name = asciiLower(n);
    if (name.rfind("x-ms-", 0) == 0) xms[name] = v;
  }
  std::string out;
  for (const auto& [n, v] : xms)
    out += n + ":" + v + "\n";
  return out;
}

// "/account/path" followed by "\nname:value" for every query parameter, names lowercased
// and sorted, repeated names joined by commas.
std::string canonicalizedResource(const std::string& account, const std::string& url) {
  size_t scheme = url.find("://");
  size_t pathStart = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string rest = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  size_t q = rest.find('?');
  std::string out = "/" + account + rest.substr(0, q);
  if (q == std::string::npos) return out;
  std::map<std::string, std::vector<std::string>> params;
  std::string_view query = std::string_view(rest).substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // Names and values are signed in decoded form, while the path above keeps its URL escapes.
    std::string name = asciiLower(http::urlUnescape(pair.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? "" : http::urlUnescape(pair.substr(eq + 1));
    params[name].push_back(value);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  for (auto& [name, values] : params) {
    // Repeated names are joined in sorted order, so "a=2&a=1" gives "a:1,2".
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i)
      out += (i ? "," : "") + values[i];
  }
  return out;
}

std::string sasTime(TimePoint t) {
  return formatTimestampSeconds(t);
}

}  // namespace

std::string sharedKeyStringToSign(const std::string& account, const http::Request& req) {
  int64_t length = req.bodySize();
  bool sendsBody = req.method != "GET" && req.method != "HEAD";
  // A zero length is signed as an empty line, not as "0".
  std::string contentLength = sendsBody && length > 0 ? std::to_string(length) : "";
  std::string out = req.method + "\n";
  out += headerValue(req, "content-encoding") + "\n";
  out += headerValue(req, "content-language") + "\n";
  out += contentLength + "\n";
  out += headerValue(req, "content-md5") + "\n";
  out += headerValue(req, "content-type") + "\n";
  out += "\n";  // Date: x-ms-date is sent instead
  out += headerValue(req, "if-modified-since") + "\n";
  out += headerValue(req, "if-match") + "\n";
  out += headerValue(req, "if-none-match") + "\n";
  out += headerValue(req, "if-unmodified-since") + "\n";
  out += headerValue(req, "range") + "\n";
  out += canonicalizedHeaders(req);
  out += canonicalizedResource(account, req.url);
  return out;
}

Status signSharedKey(const SharedKeyCredential& cred, http::Request& req) {
  auto key = base64Decode(cred.accountKey);
  if (!key.ok()) return Fail("the storage account key is not valid base64");
  auto mac = hmacSha256(*key, sharedKeyStringToSign(cred.accountName, req));
  std::string sig = base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32));
  // The header is appended, not replaced, so the request must not already carry one. Sign last:
  // changing the URL, the body length or a signed header afterwards invalidates the signature.
  req.headers.emplace_back("Authorization", "SharedKey " + cred.accountName + ":" + sig);
  return OkStatus();
}

Result<std::string> readOnlyBlobSAS(const SharedKeyCredential& cred, std::string_view container,
                                    std::string_view blob, TimePoint start, TimePoint expiry) {
  auto key = base64Decode(cred.accountKey);
  if (!key.ok()) return Fail("the storage account key is not valid base64");
  std::string st = sasTime(start);
  std::string se = sasTime(expiry);
  // Container and blob go in unescaped, because the signature covers the plain blob name.
  std::string resource = sprintf("/blob/%s/%s/%s", cred.accountName, container, blob);
  // permissions, start, expiry, resource, identifier, IP, protocol, version, resource
  // type, snapshot time, encryption scope, then the five response-header overrides.
  std::string toSign = sprintf("r\n%s\n%s\n%s\n\n\n\n%s\nb\n\n\n\n\n\n\n", st, se, resource,
                               std::string(kServiceVersion));
  auto mac = hmacSha256(*key, toSign);
  std::string sig = base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), 32));
  // Values signed as plain text are escaped only here. Base64 can contain "+", "/" and "=", which
  // would be misread in a query.
  return sprintf("sv=%s&st=%s&se=%s&sr=b&sp=r&sig=%s", std::string(kServiceVersion),
                 http::urlEscape(st), http::urlEscape(se), http::urlEscape(sig));
}

std::string formatHTTPDate(TimePoint t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names keep the output independent of the process locale, which strftime would
  // follow. The Unix epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

Result<TimePoint> parseHTTPDate(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Stopping before the end means trailing text, which is refused as well as a mismatch.
  if (end == nullptr || *end != '\0') return Fail(errorf("invalid HTTP date %q", s));
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  std::time_t secs = timegm(&tm);
  return TimePoint(std::chrono::seconds(secs));
}

}  // namespace tarnwick::storage::azure
