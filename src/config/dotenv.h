// .env loading: the common dotenv syntax (NAME=value lines, "#" comments, an optional
// leading "export", single- or double-quoted values, ${NAME} expansion outside single
// quotes). Variables already present in the environment, even empty, are never replaced.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick::config {

// Parses dotenv text into assignments in file order; any malformed line fails the whole.
Result<std::vector<std::pair<std::string, std::string>>> parseDotEnv(std::string_view text);

// Reads .env in the working directory and sets the variables not yet present. When the
// file is missing, unreadable or malformed nothing is set and a DEBUG line says so.
void LoadDotEnv(const Context& ctx);
// The same for a given file; returns the failure instead of logging it.
Status loadDotEnvFile(const std::string& path);

}  // namespace tarnwick::config
