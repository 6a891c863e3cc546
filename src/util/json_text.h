// JSON text as the agent writes it: strings escaped with "<", ">" and "&" as \u003c,
// \u003e, \u0026, U+2028/U+2029 escaped, and invalid UTF-8 replaced by U+FFFD; compact
// output without spaces. Used by the log lines, the platform client and the local API so
// that peers see one consistent encoding. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwick {

// True when s is valid UTF-8 throughout (no text would be replaced by U+FFFD).
bool isValidUTF8(std::string_view s);

// Appends s as a JSON string literal (with quotes).
void appendJSONString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Validates text as JSON (nested at most kMaxJSONDepth deep) and returns it without
// insignificant white space, with the HTML-sensitive characters escaped. Object member
// order is kept.
Result<std::string> compactJSON(std::string_view text);

// nlohmann JSON dumped compactly with the escapes above. Member order is that of the
// value (sorted for nlohmann::json, insertion order for nlohmann::ordered_json).
std::string dumpJSON(const nlohmann::json& value);
std::string dumpJSON(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects accepted in JSON from outside the agent. The
// agent's own messages nest a few levels; a bound keeps a hostile text of a million
// brackets from costing memory and stack in the parser, and from reaching the log nested.
inline constexpr size_t kMaxJSONDepth = 32;

// Fails with "json: nesting depth exceeds 32" when the arrays and objects of text (counted
// outside strings) nest deeper than maxDepth. A cheap scan; it does not validate.
Status checkJSONDepth(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// Parses text, refusing a nesting deeper than kMaxJSONDepth first; a parse failure becomes
// an error with the parser's explanation.
Result<nlohmann::json> parseJSON(std::string_view text);

}  // namespace tarnwick
