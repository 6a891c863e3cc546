// The agent's start-up sequence and run modes: binds the options, answers --help and
// --version, then builds every component in order and serves the local API on the calling
// thread. Every start-up failure is fatal (one FATAL line, exit status 1); a command-line
// error prints the usage and exits with status 2.
#pragma once

#include <string>
#include <vector>

#include "util/version.h"

namespace tarnwick::runtime {

inline constexpr const char* kHelpIntro =
    "The Tarnwick Agent manages a local store of recordings and enables selective import to "
    "the Tarnwick platform.";
inline constexpr const char* kHelpEnv =
    "All flags below may be supplied as environment variables by capitalizing theletters and "
    "replacing dashes with underscores, e.g. TARNWICK_SITE_TOKEN.";

inline constexpr const char* kBackupUsage =
    "usage: tarnwick-agent backup DESTINATION [--vardir DIR | --database-connection-string "
    "STRING]";

// The main routine run under logging::Main. argv[0] is the program path.
void run(const std::vector<std::string>& argv);

// The process entry: runs run() under logging::Main and returns the exit status.
int agentMain(int argc, char** argv);

}  // namespace tarnwick::runtime
