// Google credentials for Cloud Storage: a service account key file (a signed JWT
// exchanged for an access token), an authorized user file (a refresh token) and the
// metadata server, found as the client libraries find them
// (GOOGLE_APPLICATION_CREDENTIALS, the gcloud default file, then the metadata server).
// Tokens are cached until shortly before they expire. Safe for concurrent use; no token,
// key or secret ever appears in an error or a log line.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "http/token.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage::gcs {

inline constexpr const char* kStorageScope =
    "https://www.googleapis.com/auth/devstorage.full_control";

// The RSA-SHA256 signature of data with a PEM private key.
Result<std::string> rsaSha256Sign(const std::string& pemKey, std::string_view data);
// Base64 with the URL alphabet and no padding, as JWTs use.
std::string base64URL(std::string_view data);

// A service account's signing identity (for signed URLs).
struct ServiceAccountKey {
  std::string clientEmail;
  std::string privateKey;  // PEM
  std::string privateKeyID;
  std::string tokenURI;
};

class GoogleCredential {
 public:
  virtual ~GoogleCredential() = default;
  virtual Result<http::AccessToken> getToken(const Context& ctx) = 0;
  // The key signed URLs are made with, when the credential holds one.
  virtual const ServiceAccountKey* signingKey() const { return nullptr; }
};

using http::Environment;

// Reads a credentials file: "service_account" or "authorized_user".
Result<std::unique_ptr<GoogleCredential>> credentialFromFile(const std::string& path,
                                                             std::shared_ptr<http::Client> client);
// The metadata server's default service account (GCE_METADATA_HOST moves it).
std::unique_ptr<GoogleCredential> metadataServerCredential(const Environment& env,
                                                           std::shared_ptr<http::Client> client);
// GOOGLE_APPLICATION_CREDENTIALS, else $HOME/.config/gcloud/application_default_credentials.json,
// else the metadata server.
Result<std::unique_ptr<GoogleCredential>> defaultCredential(const Environment& env,
                                                            std::shared_ptr<http::Client> client);

}  // namespace tarnwick::storage::gcs
