// BindConfig: fills a VantreoConfig from the command line, then the non-empty
// environment, then each option's default. A command-line error is returned with the
// kind kCommandLineError so that start-up can print the usage and exit with status 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/flags.h"
#include "config/vantreo_config.h"
#include "util/result.h"

namespace tarnwick::config {

inline constexpr ErrorKind kCommandLineError{"command-line error"};

using EnvLookup = std::function<const char*(const std::string& name)>;

// Parses args (without the program name) into cfg. env defaults to the process
// environment. The listing of the declared options is kept in *usage when given, and the
// keys of the options given on the command line in *fromCommandLine (declaration order).
Status BindConfig(VantreoConfig& cfg, const std::vector<std::string>& args,
                  const EnvLookup& env = nullptr, std::string* usage = nullptr,
                  std::vector<std::string>* fromCommandLine = nullptr);

}  // namespace tarnwick::config
