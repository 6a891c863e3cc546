/*
 * Notes how platform calls ended and passes the outcomes on unchanged. ContactLoggingClient
 * forwards a call to inner_, chooses its kind, and note reports the result to ContactLog. The log
 * updates the totals and the kind's own entry under one lock, so a snapshot never shows one
 * without the other, and sets the metrics after releasing it.
 */
#include "platform/contact_log.h"

#include <utility>

#include "metrics/metrics.h"
#include "util/safe_text.h"

namespace tarnwick::platform {

std::string_view callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kIdentity:
      return "identity";
    case CallKind::kSubmission:
      return "submission";
    case CallKind::kCommands:
      return "commands";
    case CallKind::kRetention:
      return "retention";
    case CallKind::kUpload:
      return "upload";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

void ContactLog::succeeded(CallKind kind) {
  TimePoint at = now_();
  {
    std::lock_guard lock(mu_);
    // The kind is used as an array index, so the enumerators must run from 0 without gaps and
    // kCallKinds must grow with them. Success clears the streak of its own kind and of the total:
    // after two failed kCommands calls, a kIdentity success leaves all at 0 and kCommands at 2.
    for (CallOutcomes* o : {&record_.all, &record_.kinds[static_cast<size_t>(kind)]}) {
      o->lastSuccessAt = at;
      o->consecutiveFailures = 0;
      ++o->calls;
    }
    record_.connected = true;
  }
  auto& m = metrics::agent();
  // The gauge is in seconds with a fraction: 1500000000 nanoseconds become 1.5.
  m.platform_last_success_timestamp_seconds.set(static_cast<double>(unixNanos(at)) / 1e9);
  m.platform_consecutive_failures.set(0);
}

void ContactLog::failed(CallKind kind, const Error& error) {
  // Returns before anything is touched, so a cancelled call neither lengthens nor ends a streak
  // and is missing from calls.
  if (isKind(error, kCancelled)) return;
  TimePoint at = now_();
  // Peers quote requests back; what the agent shows never carries its secrets.
  std::string text = removeSecrets(error.message());
  int64_t inRow = 0;
  {
    std::lock_guard lock(mu_);
    for (CallOutcomes* o : {&record_.all, &record_.kinds[static_cast<size_t>(kind)]}) {
      o->lastFailureAt = at;
      o->lastError = text;
      ++o->consecutiveFailures;
      ++o->calls;
    }
    record_.connected = false;
    // Copied out because record_ may be read only under mu_, and the gauge is set after the lock
    // is gone. It is the streak over all kinds, not that of this kind.
    inRow = record_.all.consecutiveFailures;
  }
  auto& m = metrics::agent();
  m.platform_consecutive_failures.set(static_cast<double>(inRow));
  if (kind == CallKind::kSubmission) m.recording_submission_failures.inc();
}

ContactSnapshot ContactLog::snapshot() const {
  std::lock_guard lock(mu_);
  return record_;
}

namespace {

// The client with each call's outcome noted.
class ContactLoggingClient final : public Client {
 public:
  ContactLoggingClient(std::shared_ptr<const Client> inner, std::shared_ptr<ContactLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  Result<GetSiteInfoResponse> SiteInfo(const Context& ctx) const override {
    return note(CallKind::kIdentity, inner_->SiteInfo(ctx));
  }
  Result<GetDeviceInfoResponse> DeviceInfo(const Context& ctx) const override {
    return note(CallKind::kIdentity, inner_->DeviceInfo(ctx));
  }
  // Only submission looks devices up (the device of a site's auto-import recording).
  Result<GetDeviceResponse> GetDevice(const Context& ctx,
                                      const std::string& device) const override {
    return note(CallKind::kSubmission, inner_->GetDevice(ctx, device));
  }
  Result<GetRecordingsResponse> GetRecordings(const Context& ctx) const override {
    return note(CallKind::kCommands, inner_->GetRecordings(ctx));
  }
  Status StreamRecordings(
      const Context& ctx,
      const std::function<Status(GetRecordingsResponseItem&&)>& onItem) const override {
    // A failure of the caller's own (its index, say) says nothing of the platform, which
    // answered.
    bool callerFailed = false;
    // The inner client may wrap onItem's error as a decoding failure, so the returned status alone
    // cannot tell whose failure it was. The flag is set where the error arises.
    Status st = inner_->StreamRecordings(ctx, [&](GetRecordingsResponseItem&& item) {
      Status handled = onItem(std::move(item));
      if (!handled.ok()) callerFailed = true;
      return handled;
    });
    // Logged as a success, yet the caller still gets the error in st.
    if (callerFailed) {
      log_->succeeded(CallKind::kCommands);
      return st;
    }
    return note(CallKind::kCommands, std::move(st));
  }
  Result<PostRecordingsResponse> PostRecordings(const Context& ctx,
                                                const PostRecordingsRequest& req) const override {
    return note(CallKind::kSubmission, inner_->PostRecordings(ctx, req));
  }
  Result<PatchRecordingsResponse> PatchRecordings(
      const Context& ctx, const PatchRecordingsRequest& req) const override {
    // One deletion is enough: a request that reports deletions along with other changes counts as
    // kRetention alone.
    CallKind kind = req.Deletions.empty() ? CallKind::kUpload : CallKind::kRetention;
    return note(kind, inner_->PatchRecordings(ctx, req));
  }
  Status Import(const Context& ctx, const std::string& filename, const std::string& deviceID,
                const std::string& contentID, Reader& data, int64_t size) const override {
    // Import's link request and upload are logged as a single call, with one outcome.
    return note(CallKind::kUpload, inner_->Import(ctx, filename, deviceID, contentID, data, size));
  }

 private:
  // R is a Result or a plain Status; both offer ok() and error(), which is all this needs.
  template <class R>
  R note(CallKind kind, R outcome) const {
    if (outcome.ok()) {
      log_->succeeded(kind);
    } else {
      log_->failed(kind, outcome.error());
    }
    return outcome;
  }

  std::shared_ptr<const Client> inner_;
  std::shared_ptr<ContactLog> log_;
};

}  // namespace

std::shared_ptr<const Client> withContactLog(std::shared_ptr<const Client> inner,
                                             std::shared_ptr<ContactLog> log) {
  return std::make_shared<ContactLoggingClient>(std::move(inner), std::move(log));
}

}  // namespace tarnwick::platform
