// What the agent tells its service manager (systemd's notification protocol, through
// libsystemd): STATUS= lines while it starts, READY=1 once the local API serves, more time
// for start-up while it waits for the platform, and the watchdog's keep-alive. Outside a
// service with NotifyAccess (no NOTIFY_SOCKET) every call does nothing. Safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnwick::runtime {

// STATUS=text.
void notifyStatus(std::string_view text);
// READY=1 with STATUS=text.
void notifyReady(std::string_view text);
// EXTEND_TIMEOUT_USEC: start-up may take `more` from now on.
void notifyExtendStartTimeout(std::chrono::microseconds more);
// WATCHDOG=1.
void notifyWatchdog();
// The watchdog timeout the service manager set for this process (WATCHDOG_USEC, for
// WATCHDOG_PID), or nullopt when it watches none.
std::optional<std::chrono::microseconds> watchdogTimeout();

}  // namespace tarnwick::runtime
