/*
 * Imitates the platform's HTTP API on the loopback address, with its state in memory and upload
 * bodies optionally on disk. An API request is first stored in requests_, then matched against the
 * scripted faults, and reaches its handler only if no fault has settled the answer. The handlers
 * check the token and move recordings from reported through requested to imported, failed or
 * deleted; an import request hands out a signed link, and a PUT to that link delivers the data.
 * The public methods and the admin routes script this state, and state() returns it as one JSON
 * document. Requests are handled on several threads, so mu_ guards what changes while serving, and
 * cv_ wakes held or delayed requests.
 */
#include "platform_simulator/simulator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>

namespace tarnwick::platform_sim {

namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

constexpr const char* kJSONType = "application/json";

void reply(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", kJSONType);
}

void replyError(Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}});
}

// The last argument turns exceptions off, so broken text gives a discarded value and then nullopt.
// Valid JSON of another kind, such as a number, still gets through, which is why callers test
// is_object() themselves.
std::optional<json> parseBody(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A missing member and one of another type both read as empty text. Handlers therefore only test
// for empty and cannot tell the two cases apart.
std::string stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// HTTP header names are compared without regard to case. The size test comes first because
// std::equal reads as many characters of b as a has. The casts are needed because tolower() is
// undefined for negative char values.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// No value becomes JSON null, which stays distinct from a retention of 0 seconds.
json optionalInt(const std::optional<int64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// Gives two digits per byte, so 16 bytes make a text of 32 characters.
std::string randomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rd() & 0xFF);
    // The high half of the byte goes first: 0xA7 gives "a" and then "7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Accepts an optional minus sign followed by at least one digit. "-", "+5" and "1.5" are refused.
// The length is not limited, as nothing is converted.
bool isDecimal(const std::string& s) {
  if (s.empty()) return false;
  size_t start = s[0] == '-' ? 1 : 0;
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// These words must stay the same as the ones faultFromJSON() accepts, so that a fault shows in the
// admin state under the name it was scripted with.
const char* actionName(Fault::Action a) {
  switch (a) {
    case Fault::Action::kStatus:
      return "status";
    case Fault::Action::kHang:
      return "hang";
    case Fault::Action::kClose:
      return "close";
    case Fault::Action::kDelay:
      return "delay";
    case Fault::Action::kTruncate:
      return "truncate";
    case Fault::Action::kHuge:
      return "huge";
    case Fault::Action::kTrickle:
      return "trickle";
    case Fault::Action::kThrottle:
      return "throttle";
  }
  return "";
}

// The requests' headers as the admin state shows them: the token itself never appears.
json headersForState(const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& auth) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    if (equalFold(name, "Authorization")) {
      // Only the part before the first space is kept: "SiteToken abc" recognised as the site's is
      // shown as "SiteToken (site token)".
      std::string scheme = value.substr(0, value.find(' '));
      out[name] = scheme + (auth.empty() ? " (unknown token)" : " (" + auth + " token)");
      continue;
    }
    out[name] = value;
  }
  return out;
}

}  // namespace

// One recording, found by its content ID. The same object is shared by recordings_, which keeps
// the order of arrival, and recordingsByContentID_, which serves lookups, so a change made through
// one is seen through the other.
struct Simulator::Recording {
  std::string contentID;
  std::string recordingID;
  // Stays null for a recording that requestImport() created before any report came in.
  json reported;  // the last reported item as received
  std::string deviceName;
  std::string status = "reported";  // syncRequested, imported, importFailed, deleted
  // The device named in the list of requested imports. requestImport() sets it, and it may differ
  // from the device that reported the recording.
  std::string syncDeviceID;
  std::string syncDeviceName;
  // Kept as the text the client sent; it is not parsed as a time.
  std::string edgeDeletedAt;
  // Holds the errorInfo of a failed import and is null again after a successful one.
  json uploadError;
};

// Returns the first header of that name, or empty text when there is none, so an empty header
// looks like a missing one.
std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

Simulator::Simulator(SimulatorConfig config)
    : config_(std::move(config)), server_(std::make_unique<httplib::Server>()) {
  // The configured device can be looked up from the start. config has been moved from at this
  // point, so the values must be read from config_.
  devices_.emplace_back(config_.deviceID, config_.deviceName);
}

// An explicit stop() beforehand does no harm, as the second call finds no thread left to join.
// Without a join, destroying a running std::thread would end the process.
Simulator::~Simulator() {
  stop();
}

// Meaningful only after start() has succeeded, because port_ is set there.
std::string Simulator::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Returns the bound port, or -1 when the upload folder cannot be made or the port cannot be bound.
// Port 0 lets the system choose a free one.
int Simulator::start(int port) {
  // A client that goes away while an answer is written must not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (!config_.dataDir.empty()) {
    std::error_code ec;
    // A folder that already exists is no error, so a data directory can be used again.
    std::filesystem::create_directories(std::filesystem::path(config_.dataDir) / "uploads", ec);
    if (ec) return -1;
  }
  // A held or delayed request keeps its worker thread for the whole time, so the pool size limits
  // how many can wait while others are still answered. The server takes ownership of the pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The library tries handlers in the order they were registered, so these two calls must come
  // before the catch-all patterns below, which would otherwise take every request.
  routes();
  adminRoutes();
  // Anything else is recorded and answered 404, so tests see stray requests too.
  auto unknown = [this](const Request& req, Response& res) {
    size_t index = record(req, req.body.size());
    replyError(res, 404, "not found");
    markAnswered(index);
  };
  server_->Get(".*", unknown);
  server_->Post(".*", unknown);
  server_->Patch(".*", unknown);
  server_->Put(".*", unknown);
  server_->Delete(".*", unknown);
  // Binding happens in the calling thread, so a failure can be returned and the port is known
  // before any request is served.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ < 0) return -1;
  // listen_after_bind() blocks until the server is stopped and therefore needs a thread of its
  // own.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect on a running server, so do not return before it runs. The
  // library offers no notification for this.
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// The order matters: stopping_ is set under the lock, so a waiting handler cannot miss it, and the
// waiters are woken before the join. The server thread ends only after its workers have, so a
// request still held would block the join.
void Simulator::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// takeFault() goes through the list from the front, so of two faults that match the same request
// the one added first wins.
void Simulator::addFault(const Fault& fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(fault);
}

// Duplicates are not checked. When two devices share a name, the device lookup returns the first
// and requestImport() picks the last.
void Simulator::addDevice(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  devices_.emplace_back(id, name);
}

// The entry stays for the life of the simulator. Adding the same content ID again replaces the
// reason in effect, as the report handler uses the last match.
void Simulator::rejectContentID(const std::string& contentID, const std::string& error) {
  std::lock_guard lock(mu_);
  rejected_.emplace_back(contentID, error);
}

// New recordings take these IDs from the front, one each. Once the queue is empty, IDs come from
// the counter again.
void Simulator::queueRecordingIDs(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  queuedRecordingIDs_.insert(queuedRecordingIDs_.end(), ids.begin(), ids.end());
}

// Works from any status and also for a content ID that was never reported, which is added here.
// The entry then shows up in the list of requested imports until a PATCH gives it another status.
void Simulator::requestImport(const std::string& contentID, const std::string& deviceID,
                              const std::string& deviceName) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Recording> rec = findOrAddRecording(contentID);
  rec->status = "syncRequested";
  // Without a name, the import goes to the device that reported the recording.
  rec->syncDeviceName = deviceName.empty() ? rec->deviceName : deviceName;
  rec->syncDeviceID = deviceID;
  // An ID given by the caller is kept as it is. Otherwise it is looked up by name and stays empty
  // when no device has that name.
  if (rec->syncDeviceID.empty()) {
    for (const auto& [id, name] : devices_) {
      if (name == rec->syncDeviceName) rec->syncDeviceID = id;
    }
  }
}

// Takes effect with the next site-info answer; nullopt is sent as null.
void Simulator::setSiteRetention(std::optional<int64_t> seconds) {
  std::lock_guard lock(mu_);
  config_.siteRetainSeconds = seconds;
}

void Simulator::setDeviceRetention(std::optional<int64_t> seconds) {
  std::lock_guard lock(mu_);
  config_.deviceRetainSeconds = seconds;
}

// Raising the counter frees the requests held at this moment and no others. One that began to wait
// at generation 3 goes on once the counter is 4, while a request arriving later notes 4 and waits
// for the next release. A plain flag would have to be reset at the right time.
void Simulator::releaseHangs() {
  {
    std::lock_guard lock(mu_);
    ++hangGeneration_;
  }
  cv_.notify_all();
}

// Returns a copy, so the caller can go through it while the server keeps adding requests.
std::vector<ReceivedRequest> Simulator::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<UploadRecord> Simulator::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

// Lets a test wait until n requests are really held before it goes on. The hang fault notifies cv_
// after raising hanging_; false means the timeout passed first.
bool Simulator::waitForHanging(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return hanging_ >= n; });
}

// Does not lock, so the caller must hold mu_. Returns null for an unknown content ID.
std::shared_ptr<Simulator::Recording> Simulator::findRecording(const std::string& contentID) const {
  auto it = recordingsByContentID_.find(contentID);
  return it == recordingsByContentID_.end() ? nullptr : it->second;
}

// The caller must hold mu_, because this may change the map, the list, the ID queue and the
// counter.
std::shared_ptr<Simulator::Recording> Simulator::findOrAddRecording(const std::string& contentID) {
  // The lookup inserts an empty pointer for a new content ID, and the reference lets the code
  // below fill that same map entry.
  std::shared_ptr<Recording>& rec = recordingsByContentID_[contentID];
  if (!rec) {
    rec = std::make_shared<Recording>();
    rec->contentID = contentID;
    if (queuedRecordingIDs_.empty()) {
      // nextID_ is shared with devices, uploads and request IDs, so the numbers are unique across
      // kinds but have gaps: "rec-1" may be followed by "dev-2" and "req-3".
      rec->recordingID = "rec-" + std::to_string(nextID_++);
    } else {
      rec->recordingID = queuedRecordingIDs_.front();
      queuedRecordingIDs_.pop_front();
    }
    recordings_.push_back(rec);
  }
  return rec;
}

// Scheme and token must match exactly. A token that is not configured is skipped, so that kind of
// access is off instead of matching a header without a token.
std::string Simulator::authOf(const Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  if (!config_.siteToken.empty() && auth == "SiteToken " + config_.siteToken) return "site";
  if (!config_.deviceToken.empty() && auth == "DeviceToken " + config_.deviceToken) {
    return "device";
  }
  return "";
}

// Returns an index and not a pointer, because the vector may move its elements as it grows.
// Entries are only appended, so the index stays valid for markAnswered(). The byte count is a
// separate argument since the upload sink learns it only later.
size_t Simulator::record(const Request& req, uint64_t bodyBytes) {
  ReceivedRequest r;
  r.method = req.method;
  r.target = req.target;
  for (const auto& [k, v] : req.headers)
    r.headers.emplace_back(k, v);
  r.body = req.body;
  r.bodyBytes = bodyBytes;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  return requests_.size() - 1;
}

// Called after the handler has filled in the answer. Requests whose connection a fault drops stay
// unanswered in the state.
void Simulator::markAnswered(size_t index) {
  std::lock_guard lock(mu_);
  requests_[index].answered = true;
}

// Gives at most one fault per request: the first in the list that passes all four tests. The fault
// is used up here, before it is applied.
std::optional<Fault> Simulator::takeFault(const Request& req) {
  std::lock_guard lock(mu_);
  // One generator per thread, seeded on first use.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> draw(0, 1);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    // Matches only at the start of the path; the query string is not part of req.path.
    if (!it->pathPrefix.empty() && req.path.rfind(it->pathPrefix, 0) != 0) continue;
    if (req.body.size() < it->minBodyBytes) continue;
    // The draw lies in [0, 1), so a probability of 0.25 hits about one request in four. A miss
    // moves on to the next fault and does not lower the count.
    if (it->probability < 1 && draw(rng) >= it->probability) continue;
    // The copy is taken first because the next line may erase the list entry.
    Fault f = *it;
    // A count of 0 means no limit. With 2, the first match leaves 1 and the second brings it to 0
    // and removes the fault.
    if (it->count > 0 && --it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Simulator::dropConnection(const Request& req) const {
  // The server library offers no way to drop a connection from a handler, so find the
  // socket by its two ends and shut it down; the library then fails to write and closes it.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* ent = readdir(dir)) {
    int fd = std::atoi(ent->d_name);
    // Skips the standard streams, and also "." and "..", which atoi() turns into 0.
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    // Descriptors that are not sockets failed the call above. This test leaves the server's ends
    // only: a client in the same process has its own port as the local one.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port_) continue;
    len = sizeof(peer);
    // The listening socket has no peer, so it fails here and stays open.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(peer.sin_port) != req.remote_port) continue;
    // The descriptor is shut down and not closed, because the library still owns it. Closing it
    // here would let its number be reused before the library closes it.
    shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

// True means the fault has settled the answer and the handler must not run. False means the
// request goes on as usual, after a delay or with slow reading.
bool Simulator::applyFault(const Fault& fault, const Request& req, Response& res) {
  switch (fault.action) {
    case Fault::Action::kStatus:
      res.status = fault.status;
      res.set_content(fault.body, fault.status == 200 ? kJSONType : "text/plain");
      return true;
    case Fault::Action::kClose:
      dropConnection(req);
      return true;
    case Fault::Action::kThrottle:
      return false;  // the upload sink reads slowly; everything else is answered normally
    case Fault::Action::kDelay: {
      std::unique_lock lock(mu_);
      // Waiting on cv_ instead of sleeping lets stop() cut the delay short, and the wait gives up
      // mu_ so that other requests go on.
      cv_.wait_for(lock, std::chrono::milliseconds(fault.delayMs), [&] { return stopping_; });
      return false;
    }
    case Fault::Action::kHang: {
      std::unique_lock lock(mu_);
      ++hanging_;
      // Wakes waitForHanging(), which looks at hanging_.
      cv_.notify_all();
      // Read under the same lock as the test in the wait, so a release cannot slip in between and
      // be lost.
      uint64_t gen = hangGeneration_;
      cv_.wait(lock, [&] { return stopping_ || hangGeneration_ != gen; });
      --hanging_;
      lock.unlock();
      // A released request gets a 503 and not its normal answer, so the client sees a failed call.
      replyError(res, 503, "released");
      return true;
    }
    case Fault::Action::kTruncate: {
      // At least 2, so that half of it is at least one byte and half[0] exists. With 100 bytes,
      // the header announces 100, 50 are sent, and the connection then ends.
      size_t total = std::max<size_t>(fault.bytes, 2);
      res.status = fault.status;
      res.set_content_provider(total, kJSONType, [total](size_t, size_t, httplib::DataSink& sink) {
        std::string half(total / 2, ' ');
        half[0] = '{';
        sink.write(half.data(), half.size());
        return false;  // the rest never comes
      });
      return true;
    }
    case Fault::Action::kHuge: {
      res.status = fault.status;
      res.set_content_provider(fault.bytes, kJSONType,
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The library calls this again with a growing offset until all
                                 // bytes are sent. Pieces of at most 64 KiB keep a huge body out
                                 // of memory. The text is an opened array followed by blanks,
                                 // which never becomes valid JSON.
                                 std::string chunk(std::min<size_t>(length, 64 * 1024), ' ');
                                 if (offset == 0) chunk[0] = '[';
                                 return sink.write(chunk.data(), chunk.size());
                               });
      return true;
    }
    case Fault::Action::kTrickle: {
      // A JSON object that opens at once and then trickles blanks; a body of known length
      // closes it with its last byte.
      res.status = fault.status;
      size_t total = fault.bytes;
      // Each piece is an eighth of a second's worth. At 2048 bytes per second that is 256 bytes
      // every 1000 * 256 / 2048 = 125 ms. Rates below 8 send single bytes with longer pauses: 4
      // per second gives 250 ms.
      auto chunk = static_cast<size_t>(std::max<int64_t>(fault.bytesPerSecond / 8, 1));
      auto pause = std::chrono::milliseconds(1000 * static_cast<int64_t>(chunk) /
                                             std::max<int64_t>(fault.bytesPerSecond, 1));
      // sent lives in the lambda and carries the progress from one call to the next, hence
      // mutable.
      res.set_chunked_content_provider(kJSONType, [this, total, chunk, pause, sent = size_t{0}](
                                                      size_t, httplib::DataSink& sink) mutable {
        {
          std::unique_lock lock(mu_);
          // Returning false ends the transfer when the simulator stops. The lock is released
          // before the write below, so a slow reader does not block other requests.
          if (cv_.wait_for(lock, pause, [&] { return stopping_; })) return false;
        }
        // A total of 0 means no end: blanks follow until the client leaves or the simulator stops.
        std::string piece(total == 0 ? chunk : std::min(chunk, total - sent), ' ');
        // The opening text is 10 characters long. A shorter first piece grows to hold it, which is
        // why sent is raised only afterwards.
        if (sent == 0) piece.replace(0, std::min<size_t>(piece.size(), 10), "{\"data\":[]");
        sent += piece.size();
        if (total != 0 && sent >= total) piece.back() = '}';
        if (!sink.write(piece.data(), piece.size())) return false;
        // Tells the library to finish the chunked body; without it the client would keep waiting
        // for more.
        if (total != 0 && sent >= total) sink.done();
        return true;
      });
      return true;
    }
  }
  return false;
}

void Simulator::routes() {
  // Every API handler goes through this: record, apply a scripted fault, then answer.
  auto api = [this](auto handler) {
    return [this, handler](const Request& req, Response& res) {
      size_t index = record(req, req.body.size());
      std::optional<Fault> fault = takeFault(req);
      if (fault && applyFault(*fault, req, res)) {
        // A dropped connection never got an answer, so its request is left unmarked.
        if (fault->action != Fault::Action::kClose) markAnswered(index);
        return;
      }
      handler(req, res);
      markAnswered(index);
    };
  };

  server_->Get("/internal/platform/v1/site-info", api([this](const Request& req, Response& res) {
                 // Only the site token will do here; a valid device token is answered 401 too.
                 if (authOf(req) != "site") return replyError(res, 401, "unauthorized");
                 // Retention can be changed by an admin request on another thread while this
                 // answer is built.
                 std::lock_guard lock(mu_);
                 reply(res, 200,
                       json{{"id", config_.siteID},
                            {"name", config_.siteName},
                            {"retainRecordingsSeconds", optionalInt(config_.siteRetainSeconds)}});
               }));

  server_->Get("/internal/platform/v1/device-info", api([this](const Request& req, Response& res) {
                 if (authOf(req) != "device") return replyError(res, 401, "unauthorized");
                 std::lock_guard lock(mu_);
                 reply(res, 200,
                       json{{"id", config_.deviceID},
                            {"name", config_.deviceName},
                            {"retainRecordingsSeconds", optionalInt(config_.deviceRetainSeconds)}});
               }));

  server_->Get("/v1/devices/(.+)", api([this](const Request& req, Response& res) {
                 if (authOf(req).empty()) return replyError(res, 401, "unauthorized");
                 std::string wanted = req.matches[1];
                 std::lock_guard lock(mu_);
                 for (const auto& [id, name] : devices_) {
                   // The last part of the path may be an ID or a name. The first device that fits
                   // either way is returned.
                   if (id == wanted || name == wanted)
                     return reply(res, 200, json{{"id", id}, {"name", name}});
                 }
                 replyError(res, 404, "device not found");
               }));

  server_->Get(
      "/internal/platform/v1/recordings", api([this](const Request& req, Response& res) {
        if (authOf(req).empty()) return replyError(res, 401, "unauthorized");
        if (req.get_param_value("status") != "syncRequested") {
          return replyError(res, 400, "unsupported status filter");
        }
        json data = json::array();
        std::lock_guard lock(mu_);
        for (const auto& r : recordings_) {
          // Listing changes nothing, so a recording is returned on each poll until a PATCH reports
          // its import or its deletion.
          if (r->status != "syncRequested") continue;
          data.push_back({{"contentId", r->contentID},
                          {"device", {{"id", r->syncDeviceID}, {"name", r->syncDeviceName}}}});
        }
        reply(res, 200, json{{"data", data}});
      }));

  server_->Post("/internal/platform/v1/recordings", api([this](const Request& req, Response& res) {
                  if (authOf(req).empty()) return replyError(res, 401, "unauthorized");
                  std::optional<json> body = parseBody(req.body);
                  // On an object that may be changed, operator[] adds a missing member as null, so
                  // a missing list fails the type test instead of throwing. It would throw on an
                  // array, so is_object() must come first.
                  if (!body || !body->is_object() || !(*body)["recordings"].is_array() ||
                      !(*body)["schemasByTopicVersion"].is_object()) {
                    return replyError(res, 400, "malformed recordings request");
                  }
                  bool partial = req.get_param_value("acceptPartialResult") == "true";
                  json data = json::array();
                  json errors = json::array();
                  std::lock_guard lock(mu_);
                  // Well-formed reports are kept whole, including those whose items are refused
                  // below.
                  posts_.push_back(*body);
                  // Schemas gather over all reports; a version sent again replaces the earlier
                  // one.
                  for (auto& [version, schema] : (*body)["schemasByTopicVersion"].items()) {
                    schemas_[version] = schema;
                  }
                  for (const json& item : (*body)["recordings"]) {
                    // An item that is not an object is treated like one without a content ID. It
                    // gets its reason before the checks that look into its members.
                    std::string contentID = item.is_object() ? stringMember(item, "contentId") : "";
                    std::string why;
                    for (const auto& [id, reason] : rejected_) {
                      // The loop does not stop at the first match, so the reason added last is the
                      // one reported.
                      if (id == contentID) why = reason;
                    }
                    if (why.empty() && contentID.empty()) why = "contentId is required";
                    if (why.empty() && !isDecimal(stringMember(item, "sizeInBytes"))) {
                      why = "sizeInBytes must be a string of decimal digits";
                    }
                    if (why.empty() && !item["topics"].is_array()) why = "topics must be an array";
                    if (!why.empty()) {
                      errors.push_back({{"contentId", contentID}, {"error", why}});
                      continue;
                    }
                    // A content ID reported again updates the same recording: its recording ID and
                    // status stay, and the item and device name are replaced.
                    std::shared_ptr<Recording> rec = findOrAddRecording(contentID);
                    rec->reported = item;
                    rec->deviceName = stringMember(item, "deviceName");
                    bool known = false;
                    for (const auto& d : devices_)
                      known = known || d.second == rec->deviceName;
                    // A device name seen for the first time is registered with a new ID, so later
                    // lookups and import requests can find it.
                    if (!known && !rec->deviceName.empty()) {
                      devices_.emplace_back("dev-" + std::to_string(nextID_++), rec->deviceName);
                    }
                    data.push_back({{"contentId", contentID}, {"recordingId", rec->recordingID}});
                  }
                  // Without acceptPartialResult, a single refused item turns the answer into a 400
                  // that carries only the errors. With it, the 200 answer lists accepted and
                  // refused items side by side.
                  if (!partial && !errors.empty()) return reply(res, 400, json{{"errors", errors}});
                  reply(res, 200,
                        json{{"requestId", "req-" + std::to_string(nextID_++)},
                             {"data", data},
                             {"errors", errors}});
                }));

  server_->Patch("/internal/platform/v1/recordings", api([this](const Request& req, Response& res) {
                   if (authOf(req).empty()) return replyError(res, 401, "unauthorized");
                   std::optional<json> body = parseBody(req.body);
                   if (!body || !body->is_object())
                     return replyError(res, 400, "malformed patch request");
                   std::lock_guard lock(mu_);
                   patches_.push_back(*body);
                   // Shared by both lists of the request. It returns one answer per item in the
                   // same order, and a list that is missing or no array gives an empty result.
                   auto apply = [&](const char* key, auto change) {
                     json out = json::array();
                     auto it = body->find(key);
                     if (it == body->end() || !it->is_array()) return out;
                     for (const json& item : *it) {
                       std::string contentID =
                           item.is_object() ? stringMember(item, "contentId") : "";
                       json answer = {{"contentId", contentID},
                                      {"deviceName", stringMember(item, "deviceName")}};
                       std::shared_ptr<Recording> rec = findRecording(contentID);
                       if (rec) {
                         change(*rec, item);
                       } else {
                         // An unknown recording is reported in its own item and is not created;
                         // the other items still take effect and the request as a whole is
                         // answered 200.
                         answer["error"] = "recording not found";
                       }
                       out.push_back(std::move(answer));
                     }
                     return out;
                   };
                   // Deletions are applied first, so a recording named in both lists ends with its
                   // import status.
                   json deletions = apply("deletions", [](Recording& r, const json& item) {
                     r.status = "deleted";
                     r.edgeDeletedAt = stringMember(item, "edgeDeletedAt");
                   });
                   json pending = apply("pendingUploads", [](Recording& r, const json& item) {
                     auto info = item.find("errorInfo");
                     // A missing errorInfo and a null one both mean success.
                     bool failed = info != item.end() && !info->is_null();
                     r.status = failed ? "importFailed" : "imported";
                     r.uploadError = failed ? *info : json(nullptr);
                   });
                   reply(res, 200,
                         json{{"requestId", "req-" + std::to_string(nextID_++)},
                              {"pendingUploads", pending},
                              {"deletions", deletions}});
                 }));

  server_->Post("/v1/data/upload", api([this](const Request& req, Response& res) {
                  if (authOf(req).empty()) return replyError(res, 401, "unauthorized");
                  std::optional<json> body = parseBody(req.body);
                  if (!body || !body->is_object())
                    return replyError(res, 400, "malformed import request");
                  UploadRecord up;
                  up.filename = stringMember(*body, "filename");
                  up.deviceID = stringMember(*body, "deviceId");
                  up.contentID = stringMember(*body, "contentId");
                  // deviceId may be left out; only the file name and the content ID are required.
                  if (up.filename.empty() || up.contentID.empty()) {
                    return replyError(res, 400, "filename and contentId are required");
                  }
                  std::string secret = randomHex(16);
                  std::lock_guard lock(mu_);
                  up.uploadID = "up-" + std::to_string(nextID_++);
                  std::string link = baseURL() + "/upload/" + up.uploadID + "?signature=" + secret;
                  uploads_.push_back(up);
                  // uploadSecrets_ runs parallel to uploads_: the same index belongs to the same
                  // upload. Both must grow under one lock, or the sink would check a signature
                  // against the wrong entry.
                  uploadSecrets_.push_back(secret);
                  reply(res, 200, json{{"link", link}});
                }));

  // The signed upload sink: the body streams to a file or is counted and dropped.
  server_->Put("/upload/([A-Za-z0-9-]+)", [this](const Request& req, Response& res,
                                                 const httplib::ContentReader& content) {
    // The body has not been read yet, so the count starts at 0 and is filled in after the
    // transfer.
    size_t index = record(req, 0);
    std::optional<Fault> fault = takeFault(req);
    // Reads the body and drops it, so the client can finish sending and then read the answer.
    auto drain = [&] { return content([](const char*, size_t) { return true; }); };
    bool throttled = fault && fault->action == Fault::Action::kThrottle;
    // Faults that replace the answer need the body read first. A delayed or throttled upload still
    // reads it below, and a closed connection is cut while the body is unread.
    if (fault && !throttled && fault->action != Fault::Action::kDelay &&
        fault->action != Fault::Action::kClose) {
      drain();
    }
    if (fault && applyFault(*fault, req, res)) {
      if (fault->action != Fault::Action::kClose) markAnswered(index);
      return;
    }
    std::string id = req.matches[1];
    std::string path;
    size_t slot = 0;
    {
      std::lock_guard lock(mu_);
      for (; slot < uploads_.size(); ++slot) {
        if (uploads_[slot].uploadID == id) break;
      }
      // The bounds test comes first and protects the second lookup. A wrong ID and a wrong
      // signature lead to the same answer.
      if (slot == uploads_.size() || uploadSecrets_[slot] != req.get_param_value("signature")) {
        slot = SIZE_MAX;
      } else if (!config_.dataDir.empty()) {
        // The file is named after the upload ID, so a second PUT to the same link overwrites the
        // first.
        path = (std::filesystem::path(config_.dataDir) / "uploads" / id).string();
      }
    }
    if (slot == SIZE_MAX) {
      drain();
      replyError(res, 403, "invalid upload link");
      markAnswered(index);
      return;
    }
    // Without a data directory there is no file, and the body is only counted.
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
    uint64_t bytes = 0;
    auto began = std::chrono::steady_clock::now();
    // The lock is not held while the body streams in, so other requests are served meanwhile.
    // False comes back when the callback refuses a piece or the connection breaks.
    bool complete = content([&](const char* data, size_t len) {
      bytes += len;
      if (file != nullptr && std::fwrite(data, 1, len, file) != len) return false;
      // A slow link: the next piece is read when the bytes so far are due at the rate.
      if (!throttled) return true;
      // The due time is worked out from the start and the total so far, so small delays do not add
      // up. At 2048 bytes per second, 4096 bytes are due 4096 * 1000000 / 2048 = 2000000
      // microseconds after the start.
      auto due = began + std::chrono::microseconds(static_cast<int64_t>(bytes) * 1000000 /
                                                   fault->bytesPerSecond);
      std::unique_lock lock(mu_);
      // The wait gives true only when the simulator is stopping, and the negation then ends the
      // upload early.
      return !cv_.wait_until(lock, due, [&] { return stopping_; });
    });
    // fclose() stands first so that it runs for a failed transfer too. It also writes out buffered
    // data, so its failure makes the upload incomplete.
    if (file != nullptr) complete = std::fclose(file) == 0 && complete;
    {
      std::lock_guard lock(mu_);
      // slot is still right although the lock was released in between, as uploads are only
      // appended.
      UploadRecord& up = uploads_[slot];
      up.received = complete;
      up.bytes = bytes;
      up.path = path;
      up.headers.assign(req.headers.begin(), req.headers.end());
      requests_[index].bodyBytes = bytes;
    }
    // An incomplete upload leaves its request unmarked; the bytes that did arrive are already
    // noted above.
    if (!complete) return replyError(res, 400, "upload incomplete");
    res.status = 200;
    markAnswered(index);
  });
}

// These routes bypass the wrapper in routes(): they are not recorded, ask for no token and meet no
// faults. A fault that matches every path therefore cannot lock a test out of clearing it.
void Simulator::adminRoutes() {
  server_->Get("/admin/state", [this](const Request&, Response& res) { reply(res, 200, state()); });

  server_->Post("/admin/faults", [this](const Request& req, Response& res) {
    std::optional<json> body = parseBody(req.body);
    // This text is used when the body is not JSON at all; otherwise faultFromJSON() puts in its
    // own reason.
    std::string why = "malformed fault";
    std::optional<Fault> fault = body ? faultFromJSON(*body, &why) : std::nullopt;
    if (!fault) return replyError(res, 400, why);
    addFault(*fault);
    reply(res, 200, json::object());
  });

  server_->Post("/admin/request-import", [this](const Request& req, Response& res) {
    std::optional<json> body = parseBody(req.body);
    if (!body || !body->is_object() || stringMember(*body, "contentId").empty()) {
      return replyError(res, 400, "contentId is required");
    }
    requestImport(stringMember(*body, "contentId"), stringMember(*body, "deviceId"),
                  stringMember(*body, "deviceName"));
    reply(res, 200, json::object());
  });

  server_->Post("/admin/reject", [this](const Request& req, Response& res) {
    std::optional<json> body = parseBody(req.body);
    if (!body || !body->is_object() || stringMember(*body, "contentId").empty()) {
      return replyError(res, 400, "contentId is required");
    }
    std::string why = stringMember(*body, "error");
    // An empty reason must not be stored, because the report handler takes an empty text to mean
    // that the item is accepted.
    rejectContentID(stringMember(*body, "contentId"), why.empty() ? "rejected" : why);
    reply(res, 200, json::object());
  });

  server_->Post("/admin/recording-ids", [this](const Request& req, Response& res) {
    std::optional<json> body = parseBody(req.body);
    if (!body || !body->is_object() || !(*body)["recordingIds"].is_array()) {
      return replyError(res, 400, "recordingIds is required");
    }
    // The IDs are gathered first and queued only when all are texts, so a bad list leaves the
    // queue unchanged.
    std::vector<std::string> ids;
    for (const json& id : (*body)["recordingIds"]) {
      if (!id.is_string()) return replyError(res, 400, "recording IDs are texts");
      ids.push_back(id.get<std::string>());
    }
    queueRecordingIDs(ids);
    reply(res, 200, json::object());
  });

  server_->Post("/admin/devices", [this](const Request& req, Response& res) {
    std::optional<json> body = parseBody(req.body);
    if (!body || !body->is_object() || stringMember(*body, "id").empty()) {
      return replyError(res, 400, "id and name are required");
    }
    addDevice(stringMember(*body, "id"), stringMember(*body, "name"));
    reply(res, 200, json::object());
  });

  server_->Post("/admin/retention", [this](const Request& req, Response& res) {
    std::optional<json> body = parseBody(req.body);
    if (!body || !body->is_object()) return replyError(res, 400, "malformed retention");
    auto value = [](const json& v) -> std::optional<int64_t> {
      if (v.is_number_integer()) return v.get<int64_t>();
      return std::nullopt;
    };
    // A member that is absent leaves its setting alone, while null, or anything but an integer,
    // removes the retention.
    if (body->contains("site")) setSiteRetention(value((*body)["site"]));
    if (body->contains("device")) setDeviceRetention(value((*body)["device"]));
    reply(res, 200, json::object());
  });

  // Heals the platform: every fault goes, and held requests are let go.
  server_->Post("/admin/faults/clear", [this](const Request&, Response& res) {
    {
      std::lock_guard lock(mu_);
      // The faults go before the held requests are released, so a client that retries at once does
      // not meet the same fault. The block ends first because releaseHangs() takes the lock
      // itself.
      faults_.clear();
    }
    releaseHangs();
    reply(res, 200, json::object());
  });

  server_->Post("/admin/release", [this](const Request&, Response& res) {
    // The faults stay in the list, so one with uses left holds the next matching request again.
    releaseHangs();
    reply(res, 200, json::object());
  });
}

json Simulator::state() const {
  // Held for the whole method, so the parts of the document belong to the same moment. Nothing
  // called here may lock mu_ again.
  std::lock_guard lock(mu_);
  json recordings = json::array();
  for (const auto& r : recordings_) {
    recordings.push_back({{"contentId", r->contentID},
                          {"recordingId", r->recordingID},
                          {"deviceName", r->deviceName},
                          {"status", r->status},
                          {"reported", r->reported},
                          {"edgeDeletedAt", r->edgeDeletedAt},
                          {"uploadError", r->uploadError}});
  }
  json devices = json::array();
  for (const auto& [id, name] : devices_)
    devices.push_back({{"id", id}, {"name", name}});
  json uploads = json::array();
  for (const UploadRecord& u : uploads_) {
    std::string auth;
    for (const auto& [k, v] : u.headers) {
      if (equalFold(k, "Authorization")) auth = "present";
    }
    uploads.push_back({{"uploadId", u.uploadID},
                       {"filename", u.filename},
                       {"deviceId", u.deviceID},
                       {"contentId", u.contentID},
                       {"received", u.received},
                       {"bytes", u.bytes},
                       {"file", u.path},
                       {"headers", headersForState(u.headers, auth.empty() ? "" : "no")}});
  }
  json requests = json::array();
  for (const ReceivedRequest& r : requests_) {
    std::string auth;
    std::string header = r.header("Authorization");
    // The same comparison as in authOf(), made on the stored header, because the original request
    // is gone by now.
    if (!config_.siteToken.empty() && header == "SiteToken " + config_.siteToken) auth = "site";
    if (!config_.deviceToken.empty() && header == "DeviceToken " + config_.deviceToken) {
      auth = "device";
    }
    requests.push_back({{"method", r.method},
                        {"target", r.target},
                        {"headers", headersForState(r.headers, auth)},
                        {"bodyBytes", r.bodyBytes},
                        {"answered", r.answered}});
  }
  json faults = json::array();
  for (const Fault& f : faults_) {
    // The count is what is left of it; 0 stands for a fault without a limit.
    faults.push_back({{"action", actionName(f.action)}, {"count", f.count}});
  }
  json site = {{"id", config_.siteID},
               {"name", config_.siteName},
               {"retainRecordingsSeconds", optionalInt(config_.siteRetainSeconds)}};
  json device = {{"id", config_.deviceID},
                 {"name", config_.deviceName},
                 {"retainRecordingsSeconds", optionalInt(config_.deviceRetainSeconds)}};
  return json{{"site", site},
              {"device", device},
              {"devices", devices},
              {"recordings", recordings},
              {"schemasByTopicVersion", schemas_},
              {"posts", posts_},
              {"patches", patches_},
              {"uploads", uploads},
              {"requests", requests},
              {"pendingFaults", faults},
              {"hanging", hanging_}};
}

// On failure the result is nullopt and why holds the reason. On success why is left as it was.
std::optional<Fault> faultFromJSON(const json& j, std::string* why) {
  if (!j.is_object()) {
    *why = "a fault is a JSON object";
    return std::nullopt;
  }
  Fault f;
  std::string action = stringMember(j, "action");
  static const std::pair<const char*, Fault::Action> kActions[] = {
      {"status", Fault::Action::kStatus},     {"hang", Fault::Action::kHang},
      {"close", Fault::Action::kClose},       {"delay", Fault::Action::kDelay},
      {"truncate", Fault::Action::kTruncate}, {"huge", Fault::Action::kHuge},
      {"trickle", Fault::Action::kTrickle},   {"throttle", Fault::Action::kThrottle}};
  bool found = false;
  for (const auto& [name, a] : kActions) {
    if (action == name) {
      f.action = a;
      found = true;
    }
  }
  if (!found) {
    *why = "action must be one of status, hang, close, delay, truncate, huge, trickle, throttle";
    return std::nullopt;
  }
  // A missing member and one that is no integer, such as "5" in quotes or 1.5, both give the
  // default without an error.
  auto intOr = [&](const char* key, int64_t dflt) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : dflt;
  };
  // A fault strikes once unless told otherwise.
  f.count = static_cast<int>(intOr("count", 1));
  f.status = static_cast<int>(intOr("status", 500));
  f.delayMs = static_cast<int>(intOr("delayMs", 0));
  f.bytes = static_cast<size_t>(intOr("bytes", 0));
  f.body = stringMember(j, "body");
  f.bytesPerSecond = intOr("bytesPerSecond", 2048);
  f.minBodyBytes = static_cast<size_t>(intOr("minBodyBytes", 0));
  f.method = stringMember(j, "method");
  f.pathPrefix = stringMember(j, "path");
  // Without this member the value set by Fault itself stays in place.
  if (auto p = j.find("probability"); p != j.end() && p->is_number()) f.probability = *p;
  // The other methods rely on these limits. takeFault() would treat a negative count as no limit,
  // a probability of 0 could never strike, and the throttled upload divides by bytesPerSecond.
  if (f.count < 0 || f.status < 100 || f.status > 599 || !(f.probability > 0) ||
      f.probability > 1 || f.bytesPerSecond <= 0) {
    *why =
        "count must not be negative, status a valid HTTP status, probability in (0, 1] and "
        "bytesPerSecond positive";
    return std::nullopt;
  }
  return f;
}

}  // namespace tarnwick::platform_sim
