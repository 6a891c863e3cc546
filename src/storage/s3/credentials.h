// Where the "aws" provider finds its region and credentials, in the order the AWS SDKs
// use on robots and edge servers: keys in the environment, a web identity token in the
// environment (exchanged at STS by AssumeRoleWithWebIdentity), the shared credentials
// and config files (with AWS_PROFILE: keys, a web identity token, or a
// credential_process), container credentials, then the instance metadata service
// (IMDSv2, token first). Profiles that sign in through IAM Identity Center (sso_*) or
// assume a role from a source_profile are refused with an error that says so.
// Temporary credentials are cached and renewed before they expire. Secrets never appear
// in errors or logs. CredentialsProvider is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.h"
#include "storage/s3/sigv4.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage::s3 {

// Reads one environment variable; "" when unset. Injectable for tests.
using EnvLookup = std::function<std::string(const std::string& name)>;
EnvLookup processEnv();
// A copy of the process's AWS_* variables and HOME as they are now, so that a client
// keeps the settings it was built with.
EnvLookup snapshotEnv();

// The sections of an INI-style AWS file: section name -> key -> value. Section names
// are kept as written ("default", "profile dev").
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile parseIni(std::string_view text);

// The profile's settings from the credentials file and the config file (where it is
// "[profile NAME]", or "[default]").
std::map<std::string, std::string> profileSettings(const EnvLookup& env);

// The region: AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region"; "" if none.
std::string resolveRegion(const EnvLookup& env);

// The S3 endpoint override: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL; "" if none.
std::string endpointOverride(const EnvLookup& env);

struct TimedCredentials {
  Credentials creds;
  std::optional<std::chrono::system_clock::time_point> expiration;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> get(const Context& ctx) = 0;
};

// Always the same keys (the S3-compatible provider's static keys).
class StaticCredentials final : public CredentialsProvider {
 public:
  explicit StaticCredentials(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> get(const Context&) override { return creds_; }

 private:
  const Credentials creds_;
};

// The SDKs' default chain, resolved at the first request and cached; temporary
// credentials are fetched again five minutes before they expire.
class DefaultCredentialsChain final : public CredentialsProvider {
 public:
  explicit DefaultCredentialsChain(EnvLookup env);
  Result<Credentials> get(const Context& ctx) override;

 private:
  Result<TimedCredentials> resolve(const Context& ctx);
  Result<TimedCredentials> fromProfile(const Context& ctx,
                                       const std::map<std::string, std::string>& settings);
  Result<TimedCredentials> fromWebIdentity(const Context& ctx, const std::string& tokenFile,
                                           const std::string& roleArn, std::string sessionName);
  Result<TimedCredentials> fromContainer(const Context& ctx);
  Result<TimedCredentials> fromInstanceMetadata(const Context& ctx);

  const EnvLookup env_;
  http::Client http_;
  std::mutex mu_;
  std::optional<TimedCredentials> cached_;  // guarded by mu_
};

// Parses the JSON document of the container and instance metadata endpoints.
Result<TimedCredentials> parseCredentialsDocument(std::string_view json);

// Where AssumeRoleWithWebIdentity goes: AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL,
// else STS in the region (the global endpoint when no region is set).
std::string stsEndpoint(const EnvLookup& env);

// The form-encoded body of an AssumeRoleWithWebIdentity request.
std::string webIdentityRequestBody(const std::string& roleArn, const std::string& sessionName,
                                   const std::string& token);

// Parses STS's answer to AssumeRoleWithWebIdentity: the credentials of a 200, else an
// error with the service's code and message.
Result<TimedCredentials> parseWebIdentityAnswer(long status, std::string_view body);

}  // namespace tarnwick::storage::s3
