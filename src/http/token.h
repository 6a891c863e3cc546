// Bearer tokens for the cloud stores: an access token with its expiry, a cache that
// hands out the current token until shortly before it expires and fetches a new one
// only then, and the parsing of the token endpoints' JSON answers. The cache is safe for
// concurrent use; concurrent callers wait for one fetch rather than each starting one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.h"
#include "util/context.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::http {

struct AccessToken {
  std::string token;  // never logged, never part of an error message
  TimePoint expiresOn{};
};

class TokenCache {
 public:
  using Fetch = std::function<Result<AccessToken>(const Context&)>;
  // A token is refreshed this long before it expires (at most half its lifetime).
  static constexpr std::chrono::minutes kRefreshMargin{5};

  Result<AccessToken> get(const Context& ctx, const Fetch& fetch);

 private:
  std::mutex mu_;  // guards token_ and obtained_, held across a fetch
  std::optional<AccessToken> token_;
  TimePoint obtained_{};
};

// Parses a token endpoint's JSON answer: "access_token" with "expires_in" (seconds, a
// number or a text) or "expires_on" (Unix seconds, a number or a text). An error answer
// becomes "<what>: HTTP <status>: <error>: <error_description>", without the body.
Result<AccessToken> parseTokenResponse(const Response& resp, std::string_view what);

// The process environment as a map (credentials take it as an argument so tests can
// supply their own).
using Environment = std::map<std::string, std::string>;
Environment processEnvironment();

// application/x-www-form-urlencoded text of the pairs.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarnwick::http
