/*
 * Forks a child whose standard output and error run into two pipes, reads both until they end,
 * then reaps the child and decodes its wait status. The child's half is execInChild(), which never
 * returns: it either becomes the new program or exits.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::testing {

void execInChild(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& dir) {
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      ::unsetenv(k.c_str());
    } else {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // The pointers refer to the strings in argv, which stay alive until execv replaces the process;
  // execv needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const std::string& dir) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC drops the original pipe ends at exec, while the dup2 copies on 1 and 2 stay open.
  // The parent closes its own write ends after the fork, or its reads would never see the end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    execInChild(argv, env, dir);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult r;
  // Both pipes are drained together: reading one to its end first could hang once the child fills
  // the other and blocks.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string builtProgram(const std::string& relativePath) {
  const char* dir = std::getenv("TARNWICK_BINARY_DIR");
  return std::string(dir ? dir : TARNWICK_BINARY_DIR_DEFAULT) + "/" + relativePath;
}

}  // namespace tarnwick::testing
