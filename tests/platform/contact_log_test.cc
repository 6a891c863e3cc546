/*
 * Checks how outcomes of platform calls are noted and read back. The first test wraps a scripted
 * client, so each call passes through the wrapper into a shared log, and the test reads the effect
 * from a snapshot. The second feeds the log directly, which lets it choose the order and the kind
 * of error freely, and also reads the gauges. Both use a clock that stands still, so recorded
 * times can be compared for equality.
 */
#include "platform/contact_log.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "util/io.h"
#include "util/safe_text.h"

namespace tarnwick::platform {
namespace {

// A client whose every call fails or succeeds as told.
class ScriptedClient final : public Client {
 public:
  // Read at each call, so a test can flip it between calls while the wrapper holds the same
  // object.
  bool fail = false;
  Error error{"got 503 response"};

  Result<GetSiteInfoResponse> SiteInfo(const Context&) const override {
    return answer(GetSiteInfoResponse{});
  }
  Result<GetDeviceInfoResponse> DeviceInfo(const Context&) const override {
    return answer(GetDeviceInfoResponse{});
  }
  Result<GetDeviceResponse> GetDevice(const Context&, const std::string&) const override {
    return answer(GetDeviceResponse{});
  }
  Result<GetRecordingsResponse> GetRecordings(const Context&) const override {
    return answer(GetRecordingsResponse{});
  }
  Result<PostRecordingsResponse> PostRecordings(const Context&,
                                                const PostRecordingsRequest&) const override {
    return answer(PostRecordingsResponse{});
  }
  Result<PatchRecordingsResponse> PatchRecordings(const Context&,
                                                  const PatchRecordingsRequest&) const override {
    return answer(PatchRecordingsResponse{});
  }
  Status Import(const Context&, const std::string&, const std::string&, const std::string&, Reader&,
                int64_t) const override {
    if (fail) return Fail(error);
    return OkStatus();
  }

 private:
  // Serves the calls that return a value; Import returns a bare Status and so repeats the check
  // itself.
  template <class T>
  Result<T> answer(T value) const {
    if (fail) return Fail(error);
    return value;
  }
};

// The braces make the product 64-bit: 1.8e9 seconds times 1e9 is 1.8e18 nanoseconds, which still
// fits below the int64 limit of about 9.2e18.
TimePoint fixedNow() {
  return UTCTimeFromUnixNanos(int64_t{1'800'000'000} * 1'000'000'000);
}

// Each call is noted under the kind of what it serves; a patch by what it reports.
TEST(ContactLogTest, EachCallIsNotedUnderItsKind) {
  auto scripted = std::make_shared<ScriptedClient>();
  auto log = std::make_shared<ContactLog>(fixedNow);
  auto client = withContactLog(scripted, log);
  const Context ctx = Context::background();
  // Two patches that differ in which list is filled: the same method must be noted as retention
  // for the first and as upload for the second.
  PatchRecordingsRequest deletions;
  deletions.Deletions.push_back({"c1", "robot-1", "2027-01-01T00:00:00Z", std::nullopt});
  PatchRecordingsRequest outcomes;
  outcomes.PendingUploads.push_back({"c1", "robot-1", std::nullopt});
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when it succeeded
    CallKind kind;
  } cases[] = {
      {"site profile", [&] { return client->SiteInfo(ctx).ok(); }, CallKind::kIdentity},
      {"device profile", [&] { return client->DeviceInfo(ctx).ok(); }, CallKind::kIdentity},
      {"device look-up", [&] { return client->GetDevice(ctx, "r").ok(); }, CallKind::kSubmission},
      {"report", [&] { return client->PostRecordings(ctx, {}).ok(); }, CallKind::kSubmission},
      {"wanted list", [&] { return client->GetRecordings(ctx).ok(); }, CallKind::kCommands},
      {"deletion report", [&] { return client->PatchRecordings(ctx, deletions).ok(); },
       CallKind::kRetention},
      {"import outcome", [&] { return client->PatchRecordings(ctx, outcomes).ok(); },
       CallKind::kUpload},
      {"hosted upload",
       [&] {
         // Made inside the lambda because the case runs twice, and each run needs unread data; the
         // size of 1 matches the text "x".
         BufReadSeekCloser data("x");
         return client->Import(ctx, "a.mcap", "d", "c", data, 1).ok();
       },
       CallKind::kUpload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = static_cast<size_t>(c.kind);
    // Several cases share a kind, such as both profiles under kIdentity, so the call count is
    // compared with its earlier value. The failure run can be compared with a plain 1, since each
    // case ends in a success that sets it back to 0.
    int64_t before = log->snapshot().kinds[k].calls;
    scripted->fail = true;
    EXPECT_FALSE(c.call());
    ContactSnapshot s = log->snapshot();
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.kinds[k].calls, before + 1);
    EXPECT_EQ(s.kinds[k].consecutiveFailures, 1);
    EXPECT_EQ(s.kinds[k].lastFailureAt, fixedNow());
    EXPECT_EQ(s.kinds[k].lastError, "got 503 response");
    scripted->fail = false;
    EXPECT_TRUE(c.call());
    s = log->snapshot();
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.kinds[k].consecutiveFailures, 0);
    EXPECT_EQ(s.kinds[k].lastSuccessAt, fixedNow());
    EXPECT_EQ(s.kinds[k].lastError, "got 503 response") << "the last failure stays known";
    EXPECT_EQ(s.all.consecutiveFailures, 0);
  }
}

// Failures in a row count over every kind and end with any success; the gauges follow; a
// call the agent cancelled itself is no failure; what is shown carries no secret.
TEST(ContactLogTest, FailuresInARowAndWhatTheyShow) {
  addSecret("contact-log-secret");
  auto& m = metrics::agent();
  // The counter may already hold failures from other tests in the process, so only its growth is
  // checked.
  double submissionFailures = m.recording_submission_failures.value();
  ContactLog log(fixedNow);
  log.failed(CallKind::kSubmission, Error("got 401: token contact-log-secret refused"));
  log.failed(CallKind::kCommands, Error("connection refused"));
  // Leaves no trace: the run stays at 2 and the last error stays "connection refused".
  log.failed(CallKind::kCommands, Error("context canceled", kCancelled));
  ContactSnapshot s = log.snapshot();
  EXPECT_EQ(s.all.consecutiveFailures, 2);
  EXPECT_EQ(s.all.lastError, "connection refused");
  EXPECT_EQ(
      s.kinds[static_cast<size_t>(CallKind::kSubmission)].lastError.find("contact-log-secret"),
      std::string::npos);
  EXPECT_EQ(m.platform_consecutive_failures.value(), 2);
  EXPECT_EQ(m.recording_submission_failures.value(), submissionFailures + 1);
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.all.lastSuccessAt);

  log.succeeded(CallKind::kIdentity);
  s = log.snapshot();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.all.consecutiveFailures, 0);
  // The identity success ends the run over all kinds, but the one real commands failure stays in
  // that kind's own count.
  EXPECT_EQ(s.kinds[static_cast<size_t>(CallKind::kCommands)].consecutiveFailures, 1)
      << "each kind counts its own; the cancelled call is none";
  EXPECT_EQ(m.platform_consecutive_failures.value(), 0);
  // The gauge is in seconds, so the fixed clock shows as 1.8e9.
  EXPECT_EQ(m.platform_last_success_timestamp_seconds.value(), 1.8e9);
}

}  // namespace
}  // namespace tarnwick::platform
