/*
 * Keeps a bearer token current and turns token endpoint answers into tokens. TokenCache::get()
 * runs the caller's fetch under its mutex when the held token is missing or close to expiry, and
 * parseTokenResponse() gives each token the absolute expiry that this decision rests on.
 */
#include "http/token.h"

#include <algorithm>

#include "util/format.h"
#include "util/json_text.h"
#include "util/safe_text.h"

extern char** environ;

namespace tarnwick::http {

namespace {

// A fraction is cut towards zero (3599.9 gives 3599). Text that std::stoll rejects counts as
// absent, so the caller can still try its other member.
std::optional<int64_t> jsonSeconds(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The mutex is not recursive, so fetch must not call get() on the same cache. A failed fetch
// returns before the assignments and leaves token_ and obtained_ as they were.
Result<AccessToken> TokenCache::get(const Context& ctx, const Fetch& fetch) {
  std::lock_guard<std::mutex> g(mu_);
  TimePoint now = nowUTC();
  if (token_) {
    auto lifetime = token_->expiresOn - obtained_;
    // A token of 60 minutes is replaced from minute 55 on. One of 4 minutes has a margin of 2,
    // without which it would count as stale from the start.
    auto margin = std::min<std::chrono::nanoseconds>(kRefreshMargin, lifetime / 2);
    if (now < token_->expiresOn - margin) return *token_;
  }
  TW_ASSIGN_OR_RETURN(AccessToken fresh, fetch(ctx));
  token_ = fresh;
  obtained_ = now;
  return fresh;
}

Result<AccessToken> parseTokenResponse(const Response& resp, std::string_view what) {
  auto doc = parseJSON(resp.body);
  // The status is judged before the JSON, so an error page that is not JSON still reports its HTTP
  // status.
  if (resp.status != 200) {
    std::string detail;
    // Members of another type than text are ignored (value() would throw on them).
    auto text = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (doc.ok() && doc->is_object()) {
      detail = text("error");
      std::string desc = text("error_description");
      // Only the first line of the description is kept; without a line break, npos makes substr()
      // take it whole.
      if (!desc.empty()) detail += ": " + desc.substr(0, desc.find('\n'));
    }
    if (detail.empty()) return Fail(errorf("%s: HTTP %d", what, resp.status));
    return Fail(errorf("%s: HTTP %d: %s", what, resp.status, outsideText(detail)));
  }
  if (!doc.ok() || !doc->is_object()) return Fail(errorf("%s: the answer is not JSON", what));
  auto token = doc->find("access_token");
  if (token == doc->end() || !token->is_string() || token->get<std::string>().empty()) {
    return Fail(errorf("%s: the answer has no access_token", what));
  }
  AccessToken out{token->get<std::string>(), {}};
  if (auto in = jsonSeconds(*doc, "expires_in")) {
    // A relative lifetime counts from the local clock at parsing time and takes precedence over
    // expires_on.
    out.expiresOn = nowUTC() + std::chrono::seconds(*in);
  } else if (auto on = jsonSeconds(*doc, "expires_on")) {
    out.expiresOn = TimePoint(std::chrono::seconds(*on));
  } else {
    return Fail(errorf("%s: the answer has no expiry", what));
  }
  return out;
}

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". For a repeated name, emplace()
    // keeps the first entry.
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair adds at least "=", so out is empty only before the first one, even when names and
    // values are empty.
    if (!out.empty()) out += "&";
    out += urlEscape(k) + "=" + urlEscape(v);
  }
  return out;
}

}  // namespace tarnwick::http
