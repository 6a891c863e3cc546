/*
 * Tests how the agent's configuration is assembled: options bound from arguments, environment and
 * defaults, the strict and lenient value parsers, dotenv files, and tokens read from files or a
 * credentials directory. Binding tests use a map in place of the process environment, while the
 * dotenv loading test changes the real one and restores it. Token files are loaded after binding,
 * since that step works on the bound configuration. Error texts and the option listing are
 * compared literally, so a change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "config/bind.h"
#include "config/convert.h"
#include "config/dotenv.h"
#include "config/secrets.h"
#include "testing/temp_dir.h"
#include "util/hash.h"

namespace tarnwick::config {
namespace {

struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const std::string& n) -> const char* {
      auto it = vars.find(n);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// For cases where binding must succeed. A failure is recorded with its message but doesn't stop
// the test, so the caller's own checks still run on whatever cfg holds.
VantreoConfig bindArgs(const std::vector<std::string>& args, const Env& env = {}) {
  VantreoConfig cfg;
  Status st = BindConfig(cfg, args, env.lookup());
  EXPECT_TRUE(st.ok()) << st.error().message();
  return cfg;
}

TEST(BindConfigTest, DefaultsMatchTheOptionTable) {
  VantreoConfig cfg = bindArgs({});
  EXPECT_EQ(cfg.CommandMonitoringInterval, 10);
  EXPECT_EQ(cfg.GarbageCollectionBatchSize, 1000);
  EXPECT_EQ(cfg.GarbageCollectionInterval, 10);
  EXPECT_EQ(cfg.GarbageCollectionMaxWorkers, 4);
  EXPECT_EQ(cfg.Port, 9099);
  EXPECT_EQ(cfg.PrometheusPort, 6001);
  EXPECT_EQ(cfg.RecordingPollingInterval, 1);
  EXPECT_EQ(cfg.RecordingSubmissionBatchSize, 25);
  EXPECT_EQ(cfg.WatchReconciliationInterval, 30);
  EXPECT_EQ(cfg.PrimarySiteMode, "self-managed");
  EXPECT_EQ(cfg.RecordingStorageProvider, "local");
  EXPECT_EQ(cfg.WatchIgnoreSuffix, "active");
  EXPECT_EQ(cfg.TarnwickAPIURL, kDefaultTarnwickAPIURL);
  EXPECT_FALSE(cfg.WatchMode);
  EXPECT_EQ(cfg.Vardir, "");
  // Pins the size of the option table. Adding an option means changing this count, the line count
  // of the listing test, and perhaps the line positions checked there.
  EXPECT_EQ(optionTable().size(), 44u);
}

// Each case checks both the port and the watch flag, so the one it doesn't set must still show its
// default, 9099 or false. Unparsable numbers from the environment become 0 here, whereas the same
// text after --port is an error in CommandLineErrors.
TEST(BindConfigTest, PrecedenceAndConversions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int64_t wantPort;
    bool wantWatch;
  } cases[] = {
      {"command line beats environment", {"--port", "7000"}, {{"PORT", "8000"}}, 7000, false},
      {"equals form", {"--port=7001"}, {}, 7001, false},
      {"environment beats default", {}, {{"PORT", "8000"}}, 8000, false},
      {"empty environment counts as unset", {}, {{"PORT", ""}}, 9099, false},
      {"hex prefix", {}, {{"PORT", "0x10"}}, 16, false},
      {"leading zero is octal", {}, {{"PORT", "010"}}, 8, false},
      {"0o and 0b prefixes", {"--port=0b101"}, {}, 5, false},
      {"trailing zero decimals", {}, {{"PORT", "25.0"}}, 25, false},
      {"junk gives zero", {}, {{"PORT", "abc"}}, 0, false},
      {"fraction gives zero", {}, {{"PORT", "25.5"}}, 0, false},
      {"digit separators", {}, {{"PORT", "1_000"}}, 1000, false},
      {"bool forms", {}, {{"WATCH_MODE", "T"}}, 9099, true},
      {"yes is false", {}, {{"WATCH_MODE", "yes"}}, 9099, false},
      {"bare flag then stray false", {"--watch-mode", "false"}, {}, 9099, true},
      {"explicit false", {"--watch-mode=false"}, {{"WATCH_MODE", "true"}}, 9099, false},
      {"after -- nothing is parsed", {"--", "--port=1"}, {}, 9099, false},
  };
  for (const auto& c : cases) {
    // A named object, because the lookup made inside bindArgs points into it.
    Env env{c.env};
    VantreoConfig cfg = bindArgs(c.args, env);
    EXPECT_EQ(cfg.Port, c.wantPort) << c.name;
    EXPECT_EQ(cfg.WatchMode, c.wantWatch) << c.name;
  }
}

TEST(BindConfigTest, HelpAndVersionFromEnvironmentAndShortForms) {
  Env env{{{"HELP", "true"}, {"VERSION", "1"}}};
  VantreoConfig cfg = bindArgs({}, env);
  EXPECT_TRUE(cfg.Help);
  EXPECT_TRUE(cfg.Version);
  // Replaces the whole configuration and binds with an empty environment, so the flags checked
  // next can come only from the combined short form.
  cfg = bindArgs({"-hv"});
  EXPECT_TRUE(cfg.Help);
  EXPECT_TRUE(cfg.Version);
}

// Command-line values are parsed strictly, and each failure must carry the command-line error kind
// as well as the exact text. An option with a short form is named with both, as in "-h, --help".
TEST(BindConfigTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--watch_mode"}, "unknown flag: --watch_mode"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"--port=abc"},
       "invalid argument \"abc\" for \"--port\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"--watch-mode=yes"},
       "invalid argument \"yes\" for \"--watch-mode\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{"--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"--port=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--port\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    VantreoConfig cfg;
    Status st = BindConfig(cfg, c.args, Env{}.lookup());
    // Must be an ASSERT: the lines after it read the error, which exists only on failure.
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_TRUE(isKind(st.error(), kCommandLineError));
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// The usage text is requested through the optional fourth argument. Lines are checked by position
// in the sorted list, counted from 0, so a new option shifts those that sort after it.
TEST(BindConfigTest, ListingIsSortedAlignedAndShowsNonZeroDefaults) {
  VantreoConfig cfg;
  std::string usage;
  ASSERT_TRUE(BindConfig(cfg, {}, Env{}.lookup(), &usage).ok());
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < usage.size()) {
    // Every line, the last one included, has to end in a newline for pos to reach the end of the
    // text.
    size_t nl = usage.find('\n', pos);
    lines.push_back(usage.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines[1],
            "      --azure-storage-account-name string                          Azure storage "
            "account name");
  EXPECT_EQ(lines[11], "  -h, --help                                                       Help");
  EXPECT_EQ(lines[15],
            "      --port int                                                   Port for the "
            "recordings server to listen on (ignored if --disable-server is supplied) (default "
            "9099)");
  EXPECT_EQ(lines[16],
            "      --primary-site-mode string                                   Primary site mode "
            "(hosted or self-managed) (default \"self-managed\")");
  // A flag that defaults to false shows no default, unlike the port and the quoted site mode
  // above.
  EXPECT_EQ(lines[42],
            "      --watch-mode                                                 Enable watch mode");
}

// parseInt takes a sign before the base prefix, so "-0x1F" is -31, and "0o17" is 8 + 7 = 15.
TEST(ConvertTest, StrictParsers) {
  EXPECT_EQ(*parseInt("-0x1F"), -31);
  EXPECT_EQ(*parseInt("0o17"), 15);
  EXPECT_EQ(*parseInt("0"), 0);
  // The negative limit reaches one further than the positive one: 9223372036854775808 is valid
  // only with a minus sign.
  EXPECT_EQ(*parseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parseInt("9223372036854775808").ok());
  // "08" fails because a leading zero means octal, which has no digit 8. Underscores must stand
  // singly between digits, and blanks or exponents are refused.
  for (const char* bad : {"", "08", "0x", "1__0", "_1", "1_", "+", "1e3", " 1"}) {
    EXPECT_FALSE(parseInt(bad).ok()) << bad;
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(*parseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(*parseBool(f)) << f;
  }
  // Only the listed spellings count; case is not ignored in general.
  EXPECT_FALSE(parseBool("tRuE").ok());
  // toInt is the lenient conversion and returns a plain number: a fraction of zeros is dropped,
  // but a point with nothing after it makes the result 0.
  EXPECT_EQ(toInt("25.00"), 25);
  EXPECT_EQ(toInt("25."), 0);
}

// Single quotes keep their content literally, while double-quoted and unquoted values expand
// variables set earlier in the same text. A # starts a comment after a blank, but not inside
// quotes or directly after a character, as in a#b. Double quotes also turn \n into a line break
// and may span lines.
TEST(DotEnvTest, Syntax) {
  auto r = parseDotEnv(
      "# comment\n"
      "\n"
      "export A=1\n"
      "B = two words # trailing comment\n"
      "C='single $A #kept'\n"
      "D=\"double ${A}\\n\"\n"
      "E=${A}-$B\n"
      "F=\"multi\nline\"\n"
      "G=\n"
      "H=a#b\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::map<std::string, std::string> got(r->begin(), r->end());
  EXPECT_EQ(got["A"], "1");
  EXPECT_EQ(got["B"], "two words");
  EXPECT_EQ(got["C"], "single $A #kept");
  EXPECT_EQ(got["D"], "double 1\n");
  EXPECT_EQ(got["E"], "1-two words");
  EXPECT_EQ(got["F"], "multi\nline");
  EXPECT_EQ(got["G"], "");
  EXPECT_EQ(got["H"], "a#b");
  // In order: no assignment, a bad line after a good one, an unclosed quote, an empty name, and
  // text after a closing quote. One bad line fails the whole text.
  for (const char* bad : {"JUSTTEXT\n", "A=1\nB\n", "X=\"open\n", "=v\n", "A='x' junk\n"}) {
    EXPECT_FALSE(parseDotEnv(bad).ok()) << bad;
  }
}

TEST(DotEnvTest, NeverOverridesPresentVariablesAndAllOrNothing) {
  namespace fs = std::filesystem;
  tarnwick::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  // A random part in the names keeps them clear of variables already set in the process.
  std::string suffix = newUUIDv4().substr(0, 8);
  std::string present = "TW_PRESENT_" + suffix, empty = "TW_EMPTY_" + suffix,
              fresh = "TW_FRESH_" + suffix;
  ::setenv(present.c_str(), "env", 1);
  ::setenv(empty.c_str(), "", 1);
  // The temporary stream closes at the end of the statement, so the content is on file before it
  // is loaded.
  std::ofstream(dir / "good.env") << present << "=file\n"
                                  << empty << "=file\n"
                                  << fresh << "=file\n";
  ASSERT_TRUE(loadDotEnvFile((dir / "good.env").string()).ok());
  EXPECT_STREQ(std::getenv(present.c_str()), "env");
  // A variable set to the empty string counts as present here, although BindConfig treats an empty
  // one as unset.
  EXPECT_STREQ(std::getenv(empty.c_str()), "");
  EXPECT_STREQ(std::getenv(fresh.c_str()), "file");

  std::string other = "TW_OTHER_" + suffix;
  // The first line is valid on its own, so the variable would be set if assignments were applied
  // while reading.
  std::ofstream(dir / "bad.env") << other << "=x\nnot an assignment\n";
  EXPECT_FALSE(loadDotEnvFile((dir / "bad.env").string()).ok());
  EXPECT_EQ(std::getenv(other.c_str()), nullptr) << "a malformed file sets nothing";
  EXPECT_FALSE(loadDotEnvFile((dir / "missing.env").string()).ok());
  // setenv and the loader change the real process environment, so the names are removed for later
  // tests in the same process.
  for (auto* n : {&present, &empty, &fresh})
    ::unsetenv(n->c_str());
}

TEST(TokenFilesTest, TokensComeFromTheirFilesOrTheServiceCredentials) {
  namespace fs = std::filesystem;
  tarnwick::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "creds");
  // The trailing newline must not become part of the token: the cases expect "dev-from-file"
  // without it.
  std::ofstream(dir / "device") << "dev-from-file\n";
  std::ofstream(dir / "creds/tarnwick_site_token") << "site-from-credentials";
  std::ofstream(dir / "creds/tarnwick_device_token") << "dev-from-credentials";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantDevice;
    std::string wantSite;
    std::string wantError;  // empty: success
  };
  const std::string device = (dir / "device").string();
  const std::string creds = (dir / "creds").string();
  const Case cases[] = {
      {"file option", {"--tarnwick-device-token-file", device}, {}, "dev-from-file", "", ""},
      {"file variable", {}, {{"TARNWICK_DEVICE_TOKEN_FILE", device}}, "dev-from-file", "", ""},
      {"credentials fill both",
       {},
       {{"CREDENTIALS_DIRECTORY", creds}},
       "dev-from-credentials",
       "site-from-credentials",
       ""},
      {"a direct token wins over the credentials",
       {"--tarnwick-device-token", "direct"},
       {{"CREDENTIALS_DIRECTORY", creds}},
       "direct",
       "site-from-credentials",
       ""},
      {"token and file both given",
       {"--tarnwick-device-token", "direct", "--tarnwick-device-token-file", device},
       {},
       "",
       "",
       "tarnwick_device_token and tarnwick_device_token_file are both set: give the token one "
       "way"},
      {"unreadable file",
       {"--tarnwick-site-token-file", (dir / "missing").string()},
       {},
       "",
       "",
       "failed to read tarnwick_site_token_file: open " + (dir / "missing").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env{c.env};
    VantreoConfig cfg;
    // Binding has to succeed even in the error cases: giving both a token and its file, or naming
    // a missing file, is reported only by LoadTokenFiles.
    ASSERT_TRUE(BindConfig(cfg, c.args, env.lookup()).ok());
    Status st = LoadTokenFiles(cfg, env.lookup());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.wantError);
      // The tokens are not checked after an expected error.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(cfg.TarnwickDeviceToken, c.wantDevice);
    EXPECT_EQ(cfg.TarnwickSiteToken, c.wantSite);
  }
}

TEST(TokenFilesTest, TokensGivenOnTheCommandLineAreNamed) {
  VantreoConfig cfg;
  std::vector<std::string> given;
  Env env{{{"TARNWICK_SITE_TOKEN", "from-env"}}};
  // given receives the options set by arguments, under their underscore names and not in the order
  // typed: port comes first here but second in the result. The site token from the environment is
  // not listed, because only arguments count.
  ASSERT_TRUE(BindConfig(cfg, {"--port", "1", "--site-token", "s", "--tarnwick-device-token=d"},
                         env.lookup(), nullptr, &given)
                  .ok());
  EXPECT_EQ(given, (std::vector<std::string>{"tarnwick_device_token", "port", "site_token"}));
  // Keeps the order of given and drops what is not a token, here the port.
  EXPECT_EQ(TokensOnCommandLine(given),
            (std::vector<std::string>{"tarnwick_device_token", "site_token"}));
}

}  // namespace
}  // namespace tarnwick::config
