// Runs a program to completion with its own arguments and environment, capturing its
// standard output and standard error, for end-to-end tests of the real binaries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, the current environment plus env (an empty value
// unsets the variable), in dir when not empty.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& dir = "");

// In a freshly forked child: moves to dir (when not empty), applies env as runProgram does
// and executes argv; exits with status 127 when any of that fails.
[[noreturn]] void execInChild(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env,
                              const std::string& dir);

// The path of a built program, from TARNWICK_BINARY_DIR.
std::string builtProgram(const std::string& relativePath);

}  // namespace tarnwick::testing
