// Texts that come from outside the agent (request bodies, answers of the platform and the
// clouds, configured URLs) made fit for a log line or an error text: cut to a bound with
// a visible marker, and with the secrets a URL or an HTTP exchange may carry (user-info,
// query-string signatures and tokens, credentials after an authorization scheme) and the
// agent's own configured secrets replaced. The functions are pure but for the registry
// of the agent's secrets, which is safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The bound for one outside text inside a log line or an error message.
inline constexpr size_t kMaxOutsideText = 4096;

// s when it holds at most max bytes; else its first bytes (never splitting a UTF-8
// sequence) followed by the marker "…(cut, N bytes)" with N the size of s.
std::string cutText(std::string_view s, size_t max = kMaxOutsideText);

// A URL without its user-info, query and fragment: "https://u:p@host/a?sig=x" gives
// "https://host/a". Query strings carry the signatures of signed links (SAS tokens,
// X-Amz-Signature, sig=, token=), so none of it is kept.
std::string redactURL(std::string_view url);

// Registers one of the agent's own secrets (a token, a key) as configured: from then on
// every text made fit here has each occurrence of it replaced, wherever it appears.
// Values shorter than kMinSecretLength are ignored (they would blot out ordinary text).
// Called at start-up; safe from any thread.
inline constexpr size_t kMinSecretLength = 6;
void addSecret(std::string_view value);
// Forgets every registered secret (tests).
void clearSecretsForTesting();

// text with the registered secrets replaced, and the credential after each authorization
// scheme the agent or its peers use ("Bearer ", "DeviceToken ", "SiteToken ", any case).
// The log writer applies this to every line.
std::string removeSecrets(std::string_view text);

// removeSecrets, then every URL in the text redacted as above and the values of signature
// and token parameters outside URLs ("sig=...", "token=...") replaced.
std::string redactSecrets(std::string_view text);

// The form of an outside text for an error text or a log line: redacted, then cut.
std::string outsideText(std::string_view text, size_t max = kMaxOutsideText);

}  // namespace tarnwick
