#include "runtime/agent.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "config/bind.h"
#include "config/dotenv.h"
#include "logging/log.h"
#include "metrics/server.h"

namespace tarnwick::runtime {
namespace {

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Binds the options; a command-line error prints the error, the usage listing and the
// error again, then ends the process with status 2.
config::VantreoConfig bindOrExit(const Context& ctx, const std::vector<std::string>& argv,
                                 std::string& usage) {
  config::VantreoConfig cfg;
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  Status st = config::BindConfig(cfg, args, nullptr, &usage);
  if (st.ok()) return cfg;
  if (isKind(st.error(), config::kCommandLineError)) {
    std::string program = argv.empty() ? "tarnwick-agent" : argv[0];
    writeAll(STDERR_FILENO, st.error().message() + "\nUsage of " + program + ":\n" + usage);
    writeAll(STDOUT_FILENO, st.error().message() + "\n");
    throw logging::Exit{2};
  }
  logging::Panicf(ctx, "failed to bind config: %s", st.error());
}

// Steps after the metrics endpoint. The index database, the stores, the platform
// client and the controller join here as they are built; until then the agent keeps
// serving its metrics and waits, as in serverless mode.
[[noreturn]] void startRemainingSteps(const Context& ctx, const config::VantreoConfig& cfg) {
  (void)cfg;
  logging::Warnf(ctx, "Running without a server with watch mode disabled");
  for (;;)
    ctx.sleepFor(std::chrono::hours(24));
}

}  // namespace

void run(const std::vector<std::string>& argv) {
  Context ctx = Context::background();

  // 1-2. Seed the environment from .env, then bind the options.
  config::LoadDotEnv(ctx);
  std::string usage;
  config::VantreoConfig cfg = bindOrExit(ctx, argv, usage);

  // 3-4. Help and version answer and stop.
  if (cfg.Help) {
    writeAll(STDERR_FILENO, std::string(kHelpIntro) + "\n\n" + kHelpEnv + "\n\n" + usage);
    return;
  }
  if (cfg.Version) {
    writeAll(STDOUT_FILENO, std::string(kAgentVersion) + "\n");
    return;
  }

  // 5. The metrics endpoint runs beside everything that follows, for the life of the
  // process; a failure to listen is logged by the endpoint and is not fatal.
  std::jthread metricsThread;
  if (!cfg.DisablePrometheus) {
    int port = static_cast<int>(cfg.PrometheusPort);
    metricsThread = std::jthread([ctx, port] { metrics::StartPrometheusServer(ctx, port); });
  }

  startRemainingSteps(ctx, cfg);
}

int agentMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = logging::Main([&] { run(args); });
  // Background threads never end on their own: leave without unwinding them.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace tarnwick::runtime
