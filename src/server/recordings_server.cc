#include "server/recordings_server.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "controller/errors.h"
#include "logging/log.h"
#include "server/status_page.h"
#include "util/file_descriptor.h"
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
  // Rooted, without an empty, "." or ".." element: already clean (the common case).
  if (p[0] == '/' && p.find("//") == std::string::npos && p.find("/.") == std::string::npos) {
    return p;
  }
  std::string np = cleanPath(p[0] == '/' ? p : "/" + p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

void writeError(const Context& ctx, HttpResponse& res, int status, const std::string& logMsg,
                const std::string& bodyMsg, logging::Severity severity) {
  logging::writeLine(ctx, severity, logMsg, {});
  // A client never sees the agent's own secrets, whatever text an error quotes.
  nlohmann::ordered_json body = {{"message", removeSecrets(bodyMsg)}};
  res.status = status;
  res.setContent(dumpJSON(body), "application/json");
}

void BadRequest(const Context& ctx, HttpResponse& res, const std::string& msg) {
  writeError(ctx, res, 400, msg, msg, logging::Severity::kInfo);
}
void Conflict(const Context& ctx, HttpResponse& res, const std::string& msg) {
  writeError(ctx, res, 409, msg, msg, logging::Severity::kInfo);
}
void InternalServerError(const Context& ctx, HttpResponse& res, const std::string& msg) {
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

size_t connectionBound(size_t openFileLimit) {
  size_t left = openFileLimit > kReservedDescriptors ? openFileLimit - kReservedDescriptors : 0;
  return std::min(kMaxConnections, std::max(left, openFileLimit / 2));
}

namespace {

ServerLimits serverLimits() {
  ServerLimits limits;
  limits.requestDeadline = std::chrono::seconds(kRequestDeadlineSeconds);
  limits.idleTimeout = std::chrono::seconds(kClientTimeoutSeconds);
  limits.ioTimeout = std::chrono::seconds(kClientTimeoutSeconds);
  limits.workers = kWorkers;
  // The process may open enough descriptors for the bound and the rest of the agent when
  // its hard limit allows.
  limits.maxConnections =
      connectionBound(raiseOpenFileLimit(kMaxConnections + kReservedDescriptors));
  limits.bufferBudget = kRequestBufferBudget;
  limits.maxBody = kMaxRequestBody;
  // Answers go out as soon as they are written, never held for the client's delayed
  // acknowledgement of an earlier write.
  limits.noDelay = true;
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
  explicit Impl(Backend b)
      : backend(std::move(b)),
        srv(serverLimits(),
            HttpHandlers{
                .quick = [this](const HttpRequest& req,
                                HttpResponse& res) { return serveQuick(req, res); },
                .handle = [this](const HttpRequest& req,
                                 HttpResponse& res) { serveBlocking(req, res); },
                .tooLarge =
                    [](HttpResponse& res) {
                      nlohmann::ordered_json body = {{"message", "request body too large"}};
                      res.setContent(dumpJSON(body), "application/json");
                    },
            }) {}

  Backend backend;
  GuardedServer srv;
  int port = 0;

  using Handler = void (Impl::*)(const Context&, const HttpRequest&, HttpResponse&);

  void registerRecording(const Context& ctx, const HttpRequest& req, HttpResponse& res) {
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
      res.setContent(dumpJSON(body) + "\n", "application/json");
      return;
    }
    answerFailedRegistration(ctx, res, out.error());
  }

  // A failed registration is answered by the kind of its error: the first row whose kind
  // the error is, or wraps, decides; anything else lies with the request or its file.
  static void answerFailedRegistration(const Context& ctx, HttpResponse& res, const Error& err) {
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

  void listRecordings(const Context& ctx, const HttpRequest& req, HttpResponse& res) {
    if (auto latest = req.param("latest")) return listLatest(ctx, *latest, res);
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
    if (state->ended) {
      res.body = std::move(state->text);
      res.setHeader("Content-Type", "application/json");
      return;
    }
    // The rest streams from the query, a chunk at a time, as the client takes it. A
    // failure now can only cut the answer short: the client sees an incomplete body.
    state->cursor = std::move(*cursor);
    res.setHeader("Content-Type", "application/json");
    res.body = std::move(state->text);
    state->text.clear();
    res.stream = [ctx, state](std::string& out, bool& done) {
      Status more = fillChunk(state->cursor, *state);
      if (!more.ok()) {
        logging::Errorf(ctx, "failed to get recordings: %s", more.error());
        return false;
      }
      out = std::move(state->text);
      state->text.clear();
      done = state->ended;
      return true;
    };
  }

  // GET /v1/recordings?latest=N: a short listing a page can ask for every few seconds.
  void listLatest(const Context& ctx, const std::string& param, HttpResponse& res) {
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
    res.setContent(std::move(text), "application/json");
  }

  // The status page: text/html, and a policy that keeps everything it runs to this agent.
  void statusPage(const Context&, const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setContent(std::string(kStatusPageHTML), "text/html; charset=utf-8");
    res.setHeader("Content-Security-Policy", statusPageCSP());
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("Referrer-Policy", "no-referrer");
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

  void status(const Context& ctx, const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setContent(statusJSON(backend.status(ctx)), "application/json");
  }

  void liveness(const Context&, const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.setContent("{\"status\": \"ok\"}", "application/json");
  }

  // The middlewares around a matched route: JSON content type, a request ID and the
  // "new request" line.
  void serveMatched(Handler h, const HttpRequest& req, HttpResponse& res) {
    res.setHeader("Content-Type", "application/json");
    Context ctx = logging::AddTags(Context::background(), {{kRequestIDTag, newUUIDv4()}});
    logging::Pairs pairs;
    if (!req.body.empty()) pairs.emplace_back("params", logging::RawJSON{req.body});
    pairs.emplace_back("url", req.path);
    logging::Infow(ctx, "new request", pairs);
    (this->*h)(ctx, req, res);
    if (res.header("Content-Type").empty()) {
      res.setHeader("Content-Type", "application/json");
    }
  }

  struct Route {
    const char* method;
    const char* path;
    Handler handler;
    // Whether the handler never blocks (it may run on the server's event thread).
    bool quick;
  };
  static constexpr Route kRoutes[] = {
      {"POST", "/v1/recordings", &Impl::registerRecording, false},
      {"GET", "/v1/recordings", &Impl::listRecordings, false},
      {"GET", "/v1/liveness", &Impl::liveness, true},
      {"GET", "/v1/status", &Impl::status, false},
      {"GET", "/", &Impl::statusPage, true},
  };

  // Answers what needs neither the index nor the controller (redirects, unknown paths and
  // methods, liveness) at once; false leaves the request to a worker (serveBlocking).
  bool serveQuick(const HttpRequest& req, HttpResponse& res) {
    std::string clean = cleanRequestPath(req.path);
    if (clean != req.path) {
      std::string target = clean;
      auto q = req.target.find('?');
      if (q != std::string::npos) target += req.target.substr(q);
      res.status = 301;
      res.setHeader("Location", target);
      return true;
    }
    const Route* route = nullptr;
    bool pathKnown = false;
    for (const Route& r : kRoutes) {
      if (req.path != r.path) continue;
      if (r.handler == &Impl::status && !backend.status) continue;
      pathKnown = true;
      std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
      if (method == r.method) route = &r;
    }
    if (route) {
      if (!route->quick) return false;
      serveMatched(route->handler, req, res);
      return true;
    }
    if (pathKnown) {
      res.status = 405;
      return true;
    }
    res.status = 404;
    res.setContent("404 page not found\n", "text/plain; charset=utf-8");
    return true;
  }

  // The routes that read or write the index, on a worker.
  void serveBlocking(const HttpRequest& req, HttpResponse& res) {
    std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
    for (const Route& r : kRoutes) {
      if (req.path == r.path && method == r.method) return serveMatched(r.handler, req, res);
    }
    res.status = 404;
  }
};

Router::Router(Backend backend) : impl_(std::make_unique<Impl>(std::move(backend))) {}

Router::~Router() {
  stop();
}

Result<int> Router::bind(const std::string& host, int port) {
  int bound = impl_->srv.bind(host, port);
  if (bound < 0) {
    std::string err = listenErrorText(host, port);
    return Fail(err.empty() ? sprintf("listen tcp %s: bind failed", listenAddressText(host, port))
                            : err);
  }
  impl_->port = bound;
  return bound;
}

Status Router::serve() {
  if (impl_->srv.serve()) return OkStatus();
  return Fail(sprintf("accept tcp :%d: listener failed", impl_->port));
}

void Router::stop() {
  impl_->srv.stop();
}

std::unique_ptr<Router> MakeRoutes(Backend backend) {
  return std::make_unique<Router>(std::move(backend));
}

}  // namespace tarnwick::server
