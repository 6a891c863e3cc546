// tarnwick-platform-simulator: serves the platform simulator on 127.0.0.1 until SIGINT or
// SIGTERM. Prints the bound port as the only line on standard output; scripting and
// inspection go through the /admin endpoints.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform_simulator/simulator.h"

namespace {

// Goes to standard output when asked for with --help and to standard error after a bad command
// line, so standard output then stays empty.
const char kUsage[] =
    "usage: tarnwick-platform-simulator [--port N] [--site-token T] [--device-token T]\n"
    "         [--data-dir DIR] [--site-id ID] [--site-name NAME] [--site-retain-seconds N]\n"
    "         [--device-id ID] [--device-name NAME] [--device-retain-seconds N]\n"
    "Serves the platform API on 127.0.0.1:N (0: any free port) and prints the port.\n"
    "Admin endpoints: GET /admin/state, POST /admin/faults, /admin/faults/clear,\n"
    "/admin/request-import, /admin/reject, /admin/recording-ids, /admin/devices,\n"
    "/admin/retention, /admin/release.\n";

// Succeeds only when the whole text was read: "12x" stops at the "x" and fails, and an empty text
// is refused separately. out is written in both cases, so callers must test the result first.
bool parseInt(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end != nullptr && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::platform_sim::SimulatorConfig config;
  long long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Apart from help, each option takes its value from the next argument.
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << arg << "\n" << kUsage;
      return 2;
    }
    std::string value = argv[++i];
    long long n = 0;
    bool isInt = parseInt(value, n);
    // A numeric option whose value does not parse, or a port above 65535, fails its own condition
    // and falls through to the "bad option" branch at the end.
    if (arg == "--port" && isInt && n >= 0 && n <= 65535) {
      port = n;
    } else if (arg == "--site-token") {
      config.siteToken = value;
    } else if (arg == "--device-token") {
      config.deviceToken = value;
    } else if (arg == "--data-dir") {
      config.dataDir = value;
    } else if (arg == "--site-id") {
      config.siteID = value;
    } else if (arg == "--site-name") {
      config.siteName = value;
    } else if (arg == "--device-id") {
      config.deviceID = value;
    } else if (arg == "--device-name") {
      config.deviceName = value;
    } else if (arg == "--site-retain-seconds" && isInt) {
      config.siteRetainSeconds = n;
    } else if (arg == "--device-retain-seconds" && isInt) {
      config.deviceRetainSeconds = n;
    } else {
      std::cerr << "bad option " << arg << " " << value << "\n" << kUsage;
      return 2;
    }
  }

  // Wait for the stop signals synchronously in this thread; the server threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask has to be set before start(), because new threads inherit it. A server thread with
  // SIGINT unblocked could receive the signal, whose default action ends the process without
  // stop().
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  tarnwick::platform_sim::Simulator sim(config);
  int bound = sim.start(static_cast<int>(port));
  if (bound < 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading through a pipe gets the port before this thread blocks
  // in sigwait().
  std::cout << bound << std::endl;
  int sig = 0;
  sigwait(&stopSignals, &sig);
  sim.stop();
  return 0;
}
