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

// The path of a built program, from TARNWICK_BINARY_DIR.
std::string builtProgram(const std::string& relativePath);

}  // namespace tarnwick::testing

namespace tarnwick::testing {

// A program running in the background for the life of the object; its standard error
// goes to a file (read with stderrText()), and it is killed when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const std::string& errFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Sends sig and waits for the process to end; returns its exit status (-1 for a signal).
  int stop(int sig);
  std::string stderrText() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string errFile_;
};

}  // namespace tarnwick::testing

namespace tarnwick::testing {

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
int freePort();

}  // namespace tarnwick::testing
