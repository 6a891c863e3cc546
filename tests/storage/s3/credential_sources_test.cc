// The credential sources beyond static keys: a web identity token exchanged at a local
// STS stub, a profile's credential_process run from a small script (its command line
// split without a shell, its output bounded in size and time), and the profile kinds
// that are refused with an error naming them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "storage/s3/credential_process.h"
#include "storage/s3/credentials.h"
#include "storage/s3/env_of.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"
#include "util/time_text.h"

namespace tarnwick::storage::s3 {
namespace {

namespace fs = std::filesystem;

using testing::envOf;

class CredentialSources : public ::testing::Test {
 protected:
  // Writes text to rel below the test's own folder and returns the full path. Missing parent
  // folders are created, and an existing file is replaced, which is how a test rotates a token.
  std::string write(const std::string& rel, const std::string& text, bool executable = false) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends. A
    // script must not be open for writing when it is started, or Linux refuses to run it.
    std::ofstream(p) << text;
    if (executable) ::chmod(p.c_str(), 0755);
    return p.string();
  }
  tarnwick::testing::TempDir tmp_{"tarnwick-credsrc"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

// Builds a successful STS answer that expires `lifetime` from now. The secret and session token
// are fixed; only the key id differs between answers, so a test can tell from it which exchange
// its credentials came from.
std::string stsAnswer(const std::string& key, std::chrono::minutes lifetime) {
  return "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
         "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" +
         key +
         "</AccessKeyId><SecretAccessKey>stssecret</SecretAccessKey>"
         "<SessionToken>ststoken</SessionToken><Expiration>" +
         formatTimestamp(nowUTC() + lifetime) +
         "</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
         "</AssumeRoleWithWebIdentityResponse>";
}

// STS on a local port: answers AssumeRoleWithWebIdentity with the next of `lifetimes`.
struct StsStub {
  tarnwick::testing::StubServer stub;
  std::mutex mu;
  std::vector<std::string> bodies;  // guarded by mu
  // Filled together with bodies under mu, so one index names the same request in both.
  std::vector<std::string> contentTypes;
  // One entry for each exchange in turn; the last entry serves the exchanges after it. The list
  // must not be empty.
  std::vector<std::chrono::minutes> lifetimes{std::chrono::minutes(60)};
  std::string base;

  StsStub() {
    stub.server().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      bodies.push_back(req.body);
      contentTypes.push_back(req.get_header_value("Content-Type"));
      // The body was added above, so the count is at least 1. With lifetimes {2, 60} the first
      // request takes index 0, the second index 1, and a third stays at index 1. An empty list
      // would make the subtraction wrap.
      size_t i = std::min(bodies.size(), lifetimes.size()) - 1;
      res.set_content(stsAnswer("STSKEY" + std::to_string(bodies.size()), lifetimes[i]),
                      "text/xml");
    });
    base = stub.start();
  }
};

TEST_F(CredentialSources, WebIdentityFromTheEnvironmentIsExchangedAndRenewedBeforeExpiry) {
  StsStub sts;
  // Two lifetimes on either side of the renewal margin: the first answer must be renewed at the
  // next get, the second must be kept.
  sts.lifetimes = {std::chrono::minutes(2), std::chrono::minutes(60)};
  // The newline at the end of the file must not reach the service: the form body compared below
  // ends right after first.jwt.
  std::string tokenFile = write("token", "first.jwt\n");
  DefaultCredentialsChain chain(envOf({{"AWS_WEB_IDENTITY_TOKEN_FILE", tokenFile},
                                       {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/rec"},
                                       {"AWS_ROLE_SESSION_NAME", "robot 7"},
                                       {"AWS_ENDPOINT_URL_STS", sts.base},
                                       {"HOME", "/nonexistent"}}));
  auto creds = chain.get(Context::background());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->accessKeyId, "STSKEY1");
  EXPECT_EQ(creds->secretAccessKey, "stssecret");
  EXPECT_EQ(creds->sessionToken, "ststoken");

  // Two minutes left is inside the renewal margin: the next request exchanges the
  // (rotated) token again; the hour-long answer is then kept.
  write("token", "second.jwt");
  creds = chain.get(Context::background());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->accessKeyId, "STSKEY2");
  // A third exchange would have returned STSKEY3, so the same key id shows that the stored
  // credentials were used.
  creds = chain.get(Context::background());
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->accessKeyId, "STSKEY2");

  std::lock_guard<std::mutex> lock(sts.mu);
  ASSERT_EQ(sts.bodies.size(), 2u);
  // The whole form is compared, so the escaping counts as well: a colon becomes %3A, a slash %2F,
  // and the space in the session name %20 and not a plus sign.
  EXPECT_EQ(sts.bodies[0],
            "Action=AssumeRoleWithWebIdentity"
            "&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Frec"
            "&RoleSessionName=robot%207&Version=2011-06-15&WebIdentityToken=first.jwt");
  EXPECT_NE(sts.bodies[1].find("WebIdentityToken=second.jwt"), std::string::npos);
  // Only the start of the header is compared, which leaves room for a charset parameter after the
  // media type.
  EXPECT_EQ(sts.contentTypes[0].rfind("application/x-www-form-urlencoded", 0), 0u);
}

TEST_F(CredentialSources, WebIdentityFromAProfileWithAGeneratedSessionName) {
  StsStub sts;
  std::string tokenFile = write("token", "p.jwt");
  // The profile names a role and a token file but no session name, so the chain has to make one
  // up.
  std::string config = write("config",
                             "[profile ci]\nrole_arn = arn:aws:iam::1:role/x\n"
                             "web_identity_token_file = " +
                                 tokenFile + "\n");
  // The credentials file points at a path that does not exist, so keys stored on the machine
  // running the test cannot answer in place of the profile.
  DefaultCredentialsChain chain(envOf({{"AWS_CONFIG_FILE", config},
                                       {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                       {"AWS_PROFILE", "ci"},
                                       {"AWS_ENDPOINT_URL_STS", sts.base}}));
  auto creds = chain.get(Context::background());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->accessKeyId, "STSKEY1");
  std::lock_guard<std::mutex> lock(sts.mu);
  // The end of the name is generated, so just its fixed start can be checked.
  EXPECT_NE(sts.bodies[0].find("RoleSessionName=tarnwick-agent-"), std::string::npos);
}

TEST_F(CredentialSources, RefusedWebIdentityNamesTheServiceErrorButNotTheToken) {
  tarnwick::testing::StubServer stub;
  stub.server().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(
        "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
        "<Message>Not authorized to perform sts:AssumeRoleWithWebIdentity</Message></Error>"
        "</ErrorResponse>",
        "text/xml");
  });
  std::string base = stub.start();
  DefaultCredentialsChain chain(
      envOf({{"AWS_WEB_IDENTITY_TOKEN_FILE", write("token", "very-secret-jwt")},
             {"AWS_ROLE_ARN", "arn:aws:iam::1:role/x"},
             {"AWS_ENDPOINT_URL", base}}));
  auto creds = chain.get(Context::background());
  ASSERT_FALSE(creds.ok());
  // Comparing the full text proves both halves of the test: the service's code and message are in
  // it, and the token is not.
  EXPECT_EQ(creds.error().message(),
            "failed to assume role arn:aws:iam::1:role/x with web identity: sts "
            "AssumeRoleWithWebIdentity: status 403: AccessDenied: Not authorized to perform "
            "sts:AssumeRoleWithWebIdentity");
}

TEST(WebIdentity, EndpointAndAnswers) {
  // Order of choice: the STS endpoint variable wins over the general one, which wins over a host
  // built from the region, and without a region the global host is used. A slash at the end of a
  // given endpoint is dropped.
  EXPECT_EQ(stsEndpoint(envOf({})), "https://sts.amazonaws.com");
  EXPECT_EQ(stsEndpoint(envOf({{"AWS_REGION", "eu-central-1"}})),
            "https://sts.eu-central-1.amazonaws.com");
  EXPECT_EQ(stsEndpoint(envOf({{"AWS_ENDPOINT_URL", "http://a:1/"}})), "http://a:1");
  EXPECT_EQ(stsEndpoint(envOf(
                {{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_STS", "http://s:2"}})),
            "http://s:2");
  // Status 200 alone is not success: an answer without Credentials is an error too. For a failure
  // with an empty body, the message holds the status and nothing more.
  auto missing = parseWebIdentityAnswer(200, "<AssumeRoleWithWebIdentityResponse/>");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "sts AssumeRoleWithWebIdentity: answer lacks Credentials");
  auto bare = parseWebIdentityAnswer(500, "");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "sts AssumeRoleWithWebIdentity: status 500");
}

TEST(SplitCommandLine, QuotesLikeAShellWithoutExpanding) {
  // Rules the rows pin down: quoted pieces that touch join into one word, so 'it''s' gives its.
  // Between double quotes a backslash escapes the quote, the backslash and the dollar sign, and
  // stays as written before n. Outside quotes it makes the next character literal. An empty pair
  // of quotes is a word of its own, while an empty line has no words.
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/usr/bin/get-creds", {"/usr/bin/get-creds"}},
      {"  a   b\tc  ", {"a", "b", "c"}},
      {"tool 'two words' \"three more words\"", {"tool", "two words", "three more words"}},
      {"tool --profile=x$HOME;rm", {"tool", "--profile=x$HOME;rm"}},
      {R"(tool "a \"quoted\" \\ \$x" 'it''s')", {"tool", R"(a "quoted" \ $x)", "its"}},
      {R"(tool a\ b \'c)", {"tool", "a b", "'c"}},
      {R"(tool "keep \n as is")", {"tool", R"(keep \n as is)"}},
      {"tool ''", {"tool", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto words = splitCommandLine(c.line);
    ASSERT_TRUE(words.ok()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // An unclosed quote is refused; running the words read so far would start a command nobody
  // wrote.
  EXPECT_EQ(splitCommandLine("tool 'open").error().message(),
            "unclosed single quote in command line");
  EXPECT_EQ(splitCommandLine("tool \"open").error().message(),
            "unclosed double quote in command line");
}

constexpr const char* kProcessAnswer =
    R"({"Version":1,"AccessKeyId":"PROCKEY","SecretAccessKey":"procsecret",)"
    R"("SessionToken":"proctoken","Expiration":"2200-01-01T00:00:00Z"})";

TEST_F(CredentialSources, CredentialProcessRunsWithoutAShell) {
  // Both the folder and the file name contain a space, so the path survives only if the quotes in
  // the config are honoured. The script prints its answer only when it gets exactly the two
  // arguments "two words" and "plain"; otherwise it exits with 3, which makes a wrong split
  // visible as a status.
  std::string script = write("bin dir/get creds.sh",
                             "#!/bin/sh\n"
                             "[ \"$1\" = 'two words' ] && [ \"$2\" = plain ] && [ $# = 2 ] || "
                             "exit 3\n"
                             "printf '%s' '" +
                                 std::string(kProcessAnswer) + "'\n",
                             true);
  // In the injected profile the second argument is "plain;" with the semicolon attached, followed
  // by "touch" and a path. The script's own check then fails and it exits with 3.
  std::string config = write("config", "[profile proc]\ncredential_process = \"" + script +
                                           "\" 'two words' plain\n"
                                           "[profile injected]\ncredential_process = \"" +
                                           script + "\" 'two words' plain; touch " +
                                           (dir_ / "touched").string() + "\n");
  auto env = [&](const char* profile) {
    return envOf({{"AWS_CONFIG_FILE", config},
                  {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                  {"AWS_PROFILE", profile}});
  };
  DefaultCredentialsChain chain(env("proc"));
  auto creds = chain.get(Context::background());
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->accessKeyId, "PROCKEY");
  EXPECT_EQ(creds->secretAccessKey, "procsecret");
  EXPECT_EQ(creds->sessionToken, "proctoken");

  // No shell reads the line: ";" is part of a word, so the script sees four arguments.
  DefaultCredentialsChain injected(env("injected"));
  auto refused = injected.get(Context::background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "failed to get credentials of AWS profile injected: credential_process: " + script +
                " exited with status 3");
  // The file would exist if a shell had run the part after the semicolon as a second command.
  EXPECT_FALSE(fs::exists(dir_ / "touched"));
}

TEST(CredentialProcess, OutputIsBoundedInSizeAndTime) {
  Context ctx = Context::background();
  // yes prints without end, so this call returns only because reaching the limit of 1024 bytes
  // stops it.
  auto big = runForOutput(ctx, {"yes"}, 1024);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "yes printed more than 1024 bytes");
  // The limit of 50 ms is far below the 30 s sleep, so the error can come only from the time
  // limit.
  auto slow = runForOutput(ctx, {"sleep", "30"}, 1024, std::chrono::milliseconds(50));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "sleep did not finish in time");
  // The context is cancelled before the program is started. Just the start of the message is
  // compared, since the rest is the text of the cancellation.
  auto [cancelled, cancel] = ctx.withCancel();
  cancel();
  auto stopped = runForOutput(cancelled, {"sleep", "30"});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message().rfind("sleep: ", 0), 0u) << stopped.error().message();
  // A program that cannot be started is reported with the system's reason, apart from one that ran
  // and exited with a status.
  auto missing = runForOutput(ctx, {"/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to start /nonexistent/tool: No such file or directory");
  auto fine = runForOutput(ctx, {"printf", "%s", "hello"});
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(*fine, "hello");
}

// The program gets the agent's environment, but neither its platform tokens nor the
// folder of its systemd credentials.
TEST(CredentialProcess, ProgramDoesNotSeeTheAgentsTokens) {
  const char* withheld[] = {"TARNWICK_DEVICE_TOKEN", "TARNWICK_SITE_TOKEN", "SITE_TOKEN",
                            "TARNWICK_DEVICE_TOKEN_FILE", "CREDENTIALS_DIRECTORY"};
  // The variables are set in the test's own process, because that is the environment a started
  // program would inherit. They share one value, so a single search of the output finds a leak of
  // whichever name.
  for (const char* name : withheld)
    ::setenv(name, "agent-secret", 1);
  ::setenv("TARNWICK_PROCESS_TEST_KEPT", "kept-value", 1);
  auto out = runForOutput(Context::background(), {"env"});
  // Unset before the first ASSERT: a failing one returns from the test at once and would leave the
  // variables set for the tests that follow.
  for (const char* name : withheld)
    ::unsetenv(name);
  ::unsetenv("TARNWICK_PROCESS_TEST_KEPT");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->find("agent-secret"), std::string::npos) << *out;
  // The counterpart of the check above: an emptied environment would pass that one, so an ordinary
  // variable and PATH must still arrive.
  EXPECT_NE(out->find("TARNWICK_PROCESS_TEST_KEPT=kept-value"), std::string::npos) << *out;
  EXPECT_NE(out->find("PATH="), std::string::npos) << *out;
}

// The inputs hold s3cr3t as the secret, and in one row as the whole text, while the expected
// messages never contain it. Messages are compared in full, so an error that quoted its input
// would fail. The malformed Expiration is the one value that is repeated.
TEST(CredentialProcess, AnswersOtherThanVersionOneAreRefusedWithoutQuotingThem) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"Version":2,"AccessKeyId":"K","SecretAccessKey":"s3cr3t"})",
       "credential_process output must have Version 1"},
      {R"({"AccessKeyId":"K","SecretAccessKey":"s3cr3t"})",
       "credential_process output must have Version 1"},
      {R"({"Version":1,"AccessKeyId":"K"})",
       "credential_process output lacks AccessKeyId or SecretAccessKey"},
      {R"(s3cr3t)", "credential_process output is not a JSON object"},
      {R"({"Version":1,"AccessKeyId":"K","SecretAccessKey":"s3cr3t","Expiration":"soon"})",
       "credential_process output has a malformed Expiration \"soon\""},
  };
  for (const Case& c : cases) {
    auto creds = parseProcessCredentials(c.json);
    ASSERT_FALSE(creds.ok()) << c.json;
    EXPECT_EQ(creds.error().message(), c.want);
  }
  // Expiration is optional: without it the credentials are accepted and carry no expiry, which
  // differs from a malformed one, refused above.
  auto noExpiry =
      parseProcessCredentials(R"({"Version":1,"AccessKeyId":"K","SecretAccessKey":"s"})");
  ASSERT_TRUE(noExpiry.ok());
  EXPECT_FALSE(noExpiry->expiration.has_value());
}

TEST_F(CredentialSources, UnsupportedProfilesSayWhatTheyAre) {
  // Neither profile holds keys. The second has a role_arn like a web identity profile, but
  // source_profile in place of a token file, so the chain must tell the two kinds of role apart.
  std::string config = write("config",
                             "[profile sso]\nsso_session = corp\nsso_account_id = 1\n"
                             "sso_role_name = Dev\n"
                             "[profile chained]\nrole_arn = arn:aws:iam::1:role/x\n"
                             "source_profile = default\n");
  struct Case {
    const char* profile;
    const char* want;
  } cases[] = {
      {"sso",
       "AWS profile sso signs in through IAM Identity Center (sso_account_id), which this agent "
       "does not support; give the profile keys, a web_identity_token_file or a "
       "credential_process instead"},
      {"chained",
       "AWS profile chained assumes a role from source_profile, which this agent does not "
       "support; give the profile keys, a web_identity_token_file or a credential_process "
       "instead"},
  };
  for (const Case& c : cases) {
    DefaultCredentialsChain chain(envOf({{"AWS_CONFIG_FILE", config},
                                         {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
                                         {"AWS_PROFILE", c.profile}}));
    auto creds = chain.get(Context::background());
    ASSERT_FALSE(creds.ok()) << c.profile;
    // The whole message is compared because it is what the user acts on: it names the profile, the
    // setting that gave the kind away, and the alternatives that work.
    EXPECT_EQ(creds.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::storage::s3
