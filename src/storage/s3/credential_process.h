// The credential_process source of a shared-config profile: the configured command line
// is split into words the way a POSIX shell quotes them (no expansions, no shell run),
// the program runs with standard input and error on /dev/null and with the agent's
// environment less the agent's own tokens and CREDENTIALS_DIRECTORY, and its standard output,
// bounded in size and time, is read as the JSON answer (Version 1). The output holds
// secrets: no error quotes it. The functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "storage/s3/credentials.h"
#include "util/context.h"
#include "util/result.h"

namespace tarnwick::storage::s3 {

inline constexpr size_t kMaxProcessOutput = 64 * 1024;
inline constexpr std::chrono::seconds kProcessTimeout{60};

// Words of a command line: blanks separate words; 'single quotes' keep everything;
// "double quotes" keep everything but \" \\ \$ \` and an escaped newline; a backslash
// outside quotes keeps the next character. An unclosed quote is an error.
Result<std::vector<std::string>> splitCommandLine(std::string_view line);

// Runs argv (argv[0] looked up on PATH) and returns what it printed on standard output.
// More than maxOutput bytes, a run longer than timeout, the context ending, or an exit
// status other than 0 is an error; the program is killed when it is not done by then.
Result<std::string> runForOutput(const Context& ctx, const std::vector<std::string>& argv,
                                 size_t maxOutput = kMaxProcessOutput,
                                 std::chrono::milliseconds timeout = kProcessTimeout);

// The program's JSON answer: Version 1, AccessKeyId, SecretAccessKey, optional
// SessionToken and Expiration (RFC 3339; without it the keys do not expire).
Result<TimedCredentials> parseProcessCredentials(std::string_view json);

// Runs a profile's credential_process command line.
Result<TimedCredentials> credentialsFromProcess(const Context& ctx, std::string_view commandLine);

}  // namespace tarnwick::storage::s3
