// Small shared helpers: directory creation, text joining, retries with doubling pauses,
// named regular-expression groups, list mapping and the lexical path join used in
// messages. All functions are safe to call from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace re2 {
class RE2;
}

namespace tarnwick {

// Creates path and its missing parents (0777 less the umask). An existing directory is
// success; an existing non-directory is "path exists but is not a directory".
Status EnsureDir(const std::string& path);

// The texts joined by ", ".
std::string CommaJoinS(const std::vector<std::string>& items);

// Each named group of re mapped to what it matched in the first match; empty when
// text does not match.
std::map<std::string, std::string> MatchGroups(const re2::RE2& re, std::string_view text);

template <class T, class F>
auto Map(const std::vector<T>& items, F&& fn) {
  std::vector<std::decay_t<decltype(fn(items.front()))>> out;
  out.reserve(items.size());
  for (const T& item : items)
    out.push_back(fn(item));
  return out;
}

// Lexical cleaning of a slash-separated path: removes ".", resolves ".." against the
// preceding element, collapses repeated slashes; the empty path becomes ".".
std::string cleanPath(std::string_view path);

// ASCII letters in lower case; other bytes as they are (header names, metadata keys).
std::string asciiLower(std::string_view s);
// Equal but for the case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);
// A received header line's value: leading blanks and trailing blanks and line end removed.
std::string trimHeaderValue(std::string_view s);

// A whole decimal integer such as a peer's Content-Length ("42", "-7"); nullopt for
// anything else (empty, signs alone, trailing text, out of range). Never throws.
std::optional<int64_t> parseDecimalInt64(std::string_view text);
// The non-empty parts joined by "/", then cleaned; "" when every part is empty.
std::string joinPath(const std::vector<std::string_view>& parts);

}  // namespace tarnwick
