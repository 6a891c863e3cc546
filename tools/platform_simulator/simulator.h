// A stand-in for the Tarnwick platform's HTTP API on a loopback port, for tests, benchmarks
// and demos. It keeps everything in memory (site and device profiles, devices, reported
// recordings and schemas, sync requests, received patches, upload links) and writes
// uploaded files to a folder or discards them. Tests script it (faults on the next requests,
// rejected content IDs, import requests) and read back what it received, in process or over
// the /admin endpoints. All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarnwick::platform_sim {

struct SimulatorConfig {
  std::string siteToken;    // accepted as "SiteToken <token>"; empty: no site agent
  std::string deviceToken;  // accepted as "DeviceToken <token>"; empty: no device agent
  std::string siteID = "site-1";
  std::string siteName = "Test Site";
  std::optional<int64_t> siteRetainSeconds;
  std::string deviceID = "device-1";
  std::string deviceName = "robot-1";
  std::optional<int64_t> deviceRetainSeconds;
  std::string dataDir;  // uploads are written under dataDir/uploads when set, else discarded
};

// A scripted misbehaviour for the next `count` matching requests (admin requests excepted).
struct Fault {
  enum class Action {
    kStatus,    // answer `status` with `body`
    kHang,      // hold the request until releaseHangs() or stop()
    kClose,     // close the connection without an answer
    kDelay,     // wait delayMs, then answer normally
    kTruncate,  // answer `status`, announce `bytes` of body, send half, close
    kHuge,      // answer `status` with a body of `bytes` bytes
    // answer `status` with a body of `bytes` bytes (0: without end) sent at
    // `bytesPerSecond`, in small chunks
    kTrickle,
    // an upload's body is read at `bytesPerSecond` (a slow link to the platform), then
    // answered normally; other requests are answered normally
    kThrottle,
  };
  Action action = Action::kStatus;
  int count = 1;  // requests it applies to; 0: every matching request until cleared
  // The share of matching requests it applies to (each request draws); the others pass
  // on to the next fault or are answered normally.
  double probability = 1;
  int status = 500;
  std::string body;
  int delayMs = 0;
  size_t bytes = 0;
  int64_t bytesPerSecond = 2048;
  std::string method;      // empty: any method
  std::string pathPrefix;  // empty: any path
  // Only requests whose body has at least this many bytes match (a gateway's size limit).
  size_t minBodyBytes = 0;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent, still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for uploads
  uint64_t bodyBytes = 0;
  bool answered = false;  // false for requests that were dropped or are still held

  std::string header(const std::string& name) const;  // "" when absent
};

struct UploadRecord {
  std::string uploadID;
  std::string filename;
  std::string deviceID;
  std::string contentID;
  bool received = false;
  uint64_t bytes = 0;
  std::string path;  // the stored file, when a data folder is set
  std::vector<std::pair<std::string, std::string>> headers;
};

class Simulator {
 public:
  explicit Simulator(SimulatorConfig config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) and serves in a thread of its own.
  // Returns the bound port, or -1 when the port cannot be bound.
  int start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string baseURL() const;

  // Scripting.
  void addFault(const Fault& fault);
  void addDevice(const std::string& id, const std::string& name);
  void rejectContentID(const std::string& contentID, const std::string& error);
  // The recording IDs given to the next recordings that are new to the platform, in order
  // (then "rec-<n>" again); lets a test hand out IDs a buggy platform would.
  void queueRecordingIDs(const std::vector<std::string>& ids);
  // Marks a recording as wanted by a user; unknown device fields come from the recording.
  void requestImport(const std::string& contentID, const std::string& deviceID = "",
                     const std::string& deviceName = "");
  void setSiteRetention(std::optional<int64_t> seconds);
  void setDeviceRetention(std::optional<int64_t> seconds);
  void releaseHangs();

  // Observation.
  std::vector<ReceivedRequest> requests() const;
  std::vector<UploadRecord> uploads() const;
  nlohmann::json state() const;
  // Waits until at least n requests are being held by kHang faults.
  bool waitForHanging(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Recording;
  struct Fired;

  void routes();
  void adminRoutes();
  std::optional<Fault> takeFault(const httplib::Request& req);
  // Applies a fault; true when the request has been dealt with.
  bool applyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res);
  size_t record(const httplib::Request& req, uint64_t bodyBytes);
  void markAnswered(size_t index);
  // Which token the request carries: "site", "device" or "".
  std::string authOf(const httplib::Request& req) const;
  void dropConnection(const httplib::Request& req) const;
  // The recording with this content ID, or nullptr. Requires mu_.
  std::shared_ptr<Recording> findRecording(const std::string& contentID) const;
  // The recording with this content ID, added with a fresh recording ID when unknown.
  // Requires mu_.
  std::shared_ptr<Recording> findOrAddRecording(const std::string& contentID);

  SimulatorConfig config_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                                              // guarded by mu_
  size_t hanging_ = 0;                                                 // guarded by mu_
  uint64_t hangGeneration_ = 0;                                        // guarded by mu_
  std::vector<Fault> faults_;                                          // guarded by mu_
  std::vector<ReceivedRequest> requests_;                              // guarded by mu_
  std::vector<std::pair<std::string, std::string>> devices_;           // id, name; guarded by mu_
  std::vector<std::pair<std::string, std::string>> rejected_;          // content ID, reason; mu_
  std::vector<std::shared_ptr<Recording>> recordings_;                 // guarded by mu_
  std::deque<std::string> queuedRecordingIDs_;                         // guarded by mu_
  nlohmann::ordered_json schemas_ = nlohmann::ordered_json::object();  // guarded by mu_
  std::vector<nlohmann::json> posts_;                                  // guarded by mu_
  std::vector<nlohmann::json> patches_;                                // guarded by mu_
  std::vector<UploadRecord> uploads_;                                  // guarded by mu_
  std::vector<std::string> uploadSecrets_;                             // per upload; guarded by mu_
  uint64_t nextID_ = 1;                                                // guarded by mu_

  // recordings_ by content ID, so that a report of many recordings costs no scans of all
  // the others. Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<Recording>> recordingsByContentID_;
};

// Parses a fault from its admin JSON form, e.g.
// {"action":"status","status":503,"body":"busy","count":2,"path":"/internal"}.
std::optional<Fault> faultFromJSON(const nlohmann::json& j, std::string* why);

}  // namespace tarnwick::platform_sim
