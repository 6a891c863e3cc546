// The metrics endpoint: /metrics (any method) serves the text exposition of the agent's
// metrics and the process metrics; other paths get a plain 404. The server runs on its
// own thread; a failure to listen is logged and ends only the endpoint.
#pragma once

#include <memory>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick::metrics {

// Logs "Serving prometheus metrics at :%d/metrics", then serves on all interfaces at
// port until the listener fails, which is logged as "Metrics server shut down: %s".
void StartPrometheusServer(const Context& ctx, int port);

// A metrics endpoint that can be stopped, for tests and tools. Port 0 picks a free port.
class PrometheusServer {
 public:
  PrometheusServer();
  ~PrometheusServer();
  // Binds and starts serving on a background thread; returns the bound port.
  Result<int> start(const Context& ctx, const std::string& host, int port);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::metrics
