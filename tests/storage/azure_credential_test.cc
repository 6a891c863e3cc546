/*
 * Runs the default Azure credential against a stub server that plays the tenant token endpoint, an
 * identity endpoint and the instance metadata endpoint. Each test passes its settings as a map,
 * and the settings present decide which source is asked. The stub counts the token requests that
 * reach its handlers and keeps the last posted form, so tests can tell a cached token from a new
 * one and see what was sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "storage/azure/credential.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"

namespace tarnwick::storage::azure {
namespace {

using tarnwick::testing::StubServer;

class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_.server().Post(
        "/tenant-1/oauth2/v2.0/token", [this](const httplib::Request& req, httplib::Response& res) {
          // Counted before the refusal, so refused requests count too. The number also goes into
          // the token, which makes "tok-1" the first one issued.
          ++calls_;
          form_ = req.body;
          if (refuse_) {
            res.status = 401;
            // The \r\n is a JSON escape inside a raw string: decoded, the description has two
            // lines, and "Trace" is the second.
            res.set_content(R"({"error":"invalid_client","error_description":)"
                            R"("AADSTS7000215: Invalid client secret.\r\nTrace"})",
                            "application/json");
            return;
          }
          res.set_content(R"({"access_token":"tok-)" + std::to_string(calls_) +
                              R"(","expires_in":)" + std::to_string(expiresIn_) + "}",
                          "application/json");
        });
    stub_.server().Get("/msi", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls_;
      EXPECT_EQ(req.get_header_value("X-IDENTITY-HEADER"), "hdr");
      EXPECT_EQ(req.get_param_value("resource"), "https://storage.azure.com");
      // This endpoint gives an absolute expiry in Unix seconds, as a string, where the others give
      // a lifetime; the lifetime itself comes as a number from one and as a string from the other.
      res.set_content(R"({"access_token":"msi-tok","expires_on":")" +
                          std::to_string(unixNanos(nowUTC()) / 1000000000 + 3600) + R"("})",
                      "application/json");
    });
    stub_.server().Get("/metadata/identity/oauth2/token", [this](const httplib::Request& req,
                                                                 httplib::Response& res) {
      ++calls_;
      EXPECT_EQ(req.get_header_value("Metadata"), "true");
      EXPECT_EQ(req.get_param_value("client_id"), "client-1");
      res.set_content(R"({"access_token":"imds-tok","expires_in":"3600"})", "application/json");
    });
    url_ = stub_.start();
  }

  // Builds a new credential and asks it once. The credential stays in cred_ so that a test can ask
  // the same one again; failures to build it and to get a token come back alike.
  Result<std::string> token(const Environment& env) {
    auto cred = NewDefaultAzureCredential(env, std::make_shared<http::Client>());
    if (!cred.ok()) return Fail(cred.error());
    cred_ = std::move(*cred);
    TW_ASSIGN_OR_RETURN(http::AccessToken t, cred_->getToken(ctx_));
    return t.token;
  }

  Context ctx_ = Context::background();
  StubServer stub_;
  std::string url_;
  std::atomic<int> calls_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<int> expiresIn_{3600};
  std::string form_;
  std::unique_ptr<TokenCredential> cred_;
};

TEST_F(CredentialTest, ClientSecretTokensAreCachedUntilNearExpiry) {
  // The authority host ends in a slash here and not in other tests; both forms must lead to the
  // same token path.
  Environment env = {{"AZURE_TENANT_ID", "tenant-1"},
                     {"AZURE_CLIENT_ID", "client-1"},
                     {"AZURE_CLIENT_SECRET", "secret-1"},
                     {"AZURE_AUTHORITY_HOST", url_ + "/"}};
  ASSERT_EQ(*token(env), "tok-1");
  EXPECT_EQ(*cred_->getToken(ctx_)->token.data(), 't');
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_NE(form_.find("grant_type=client_credentials"), std::string::npos);
  EXPECT_NE(form_.find("client_id=client-1"), std::string::npos);

  expiresIn_ = 120;  // a short-lived token is refreshed once half its life is gone
  // The cache belongs to the credential, so a new one has to fetch: the count goes from 1 to 2,
  // and the second call, well within half of 120 seconds, adds nothing.
  auto fresh = NewDefaultAzureCredential(env, std::make_shared<http::Client>());
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE((*fresh)->getToken(ctx_).ok());
  ASSERT_TRUE((*fresh)->getToken(ctx_).ok());
  EXPECT_EQ(calls_.load(), 2);
  expiresIn_ = 0;  // an already expired token is never reused
  auto expired = NewDefaultAzureCredential(env, std::make_shared<http::Client>());
  ASSERT_TRUE((*expired)->getToken(ctx_).ok());
  ASSERT_TRUE((*expired)->getToken(ctx_).ok());
  // Two calls with a lifetime of 0 fetch twice: 2 + 2 = 4.
  EXPECT_EQ(calls_.load(), 4);
}

TEST_F(CredentialTest, RefusedSecretGivesAClearErrorWithoutTheSecret) {
  refuse_ = true;
  // The identity endpoint points at a path without a handler, so the whole chain fails and the
  // error has to carry the client secret's part.
  auto t = token({{"AZURE_TENANT_ID", "tenant-1"},
                  {"AZURE_CLIENT_ID", "client-1"},
                  {"AZURE_CLIENT_SECRET", "secret-value-1"},
                  {"AZURE_AUTHORITY_HOST", url_},
                  {"IDENTITY_ENDPOINT", url_ + "/nothing-here"},
                  {"IDENTITY_HEADER", "hdr"}});
  ASSERT_FALSE(t.ok());
  const std::string& text = t.error().message();
  EXPECT_NE(text.find("ClientSecretCredential: HTTP 401: invalid_client: AADSTS7000215"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret-value-1"), std::string::npos);
  EXPECT_EQ(text.find("Trace"), std::string::npos) << "one line of the description only";
}

TEST_F(CredentialTest, WorkloadIdentityReadsTheFederatedTokenFile) {
  tarnwick::testing::TempDir dir;
  std::string file = dir.file("federated-token");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // credential reads it.
  std::ofstream(file) << "federated.jwt\n";
  auto t = token({{"AZURE_TENANT_ID", "tenant-1"},
                  {"AZURE_CLIENT_ID", "client-1"},
                  {"AZURE_FEDERATED_TOKEN_FILE", file},
                  {"AZURE_AUTHORITY_HOST", url_}});
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_NE(form_.find("client_assertion=federated.jwt"), std::string::npos) << form_;
  EXPECT_NE(form_.find("client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type"
                       "%3Ajwt-bearer"),
            std::string::npos);
}

TEST_F(CredentialTest, ManagedIdentityEndpointsAndIMDS) {
  // IDENTITY_ENDPOINT with its header selects the first endpoint; the second call leaves both out
  // and so reaches the metadata path, whose handler checks for the client ID.
  EXPECT_EQ(*token({{"IDENTITY_ENDPOINT", url_ + "/msi"}, {"IDENTITY_HEADER", "hdr"}}), "msi-tok");
  EXPECT_EQ(*token({{"AZURE_POD_IDENTITY_AUTHORITY_HOST", url_}, {"AZURE_CLIENT_ID", "client-1"}}),
            "imds-tok");
}

TEST_F(CredentialTest, ChainFallsThroughAndRemembersTheWorkingSource) {
  // A client secret for a tenant the endpoint does not know, then managed identity.
  auto t = token({{"AZURE_TENANT_ID", "other"},
                  {"AZURE_CLIENT_ID", "client-1"},
                  {"AZURE_CLIENT_SECRET", "x"},
                  {"AZURE_AUTHORITY_HOST", url_},
                  {"IDENTITY_ENDPOINT", url_ + "/msi"},
                  {"IDENTITY_HEADER", "hdr"}});
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, "msi-tok");
  ASSERT_TRUE(cred_->getToken(ctx_).ok());
  // The request for tenant "other" matches no handler and is not counted. The one call is the
  // managed identity's, so the second getToken sent it no new request.
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(CredentialTest, TenantMustBeASafePathSegment) {
  // The tenant becomes a segment of the token URL's path, where "../" would lead to a different
  // path, so it is refused with an error naming the setting.
  auto t = token(
      {{"AZURE_TENANT_ID", "../evil"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "x"}});
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("invalid AZURE_TENANT_ID"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::storage::azure
