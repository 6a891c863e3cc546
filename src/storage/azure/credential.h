// Azure token credentials for the Blob service, the part of Azure's default chain that
// edge machines use: a client secret from the environment, workload identity (a
// federated token file) and managed identity (App Service style IDENTITY_ENDPOINT, else
// the instance metadata endpoint). Each credential caches its token until shortly
// before it expires. Credentials are safe for concurrent use. No token or secret ever
// appears in an error or a log line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/token.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage::azure {

// The scope of a token for Azure Storage.
inline constexpr const char* kStorageScope = "https://storage.azure.com/.default";
inline constexpr const char* kStorageResource = "https://storage.azure.com";

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual Result<http::AccessToken> getToken(const Context& ctx) = 0;
  virtual std::string name() const = 0;
};

// The environment the credentials read, as a map so that tests can supply their own.
using http::Environment;
using http::processEnvironment;

// Microsoft Entra ID client credentials: a client secret, or a federated token read
// from a file at every exchange (workload identity).
class ClientCredential final : public TokenCredential {
 public:
  struct Options {
    std::string authorityHost;  // "https://login.microsoftonline.com/" by default
    std::string tenantID;
    std::string clientID;
    std::string clientSecret;        // client secret flow when set
    std::string federatedTokenFile;  // workload identity otherwise
  };
  ClientCredential(Options options, std::shared_ptr<http::Client> client);
  Result<http::AccessToken> getToken(const Context& ctx) override;
  std::string name() const override;

 private:
  Result<http::AccessToken> fetch(const Context& ctx);
  Options options_;
  std::shared_ptr<http::Client> client_;
  http::TokenCache cache_;
};

// Managed identity: IDENTITY_ENDPOINT with IDENTITY_HEADER when both are set, else the
// instance metadata endpoint (AZURE_POD_IDENTITY_AUTHORITY_HOST moves it).
class ManagedIdentityCredential final : public TokenCredential {
 public:
  struct Options {
    std::string identityEndpoint;
    std::string identityHeader;
    std::string imdsHost;  // "http://169.254.169.254" by default
    std::string clientID;  // a user-assigned identity, optional
  };
  ManagedIdentityCredential(Options options, std::shared_ptr<http::Client> client);
  Result<http::AccessToken> getToken(const Context& ctx) override;
  std::string name() const override { return "ManagedIdentityCredential"; }

 private:
  Result<http::AccessToken> fetch(const Context& ctx);
  Options options_;
  std::shared_ptr<http::Client> client_;
  http::TokenCache cache_;
};

// Tries its credentials in order; the first that yields a token is used from then on.
class ChainedTokenCredential final : public TokenCredential {
 public:
  explicit ChainedTokenCredential(std::vector<std::unique_ptr<TokenCredential>> sources);
  Result<http::AccessToken> getToken(const Context& ctx) override;
  std::string name() const override { return "DefaultAzureCredential"; }

 private:
  std::vector<std::unique_ptr<TokenCredential>> sources_;
  std::mutex mu_;                      // guards chosen_
  TokenCredential* chosen_ = nullptr;  // the source that worked, once one has
};

// The chain from the environment: client secret (AZURE_TENANT_ID, AZURE_CLIENT_ID,
// AZURE_CLIENT_SECRET, AZURE_AUTHORITY_HOST), workload identity (AZURE_FEDERATED_TOKEN_FILE
// with tenant and client), managed identity. Fails only on unusable settings.
Result<std::unique_ptr<TokenCredential>> NewDefaultAzureCredential(
    const Environment& env, std::shared_ptr<http::Client> client);

}  // namespace tarnwick::storage::azure
