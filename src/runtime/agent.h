// The agent's start-up sequence and run modes: binds the options, answers --help and
// --version, then builds every component in order and serves the local API on the calling
// thread. Every start-up failure is fatal (one FATAL line, exit status 1); a command-line
// error prints the usage and exits with status 2.
//
// The start-up steps, in their order (comments elsewhere cite them by these numbers):
//    1. .env into the environment.
//    2. The options bound (runtime/settings.h maps them to each component's settings).
//    3. --help answers and stops.
//    4. --version answers and stops.
//    5. The metrics endpoint, beside everything that follows.
//    6. The index database's connection string;
//    7. its scheme checked;
//    8. its file created when missing;
//    9. its connection pool opened;
//   10. its schema migrated.
//   11. The storage root made absolute.
//   12. The recording store.
//   13. The tokens chosen.
//   14. The platform client.
//   15. The database handle;
//   16. its statistics task.
//   17. Who the agent is (device or site identity, waited for).
//   18. The primary site's mode, and the inbox store when it has one.
//   19. The recording bucket checked.
//   20. The auto-import matcher.
//   21. The controller: each of its parts from its settings (controller/controller.h).
//   22. The background loops (runtime/loops.h).
//   23. Watch mode: the watch task and the reconciliation loop.
//   24. Serverless: a wait without end.
//   25. The local API, served on the calling thread.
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
