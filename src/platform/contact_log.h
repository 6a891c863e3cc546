// What the agent knows of its contact with the platform: for each kind of call, when one
// last succeeded and last failed, the last failure's text and how many failed in a row;
// and the same over all calls. withContactLog wraps the API client so that every call's
// outcome is noted here as it returns, and the platform gauges follow. Safe for
// concurrent use: one small mutex, held only to note an outcome or copy the record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/client.h"
#include "util/error.h"
#include "util/time_text.h"

namespace tarnwick::platform {

// The kinds of platform calls, by what they serve: identity (the site or device profile:
// who the agent is and its retention period), submission (reports of new recordings and
// the device look-ups they need), commands (the list of recordings users asked for),
// retention (reports of deletions) and upload (the hosted upload and the reports of
// imports' outcomes).
enum class CallKind { kIdentity, kSubmission, kCommands, kRetention, kUpload };
inline constexpr size_t kCallKinds = 5;
// "identity", "submission", "commands", "retention", "upload".
std::string_view callKindName(CallKind kind);

// The outcomes of one kind of call, or of all of them.
struct CallOutcomes {
  std::optional<TimePoint> lastSuccessAt;
  std::optional<TimePoint> lastFailureAt;
  std::string lastError;  // of the last failure (kept after a later success); "" when none
  int64_t consecutiveFailures = 0;
  int64_t calls = 0;
};

struct ContactSnapshot {
  CallOutcomes all;
  std::array<CallOutcomes, kCallKinds> kinds;
  // The last call of any kind succeeded (false before the first call).
  bool connected = false;
};

class ContactLog {
 public:
  using NowFunc = TimePoint (*)();
  explicit ContactLog(NowFunc now = nowUTC) : now_(now) {}

  void succeeded(CallKind kind);
  // A cancelled call (the agent itself gave it up) is no failure of the platform's and is
  // not noted.
  void failed(CallKind kind, const Error& error);
  ContactSnapshot snapshot() const;

 private:
  const NowFunc now_;
  mutable std::mutex mu_;
  ContactSnapshot record_;  // guarded by mu_
};

// inner with every call's outcome noted in log (by the kind of the call).
std::shared_ptr<const Client> withContactLog(std::shared_ptr<const Client> inner,
                                             std::shared_ptr<ContactLog> log);

}  // namespace tarnwick::platform
