// The agent binary's command line: help, version, usage errors and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "util/hash.h"
#include "util/version.h"

namespace tarnwick {
namespace {

using testing::builtProgram;
using testing::runProgram;

// Runs the built agent as a child process and checks its exit status, stdout and stderr. Each run
// gets an environment from cleanEnv, so a test decides which options arrive by flag, by variable
// or by a .env file. Every run ends by itself, through help, version or a usage error, so no
// server or other fixture is needed.
const std::string kAgent = builtProgram("src/runtime/tarnwick-agent");

// Compared byte for byte with the start of stderr, so spelling and column spacing here must equal
// what the binary prints.
const char* kHelpHead =
    "The Tarnwick Agent manages a local store of recordings and enables selective import to the "
    "Tarnwick platform.\n\nAll flags below may be supplied as environment variables by "
    "capitalizing theletters and replacing dashes with underscores, e.g. TARNWICK_SITE_TOKEN.\n\n"
    "      --allow-core-dumps                                           Allow core dumps of the "
    "agent (they can hold tokens and keys)\n"
    "      --azure-storage-account-name string                          Azure storage account "
    "name\n";

// Options read from the environment must not leak in from the machine running the tests.
std::map<std::string, std::string> cleanEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"HELP", ""}, {"VERSION", ""}, {"PORT", ""}};
  // Applied after the blanks, so a case can set one of them: {"HELP", "true"} replaces the empty
  // HELP.
  for (auto& [k, v] : extra)
    env[k] = v;
  return env;
}

TEST(CliTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Also selects the stream: help goes to stderr with stdout empty, the version the other way
    // round. Help wins when both flags are given.
    bool wantHelp;
  } cases[] = {
      {{"--help"}, {}, true},
      {{"-h"}, {}, true},
      {{"--help", "--version"}, {}, true},
      {{}, {{"HELP", "true"}}, true},
      {{"--version"}, {}, false},
      {{"-v"}, {}, false},
      {{}, {{"VERSION", "1"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv, cleanEnv(c.env));
    EXPECT_EQ(r.exitCode, 0);
    if (c.wantHelp) {
      EXPECT_EQ(r.out, "");
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(r.err.rfind(kHelpHead, 0), 0u) << r.err;
      EXPECT_NE(r.err.find("  -v, --version      "), std::string::npos);
    } else {
      EXPECT_EQ(r.out, std::string(kAgentVersion) + "\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(CliTest, CommandLineErrorPrintsUsageAndExits2) {
  auto r = runProgram({kAgent, "--watch_mode"}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "unknown flag: --watch_mode\n");
  // The usage line names the program by the path it was launched with.
  std::string head = "unknown flag: --watch_mode\nUsage of " + kAgent + ":\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("--watch-reconciliation-interval int"), std::string::npos);
  EXPECT_EQ(r.err.find("\"severity\""), std::string::npos) << "no log line";
}

TEST(CliTest, DotEnvIsReadFromTheWorkingDirectory) {
  namespace fs = std::filesystem;
  testing::TempDir tmp("cli");
  const fs::path& dir = tmp.path();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // agent starts.
  std::ofstream(dir / ".env") << "VERSION=true\nLOG_DEBUG=true\n";
  // VERSION is blank in the environment, yet the file's value takes effect.
  auto r = runProgram({kAgent}, cleanEnv({{"LOG_DEBUG", ""}}), dir.string());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kAgentVersion) + "\n");

  // Reopening truncates the file. A line without an assignment must only be reported, not change
  // the exit status.
  std::ofstream(dir / ".env") << "VERSION=true\nbroken line\n";
  r = runProgram({kAgent, "--disable-prometheus", "--help"}, cleanEnv({{"LOG_DEBUG", "true"}}),
                 dir.string());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("failed to read configuration data from disk. Assuming env vars."),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tarnwick
