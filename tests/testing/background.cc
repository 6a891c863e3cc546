/*
 * Starts a program with fork and execv, sends its output to two log files and follows it by its
 * process ID. The constructor opens the logs and launches; running() and stop() share pid_,
 * reaped_ and status_, so that the process is waited for once only. Output is read back from the
 * files, which is how firstLine() polls for a line. Two helpers, a polling loop and a port finder,
 * serve the same tests.
 */
#include "testing/background.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tarnwick::testing {
namespace {

// A file that cannot be opened reads as "".
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

LoggedProcess::LoggedProcess(const std::string& name, const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& outputDir, const std::string& dir)
    : outPath_(outputDir + "/" + name + ".out"), errPath_(outputDir + "/" + name + ".err") {
  // Opened before the fork, so a failure leaves pid_ at -1 and no process is started. O_CLOEXEC
  // drops these descriptors at the exec, while the copies made by dup2 stay open as 1 and 2.
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The folder changes before execv, so a relative argv[0] is looked up from dir.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    // Runs in the child, so the test's own environment stays as it was.
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

LoggedProcess::~LoggedProcess() {
  if (pid_ > 0 && !reaped_) stop(SIGKILL);
}

bool LoggedProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  // Once reaped, the PID may be given to another process, so neither waitpid nor kill may use it
  // again.
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

// The wait has no time limit, so sig must be one that ends the process.
int LoggedProcess::stop(int sig) {
  if (pid_ <= 0 || reaped_) return -1;
  ::kill(pid_, sig);
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
  return status_;
}

std::string LoggedProcess::out() const {
  return readAll(outPath_);
}

std::string LoggedProcess::err() const {
  return readAll(errPath_);
}

std::string LoggedProcess::firstLine(std::chrono::milliseconds timeout) {
  std::string line;
  waitUntil(
      [&] {
        std::string text = out();
        size_t nl = text.find('\n');
        // With no full line yet, polling goes on only while the process runs; line stays empty if
        // it has ended.
        if (nl == std::string::npos) return !running();
        line = text.substr(0, nl);
        return true;
      },
      timeout, std::chrono::milliseconds(10));
  return line;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds pause) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    // Tested after cond, so cond is asked at least once even with a timeout of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, which makes the kernel choose a free one; getsockname then tells which.
  // Closing the socket gives the port up, so another program could take it before the caller does.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tarnwick::testing
