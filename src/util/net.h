// Listening-socket helpers shared by the local API and the metrics endpoint.
#pragma once

#include <string>

namespace tarnwick {

// Why listening on all interfaces at port fails, in the form
// "listen tcp :9099: bind: address already in use"; empty when a bind would succeed.
std::string listenErrorText(int port);

}  // namespace tarnwick
