/*
 * Settles which token and role the agent uses, then asks the platform who it is. Retries are
 * nested: doWithBackoff repeats one fetch with a fixed pause, fetchWithBackoff bounds that loop
 * with a deadline, and waitForIdentity repeats the whole bounded step with growing pauses until it
 * succeeds or the caller's context ends. The role set by chooseCredentials decides whether
 * resolveIdentity fetches the device or the site profile. Pauses go through the sleep argument
 * that callers hand down.
 */
#include "platform/identity.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "util/format.h"

namespace tarnwick::platform {

namespace {

// Runs fetch under a timeout derived from ctx, so the deadline covers all attempts and pauses
// together, not each attempt. reply is filled whenever doWithBackoff succeeds, because the
// operation returns OK only after the assignment.
template <class T, class Fetch>
Result<T> fetchWithBackoff(const Context& ctx, std::chrono::milliseconds deadline,
                           std::string_view name, const BackoffSleep& sleep, Fetch fetch) {
  auto [bounded, cancel] = ctx.withTimeout(deadline);
  std::optional<T> reply;
  Status st = doWithBackoff(
      bounded,
      [&](const Context& c) -> Status {
        TW_ASSIGN_OR_RETURN(reply, fetch(c));
        return OkStatus();
      },
      name, sleep);
  cancel();
  if (!st.ok()) return Fail(st.error());
  return std::move(*reply);
}

}  // namespace

Result<AgentCredentials> chooseCredentials(std::string_view tarnwickSiteToken,
                                           std::string_view siteToken,
                                           std::string_view deviceToken) {
  // A non-empty tarnwickSiteToken hides siteToken, so giving both is no conflict; only a site
  // token together with a device token is refused.
  std::string_view site = tarnwickSiteToken.empty() ? siteToken : tarnwickSiteToken;
  if (site.empty() && deviceToken.empty()) {
    return Fail("Missing required auth token (TARNWICK_SITE_TOKEN or TARNWICK_DEVICE_TOKEN)");
  }
  if (!site.empty() && !deviceToken.empty()) {
    return Fail("Multiple auth tokens supplied (TARNWICK_SITE_TOKEN and TARNWICK_DEVICE_TOKEN)");
  }
  if (!deviceToken.empty()) {
    return AgentCredentials{std::string(kRoleDeviceAgent), std::string(deviceToken)};
  }
  return AgentCredentials{std::string(kRoleSiteController), std::string(site)};
}

bool realSleep(const Context&, std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

Status doWithBackoff(const Context& ctx, const std::function<Status(const Context&)>& op,
                     std::string_view name, const BackoffSleep& sleep) {
  auto timedOut = [&](const Error& err) {
    return Fail(Error(sprintf("timed out in '%s'", name)).withCause(err));
  };
  // Each round: the context checked, then the operation; a failure is logged and followed
  // by the whole pause before the next check.
  std::optional<Error> ended;
  Status st = retryLoop<void>(
      ctx,
      [&](int) -> Status {
        if (auto err = ctx.err()) {
          ended = *err;
          return Fail(*err);
        }
        return op(ctx);
      },
      [&](int, const Error& err) -> std::optional<std::chrono::milliseconds> {
        // A failed context check has set ended and stops the loop without a warning or a pause. An
        // operation that fails because the context ran out is still logged and paused for; the
        // next round's check then ends the loop.
        if (ended) return std::nullopt;
        logging::Warnf(ctx, "failed once in '%s'; will retry: %s", name, err);
        return kBackoffPause;
      },
      sleep);
  // The timeout error wraps the context's error; the operation's own last failure appears only in
  // the log.
  if (ended) return timedOut(*ended);
  return st;
}

Result<GetSiteInfoResponse> getSiteInfo(const Context& ctx, const Client& client,
                                        std::chrono::milliseconds deadline,
                                        const BackoffSleep& sleep) {
  return fetchWithBackoff<GetSiteInfoResponse>(
      ctx, deadline, "retrieve site info", sleep,
      [&](const Context& c) { return client.SiteInfo(c); });
}

Result<GetDeviceInfoResponse> getDeviceInfo(const Context& ctx, const Client& client,
                                            std::chrono::milliseconds deadline,
                                            const BackoffSleep& sleep) {
  return fetchWithBackoff<GetDeviceInfoResponse>(
      ctx, deadline, "retrieve device info", sleep,
      [&](const Context& c) { return client.DeviceInfo(c); });
}

Result<AgentIdentity> resolveIdentity(const Context& ctx, const Client& client,
                                      const AgentCredentials& credentials,
                                      std::chrono::milliseconds deadline,
                                      const BackoffSleep& sleep) {
  AgentIdentity id;
  if (credentials.UsesDeviceToken()) {
    Result<GetDeviceInfoResponse> info = getDeviceInfo(ctx, client, deadline, sleep);
    if (!info.ok()) return Fail(errorf("Failed to get device info: %w", info.error()));
    logging::Infof(ctx, "Detected this device as %s (%s)", info->Name, info->ID);
    id.IsDevice = true;
    id.DeviceName = info->Name;
    id.DeviceID = info->ID;
    return id;
  }
  Result<GetSiteInfoResponse> info = getSiteInfo(ctx, client, deadline, sleep);
  if (!info.ok()) return Fail(errorf("Failed to get site info: %w", info.error()));
  logging::Infof(ctx, "Detected edge site %s (%s)", info->Name, info->ID);
  id.SiteID = info->ID;
  return id;
}

Result<AgentIdentity> waitForIdentity(const Context& ctx, const Client& client,
                                      const AgentCredentials& credentials, const IdentityWait& wait,
                                      const IdentityWaiting& waiting, const BackoffSleep& sleep) {
  std::chrono::milliseconds pause = wait.firstPause;
  for (;;) {
    Result<AgentIdentity> id = resolveIdentity(ctx, client, credentials, wait.deadline, sleep);
    if (id.ok()) return id;
    // Looks at the caller's ctx, not the bounded one inside the fetch: a passed deadline is just
    // one failed attempt, whereas an ended ctx returns here without an error line or a call to
    // waiting.
    if (auto ended = ctx.err()) return Fail(*ended);
    logging::Errorw(ctx, id.error().message(),
                    {{"retryInSeconds", static_cast<double>(pause.count()) / 1000}});
    if (waiting) waiting(id.error(), pause);
    sleep(ctx, pause);
    // With the defaults the pauses run 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to maxPause. A
    // firstPause above maxPause is used once uncut.
    pause = std::min(pause * 2, wait.maxPause);
  }
}

}  // namespace tarnwick::platform
