// Long-running programs for end-to-end tests: started in the background with their output
// going to files in a folder of the test's, stopped by PID (a signal of the test's choice,
// then a wait), and killed and reaped when the handle goes away. One thread owns a handle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::testing {

class LoggedProcess {
 public:
  // Starts argv[0] (a path) with argv, the current environment plus env (an empty value
  // unsets the variable), in dir when not empty. Standard output and standard error go to
  // outputDir/<name>.out and outputDir/<name>.err (appended, so restarts keep one log).
  LoggedProcess(const std::string& name, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env, const std::string& outputDir,
                const std::string& dir = "");
  ~LoggedProcess();
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running();
  // Sends sig and waits for the process to end; returns its wait status, or -1 when it had
  // already been reaped.
  int stop(int sig);
  // The process's output so far.
  std::string out() const;
  std::string err() const;
  // The first line of standard output, waiting for it up to timeout; "" when none came.
  std::string firstLine(std::chrono::milliseconds timeout);

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Polls cond every pause until it holds or timeout passes; returns its last answer.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds pause = std::chrono::milliseconds(50));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

}  // namespace tarnwick::testing
