// The answer of GET /v1/status: what the agent is doing, as one snapshot that the runtime
// fills from what it already keeps in memory and from a few indexed counts (the server
// itself knows nothing of the controller or the platform). statusJSON writes it as the
// route's JSON body (docs/status.md describes every member). Plain values; no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/time_text.h"

namespace tarnwick::server {

// The outcomes of one kind of platform call (or of all of them).
struct CallStatus {
  std::optional<TimePoint> lastSuccessAt;
  std::optional<TimePoint> lastFailureAt;
  std::string lastError;  // "" when none
  int64_t consecutiveFailures = 0;
};

struct UploadStatus {
  std::string contentId;
  std::string path;
  std::string destination;  // "platform" or "inbox"
  int64_t bytesSent = 0;
  int64_t bytesTotal = 0;
  double bytesPerSecond = 0;
  std::optional<double> etaSeconds;
  int attempt = 1;
  int64_t resumedFromBytes = 0;
  TimePoint startedAt{};
};

struct WaitingDeletion {
  std::string contentId;
  std::string path;
  int failures = 0;
  TimePoint nextTryAt{};
  std::string lastError;
};

struct DiskStatus {
  std::string path;
  std::optional<int64_t> freeBytes;  // none when the file system could not be measured
  std::optional<int64_t> totalBytes;
};

struct AgentStatus {
  std::string version;
  TimePoint startedAt{};
  double uptimeSeconds = 0;
  std::string mode;  // "hosted" or "self-managed"
  std::optional<std::string> deviceId, deviceName;
  std::optional<std::string> siteId;

  struct Platform {
    bool connected = false;
    CallStatus all;
    // In the order identity, submission, commands, retention, upload.
    std::vector<std::pair<std::string, CallStatus>> calls;
  } platform;

  struct Backlog {
    // Read from the index; none when it could not be read (indexError says why).
    std::optional<int64_t> unreported;
    bool unreportedCapped = false;  // there are more than unreported says
    std::optional<int64_t> importsWaiting;
    std::optional<int64_t> importsUploaded;
    int64_t failedImports = 0;
    int64_t importsPausedForSpace = 0;
    std::vector<UploadStatus> uploads;
  } backlog;

  struct Retention {
    std::optional<int64_t> periodSeconds;
    std::string profile;  // "site", "device" or "none"
    std::optional<TimePoint> fetchedAt;
    int64_t due = 0;
    std::optional<TimePoint> lastPassAt;
    std::optional<int64_t> marked;
    std::vector<WaitingDeletion> deletionsWaiting;
    int64_t deletionsWaitingCount = 0;
  } retention;

  struct Storage {
    std::optional<DiskStatus> root;
    DiskStatus vardir;
    std::optional<int64_t> databaseBytes;
  } storage;

  struct Watch {
    bool enabled = false;
    std::string root;
    std::string state;  // "off", "watching" or "stopped"
  } watch;

  std::string indexError;  // "" unless the index's counts could not be read
};

// The route's body: compact JSON and a newline.
std::string statusJSON(const AgentStatus& status);

}  // namespace tarnwick::server
