// "tarnwick-agent status [--json] [options]": asks the running agent's local API (the
// address and port of the same options, environment and .env as the agent) for its status
// and prints a short summary for a person, or the answer itself with --json. The exit
// status tells scripts what it found (kStatus* below). Runs once on the calling thread.
#pragma once

#include <string>

#include "config/vantreo_config.h"
#include "util/result.h"
#include "util/time_text.h"

namespace tarnwick::runtime {

inline constexpr int kStatusConnected = 0;   // the agent answered and is in contact
inline constexpr int kStatusUnreadable = 1;  // something answered, but not with a status
inline constexpr int kStatusNotRunning = 3;  // nothing answered at the address
inline constexpr int kStatusCutOff = 4;      // the agent answered, the platform does not

inline constexpr const char* kStatusUsage =
    "usage: tarnwick-agent status [--json] [--listen-address ADDRESS] [--port PORT]";

// The URL of the local API's status route for the agent's listen_address and port: a
// wildcard address (empty, 0.0.0.0, ::) is asked on the loopback address.
std::string statusURL(const std::string& listenAddress, int64_t port);

// The summary of a status answer (its JSON text) for a person; an error when the text is
// no status answer.
Result<std::string> statusSummary(const std::string& answer, TimePoint now);

// Asks, prints and returns the exit status.
int runStatusCommand(const config::VantreoConfig& cfg, bool json);

}  // namespace tarnwick::runtime
