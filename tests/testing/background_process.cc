/*
 * Launches a program with fork, sends its output to files and keeps its wait status once it has
 * ended. running() is the non-blocking look that fills status_; waitExit(), stop() and
 * firstOutLine() build on it, so after the end they work from the stored status. The destructor
 * calls stop(), so dropping the handle ends the process.
 */
#include "testing/background_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/subprocess.h"

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Pause between two looks at another process's state.
constexpr auto kPollPause = std::chrono::milliseconds(10);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const std::string& outPath, const std::string& errPath, const std::string& dir, bool append) {
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // The files are opened in the child, so a path that cannot be opened does not give nullptr but
    // a process that exits with 127.
    int mode = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    int out = ::open(outPath.c_str(), mode, 0644);
    int err = ::open(errPath.c_str(), mode, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    execInChild(argv, env, dir);
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(pid, outPath, errPath));
}

BackgroundProcess::~BackgroundProcess() {
  stop();
}

bool BackgroundProcess::running() {
  // waitpid hands out the status of a child once, so a known status is returned from memory and
  // the PID, which may be in use again, is left alone.
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> BackgroundProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // A timeout of zero still takes one look at the process.
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollPause);
  }
  return status_;
}

int BackgroundProcess::stop(int sig, std::chrono::milliseconds grace) {
  // Also reaps a process that ended unnoticed, so no signal goes to a PID that is already free.
  if (!running()) return *status_;
  ::kill(pid_, sig);
  if (auto s = waitExit(grace)) return *s;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block. A process that ended just before the kill is
  // still unreaped, and its own status is what arrives here.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = status;
  return status;
}

std::string BackgroundProcess::out() const {
  return readFile(outPath_);
}
std::string BackgroundProcess::err() const {
  return readFile(errPath_);
}

std::optional<std::string> BackgroundProcess::firstOutLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string text = out();
    // Only a line closed by its newline counts, so a port number that is half written is not taken
    // for the whole.
    if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    if (!running() || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollPause);
  }
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // Binding to port 0 lets the kernel pick; the number is read back before the socket is closed,
  // and -1 stays if either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tarnwick::testing
