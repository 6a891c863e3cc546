/*
 * Builds the canonical form of a request, hashes it into a string to sign, and signs that with a
 * key derived from the secret, day, region and service. Headers and query carry the result in two
 * ways: authorization returns a header value, while presignedQuery puts the same facts into the
 * query and appends the signature. Both go through signature, which calls stringToSign and
 * canonicalRequest, so one date string must serve the whole call.
 */
#include "storage/s3/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "http/client.h"
#include "util/hash.h"
#include "util/utils.h"

namespace tarnwick::storage::s3 {

namespace {

// Header values are trimmed and inner runs of spaces collapse to one.
std::string trimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A gap is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: " a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Lowercased names, sorted; the host header first joins the list.
Pairs canonicalHeaders(const SigningInput& in) {
  Pairs h;
  h.emplace_back("host", in.host);
  for (const auto& [name, value] : in.headers)
    h.emplace_back(asciiLower(name), trimValue(value));
  // The stable sort keeps headers of the same name in the order given; they stay separate entries.
  std::stable_sort(h.begin(), h.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return h;
}

std::string signedHeaderList(const Pairs& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

std::string hex(const std::array<uint8_t, 32>& d) {
  return hexEncode(d.data(), d.size());
}

// The raw digest, not its hex form, is what keys the next HMAC in signature.
std::string bytes(const std::array<uint8_t, 32>& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string credentialScope(const Scope& scope, std::string_view date) {
  return std::string(date.substr(0, 8)) + "/" + scope.region + "/" + scope.service +
         "/aws4_request";
}

}  // namespace

std::string uriEncode(std::string_view text, bool encodeSlash) {
  return http::urlEscape(text, !encodeSlash);
}

// Slashes in the key stay as separators while one in the bucket is encoded. Bucket "b" with key
// "a/c d" gives "/b/a/c%20d"; with an empty key it gives "/b", and with both empty "/".
std::string canonicalPath(std::string_view bucket, std::string_view key) {
  std::string out = "/";
  if (!bucket.empty()) {
    out += uriEncode(bucket, true);
    if (!key.empty()) out.push_back('/');
  }
  out += uriEncode(key, false);
  return out;
}

std::string canonicalQuery(const Pairs& query) {
  Pairs enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query)
    enc.emplace_back(uriEncode(k, true), uriEncode(v, true));
  // Sorting follows encoding because escapes change the order: "a-" sorts before "a:" raw, but
  // "a%3A" sorts before "a-".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string amzDate(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(unixNanos(t) / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonicalRequest(const SigningInput& in) {
  Pairs headers = canonicalHeaders(in);
  // The path goes in as it is, since encoding it again would turn "%20" into "%2520"; the query is
  // encoded here.
  std::string out = in.method + "\n" + in.path + "\n" + canonicalQuery(in.query) + "\n";
  for (const auto& [name, value] : headers)
    out += name + ":" + value + "\n";
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "literal" + string&&.
  out += '\n';
  out += signedHeaderList(headers);
  out += '\n';
  out += in.payloadHash;
  return out;
}

std::string stringToSign(const SigningInput& in, const Scope& scope, std::string_view date) {
  return "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + credentialScope(scope, date) + "\n" +
         hex(sha256(canonicalRequest(in)));
}

std::string signature(const SigningInput& in, const Scope& scope, std::string_view date,
                      std::string_view secret) {
  // Only the day, the first eight characters of date, enters the key, whereas stringToSign uses
  // the full timestamp.
  std::string key = bytes(hmacSha256("AWS4" + std::string(secret), date.substr(0, 8)));
  key = bytes(hmacSha256(key, scope.region));
  key = bytes(hmacSha256(key, scope.service));
  key = bytes(hmacSha256(key, "aws4_request"));
  return hex(hmacSha256(key, stringToSign(in, scope, date)));
}

std::string authorization(const SigningInput& in, const Scope& scope, std::string_view date,
                          const Credentials& creds) {
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyId + "/" + credentialScope(scope, date) +
         ",SignedHeaders=" + signedHeaderList(canonicalHeaders(in)) +
         ",Signature=" + signature(in, scope, date, creds.secretAccessKey);
}

std::string presignedQuery(SigningInput in, const Scope& scope, std::string_view date,
                           int64_t expiresSeconds, const Credentials& creds) {
  // Clearing the headers leaves host alone to be signed, matching the X-Amz-SignedHeaders value
  // below.
  in.headers.clear();
  in.payloadHash = std::string(kUnsignedPayload);
  in.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  in.query.emplace_back("X-Amz-Credential", creds.accessKeyId + "/" + credentialScope(scope, date));
  in.query.emplace_back("X-Amz-Date", std::string(date));
  in.query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  if (!creds.sessionToken.empty())
    in.query.emplace_back("X-Amz-Security-Token", creds.sessionToken);
  in.query.emplace_back("X-Amz-SignedHeaders", "host");
  // Every other parameter must be in the query by now, as the signature covers them; its own
  // parameter is appended afterwards, outside the sorted part.
  std::string sig = signature(in, scope, date, creds.secretAccessKey);
  return canonicalQuery(in.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace tarnwick::storage::s3
