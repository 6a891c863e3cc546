// Listening-socket helpers shared by the local API and the metrics endpoint.
#pragma once

#include <string>

namespace tarnwick {

// Socket options for the agent's listeners: address reuse after a restart, but never a
// shared port (no SO_REUSEPORT), so a second agent on the same port fails to bind.
void setExclusiveListenOptions(int fd);

// Why listening on all interfaces at port fails, in the form
// "listen tcp :9099: bind: address already in use"; empty when a bind would succeed.
std::string listenErrorText(int port);
// The same for one address (a host name or an IP address; empty means all interfaces):
// "listen tcp 127.0.0.1:9099: bind: address already in use".
std::string listenErrorText(const std::string& host, int port);
// "host:port", with an IPv6 address in brackets; ":port" for all interfaces.
std::string listenAddressText(const std::string& host, int port);

}  // namespace tarnwick
