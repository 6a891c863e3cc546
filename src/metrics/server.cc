/*
 * Answers "/metrics" with the text gatherText builds for that request, and other paths with a 404.
 * Two ways of running share handlers(): StartPrometheusServer blocks its caller inside serve,
 * while PrometheusServer binds on the caller's thread, so that start can return the port or the
 * failure, and runs serve on a thread that stop joins.
 */
#include "metrics/server.h"

#include <thread>

#include "logging/log.h"
#include "metrics/metrics.h"
#include "util/guarded_server.h"
#include "util/net.h"

namespace tarnwick::metrics {
namespace {

HttpHandlers handlers() {
  return HttpHandlers{
      .quick =
          [](const HttpRequest& req, HttpResponse& res) {
            // False passes the request on to .handle; true means the answer is complete. The
            // comparison is exact, so "/metrics/" gets the 404.
            if (req.path == "/metrics") return false;
            res.status = 404;
            res.setContent("404 page not found\n", "text/plain; charset=utf-8");
            return true;
          },
      .handle =
          [](const HttpRequest&, HttpResponse& res) {
            res.setContent(gatherText(), "text/plain; version=0.0.4; charset=utf-8");
          },
      .tooLarge = nullptr,
  };
}

}  // namespace

void StartPrometheusServer(const Context& ctx, int port, const std::string& host) {
  logging::Infof(ctx, "Serving prometheus metrics at %s/metrics", listenAddressText(host, port));
  GuardedServer srv(ServerLimits{}, handlers());
  if (srv.bind(host, port) < 0) {
    std::string err = listenErrorText(host, port);
    if (err.empty()) err = sprintf("listen tcp %s: bind failed", listenAddressText(host, port));
    logging::Errorf(ctx, "Metrics server shut down: %s", err);
    return;
  }
  srv.serve();
  logging::Errorf(ctx, "Metrics server shut down: %s", "http: Server closed");
}

struct PrometheusServer::Impl {
  GuardedServer srv{ServerLimits{}, handlers()};
  // Declared after srv so that it is destroyed, and thereby joined, before the server its loop
  // uses.
  std::jthread thread;
};

PrometheusServer::PrometheusServer() : impl_(std::make_unique<Impl>()) {}

PrometheusServer::~PrometheusServer() {
  stop();
}

Result<int> PrometheusServer::start(const Context& ctx, const std::string& host, int port) {
  int bound = impl_->srv.bind(host, port);
  if (bound < 0) return Fail(listenErrorText(port));
  logging::Infof(ctx, "Serving prometheus metrics at :%d/metrics", bound);
  // The socket is already listening, so connections queue until the loop takes them.
  impl_->thread = std::jthread([this] { impl_->srv.serve(); });
  return bound;
}

void PrometheusServer::stop() {
  if (!impl_) return;
  // A stop before the loop runs makes it return as soon as it starts.
  impl_->srv.stop();
  // Not joinable before start or after an earlier stop, so the destructor may call stop again
  // after an explicit one.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tarnwick::metrics
