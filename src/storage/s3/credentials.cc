/*
 * Finds AWS credentials, region and endpoints from the environment, the shared config files and
 * HTTP services. DefaultCredentialsChain::get hands out cached keys and, shortly before they
 * expire, calls resolve, which tries environment keys, a web identity token, the profile, the
 * container endpoint and the instance metadata service in that order. A source that is fully
 * configured but fails ends the search with its error, while an absent one is passed over.
 * Settings are read through an EnvLookup, for which an unset variable and an empty one are the
 * same.
 */
#include "storage/s3/credentials.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "storage/s3/credential_process.h"
#include "storage/s3/xml.h"
#include "util/format.h"
#include "util/json_text.h"

namespace tarnwick::storage::s3 {

namespace {

// The margin before expiration at which keys count as stale, so that requests are not signed with
// keys about to lapse: keys valid until 12:00 are renewed from 11:55 on.
constexpr auto kRenewBefore = std::chrono::minutes(5);
constexpr const char* kContainerHost = "http://169.254.170.2";
constexpr const char* kMetadataHost = "http://169.254.169.254";

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A missing file and an empty one both give an empty string, so profileSettings needs no check for
// files that do not exist.
std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string homeFile(const EnvLookup& env, const char* var, const char* rel) {
  std::string path = env(var);
  if (!path.empty()) return path;
  std::string home = env("HOME");
  return home.empty() ? std::string() : home + "/" + rel;
}

std::string profileName(const EnvLookup& env) {
  std::string p = env("AWS_PROFILE");
  if (p.empty()) p = env("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

std::optional<TimedCredentials> fromSettings(const std::map<std::string, std::string>& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) {
    return std::nullopt;
  }
  TimedCredentials out;
  out.creds.accessKeyId = id->second;
  out.creds.secretAccessKey = secret->second;
  if (auto tok = s.find("aws_session_token"); tok != s.end()) out.creds.sessionToken = tok->second;
  return out;
}

bool expiresSoon(const TimedCredentials& c) {
  return c.expiration && std::chrono::system_clock::now() + kRenewBefore >= *c.expiration;
}

std::optional<std::chrono::system_clock::time_point> parseExpiration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = parseTimestamp(text);
  if (!t.ok()) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

std::string setting(const std::map<std::string, std::string>& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Refuses the profile sources this agent cannot use, naming them; nullopt otherwise.
std::optional<Error> unsupportedProfileSource(const std::string& profile,
                                              const std::map<std::string, std::string>& s) {
  for (const auto& [key, value] : s) {
    if (key.rfind("sso_", 0) == 0) {
      return Error(
          sprintf("AWS profile %s signs in through IAM Identity Center (%s), which this "
                  "agent does not support; give the profile keys, a "
                  "web_identity_token_file or a credential_process instead",
                  profile, key));
    }
  }
  if (!setting(s, "role_arn").empty() && !setting(s, "source_profile").empty()) {
    return Error(
        sprintf("AWS profile %s assumes a role from source_profile, which this agent "
                "does not support; give the profile keys, a web_identity_token_file or "
                "a credential_process instead",
                profile));
  }
  return std::nullopt;
}

}  // namespace

EnvLookup processEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

// Copies the variables once, so later lookups do not touch the process environment and cannot race
// with a setenv in another thread. The copying itself must run while nothing changes the
// environment.
EnvLookup snapshotEnv() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // Lookups of names outside this filter come back empty, so code that needs another variable
    // must widen it here. The value starts after the first '=' and may hold more of them.
    if (name.rfind("AWS_", 0) == 0 || name == "HOME") vars[name] = entry.substr(eq + 1);
  }
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Maps section names to their keys and values. Settings before the first section are dropped, a
// repeated section adds to the earlier one, and the last value of a repeated key wins.
IniFile parseIni(std::string_view text) {
  IniFile out;
  std::string section;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(std::string_view(line).substr(1, line.size() - 2));
      out[section];
      continue;
    }
    // Splits at the first '=', so credential_process = prog --k=v keeps prog --k=v as its value.
    size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    out[section][trim(std::string_view(line).substr(0, eq))] =
        trim(std::string_view(line).substr(eq + 1));
  }
  return out;
}

std::map<std::string, std::string> profileSettings(const EnvLookup& env) {
  std::string profile = profileName(env);
  std::map<std::string, std::string> out;
  IniFile config = parseIni(readFileText(homeFile(env, "AWS_CONFIG_FILE", ".aws/config")));
  // The config file prefixes names other than default: for AWS_PROFILE=dev the section is [profile
  // dev] there and plain [dev] in the credentials file.
  std::string configSection = profile == "default" ? "default" : "profile " + profile;
  if (auto it = config.find(configSection); it != config.end()) out = it->second;
  // The credentials file wins over the config file for the same key.
  IniFile creds =
      parseIni(readFileText(homeFile(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials")));
  if (auto it = creds.find(profile); it != creds.end()) {
    for (const auto& [k, v] : it->second)
      out[k] = v;
  }
  return out;
}

std::string resolveRegion(const EnvLookup& env) {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = env(var); !r.empty()) return r;
  }
  auto s = profileSettings(env);
  auto it = s.find("region");
  return it == s.end() ? std::string() : it->second;
}

// The S3 variable wins over the general one. Trailing slashes are removed, so a path that starts
// with a slash can be appended without doubling it.
std::string endpointOverride(const EnvLookup& env) {
  std::string url = env("AWS_ENDPOINT_URL_S3");
  if (url.empty()) url = env("AWS_ENDPOINT_URL");
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

// Reads the JSON answer of both the container endpoint and the instance metadata service, where
// the session token is called Token, not SessionToken as in a credential_process answer.
Result<TimedCredentials> parseCredentialsDocument(std::string_view json) {
  auto doc = parseJSON(json);
  if (!doc.ok()) return Fail(errorf("malformed credentials document: %w", doc.error()));
  const auto& j = *doc;
  auto text = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  // Checked first, so that a refusal is reported by its code and not as missing keys; an answer
  // without Code passes.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(errorf("credentials endpoint answered with code %s", code));
  }
  TimedCredentials out;
  out.creds.accessKeyId = text("AccessKeyId");
  out.creds.secretAccessKey = text("SecretAccessKey");
  out.creds.sessionToken = text("Token");
  out.expiration = parseExpiration(text("Expiration"));
  if (out.creds.accessKeyId.empty() || out.creds.secretAccessKey.empty()) {
    return Fail("credentials document lacks AccessKeyId or SecretAccessKey");
  }
  return out;
}

DefaultCredentialsChain::DefaultCredentialsChain(EnvLookup env)
    : env_(std::move(env)),
      http_(http::ClientOptions{
          std::chrono::seconds(2), 1, std::chrono::seconds(5), {}, 1024 * 1024}) {}

Result<Credentials> DefaultCredentialsChain::get(const Context& ctx) {
  // The lock stays held during resolve, so callers that arrive together wait for one fetch and
  // share its keys. If it fails, cached_ is left as it was and the next caller tries again.
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && !expiresSoon(*cached_)) return cached_->creds;
  TW_ASSIGN_OR_RETURN(TimedCredentials fresh, resolve(ctx));
  cached_ = fresh;
  return fresh.creds;
}

Result<TimedCredentials> DefaultCredentialsChain::resolve(const Context& ctx) {
  std::string id = env_("AWS_ACCESS_KEY_ID");
  if (id.empty()) id = env_("AWS_ACCESS_KEY");
  std::string secret = env_("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) secret = env_("AWS_SECRET_KEY");
  // Half a pair is ignored and the search goes on. These keys carry no expiration, so once cached
  // they are not resolved again.
  if (!id.empty() && !secret.empty()) {
    return TimedCredentials{Credentials{id, secret, env_("AWS_SESSION_TOKEN")}, std::nullopt};
  }
  if (std::string file = env_("AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
    if (std::string role = env_("AWS_ROLE_ARN"); !role.empty()) {
      return fromWebIdentity(ctx, file, role, env_("AWS_ROLE_SESSION_NAME"));
    }
  }
  auto settings = profileSettings(env_);
  if (!settings.empty()) {
    auto fromFile = fromProfile(ctx, settings);
    // An error stops the chain here, while empty keys mean that the profile yielded no usable
    // source, and the search goes on.
    if (!fromFile.ok() || !fromFile->creds.accessKeyId.empty()) return fromFile;
  }
  if (!env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !env_("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    return fromContainer(ctx);
  }
  // With the service disabled the search ends here, before any request that might have to time out
  // on a machine without it.
  if (env_("AWS_EC2_METADATA_DISABLED") == "true") {
    return Fail("no AWS credentials found in the environment, shared files or container");
  }
  auto imds = fromInstanceMetadata(ctx);
  if (!imds.ok()) return Fail(errorf("no AWS credentials found: %w", imds.error()));
  return imds;
}

// Keys, a web identity token or a credential_process from the profile; empty keys when
// it has none of them.
Result<TimedCredentials> DefaultCredentialsChain::fromProfile(
    const Context& ctx, const std::map<std::string, std::string>& settings) {
  if (auto keys = fromSettings(settings)) return *keys;
  std::string profile = profileName(env_);
  std::string tokenFile = setting(settings, "web_identity_token_file");
  if (!tokenFile.empty() && !setting(settings, "role_arn").empty()) {
    return fromWebIdentity(ctx, tokenFile, setting(settings, "role_arn"),
                           setting(settings, "role_session_name"));
  }
  if (std::string command = setting(settings, "credential_process"); !command.empty()) {
    auto creds = credentialsFromProcess(ctx, command);
    if (!creds.ok()) {
      return Fail(
          errorf("failed to get credentials of AWS profile %s: %w", profile, creds.error()));
    }
    return creds;
  }
  // Asked last, so a profile with sso_ settings still works when it also has keys, a complete web
  // identity setup or a credential_process.
  if (auto refused = unsupportedProfileSource(profile, settings)) return Fail(*refused);
  return TimedCredentials{};
}

// An explicit endpoint wins over the region. Region eu-west-1 gives the regional host with that
// name in it; with no region the global host is used.
std::string stsEndpoint(const EnvLookup& env) {
  std::string url = env("AWS_ENDPOINT_URL_STS");
  if (url.empty()) url = env("AWS_ENDPOINT_URL");
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  if (!url.empty()) return url;
  std::string region = resolveRegion(env);
  return region.empty() ? "https://sts.amazonaws.com" : "https://sts." + region + ".amazonaws.com";
}

// The values are encoded because a raw '&' or '+' would be read as a separator or a space in a
// form body.
std::string webIdentityRequestBody(const std::string& roleArn, const std::string& sessionName,
                                   const std::string& token) {
  return "Action=AssumeRoleWithWebIdentity&RoleArn=" + uriEncode(roleArn, true) +
         "&RoleSessionName=" + uriEncode(sessionName, true) +
         "&Version=2011-06-15&WebIdentityToken=" + uriEncode(token, true);
}

// Turns an STS answer into keys. The body is parsed before the status is looked at, since errors
// come as XML too; a failed status with an unreadable body still reports its number.
Result<TimedCredentials> parseWebIdentityAnswer(long status, std::string_view body) {
  auto doc = parseXml(body);
  if (status != 200) {
    std::string detail;
    if (doc.ok()) {
      // With status 403, Code AccessDenied and Message "no", the error ends in "status 403:
      // AccessDenied: no".
      const XmlElement* err = doc->child("Error");
      if (err != nullptr) detail = ": " + err->childText("Code") + ": " + err->childText("Message");
    }
    return Fail(errorf("sts AssumeRoleWithWebIdentity: status %d%s", status, detail));
  }
  if (!doc.ok()) return Fail(errorf("sts AssumeRoleWithWebIdentity: %w", doc.error()));
  const XmlElement* result = doc->child("AssumeRoleWithWebIdentityResult");
  const XmlElement* creds = result ? result->child("Credentials") : nullptr;
  if (creds == nullptr) return Fail("sts AssumeRoleWithWebIdentity: answer lacks Credentials");
  TimedCredentials out;
  out.creds.accessKeyId = creds->childText("AccessKeyId");
  out.creds.secretAccessKey = creds->childText("SecretAccessKey");
  out.creds.sessionToken = creds->childText("SessionToken");
  out.expiration = parseExpiration(creds->childText("Expiration"));
  if (out.creds.accessKeyId.empty() || out.creds.secretAccessKey.empty()) {
    return Fail("sts AssumeRoleWithWebIdentity: answer lacks AccessKeyId or SecretAccessKey");
  }
  return out;
}

// Exchanges the token for role keys at STS. The request is not signed: the token itself proves the
// identity, so no AWS keys are needed beforehand.
Result<TimedCredentials> DefaultCredentialsChain::fromWebIdentity(const Context& ctx,
                                                                  const std::string& tokenFile,
                                                                  const std::string& roleArn,
                                                                  std::string sessionName) {
  // Read at every exchange: the file is rotated by whoever issues the tokens.
  std::string token = trim(readFileText(tokenFile));
  if (token.empty()) {
    return Fail(errorf("failed to read web identity token file %s (missing or empty)", tokenFile));
  }
  if (sessionName.empty()) {
    // STS requires a session name, so one is made from the seconds since 1970, such as
    // tarnwick-agent-1700000000.
    sessionName =
        sprintf("tarnwick-agent-%d", std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  }
  std::string body = webIdentityRequestBody(roleArn, sessionName, token);
  http::Request req{"POST",
                    stsEndpoint(env_) + "/",
                    {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Accept", "application/xml"}},
                    body};
  auto resp = http_.send(ctx, req);
  if (!resp.ok()) {
    return Fail(errorf("failed to assume role %s with web identity: %w", roleArn, resp.error()));
  }
  auto creds = parseWebIdentityAnswer(resp->status, resp->body);
  if (!creds.ok()) {
    return Fail(errorf("failed to assume role %s with web identity: %w", roleArn, creds.error()));
  }
  return creds;
}

Result<TimedCredentials> DefaultCredentialsChain::fromContainer(const Context& ctx) {
  std::string rel = env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  http::Request req;
  // The relative form wins when both are set. It is joined to the host without a separator, so it
  // must begin with a slash.
  req.url =
      rel.empty() ? env_("AWS_CONTAINER_CREDENTIALS_FULL_URI") : std::string(kContainerHost) + rel;
  std::string token = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The file takes precedence over the variable and is read at each fetch, so a rotated token is
  // picked up. If it yields nothing, no Authorization header is sent.
  if (std::string file = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    token = trim(readFileText(file));
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  auto resp = http_.send(ctx, req);
  if (!resp.ok()) return Fail(errorf("failed to get container credentials: %w", resp.error()));
  if (resp->status != 200) {
    return Fail(errorf("failed to get container credentials: status %d", resp->status));
  }
  return parseCredentialsDocument(resp->body);
}

// Makes three requests that build on each other: a PUT for a session token, a GET for the role
// name and a GET for that role's keys. Both GETs must carry the token, so a failure at any step
// ends the lookup.
Result<TimedCredentials> DefaultCredentialsChain::fromInstanceMetadata(const Context& ctx) {
  std::string base = env_("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kMetadataHost;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  auto token = http_.send(
      ctx,
      {"PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
  if (!token.ok()) return Fail(errorf("failed to get instance metadata token: %w", token.error()));
  if (token->status != 200) {
    return Fail(errorf("failed to get instance metadata token: status %d", token->status));
  }
  std::pair<std::string, std::string> auth{"X-aws-ec2-metadata-token", token->body};
  std::string credsPath = base + "/latest/meta-data/iam/security-credentials/";
  auto role = http_.send(ctx, {"GET", credsPath, {auth}});
  if (!role.ok()) return Fail(errorf("failed to get instance role: %w", role.error()));
  // Takes the first line: a body of my-role followed by a newline gives my-role. Without a newline
  // find returns npos, and substr takes the whole body.
  std::string roleName = trim(role->body.substr(0, role->body.find('\n')));
  // An empty name is refused even with status 200, as the next request would otherwise go to the
  // role listing again.
  if (role->status != 200 || roleName.empty()) {
    return Fail(errorf("failed to get instance role: status %d", role->status));
  }
  auto doc = http_.send(ctx, {"GET", credsPath + roleName, {auth}});
  if (!doc.ok()) return Fail(errorf("failed to get instance credentials: %w", doc.error()));
  if (doc->status != 200) {
    return Fail(errorf("failed to get instance credentials: status %d", doc->status));
  }
  return parseCredentialsDocument(doc->body);
}

}  // namespace tarnwick::storage::s3
