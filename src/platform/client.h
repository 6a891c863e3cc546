// Client: the agent's one connection to the Tarnwick platform's HTTP API. It puts the
// agent's credentials and identity on every request, retries GET requests that got no
// answer, and offers one operation per API call plus the two-step hosted upload.
// Built once at start-up by NewConsoleClient and shared read-only by every task: all
// operations are safe to call concurrently. Requests end when the caller's context ends,
// and each within a time limit of its own (RequestDeadlines).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/deadline.h"
#include "platform/http_transport.h"
#include "platform/messages.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace tarnwick::platform {

// "DeviceAgent" with a device token; anything else (normally "SiteController") is a site.
using ClientRole = std::string;
inline constexpr std::string_view kRoleDeviceAgent = "DeviceAgent";
inline constexpr std::string_view kRoleSiteController = "SiteController";

// The API operations; an interface so that callers can be tested with a stand-in.
class Client {
 public:
  virtual ~Client() = default;

  virtual Result<GetSiteInfoResponse> SiteInfo(const Context& ctx) const = 0;
  virtual Result<GetDeviceInfoResponse> DeviceInfo(const Context& ctx) const = 0;
  // Looks a device up by name (or ID); the name travels as one escaped path segment.
  virtual Result<GetDeviceResponse> GetDevice(const Context& ctx,
                                              const std::string& device) const = 0;
  // The recordings users asked for (status syncRequested).
  virtual Result<GetRecordingsResponse> GetRecordings(const Context& ctx) const = 0;
  // The same list handed to onItem one item at a time as the answer arrives, in memory
  // bounded by one item whatever its length (no bound on the answer's size applies); stops
  // at onItem's first error, which it returns wrapped like a decoding failure. This
  // default reads the whole list with GetRecordings.
  virtual Status StreamRecordings(
      const Context& ctx, const std::function<Status(GetRecordingsResponseItem&&)>& onItem) const;
  virtual Result<PostRecordingsResponse> PostRecordings(const Context& ctx,
                                                        const PostRecordingsRequest& req) const = 0;
  virtual Result<PatchRecordingsResponse> PatchRecordings(
      const Context& ctx, const PatchRecordingsRequest& req) const = 0;
  // Asks for a signed upload link, then streams data to it (length not announced, no
  // credentials, no retry). size is the length of data: it sets the upload's time limit.
  virtual Status Import(const Context& ctx, const std::string& filename,
                        const std::string& deviceID, const std::string& contentID, Reader& data,
                        int64_t size) const = 0;
};

// The detail of an error that is the platform's answer with a status other than the
// operation's success: callers that must tell one status from another find it with
// findDetail<UnexpectedStatus>.
struct UnexpectedStatus {
  int status = 0;
};

// Time limits of whole requests (see http/deadline.h). A GET's retries run within its
// limit.
using http::RequestDeadlines;
using http::transferDeadline;

// Settings beyond the four of NewConsoleClient; the defaults are the agent's.
struct ClientOptions {
  TransportLimits limits;
  RetryPause retryPause = contextPause;
  RequestDeadlines deadlines;
};

// The two header values of a role: {Authorization, User-Agent}.
std::pair<std::string, std::string> credentialHeaders(const ClientRole& role,
                                                      const std::string& version,
                                                      const std::string& token);

// Builds the client; makes no request and cannot fail. The base URL is used as given:
// request paths are appended to it.
std::shared_ptr<const Client> NewConsoleClient(const ClientRole& role, const std::string& url,
                                               const std::string& version, const std::string& token,
                                               ClientOptions options = {});

// A text as one URL path segment: letters, digits, "-_.~" and ":@&=+$" stay, every other
// byte becomes "%XX" (uppercase hexadecimal).
std::string escapePathSegment(std::string_view s);

}  // namespace tarnwick::platform
