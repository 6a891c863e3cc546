/*
 * Serves the text from gatherText over HTTP, either on the caller's thread until the listener ends
 * or on a background thread that can be stopped. Both forms share the routes set up here. The
 * stoppable form also records its listening descriptor while binding, because stop needs it to end
 * a loop that may not have begun.
 */
#include "metrics/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "logging/log.h"
#include "metrics/metrics.h"
#include "util/guarded_server.h"
#include "util/net.h"

namespace tarnwick::metrics {
namespace {

void route(httplib::Server& srv) {
  srv.set_socket_options([](socket_t fd) { setExclusiveListenOptions(fd); });
  auto handler = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(gatherText(), "text/plain; version=0.0.4; charset=utf-8");
  };
  // httplib keeps handlers per method, so each method has to be registered separately.
  srv.Get("/metrics", handler);
  srv.Post("/metrics", handler);
  srv.Put("/metrics", handler);
  srv.Delete("/metrics", handler);
  srv.Patch("/metrics", handler);
  srv.Options("/metrics", handler);
}

}  // namespace

void StartPrometheusServer(const Context& ctx, int port, const std::string& host) {
  logging::Infof(ctx, "Serving prometheus metrics at %s/metrics", listenAddressText(host, port));
  GuardedServer srv;
  route(srv);
  // Binding apart from listening lets a bind failure be reported with its own reason.
  if (!srv.bind_to_port(host.empty() ? "0.0.0.0" : host, port)) {
    std::string err = listenErrorText(host, port);
    if (err.empty()) err = sprintf("listen tcp %s: bind failed", listenAddressText(host, port));
    logging::Errorf(ctx, "Metrics server shut down: %s", err);
    return;
  }
  srv.listen_after_bind();
  logging::Errorf(ctx, "Metrics server shut down: %s", "http: Server closed");
}

// Members are destroyed in reverse order, so the thread is joined before the server and descriptor
// it uses go away.
struct PrometheusServer::Impl {
  GuardedServer srv;
  std::atomic<int> listenFd{-1};
  std::jthread thread;
};

PrometheusServer::PrometheusServer() : impl_(std::make_unique<Impl>()) {
  route(impl_->srv);
  // Replaces the callback that route installed, so the exclusive options must be applied again
  // here.
  impl_->srv.set_socket_options([impl = impl_.get()](socket_t fd) {
    setExclusiveListenOptions(fd);
    impl->listenFd = fd;
  });
}
PrometheusServer::~PrometheusServer() {
  stop();
}

Result<int> PrometheusServer::start(const Context& ctx, const std::string& host, int port) {
  int bound = port == 0 ? impl_->srv.bind_to_any_port(host) : port;
  if (port != 0 && !impl_->srv.bind_to_port(host, port)) bound = -1;
  if (bound < 0) return Fail(listenErrorText(port));
  logging::Infof(ctx, "Serving prometheus metrics at :%d/metrics", bound);
  // The thread uses this object, which is sound because the destructor calls stop and stop joins
  // the thread.
  impl_->thread = std::jthread([this] { impl_->srv.listen_after_bind(); });
  // The socket is already listening, so connections queue until the loop accepts them.
  return bound;
}

// May be called again, as the destructor does after an explicit stop: the exchange hands out the
// descriptor once and a joined thread is no longer joinable. It must not run on the serving
// thread, which cannot join itself.
void PrometheusServer::stop() {
  if (!impl_) return;
  impl_->srv.stop();
  // stop() does nothing while the serving thread has not entered its loop yet; shutting
  // the listening socket down ends the loop whenever it starts.
  if (int fd = impl_->listenFd.exchange(-1); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tarnwick::metrics
