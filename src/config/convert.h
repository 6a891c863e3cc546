// Text conversions of option values: the boolean forms, integers with base prefixes
// ("0x10", "0o10", "010", "0b10", digit separators "_"), and the lenient forms used for
// environment values ("25.0" reads as 25; anything unparsable is false or 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwick::config {

// "1", "t", "T", "TRUE", "true", "True" and their false forms; anything else fails with
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> parseBool(std::string_view text);
// A signed 64-bit integer with an optional sign and base prefix; fails with
// `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of range`.
Result<int64_t> parseInt(std::string_view text);

// Lenient conversions for environment values and defaults.
bool toBool(std::string_view text);
int64_t toInt(std::string_view text);

}  // namespace tarnwick::config
