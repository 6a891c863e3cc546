// BuildMatcher: the auto-import matcher built from watch_auto_import_pattern. Globs use
// "/" as the separator: "*" matches a run of characters other than "/", "**" any run,
// "?" one character other than "/", "[abc]", "[!abc]" and "[a-z]" classes, "{a,b}"
// alternatives (nestable) and "\" escapes. The whole path must match. Patterns compile to
// RE2 programs, so matching takes linear time whatever the pattern. A matcher is
// immutable and safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwick::pathmatch {

using Matcher = std::function<bool(std::string_view path)>;

// An empty pattern matches nothing; a pattern that does not compile is an error.
Result<Matcher> BuildMatcher(const std::string& pattern);

// The RE2 expression a glob compiles to (exposed for tests and error messages).
Result<std::string> globToRegex(std::string_view pattern);

}  // namespace tarnwick::pathmatch
