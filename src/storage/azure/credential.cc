/*
 * Obtains OAuth bearer tokens for Azure Storage. NewDefaultAzureCredential turns environment
 * settings into an ordered chain of sources, and the chain's getToken asks them in turn until one
 * answers. ClientCredential and ManagedIdentityCredential share one shape: getToken goes through
 * the object's token cache, whose callback is fetch, and fetch builds one HTTP request and hands
 * the reply to parseTokenResponse. The chain keeps no token itself, only a pointer to the source
 * that worked.
 */
#include "storage/azure/credential.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "util/format.h"

namespace tarnwick::storage::azure {

namespace {

constexpr const char* kDefaultAuthority = "https://login.microsoftonline.com/";
constexpr const char* kDefaultIMDS = "http://169.254.169.254";

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  return s;
}

// Tenant IDs become a path segment of the token address: letters, digits, "-" and ".".
bool validTenant(const std::string& tenant) {
  // An empty tenant would leave an empty path segment in the token address, so it fails here too.
  // A "/" or "?" is refused because it would change which address is requested.
  if (tenant.empty()) return false;
  // The unsigned char matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (unsigned char c : tenant) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

std::string get(const Environment& env, const char* name) {
  auto it = env.find(name);
  // An unset variable and one set to nothing both come back as "", so callers test only for empty.
  return it == env.end() ? "" : it->second;
}

}  // namespace

ClientCredential::ClientCredential(Options options, std::shared_ptr<http::Client> client)
    : options_(std::move(options)), client_(std::move(client)) {
  if (options_.authorityHost.empty()) options_.authorityHost = kDefaultAuthority;
}

std::string ClientCredential::name() const {
  // A non-empty secret is what selects the flow, here and in fetch, so the name in error messages
  // matches the flow that ran.
  return options_.clientSecret.empty() ? "WorkloadIdentityCredential" : "ClientSecretCredential";
}

Result<http::AccessToken> ClientCredential::getToken(const Context& ctx) {
  // fetch is reached only through the cache, so code that needs a token should call getToken
  // instead of fetch.
  return cache_.get(ctx, [this](const Context& c) { return fetch(c); });
}

Result<http::AccessToken> ClientCredential::fetch(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"client_id", options_.clientID},
      {"scope", kStorageScope},
      {"grant_type", "client_credentials"},
  };
  if (!options_.clientSecret.empty()) {
    form.emplace_back("client_secret", options_.clientSecret);
  } else {
    // The file is opened on each fetch, not once at construction, so a token rotated on disk is
    // picked up at the next exchange.
    std::ifstream in(options_.federatedTokenFile);
    std::stringstream assertion;
    assertion << in.rdbuf();
    if (!in || assertion.str().empty()) {
      return Fail(errorf("%s: failed to read the federated token file %s", name(),
                         options_.federatedTokenFile));
    }
    std::string text = assertion.str();
    // Token files often end with a line break, which is not part of the assertion: "abc\r\n" is
    // sent as "abc".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    form.emplace_back("client_assertion_type",
                      "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    form.emplace_back("client_assertion", text);
  }
  http::Request req;
  req.method = "POST";
  // Trimming first gives exactly one "/" before the tenant, whether or not the configured host
  // ends with one. The tenant is inserted unescaped and relies on the validTenant check made when
  // the chain is built.
  req.url =
      withoutTrailingSlash(options_.authorityHost) + "/" + options_.tenantID + "/oauth2/v2.0/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = http::formEncode(form);
  auto resp = client_->send(ctx, std::move(req));
  if (!resp.ok()) return Fail(errorf("%s: %w", name(), resp.error()));
  return http::parseTokenResponse(*resp, name());
}

ManagedIdentityCredential::ManagedIdentityCredential(Options options,
                                                     std::shared_ptr<http::Client> client)
    : options_(std::move(options)), client_(std::move(client)) {
  if (options_.imdsHost.empty()) options_.imdsHost = kDefaultIMDS;
}

Result<http::AccessToken> ManagedIdentityCredential::getToken(const Context& ctx) {
  return cache_.get(ctx, [this](const Context& c) { return fetch(c); });
}

Result<http::AccessToken> ManagedIdentityCredential::fetch(const Context& ctx) {
  http::Request req;
  std::string clientParam =
      options_.clientID.empty() ? "" : "&client_id=" + http::urlEscape(options_.clientID);
  std::string resource = http::urlEscape(kStorageResource);
  // Both settings are needed to take this branch; with only one of them the request goes to the
  // metadata host. The endpoint is used as given, with the query appended directly.
  if (!options_.identityEndpoint.empty() && !options_.identityHeader.empty()) {
    req.url =
        options_.identityEndpoint + "?api-version=2019-08-01&resource=" + resource + clientParam;
    req.headers = {{"X-IDENTITY-HEADER", options_.identityHeader}};
  } else {
    req.url = withoutTrailingSlash(options_.imdsHost) +
              "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + resource +
              clientParam;
    // The instance metadata service rejects token requests that lack this header.
    req.headers = {{"Metadata", "true"}};
  }
  auto resp = client_->send(ctx, std::move(req));
  if (!resp.ok()) return Fail(errorf("%s: %w", name(), resp.error()));
  return http::parseTokenResponse(*resp, name());
}

ChainedTokenCredential::ChainedTokenCredential(
    std::vector<std::unique_ptr<TokenCredential>> sources)
    : sources_(std::move(sources)) {}

Result<http::AccessToken> ChainedTokenCredential::getToken(const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (chosen_ != nullptr) return chosen_->getToken(ctx);
  }
  std::vector<std::string> failures;
  // The lock is not held while probing, so several tasks may probe at once on first use; each
  // stores a source that has just given it a token.
  for (auto& source : sources_) {
    auto token = source->getToken(ctx);
    if (token.ok()) {
      std::lock_guard<std::mutex> g(mu_);
      // The raw pointer stays valid because sources_ owns the object and is not changed after
      // construction. From here on, an error from this source is returned as it is, without trying
      // the others.
      chosen_ = source.get();
      return token;
    }
    failures.push_back(token.error().message());
    // Once the context is done, later sources are not asked; the failures gathered so far still go
    // into the error.
    if (ctx.done()) break;
  }
  std::string text = "DefaultAzureCredential: failed to acquire a token";
  for (const std::string& f : failures)
    text += "; " + f;
  return Fail(Error(text));
}

Result<std::unique_ptr<TokenCredential>> NewDefaultAzureCredential(
    const Environment& env, std::shared_ptr<http::Client> client) {
  std::vector<std::unique_ptr<TokenCredential>> sources;
  std::string tenant = get(env, "AZURE_TENANT_ID");
  std::string clientID = get(env, "AZURE_CLIENT_ID");
  std::string authority = get(env, "AZURE_AUTHORITY_HOST");
  bool wantsClient =
      !get(env, "AZURE_CLIENT_SECRET").empty() || !get(env, "AZURE_FEDERATED_TOKEN_FILE").empty();
  // The tenant is checked only when a secret or token file is set, since managed identity doesn't
  // use it. A missing tenant is no error: the client sources are just left out.
  if (wantsClient && !tenant.empty() && !validTenant(tenant)) {
    return Fail(errorf("invalid AZURE_TENANT_ID %q: only letters, digits, '-' and '.' are allowed",
                       tenant));
  }
  if (!get(env, "AZURE_CLIENT_SECRET").empty() && !tenant.empty() && !clientID.empty()) {
    sources.push_back(std::make_unique<ClientCredential>(
        ClientCredential::Options{authority, tenant, clientID, get(env, "AZURE_CLIENT_SECRET"), ""},
        client));
  }
  if (!get(env, "AZURE_FEDERATED_TOKEN_FILE").empty() && !tenant.empty() && !clientID.empty()) {
    sources.push_back(std::make_unique<ClientCredential>(
        ClientCredential::Options{authority, tenant, clientID, "",
                                  get(env, "AZURE_FEDERATED_TOKEN_FILE")},
        client));
  }
  // Added unconditionally and last, so the chain is never empty and explicit client settings are
  // tried first. A client ID set for the other flows also selects the identity here.
  sources.push_back(std::make_unique<ManagedIdentityCredential>(
      ManagedIdentityCredential::Options{get(env, "IDENTITY_ENDPOINT"), get(env, "IDENTITY_HEADER"),
                                         get(env, "AZURE_POD_IDENTITY_AUTHORITY_HOST"), clientID},
      client));
  return std::unique_ptr<TokenCredential>(
      std::make_unique<ChainedTokenCredential>(std::move(sources)));
}

}  // namespace tarnwick::storage::azure
