// The agent's status page, served at GET / of the local API: one self-contained HTML
// document (style and script inline, nothing fetched from elsewhere) built into the binary
// from status_page.html. In the browser it asks GET /v1/status and a short listing of the
// latest recordings every few seconds and renders them. Read only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::server {

// The page, as status_page.html holds it.
extern const std::string_view kStatusPageHTML;

// The Content-Security-Policy the page is served with: nothing may load from elsewhere or
// be embedded; the page's own inline script and style run by their hashes, and its
// requests go to this agent only.
const std::string& statusPageCSP();

// The policy for a page: script-src and style-src allow exactly the hashes of its inline
// <script> and <style> elements.
std::string contentSecurityPolicyFor(std::string_view html);

}  // namespace tarnwick::server
