// The local recordings API: POST /v1/recordings registers a recording file already in the
// recording store, GET /v1/recordings lists the indexed recordings (?latest=N: only the N
// newest, newest first), GET /v1/liveness answers that the agent is alive, GET /v1/status
// tells what it is doing (server/status.h), and GET / serves the status page
// (status_page.h). Every matched request gets a fresh request ID, a "new request" log
// line and a JSON content type; other paths get a plain 404, other methods an empty 405,
// unclean paths a 301 to the clean path. Requests are served concurrently; the server
// holds no state between them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/status.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::server {

// One listed recording, with the stored column texts unchanged.
struct RecordingListing {
  std::string contentId;
  std::string bucket;
  std::string path;
  int64_t fileSize = 0;
  std::string ctime;
  std::string dataStart;
  std::string dataEnd;
  std::string deviceName;
};

// What the routes call: ingestion (failing with the controller's error kinds, which
// decide the answer's status) and the listing of recordings not marked deleted, ordered
// by row ID.
// The listing is read one recording at a time while the answer is written, so that its
// memory does not grow with the index: each call gives the next recording, nullopt after
// the last.
using ListingCursor = std::function<Result<std::optional<RecordingListing>>()>;
struct Backend {
  std::function<Status(const Context&, const std::string& deviceName, const std::string& path,
                       bool autoImport)>
      ingest;
  std::function<Result<ListingCursor>(const Context&)> list;
  // The limit most recently indexed recordings not marked deleted, newest first.
  std::function<Result<std::vector<RecordingListing>>(const Context&, int64_t limit)> latest;
  // The status snapshot; unset: GET /v1/status answers 404 like an unknown path.
  std::function<AgentStatus(const Context&)> status;
};

// The most recordings one ?latest=N listing gives.
inline constexpr int64_t kMaxLatest = 100;

// A cursor over recordings already in memory (tests, small callers).
ListingCursor listingOf(std::vector<RecordingListing> rows);

// Appends one listed recording as the JSON object of the listing.
void appendListingJSON(std::string& out, const RecordingListing& r);

// The body of a registration (POST /v1/recordings).
struct PostRecordingsRequest {
  std::string path;
  std::string deviceName;
  bool autoImport = false;
};

// Decodes the first JSON value of body (what follows it is ignored), nested at most
// kMaxJSONDepth deep; the error text is the decoder's ("EOF" for an empty body).
Result<PostRecordingsRequest> DecodePostRecordingsRequest(const std::string& body);

// The request ID stored in a request context, or "" for a context without one.
std::string RequestID(const Context& ctx);

inline constexpr const char* kDeviceNamePattern = "^[A-Za-z0-9_.-]+$";
// At most 100 bytes of letters, digits, "_", "." and "-".
Status ValidateDeviceName(std::string_view name);

// Largest request body read; bigger bodies are refused with 413 before any handler runs.
inline constexpr size_t kMaxRequestBody = 1 << 20;
// Limits that keep the server available to other clients (see GuardedServer): a request
// must arrive whole (headers and body) within kRequestDeadlineSeconds of its first byte,
// however slowly it trickles in; an idle keep-alive connection, or a single read or write
// that makes no progress, is closed after kClientTimeoutSeconds. kWorkers requests that use
// the index are handled at once. A connection that is held (idle, or trickling its request
// in) holds no thread, only a descriptor and its buffers: at most connectionBound()
// connections are open at once, and connections beyond get a 503 at once. The bytes that
// requests in progress hold are bounded in all by kRequestBufferBudget.
inline constexpr int kRequestDeadlineSeconds = 10;
inline constexpr int kClientTimeoutSeconds = 5;
inline constexpr size_t kWorkers = 64;
inline constexpr size_t kMaxConnections = 4096;
// Descriptors kept for everything else the agent opens: the index and its journal, uploads'
// connections, the watch, the metrics endpoint's connections, logs.
inline constexpr size_t kReservedDescriptors = 1024;
inline constexpr size_t kRequestBufferBudget = 32 * 1024 * 1024;

// The connections the local API holds at once for a process that may open openFileLimit
// descriptors: kMaxConnections, fewer when the limit leaves less beside kReservedDescriptors
// (never fewer than half the limit).
size_t connectionBound(size_t openFileLimit);

class Router {
 public:
  explicit Router(Backend backend);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds all interfaces (or host) at port (0 picks one) and returns the bound port; the
  // error text is the listener's ("listen tcp :9099: bind: address already in use").
  Result<int> bind(const std::string& host, int port);
  // Serves until stop() or a listener failure; the error is the listener's.
  Status serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Router> MakeRoutes(Backend backend);

}  // namespace tarnwick::server
