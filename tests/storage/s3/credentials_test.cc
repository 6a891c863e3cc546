// The credential and region chain: environment, shared files with a profile, container
// credentials and IMDSv2, the last two served by local stubs through the endpoint
// variables the SDKs honour.
#include "storage/s3/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "storage/s3/aws_store.h"
#include "storage/s3/env_of.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"

namespace tarnwick::storage::s3 {
namespace {

namespace fs = std::filesystem;

using testing::envOf;

// Gives each test its own home folder with both shared files. The same profile is headed "[dev]"
// in the credentials file but "[profile dev]" in the config file, so the code under test has to
// look it up under two spellings. The entries also mix "key = value" and "key=value", which makes
// spacing around the equals sign part of what is checked.
class CredentialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / ".aws");
    write(".aws/credentials",
          "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = defaultsecret\n"
          "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=devsecret\n"
          "aws_session_token = devtoken\n");
    write(".aws/config", "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it. A failed open would pass unnoticed here, so the parent folder
  // has to exist first; SetUp creates .aws for that reason.
  void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  // Must stay declared before dir_, whose initialiser calls tmp_.path(); members are initialised
  // in declaration order.
  tarnwick::testing::TempDir tmp_{"tarnwick-creds"};
  fs::path dir_ = tmp_.path();  // the home folder
};

TEST_F(CredentialFiles, ProfilesPickKeysAndRegion) {
  // The third row has keys in both the environment and the files: the environment wins, and the
  // empty token shows that nothing from a file is mixed into its keys. The fourth row sets no
  // HOME, so both files are found only through their own path variables, and the profile comes
  // from AWS_DEFAULT_PROFILE.
  struct Case {
    std::map<std::string, std::string> env;
    const char* key;
    const char* token;
    const char* region;
  } cases[] = {
      {{{"HOME", dir_.string()}}, "DEFAULTKEY", "", "eu-west-1"},
      {{{"HOME", dir_.string()}, {"AWS_PROFILE", "dev"}}, "DEVKEY", "devtoken", "ap-south-1"},
      {{{"HOME", dir_.string()},
        {"AWS_REGION", "us-west-2"},
        {"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
       "ENVKEY",
       "",
       "us-west-2"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", (dir_ / ".aws/credentials").string()},
        {"AWS_CONFIG_FILE", (dir_ / ".aws/config").string()},
        {"AWS_DEFAULT_PROFILE", "dev"}},
       "DEVKEY",
       "devtoken",
       "ap-south-1"},
  };
  for (const Case& c : cases) {
    EnvLookup env = envOf(c.env);
    DefaultCredentialsChain chain(env);
    auto creds = chain.get(Context::background());
    // A fatal assertion leaves the whole test, so rows after a failing one are not tried.
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->accessKeyId, c.key);
    EXPECT_EQ(creds->sessionToken, c.token);
    EXPECT_EQ(resolveRegion(env), c.region);
  }
}

TEST(EndpointOverride, ServiceVariableWinsAndSwitchesToPathStyle) {
  EXPECT_EQ(endpointOverride(envOf(
                {{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_S3", "http://b:2/"}})),
            "http://b:2");
  EXPECT_EQ(endpointOverride(envOf({{"AWS_ENDPOINT_URL", "http://a:1"}})), "http://a:1");
  // An empty string means that no override is set.
  EXPECT_EQ(endpointOverride(envOf({})), "");
  auto config = awsClientConfigFromEnvironment(envOf({{"AWS_ENDPOINT_URL", "http://a:1"}}));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->endpoint, "http://a:1");
  // Neither a region variable nor HOME is given, so this is the fallback region.
  EXPECT_EQ(config->region, "us-east-1");
}

// The expiration lies far ahead so that the keys count as unexpired; the caching check below
// depends on that.
constexpr const char* kDocument = R"({"Code":"Success","AccessKeyId":"STUBKEY",
  "SecretAccessKey":"stubsecret","Token":"stubtoken","Expiration":"2200-01-01T00:00:00Z"})";

TEST(ContainerCredentials, FullURIWithAuthorizationToken) {
  tarnwick::testing::StubServer stub;
  // Atomic because the handler increments it on a server thread while the test reads it.
  std::atomic<int> calls{0};
  stub.server().Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    // Compares the whole header, so the variable's value has to be sent as it stands, with
    // "Bearer" coming from the variable itself.
    if (req.get_header_value("Authorization") != "Bearer tok") {
      res.status = 401;
      return;
    }
    res.set_content(kDocument, "application/json");
  });
  std::string base = stub.start();
  DefaultCredentialsChain chain(envOf({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", base + "/creds"},
                                       {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer tok"},
                                       {"HOME", "/nonexistent"}}));
  // Both rounds use the same chain object, so the second can be answered from what the first
  // fetched.
  for (int i = 0; i < 2; ++i) {
    auto creds = chain.get(Context::background());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->accessKeyId, "STUBKEY");
    EXPECT_EQ(creds->sessionToken, "stubtoken");
  }
  EXPECT_EQ(calls.load(), 1) << "unexpired credentials are cached";
}

TEST(InstanceMetadata, TokenFirstThenRoleThenCredentials) {
  tarnwick::testing::StubServer stub;
  stub.server().Put("/latest/api/token", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    res.set_content("imds-token", "text/plain");
  });
  // Returns whether the caller may go on to write its body; on false the 401 is already set.
  auto needToken = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-token") {
      res.status = 401;
      return false;
    }
    return true;
  };
  stub.server().Get("/latest/meta-data/iam/security-credentials/",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      // The role name ends in a newline. Unless it is trimmed before being
                      // appended to the path, the next request misses the robot-role handler.
                      if (needToken(req, res)) res.set_content("robot-role\n", "text/plain");
                    });
  stub.server().Get("/latest/meta-data/iam/security-credentials/robot-role",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      if (needToken(req, res)) res.set_content(kDocument, "application/json");
                    });
  std::string base = stub.start();
  DefaultCredentialsChain chain(
      envOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", base}, {"HOME", "/nonexistent"}}));
  auto creds = chain.get(Context::background());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->accessKeyId, "STUBKEY");
  EXPECT_EQ(creds->secretAccessKey, "stubsecret");
}

TEST(InstanceMetadata, FailureNamesNoSecret) {
  tarnwick::testing::StubServer stub;
  stub.server().Put("/latest/api/token",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  std::string base = stub.start();
  // A secret without its access key id is not a usable pair, so the chain has to move on to the
  // metadata service, whose 403 ends the search.
  DefaultCredentialsChain chain(envOf({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", base},
                                       {"AWS_SECRET_ACCESS_KEY", "only-half-configured"},
                                       {"HOME", "/nonexistent"}}));
  auto creds = chain.get(Context::background());
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error().message().find("no AWS credentials found"), std::string::npos);
  EXPECT_EQ(creds.error().message().find("only-half-configured"), std::string::npos);
}

TEST(CredentialsDocument, RefusesFailuresAndMissingKeys) {
  EXPECT_FALSE(parseCredentialsDocument(R"({"Code":"Failed"})").ok());
  // An access key id without a secret is refused even though no failure code is present.
  EXPECT_FALSE(parseCredentialsDocument(R"({"AccessKeyId":"A"})").ok());
  EXPECT_FALSE(parseCredentialsDocument("not json").ok());
}

}  // namespace
}  // namespace tarnwick::storage::s3
