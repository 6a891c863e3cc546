#include "server/recordings_server.h"

#include <httplib.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "controller/errors.h"
#include "logging/log.h"
#include "server/status_page.h"
#include "util/guarded_server.h"
#include "util/hash.h"
#include "util/json_text.h"
#include "util/net.h"
#include "util/safe_text.h"
#include "util/utils.h"

namespace tarnwick::server {
namespace {

constexpr const char* kRequestIDTag = "requestID";

// Go-style clean form of a request path: cleaned, with a trailing slash kept.
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string np = cleanPath(p[0] == '/' ? p : "/" + p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void writeError(const Context& ctx, httplib::Response& res, int status, const std::string& logMsg,
                const std::string& bodyMsg, logging::Severity severity) {
  logging::writeLine(ctx, severity, logMsg, {});
  // A client never sees the agent's own secrets, whatever text an error quotes.
  nlohmann::ordered_json body = {{"message", removeSecrets(bodyMsg)}};
  res.status = status;
  res.set_content(dumpJSON(body), "application/json");
}

void BadRequest(const Context& ctx, httplib::Response& res, const std::string& msg) {
  writeError(ctx, res, 400, msg, msg, logging::Severity::kInfo);
}
void Conflict(const Context& ctx, httplib::Response& res, const std::string& msg) {
  writeError(ctx, res, 409, msg, msg, logging::Severity::kInfo);
}
void InternalServerError(const Context& ctx, httplib::Response& res, const std::string& msg) {
  writeError(ctx, res, 500, msg, "Internal Server Error", logging::Severity::kError);
}

// The member of obj named name, or failing an exact match, one whose name matches
// without regard to letter case.
const nlohmann::json* member(const nlohmann::json& obj, const std::string& name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

const char* jsonTypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Result<PostRecordingsRequest> DecodePostRecordingsRequest(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF");
  TW_RETURN_IF_ERROR(checkJSONDepth(body));
  nlohmann::json j;
  std::istringstream in(body);
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  PostRecordingsRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) {
    return Fail(errorf("json: cannot unmarshal %s into Go value of type PostRecordingsRequest",
                       jsonTypeName(j)));
  }
  auto typeError = [](const char* field, const nlohmann::json& v, const char* want) {
    return errorf("json: cannot unmarshal %s into field PostRecordingsRequest.%s of type %s",
                  jsonTypeName(v), field, want);
  };
  for (auto [field, target] : {std::pair{"path", &req.path}, {"deviceName", &req.deviceName}}) {
    const nlohmann::json* v = member(j, field);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Fail(typeError(field, *v, "string"));
    *target = v->get<std::string>();
  }
  if (const nlohmann::json* v = member(j, "autoImport"); v && !v->is_null()) {
    if (!v->is_boolean()) return Fail(typeError("autoImport", *v, "bool"));
    req.autoImport = v->get<bool>();
  }
  return req;
}

namespace {

ServerLimits serverLimits() {
  ServerLimits limits;
  limits.requestDeadline = std::chrono::seconds(kRequestDeadlineSeconds);
  limits.idleTimeout = std::chrono::seconds(kClientTimeoutSeconds);
  limits.ioTimeout = std::chrono::seconds(kClientTimeoutSeconds);
  limits.workers = kWorkers;
  limits.maxWaiting = kMaxWaitingConnections;
  return limits;
}

}  // namespace

ListingCursor listingOf(std::vector<RecordingListing> rows) {
  auto held = std::make_shared<std::vector<RecordingListing>>(std::move(rows));
  auto next = std::make_shared<size_t>(0);
  return [held, next]() -> Result<std::optional<RecordingListing>> {
    if (*next >= held->size()) return std::optional<RecordingListing>();
    return std::optional<RecordingListing>((*held)[(*next)++]);
  };
}

void appendListingJSON(std::string& out, const RecordingListing& r) {
  out += "{\"contentId\":";
  appendJSONString(out, r.contentId);
  if (!r.bucket.empty()) {
    out += ",\"bucket\":";
    appendJSONString(out, r.bucket);
  }
  out += ",\"path\":";
  appendJSONString(out, r.path);
  out += ",\"fileSize\":";
  out += std::to_string(r.fileSize);
  out += ",\"ctime\":";
  appendJSONString(out, r.ctime);
  out += ",\"dataStart\":";
  appendJSONString(out, r.dataStart);
  out += ",\"dataEnd\":";
  appendJSONString(out, r.dataEnd);
  out += ",\"deviceName\":";
  appendJSONString(out, r.deviceName);
  out += '}';
}

std::string RequestID(const Context& ctx) {
  for (const auto& [k, v] : ctx.tags()) {
    if (k == kRequestIDTag && std::holds_alternative<std::string>(v)) {
      return std::get<std::string>(v);
    }
  }
  return "";
}

Status ValidateDeviceName(std::string_view name) {
  static const RE2 kPattern(kDeviceNamePattern);
  if (name.size() > 100) return Fail("device name be <= 100 characters");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern)) {
    return Fail(errorf("device name must match %s", kDeviceNamePattern));
  }
  return OkStatus();
}

struct Router::Impl {
  Backend backend;
  GuardedServer srv{serverLimits()};
  std::atomic<int> listenFd{-1};
  int port = 0;

  using Handler = void (Impl::*)(const Context&, const httplib::Request&, httplib::Response&);

  void registerRecording(const Context& ctx, const httplib::Request& req, httplib::Response& res) {
    auto decoded = DecodePostRecordingsRequest(req.body);
    if (!decoded.ok()) {
      return BadRequest(ctx, res, "failed to decode request: " + decoded.error().message());
    }
    Status valid = decoded->path.empty() ? Status(Fail("path is required")) : OkStatus();
    if (valid.ok() && !decoded->deviceName.empty()) valid = ValidateDeviceName(decoded->deviceName);
    if (!valid.ok()) return BadRequest(ctx, res, "invalid request: " + valid.error().message());

    Status out = backend.ingest(ctx, decoded->deviceName, decoded->path, decoded->autoImport);
    if (out.ok()) {
      nlohmann::ordered_json body = {{"requestId", RequestID(ctx)}};
      res.status = 200;
      res.set_content(dumpJSON(body) + "\n", "application/json");
      return;
    }
    answerFailedRegistration(ctx, res, out.error());
  }

  // A failed registration is answered by the kind of its error: the first row whose kind
  // the error is, or wraps, decides; anything else lies with the request or its file.
  static void answerFailedRegistration(const Context& ctx, httplib::Response& res,
                                       const Error& err) {
    enum class Answer { kNone, kConflict, kInternal };
    static constexpr struct {
      const ErrorKind* kind;
      Answer answer;
    } kAnswers[] = {
        // The client has gone: nothing to answer.
        {&kCancelled, Answer::kNone},
        // The duplicate's own text names the recording.
        {&controller::kRecordingAlreadyIndexed, Answer::kConflict},
        // The agent's own index failed.
        {&controller::kIndexFailure, Answer::kInternal},
    };
    for (const auto& row : kAnswers) {
      if (!isKind(err, *row.kind)) continue;
      switch (row.answer) {
        case Answer::kNone:
          logging::Infof(ctx, "failed to import recordings due to cancelation");
          return;
        case Answer::kConflict:
          return Conflict(ctx, res, err.message());
        case Answer::kInternal:
          return InternalServerError(ctx, res, "failed to import recording: " + err.message());
      }
    }
    BadRequest(ctx, res, "failed to import recording: " + err.message());
  }

  void listRecordings(const Context& ctx, const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("latest")) return listLatest(ctx, req.get_param_value("latest"), res);
    auto cursor = backend.list(ctx);
    // The first part of the answer is read before anything is sent: a listing that fits
    // goes out whole with its length, and a failure of the query (it shows at the first
    // row at the latest) still gets its error answer.
    auto state = std::make_shared<ListingState>();
    Status first = cursor.ok() ? fillChunk(*cursor, *state) : Status(Fail(cursor.error()));
    if (!first.ok()) {
      if (isKind(first.error(), kCancelled)) {
        logging::Infof(ctx, "failed to get recordings due to cancelation");
        return;
      }
      return InternalServerError(ctx, res, "failed to get recordings: " + first.error().message());
    }
    res.status = 200;
    res.headers.erase("Content-Type");
    if (state->ended) {
      res.body = std::move(state->text);
      res.set_header("Content-Type", "application/json");
      return;
    }
    // The rest streams from the query, a chunk at a time, as the client takes it. A
    // failure now can only cut the answer short: the client sees an incomplete body.
    state->cursor = std::move(*cursor);
    res.set_chunked_content_provider(
        "application/json", [ctx, state](size_t, httplib::DataSink& sink) {
          if (!state->text.empty() && !sink.write(state->text.data(), state->text.size())) {
            return false;
          }
          state->text.clear();
          if (state->ended) {
            sink.done();
            return true;
          }
          Status more = fillChunk(state->cursor, *state);
          if (!more.ok()) {
            logging::Errorf(ctx, "failed to get recordings: %s", more.error());
            return false;
          }
          return true;
        });
  }

  // GET /v1/recordings?latest=N: a short listing a page can ask for every few seconds.
  void listLatest(const Context& ctx, const std::string& param, httplib::Response& res) {
    int64_t limit = 0;
    auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), limit);
    if (ec != std::errc() || end != param.data() + param.size() || limit < 1 ||
        limit > kMaxLatest) {
      return BadRequest(
          ctx, res,
          sprintf("invalid request: latest must be a whole number from 1 to %d", kMaxLatest));
    }
    auto rows =
        backend.latest
            ? backend.latest(ctx, limit)
            : Result<std::vector<RecordingListing>>(Fail("this agent keeps no short listing"));
    if (!rows.ok()) {
      if (isKind(rows.error(), kCancelled)) {
        logging::Infof(ctx, "failed to get recordings due to cancelation");
        return;
      }
      return InternalServerError(ctx, res, "failed to get recordings: " + rows.error().message());
    }
    std::string text = "[";
    for (size_t i = 0; i < rows->size(); ++i) {
      if (i > 0) text += ',';
      appendListingJSON(text, (*rows)[i]);
    }
    text += "]\n";
    res.status = 200;
    res.set_content(std::move(text), "application/json");
  }

  // The status page: text/html, and a policy that keeps everything it runs to this agent.
  void statusPage(const Context&, const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(kStatusPageHTML), "text/html; charset=utf-8");
    res.set_header("Content-Security-Policy", statusPageCSP());
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Referrer-Policy", "no-referrer");
  }

  // A listing being written: the text not yet sent and whether it holds the end.
  struct ListingState {
    ListingCursor cursor;
    std::string text;
    bool started = false;
    bool any = false;
    bool ended = false;
  };
  static constexpr size_t kListingChunk = 64 * 1024;

  // Appends recordings to the state's text until it holds a chunk or the end.
  static Status fillChunk(const ListingCursor& cursor, ListingState& state) {
    if (!state.started) {
      state.text += '[';
      state.started = true;
    }
    while (state.text.size() < kListingChunk) {
      TW_ASSIGN_OR_RETURN(std::optional<RecordingListing> r, cursor());
      if (!r) {
        state.text += "]\n";
        state.ended = true;
        return OkStatus();
      }
      if (state.any) state.text += ',';
      state.any = true;
      appendListingJSON(state.text, *r);
    }
    return OkStatus();
  }

  void status(const Context& ctx, const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(statusJSON(backend.status(ctx)), "application/json");
  }

  void liveness(const Context&, const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("{\"status\": \"ok\"}", "application/json");
  }

  // The middlewares around a matched route: JSON content type, a request ID and the
  // "new request" line.
  void serveMatched(Handler h, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Type", "application/json");
    Context ctx = logging::AddTags(Context::background(), {{kRequestIDTag, newUUIDv4()}});
    logging::Pairs pairs;
    if (!req.body.empty()) pairs.emplace_back("params", logging::RawJSON{req.body});
    pairs.emplace_back("url", req.path);
    logging::Infow(ctx, "new request", pairs);
    (this->*h)(ctx, req, res);
    if (res.get_header_value("Content-Type").empty()) {
      res.set_header("Content-Type", "application/json");
    }
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    std::string clean = cleanRequestPath(req.path);
    if (clean != req.path) {
      std::string target = clean;
      auto q = req.target.find('?');
      if (q != std::string::npos) target += req.target.substr(q);
      res.status = 301;
      res.set_header("Location", target);
      return;
    }
    struct Route {
      const char* method;
      const char* path;
      Handler handler;
    };
    static const Route kRoutes[] = {
        {"POST", "/v1/recordings", &Impl::registerRecording},
        {"GET", "/v1/recordings", &Impl::listRecordings},
        {"GET", "/v1/liveness", &Impl::liveness},
        {"GET", "/v1/status", &Impl::status},
        {"GET", "/", &Impl::statusPage},
    };
    bool pathKnown = false;
    for (const Route& r : kRoutes) {
      if (req.path != r.path) continue;
      if (r.handler == &Impl::status && !backend.status) continue;
      pathKnown = true;
      std::string method = req.method == "HEAD" ? "GET" : req.method;
      if (method == r.method) return serveMatched(r.handler, req, res);
    }
    if (pathKnown) {
      res.status = 405;
      return;
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }
};

Router::Router(Backend backend) : impl_(std::make_unique<Impl>()) {
  impl_->backend = std::move(backend);
  impl_->srv.set_payload_max_length(kMaxRequestBody);
  // Answers go out in more than one write (head, then body): with Nagle's algorithm on, the
  // body waits for the client's delayed acknowledgement of the head, some 40 ms per answer.
  // Accepted connections inherit the option from the listening socket.
  impl_->srv.set_tcp_nodelay(true);
  // The library answers an oversized body itself; give that answer our error body too.
  impl_->srv.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        nlohmann::ordered_json body = {{"message", "request body too large"}};
        res.set_content(dumpJSON(body), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  impl_->srv.set_socket_options([impl = impl_.get()](socket_t fd) {
    setExclusiveListenOptions(fd);
    impl->listenFd = fd;
  });
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->dispatch(req, res);
  };
  impl_->srv.Get(".*", h);
  impl_->srv.Post(".*", h);
  impl_->srv.Put(".*", h);
  impl_->srv.Delete(".*", h);
  impl_->srv.Patch(".*", h);
  impl_->srv.Options(".*", h);
}

Router::~Router() {
  stop();
}

Result<int> Router::bind(const std::string& host, int port) {
  int bound = port == 0 ? impl_->srv.bind_to_any_port(host) : port;
  if (port != 0 && !impl_->srv.bind_to_port(host, port)) bound = -1;
  if (bound < 0) {
    std::string err = listenErrorText(host, port);
    return Fail(err.empty() ? sprintf("listen tcp %s: bind failed", listenAddressText(host, port))
                            : err);
  }
  impl_->port = bound;
  // The library listens with a backlog of 5; a burst of clients (a recorder registering
  // many files at once) would then see connections dropped. Listening again on the same
  // socket only raises the backlog.
  if (int fd = impl_->listenFd.load(); fd >= 0) ::listen(fd, SOMAXCONN);
  return bound;
}

Status Router::serve() {
  if (impl_->srv.listen_after_bind()) return OkStatus();
  return Fail(sprintf("accept tcp :%d: listener failed", impl_->port));
}

void Router::stop() {
  impl_->srv.stop();
  if (int fd = impl_->listenFd.exchange(-1); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::unique_ptr<Router> MakeRoutes(Backend backend) {
  return std::make_unique<Router>(std::move(backend));
}

}  // namespace tarnwick::server
