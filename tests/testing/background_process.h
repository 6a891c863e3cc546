// Runs a long-lived program (the agent, the platform simulator) in the background for
// end-to-end tests: its standard output and standard error go to files the test reads at
// will, and it is stopped by its process ID when the test is done with it (or when the
// handle goes). Not for concurrent use. Also the port helper such tests share.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

class BackgroundProcess {
 public:
  // Starts argv[0] (a path) with argv, the current environment plus env (an empty value
  // unsets the variable), in dir when not empty. Output goes to outPath and errPath, which
  // are emptied first unless append is set (a restarted program then keeps one log).
  static std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::string& outPath,
                                                  const std::string& errPath,
                                                  const std::string& dir = "", bool append = false);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running();
  // Sends sig, waits for the end (SIGKILL after the grace period) and returns the wait
  // status; later calls return the same status.
  int stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits up to timeout for the process to end by itself; its wait status, or nullopt.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;
  // The first line of standard output, once written (the simulator prints its port);
  // nullopt when the process ends or the timeout passes first.
  std::optional<std::string> firstOutLine(std::chrono::milliseconds timeout);

 private:
  BackgroundProcess(pid_t pid, std::string outPath, std::string errPath)
      : pid_(pid), outPath_(std::move(outPath)), errPath_(std::move(errPath)) {}

  pid_t pid_;
  std::string outPath_;
  std::string errPath_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace tarnwick::testing
