#include "util/safe_text.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "util/format.h"
#include "util/utils.h"

namespace tarnwick {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

// The registered secrets, longest first (so that a secret holding another is replaced
// whole). Replaced as a whole list, never changed in place: a reader keeps its snapshot.
std::mutex gSecretsMu;
std::shared_ptr<const std::vector<std::string>> gSecrets;  // guarded by gSecretsMu

std::shared_ptr<const std::vector<std::string>> secrets() {
  std::lock_guard lock(gSecretsMu);
  return gSecrets;
}

std::string replaceLiteral(std::string text, std::string_view secret) {
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL or a secret value embedded in free text ends.
bool endsToken(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == ',' || c == ';';
}

size_t tokenEnd(std::string_view text, size_t from) {
  while (from < text.size() && !endsToken(text[from]))
    ++from;
  return from;
}

// Position of needle in text at or after from, ignoring ASCII letter case.
size_t findFold(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  char first = lower(needle[0]);
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (lower(text[i]) == first && equalFold(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string redactURLsIn(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    size_t start = sep;
    while (start > done && isSchemeChar(text[start - 1]))
      --start;
    if (start == sep) continue;  // no scheme before "://"
    size_t end = tokenEnd(text, sep + 3);
    // "PUT https://host/x?sig=1: RESPONSE 403": the colon belongs to the sentence.
    if (end > sep + 3 && (text[end - 1] == ':' || text[end - 1] == '.')) --end;
    out.append(text.substr(done, start - done));
    out += redactURL(text.substr(start, end - start));
    done = end;
    sep = end - 3;  // the next search starts after this URL
  }
  out.append(text.substr(done));
  return out;
}

// Replaces the value that follows each occurrence of key (matched without regard to case).
std::string redactValuesAfter(std::string text, std::string_view key, bool wholeToken) {
  for (size_t at = findFold(text, key, 0); at != std::string::npos;
       at = findFold(text, key, at + key.size())) {
    // A parameter name must not be the tail of a longer name ("design=" is not "sig=").
    if (!wholeToken && at > 0 && isSchemeChar(text[at - 1]) && text[at - 1] != '-') continue;
    size_t from = at + key.size();
    size_t end = from;
    while (end < text.size() && !endsToken(text[end]) && (wholeToken || text[end] != '&'))
      ++end;
    if (end == from) continue;
    text.replace(from, end - from, kRedacted);
  }
  return text;
}

}  // namespace

std::string cutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t keep = max;
  // Back off to the start of a UTF-8 sequence so the cut never splits a character.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xc0) == 0x80)
    --keep;
  return std::string(s.substr(0, keep)) + sprintf("\xe2\x80\xa6(cut, %d bytes)", s.size());
}

std::string redactURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t hostEnd = url.find('/', hostStart);
  size_t at = url.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
}

void addSecret(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  std::lock_guard lock(gSecretsMu);
  auto next = gSecrets ? std::make_shared<std::vector<std::string>>(*gSecrets)
                       : std::make_shared<std::vector<std::string>>();
  if (std::find(next->begin(), next->end(), value) != next->end()) return;
  next->emplace_back(value);
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  gSecrets = std::move(next);
}

void clearSecretsForTesting() {
  std::lock_guard lock(gSecretsMu);
  gSecrets.reset();
}

std::string removeSecrets(std::string_view text) {
  std::string out(text);
  if (auto known = secrets()) {
    for (const std::string& secret : *known)
      out = replaceLiteral(std::move(out), secret);
  }
  static constexpr std::array<std::string_view, 3> kSchemes = {"bearer ", "devicetoken ",
                                                               "sitetoken "};
  // Each scheme ends in a space: a text without one has none of them.
  if (out.find(' ') == std::string::npos) return out;
  for (std::string_view scheme : kSchemes)
    out = redactValuesAfter(std::move(out), scheme, /*wholeToken=*/true);
  return out;
}

std::string redactSecrets(std::string_view text) {
  std::string out = redactURLsIn(removeSecrets(text));
  static constexpr std::array<std::string_view, 6> kSecretParameters = {
      "sig=", "signature=", "token=", "x-amz-credential=", "x-amz-security-token=", "password="};
  for (std::string_view key : kSecretParameters)
    out = redactValuesAfter(std::move(out), key, /*wholeToken=*/false);
  return out;
}

std::string outsideText(std::string_view text, size_t max) {
  return cutText(redactSecrets(text), max);
}

}  // namespace tarnwick
