/*
 * Implements the small file-system, text and path helpers. The path functions work on text alone
 * and never touch the disk: joining builds one string and passes it on for cleaning, which
 * rebuilds a path only when a quick scan finds something to remove. Number parsing and
 * regular-expression matching report failure through an empty result.
 */
#include "util/utils.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/format.h"

namespace tarnwick {

Status EnsureDir(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail("path exists but is not a directory");
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(errorf("mkdir %s: %s", path, ec.message()));
  return OkStatus();
}

std::string CommaJoinS(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::map<std::string, std::string> MatchGroups(const re2::RE2& re, std::string_view text) {
  std::map<std::string, std::string> out;
  int n = re.NumberOfCapturingGroups();
  // Slot 0 receives the whole match, so the group numbers from RE2 index this vector directly.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                groups.data(), n + 1)) {
    return out;
  }
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    const auto& g = groups[static_cast<size_t>(index)];
    // A group that took no part in the match has null data; its name is still present, with an
    // empty text.
    out[name] = g.data() ? std::string(g.data(), g.size()) : std::string();
  }
  return out;
}

namespace {

// Whether path is already in its clean form: "/" alone, or names without empty, "." or
// ".." ones between single slashes. Most paths are, and need no rebuilding.
bool isCleanPath(std::string_view path) {
  if (path == "/") return true;
  // Skips the root slash, which would otherwise look like an empty first element. A trailing slash
  // does leave an empty last element, so "a/" is not clean.
  size_t i = !path.empty() && path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (isCleanPath(path)) return std::string(path);
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the name before it. With none left, it is dropped under the root but kept in
      // a relative path: "/../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Everything may cancel out, as in "a/..", which gives ".".
  return out.empty() ? "." : out;
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (auto p : parts) {
    // Without this skip, an empty first part followed by "a" would give the absolute path "/a".
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  if (isCleanPath(joined)) return joined;
  return cleanPath(joined);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII letters only, as in the C locale, without a call per character.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return x == y || lower(x) == lower(y);
         });
}

std::string trimHeaderValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it can't use, so "12x" parses 12 but leaves ptr short
  // of end. It takes a minus sign but no plus.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace tarnwick
