// Signature version 4 for the S3 REST client: canonical paths and queries, the
// Authorization header of a request and the query of a presigned URL. Pure functions
// over their inputs (the time is passed in), so they are safe from any thread and can
// be checked against published examples.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time_text.h"

namespace tarnwick::storage::s3 {

// Static or temporary credentials; sessionToken is empty for long-term keys.
struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The hex SHA-256 of an empty body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" unless encodeSlash).
std::string uriEncode(std::string_view text, bool encodeSlash);
// The path of an object key or bucket as sent and signed: "/" + encoded parts.
std::string canonicalPath(std::string_view bucket, std::string_view key);
// name=value pairs encoded and sorted by name, then value; "name=" for an empty value.
std::string canonicalQuery(const Pairs& query);

// "20130524T000000Z" and "20130524".
std::string amzDate(TimePoint t);

// What a request is signed over. path is already canonical (see canonicalPath); query
// holds raw names and values; headers are the ones to sign besides host (any case).
struct SigningInput {
  std::string method;
  std::string host;  // host[:port], as in the Host header
  std::string path;
  Pairs query;
  Pairs headers;
  std::string payloadHash;  // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
};

struct Scope {
  std::string region;
  std::string service = "s3";
};

std::string canonicalRequest(const SigningInput& in);
std::string stringToSign(const SigningInput& in, const Scope& scope, std::string_view date);
std::string signature(const SigningInput& in, const Scope& scope, std::string_view date,
                      std::string_view secret);

// The Authorization header value for in, signed at date (amzDate form). in.headers must
// already hold x-amz-date (and x-amz-content-sha256 / x-amz-security-token as sent).
std::string authorization(const SigningInput& in, const Scope& scope, std::string_view date,
                          const Credentials& creds);

// The query of a presigned URL (the canonical query with X-Amz-Signature appended).
// in.query gets the X-Amz-* parameters; only host is signed; the payload is unsigned.
std::string presignedQuery(SigningInput in, const Scope& scope, std::string_view date,
                           int64_t expiresSeconds, const Credentials& creds);

}  // namespace tarnwick::storage::s3
