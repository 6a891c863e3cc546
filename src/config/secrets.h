// Tokens kept out of sight: each token may be read from a file named by an option
// (tarnwick_device_token_file, tarnwick_site_token_file) or, under systemd, from the
// service's credentials (LoadCredential=tarnwick_device_token:... puts it in
// $CREDENTIALS_DIRECTORY), instead of a command line that every user can read in
// /proc/<pid>/cmdline. Called once by the start-up sequence; not thread-safe.
#pragma once

#include <string>
#include <vector>

#include "config/bind.h"
#include "config/vantreo_config.h"
#include "util/result.h"

namespace tarnwick::config {

// Fills each empty token of cfg from its file option, else from the file named like the
// token's key (tarnwick_device_token, tarnwick_site_token) in $CREDENTIALS_DIRECTORY when
// that file exists. One trailing line break is dropped. A token given both directly and
// by its file option, or a file that cannot be read, is an error.
Status LoadTokenFiles(VantreoConfig& cfg, const EnvLookup& env = nullptr);

// The token options among the keys given on the command line, in the same order.
std::vector<std::string> TokensOnCommandLine(const std::vector<std::string>& fromCommandLine);

}  // namespace tarnwick::config
