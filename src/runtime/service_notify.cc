#include "runtime/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace tarnwick::runtime {
namespace {

// A failed notification changes nothing for the agent: the service manager then goes by
// its own timeouts.
void send(const std::string& state) {
  (void)sd_notify(0, state.c_str());
}

// Status texts are one line each.
std::string oneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

void notifyStatus(std::string_view text) {
  send("STATUS=" + oneLine(text));
}

void notifyReady(std::string_view text) {
  send("READY=1\nSTATUS=" + oneLine(text));
}

void notifyExtendStartTimeout(std::chrono::microseconds more) {
  send("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()));
}

void notifyWatchdog() {
  send("WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace tarnwick::runtime
