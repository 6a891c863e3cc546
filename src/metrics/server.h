// The metrics endpoint: /metrics (any method) serves the text exposition of the agent's
// metrics and the process metrics; other paths get a plain 404. The server runs on its
// own thread; a failure to listen is logged and ends only the endpoint. It is a
// GuardedServer: slow or numerous scrapers cannot hold it (deadlines, bounded queue).
#pragma once

#include <memory>
#include <string>

#include "util/context.h"
#include "util/result.h"

namespace tarnwick::metrics {

// Logs "Serving prometheus metrics at :%d/metrics" (the address in front of the colon
// when host is given), then serves on host (empty: all interfaces) at port until the
// listener fails, which is logged as "Metrics server shut down: %s".
void StartPrometheusServer(const Context& ctx, int port, const std::string& host = "");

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
