// Start-up pieces that decide who the agent is towards the platform: which token is used
// and in which role, and the identity fetches (site or device profile) that start-up and
// the garbage collection loop run, retried with a fixed one-second pause for at most 15
// seconds. Called by the runtime; every function here is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/client.h"
#include "util/context.h"
#include "util/result.h"
#include "util/retry.h"

namespace tarnwick::platform {

// The token the agent uses and the role that goes with it.
struct AgentCredentials {
  ClientRole Role;
  std::string Token;
  bool UsesDeviceToken() const { return Role == kRoleDeviceAgent; }
};

// Picks the token: `tarnwick_site_token`, else `site_token`, as the site token; the device
// token otherwise. Exactly one kind must be given; the error text is the fatal message.
Result<AgentCredentials> chooseCredentials(std::string_view tarnwickSiteToken,
                                           std::string_view siteToken,
                                           std::string_view deviceToken);

// Sleeps between attempts of doWithBackoff (tests record instead of sleeping). The real
// one sleeps the whole pause whatever the context does.
using BackoffSleep = RetryPause;
bool realSleep(const Context& ctx, std::chrono::milliseconds d);

inline constexpr std::chrono::milliseconds kBackoffPause{1000};
inline constexpr std::chrono::seconds kIdentityDeadline{15};

// Runs op until it succeeds or ctx ends; after each failure WARN "failed once in '%s';
// will retry: %s" and a fixed pause of one second that ctx does not cut short. When ctx has
// ended before an attempt: "timed out in '%s'".
Status doWithBackoff(const Context& ctx, const std::function<Status(const Context&)>& op,
                     std::string_view name, const BackoffSleep& sleep = realSleep);

// The site or device profile, fetched with doWithBackoff within `deadline` (15 s for the
// agent) under the names "retrieve site info" and "retrieve device info".
Result<GetSiteInfoResponse> getSiteInfo(const Context& ctx, const Client& client,
                                        std::chrono::milliseconds deadline = kIdentityDeadline,
                                        const BackoffSleep& sleep = realSleep);
Result<GetDeviceInfoResponse> getDeviceInfo(const Context& ctx, const Client& client,
                                            std::chrono::milliseconds deadline = kIdentityDeadline,
                                            const BackoffSleep& sleep = realSleep);

// Who the agent is: a device (name and ID, empty site ID) or an edge site (its ID).
struct AgentIdentity {
  bool IsDevice = false;
  std::string DeviceName;
  std::string DeviceID;
  std::string SiteID;
};

// The start-up identity step: fetches the profile of the credentials' kind and logs INFO
// "Detected this device as %s (%s)" or "Detected edge site %s (%s)". The error text is the
// fatal message ("Failed to get device info: %s" or "Failed to get site info: %s").
Result<AgentIdentity> resolveIdentity(const Context& ctx, const Client& client,
                                      const AgentCredentials& credentials,
                                      std::chrono::milliseconds deadline = kIdentityDeadline,
                                      const BackoffSleep& sleep = realSleep);

// How the start-up identity step waits for a platform it cannot reach (a robot that boots
// without network): each attempt is resolveIdentity with `deadline`; after a failed one
// the pause grows from firstPause, doubling, to maxPause, which then repeats for ever.
struct IdentityWait {
  std::chrono::milliseconds deadline = kIdentityDeadline;
  std::chrono::milliseconds firstPause{2000};
  std::chrono::milliseconds maxPause{60000};
};

// Called before each pause with the attempt's error and the pause.
using IdentityWaiting = std::function<void(const Error& error, std::chrono::milliseconds pause)>;

// resolveIdentity until it succeeds; each failed attempt writes ERROR with resolveIdentity's
// message ("Failed to get device info: %s" or "Failed to get site info: %s") and the member
// `retryInSeconds`, then calls waiting and pauses. Fails only when ctx ends.
Result<AgentIdentity> waitForIdentity(const Context& ctx, const Client& client,
                                      const AgentCredentials& credentials, const IdentityWait& wait,
                                      const IdentityWaiting& waiting,
                                      const BackoffSleep& sleep = realSleep);

}  // namespace tarnwick::platform
