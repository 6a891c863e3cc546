/*
 * Obtains OAuth access tokens for Google Cloud Storage and makes RSA-SHA256 signatures.
 * defaultCredential picks a source from the environment and builds one of three credential
 * classes; no token request is made until getToken is called. Each class hands its TokenCache a
 * function that makes one token request, and http::parseTokenResponse reads the answer. The
 * service account class also signs its own token request through rsaSha256Sign and is the one that
 * exposes a key for signed URLs.
 */
#include "storage/gcs/credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/format.h"
#include "util/hash.h"
#include "util/json_text.h"

namespace tarnwick::storage::gcs {

namespace {

constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";
constexpr const char* kDefaultMetadataHost = "metadata.google.internal";

// An unset variable and an empty one both give "", so callers treat them alike.
std::string get(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

Result<http::AccessToken> exchange(const Context& ctx, http::Client& client, const std::string& url,
                                   const std::string& form, std::string_view what) {
  http::Request req{"POST", url,     {{"Content-Type", "application/x-www-form-urlencoded"}},
                    form,   nullptr, -1};
  auto resp = client.send(ctx, std::move(req));
  if (!resp.ok()) return Fail(errorf("%s: %w", what, resp.error()));
  return http::parseTokenResponse(*resp, what);
}

class ServiceAccountCredential final : public GoogleCredential {
 public:
  ServiceAccountCredential(ServiceAccountKey key, std::shared_ptr<http::Client> client)
      : key_(std::move(key)), client_(std::move(client)) {}

  Result<http::AccessToken> getToken(const Context& ctx) override {
    // The request runs under the context that the cache passes in as c. A new assertion is signed
    // for each request, since its issue and expiry times are part of the signed text.
    return cache_.get(ctx, [this](const Context& c) -> Result<http::AccessToken> {
      TW_ASSIGN_OR_RETURN(std::string jwt, assertion());
      std::string form = http::formEncode(
          {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}});
      return exchange(c, *client_, key_.tokenURI, form, "service account token exchange");
    });
  }
  // Points into this object, so the pointer is good only as long as the credential lives.
  const ServiceAccountKey* signingKey() const override { return &key_; }

 private:
  // Builds header.claims.signature, each part in base64URL. The signature covers the encoded text
  // of the first two parts, so that very string has to be the one that is sent.
  Result<std::string> assertion() const {
    int64_t now = unixNanos(nowUTC()) / 1000000000;
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_.privateKeyID}};
    // JWT times are whole seconds: with now at 1709622489, exp is 1709626089, one hour later. The
    // audience is the same token address that the form is posted to.
    nlohmann::ordered_json claims = {{"iss", key_.clientEmail},
                                     {"scope", kStorageScope},
                                     {"aud", key_.tokenURI},
                                     {"iat", now},
                                     {"exp", now + 3600}};
    std::string signingInput = base64URL(header.dump()) + "." + base64URL(claims.dump());
    auto sig = rsaSha256Sign(key_.privateKey, signingInput);
    if (!sig.ok()) return Fail(errorf("failed to sign the token request: %w", sig.error()));
    return signingInput + "." + base64URL(*sig);
  }

  ServiceAccountKey key_;
  std::shared_ptr<http::Client> client_;
  http::TokenCache cache_;
};

class AuthorizedUserCredential final : public GoogleCredential {
 public:
  AuthorizedUserCredential(std::string clientID, std::string clientSecret, std::string refreshToken,
                           std::string tokenURI, std::shared_ptr<http::Client> client)
      : clientID_(std::move(clientID)),
        clientSecret_(std::move(clientSecret)),
        refreshToken_(std::move(refreshToken)),
        tokenURI_(std::move(tokenURI)),
        client_(std::move(client)) {}

  Result<http::AccessToken> getToken(const Context& ctx) override {
    // The refresh token is exchanged as it stands, with no signing. The base class's null
    // signingKey stays in force, so this credential cannot make signed URLs.
    return cache_.get(ctx, [this](const Context& c) {
      std::string form = http::formEncode({{"grant_type", "refresh_token"},
                                           {"client_id", clientID_},
                                           {"client_secret", clientSecret_},
                                           {"refresh_token", refreshToken_}});
      return exchange(c, *client_, tokenURI_, form, "authorized user token refresh");
    });
  }

 private:
  std::string clientID_, clientSecret_, refreshToken_, tokenURI_;
  std::shared_ptr<http::Client> client_;
  http::TokenCache cache_;
};

class MetadataServerCredential final : public GoogleCredential {
 public:
  MetadataServerCredential(std::string host, std::shared_ptr<http::Client> client)
      : host_(std::move(host)), client_(std::move(client)) {}

  Result<http::AccessToken> getToken(const Context& ctx) override {
    return cache_.get(ctx, [this](const Context& c) -> Result<http::AccessToken> {
      // The metadata server turns down requests without the Metadata-Flavor header. The answer
      // goes through the same parser as those of the OAuth endpoints.
      http::Request req{
          "GET",
          "http://" + host_ + "/computeMetadata/v1/instance/service-accounts/default/token",
          {{"Metadata-Flavor", "Google"}},
          {},
          nullptr,
          -1};
      auto resp = client_->send(c, std::move(req));
      if (!resp.ok()) return Fail(errorf("metadata server token: %w", resp.error()));
      return http::parseTokenResponse(*resp, "metadata server token");
    });
  }

 private:
  std::string host_;
  std::shared_ptr<http::Client> client_;
  http::TokenCache cache_;
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errorf("cannot open %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Swaps the two characters that have a meaning in URLs and drops the padding: the single byte 0xFF
// is "/w==" in plain base64 and "_w" here.
std::string base64URL(std::string_view data) {
  std::string out = base64Encode(data);
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Returns the raw signature bytes; the JWT puts them through base64URL, signed URLs through hex.
// The smart pointers free the OpenSSL objects on each return path.
Result<std::string> rsaSha256Sign(const std::string& pemKey, std::string_view data) {
  // The BIO reads pemKey's own memory without a copy, so pemKey has to stay unchanged until the
  // key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pemKey.data(), static_cast<int>(pemKey.size())), &BIO_free);
  if (!bio) return Fail("failed to read the private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Fail("the private key is not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  // A null output buffer makes EVP_DigestSign report the largest signature size in len; for a
  // 2048-bit RSA key that is 256.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Fail("RSA-SHA256 signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail("RSA-SHA256 signing failed");
  }
  // The second call sets len to the bytes really written, which may be fewer than the size first
  // reported.
  sig.resize(len);
  return sig;
}

// Chooses the credential by the file's type field and checks that the required fields are there.
// The PEM text of a private key is not parsed here, so a damaged key shows up at the first
// signature.
Result<std::unique_ptr<GoogleCredential>> credentialFromFile(const std::string& path,
                                                             std::shared_ptr<http::Client> client) {
  TW_ASSIGN_OR_RETURN(std::string text, readFile(path));
  auto doc = parseJSON(text);
  if (!doc.ok() || !doc->is_object()) {
    return Fail(errorf("credentials file %s is not a JSON object", path));
  }
  std::string type = doc->value("type", std::string());
  std::string tokenURI = doc->value("token_uri", std::string(kDefaultTokenURI));
  if (type == "service_account") {
    ServiceAccountKey key{doc->value("client_email", std::string()),
                          doc->value("private_key", std::string()),
                          doc->value("private_key_id", std::string()), tokenURI};
    if (key.clientEmail.empty() || key.privateKey.empty()) {
      return Fail(errorf("credentials file %s lacks client_email or private_key", path));
    }
    return std::unique_ptr<GoogleCredential>(
        std::make_unique<ServiceAccountCredential>(std::move(key), std::move(client)));
  }
  if (type == "authorized_user") {
    std::string id = doc->value("client_id", std::string());
    std::string secret = doc->value("client_secret", std::string());
    std::string refresh = doc->value("refresh_token", std::string());
    if (id.empty() || secret.empty() || refresh.empty()) {
      return Fail(
          errorf("credentials file %s lacks client_id, client_secret or refresh_token", path));
    }
    return std::unique_ptr<GoogleCredential>(std::make_unique<AuthorizedUserCredential>(
        id, secret, refresh, tokenURI, std::move(client)));
  }
  if (type == "external_account") {
    return Fail(
        errorf("credentials file %s is an external account (workload identity "
               "federation) file, which this agent does not support; use a service "
               "account key, an authorized-user file or the metadata server",
               path));
  }
  return Fail(errorf("credentials file %s has unsupported type %q", path, type));
}

std::unique_ptr<GoogleCredential> metadataServerCredential(const Environment& env,
                                                           std::shared_ptr<http::Client> client) {
  std::string host = get(env, "GCE_METADATA_HOST");
  if (host.empty()) host = kDefaultMetadataHost;
  return std::make_unique<MetadataServerCredential>(host, std::move(client));
}

Result<std::unique_ptr<GoogleCredential>> defaultCredential(const Environment& env,
                                                            std::shared_ptr<http::Client> client) {
  std::string file = get(env, "GOOGLE_APPLICATION_CREDENTIALS");
  // A file named by the variable is final: when it cannot be read or used, its error is returned
  // and the later sources are not tried.
  if (!file.empty()) return credentialFromFile(file, std::move(client));
  std::string home = get(env, "HOME");
  if (!home.empty()) {
    std::string gcloud = home + "/.config/gcloud/application_default_credentials.json";
    std::error_code ec;
    // The error_code form of exists reports failure without throwing; a path that cannot be
    // checked counts as absent and the metadata server is used.
    if (std::filesystem::exists(gcloud, ec)) return credentialFromFile(gcloud, std::move(client));
  }
  return metadataServerCredential(env, std::move(client));
}

}  // namespace tarnwick::storage::gcs
