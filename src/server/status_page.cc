/*
 * Builds the Content-Security-Policy of a page by hashing its inline script and style elements, so
 * that the policy follows the page's content without being kept in step by hand.
 */
#include "server/status_page.h"

#include "util/hash.h"

namespace tarnwick::server {
namespace {

// The CSP source expressions of every inline element tag of html ("sha256-..." each).
std::string inlineHashes(std::string_view html, std::string_view tag) {
  // Only tags without attributes match, so an inline element must be written as the bare tag to be
  // allowed.
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  std::string out;
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    size_t begin = at + open.size();
    size_t end = html.find(close, begin);
    if (end == std::string_view::npos) break;
    // The hash covers the exact bytes between the tags, whitespace included, as the browser
    // computes it.
    auto digest = sha256(html.substr(begin, end - begin));
    if (!out.empty()) out += ' ';
    out += "'sha256-" +
           base64Encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
    at = end + close.size();
  }
  return out.empty() ? "'none'" : out;
}

}  // namespace

std::string contentSecurityPolicyFor(std::string_view html) {
  return "default-src 'none'; script-src " + inlineHashes(html, "script") + "; style-src " +
         inlineHashes(html, "style") +
         "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

// Computed on the first call; C++ initializes such a static once even when threads race.
const std::string& statusPageCSP() {
  static const std::string kPolicy = contentSecurityPolicyFor(kStatusPageHTML);
  return kPolicy;
}

}  // namespace tarnwick::server
