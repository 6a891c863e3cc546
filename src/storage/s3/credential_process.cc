#include "storage/s3/credential_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/time_text.h"

extern char** environ;

namespace tarnwick::storage::s3 {

namespace {

// The longest single wait, so that a cancelled context is noticed soon.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Appends the double-quoted text that starts at line[i] (after the quote); the index
// after the closing quote, or npos when it is missing.
size_t takeDoubleQuoted(std::string_view line, size_t i, std::string& word) {
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return i + 1;
    // Inside double quotes a backslash is special just before these five characters and stays as
    // text elsewhere. So a\$b\c comes out as a$b\c, and a backslash before a newline removes both.
    if (c == '\\' && i + 1 < line.size() && std::strchr("\"\\$`\n", line[i + 1]) != nullptr) {
      if (line[i + 1] != '\n') word.push_back(line[i + 1]);
      ++i;
      continue;
    }
    word.push_back(c);
  }
  return std::string_view::npos;
}

// The child process until it has been waited for; one that is still running when this
// goes is killed first, so no process outlives its run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // wait() sets pid_ to -1, so after a normal finish nothing is signalled here; by then the
    // number may belong to another process.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Waits for the exit; its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The agent's own credentials, and where systemd hands them over, are none of the
// program's business: it gets the agent's environment without these.
constexpr std::string_view kWithheldVariables[] = {
    "TARNWICK_DEVICE_TOKEN",
    "TARNWICK_DEVICE_TOKEN_FILE",
    "TARNWICK_SITE_TOKEN",
    "TARNWICK_SITE_TOKEN_FILE",
    "SITE_TOKEN",
    "CREDENTIALS_DIRECTORY",
};

bool withheld(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  return std::find(std::begin(kWithheldVariables), std::end(kWithheldVariables), name) !=
         std::end(kWithheldVariables);
}

// The environment handed to the program (pointers into environ, which the caller must
// not change meanwhile).
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!withheld(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  std::vector<char*> env = childEnvironment();
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(errorf("failed to start %s: %s", argv[0], std::strerror(rc)));
  return pid;
}

// Reads fd to its end, waiting at most until deadline and while ctx runs.
Result<std::string> readOutput(const Context& ctx, int fd, size_t maxOutput,
                               std::chrono::steady_clock::time_point deadline,
                               const std::string& program) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (ctx.done()) return Fail(errorf("%s: %w", program, *ctx.err()));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Fail(errorf("%s did not finish in time", program));
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(left, kPollSlice));
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds rounds down, so 0.4 ms left would become 0 and the loop would spin;
    // the added 1 makes poll wait at least 1 ms.
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()) + 1);
    if (ready < 0 && errno != EINTR) return Fail(errorf("poll: %s", std::strerror(errno)));
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errorf("reading the output of %s: %s", program, std::strerror(errno)));
    // A read of 0 means that no write end is open any more, which is the one successful way out of
    // the loop.
    if (n == 0) return out;
    // Tested before appending, so out never grows past maxOutput; exactly maxOutput bytes are
    // still accepted.
    if (out.size() + static_cast<size_t>(n) > maxOutput) {
      return Fail(errorf("%s printed more than %d bytes", program, maxOutput));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::vector<std::string>> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' sets inWord without adding a character, so a '' b gives
  // three words, the middle one empty.
  bool inWord = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (blank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    // Quoted and plain pieces that touch build up the same word: --x='a b'c becomes the one word
    // --x=a bc.
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail("unclosed single quote in command line");
      word.append(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      i = takeDoubleQuoted(line, i + 1, word);
      if (i == std::string_view::npos) return Fail("unclosed double quote in command line");
    } else if (c == '\\' && i + 1 < line.size()) {
      if (line[i + 1] != '\n') word.push_back(line[i + 1]);
      i += 2;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

Result<std::string> runForOutput(const Context& ctx, const std::vector<std::string>& argv,
                                 size_t maxOutput, std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty()) return Fail("empty command line");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errorf("pipe: %s", std::strerror(errno)));
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  TW_ASSIGN_OR_RETURN(pid_t pid, spawn(argv, writeEnd.get()));
  // Declared after the descriptors, so on an early return it is destroyed first: the program is
  // killed and reaped before the read end goes.
  Child child(pid);
  writeEnd.reset();  // the child holds the only write end now: its exit ends the output
  TW_ASSIGN_OR_RETURN(std::string out,
                      readOutput(ctx, readEnd.get(), maxOutput, deadline, argv[0]));
  int status = child.wait();
  if (!WIFEXITED(status)) return Fail(errorf("%s was ended by a signal", argv[0]));
  if (WEXITSTATUS(status) != 0) {
    return Fail(errorf("%s exited with status %d", argv[0], WEXITSTATUS(status)));
  }
  return out;
}

Result<TimedCredentials> parseProcessCredentials(std::string_view json) {
  auto doc = parseJSON(json);
  if (!doc.ok() || !doc->is_object()) return Fail("credential_process output is not a JSON object");
  const auto& j = *doc;
  // The integer test comes before get<int>, so a Version written as the string "1" is refused with
  // the message below.
  if (!j.contains("Version") || !j["Version"].is_number_integer() || j["Version"].get<int>() != 1) {
    return Fail("credential_process output must have Version 1");
  }
  auto text = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  TimedCredentials out;
  out.creds.accessKeyId = text("AccessKeyId");
  out.creds.secretAccessKey = text("SecretAccessKey");
  out.creds.sessionToken = text("SessionToken");
  if (out.creds.accessKeyId.empty() || out.creds.secretAccessKey.empty()) {
    return Fail("credential_process output lacks AccessKeyId or SecretAccessKey");
  }
  if (std::string exp = text("Expiration"); !exp.empty()) {
    auto t = parseTimestamp(exp);
    // A date that cannot be read is an error and not treated as absent, because keys without an
    // expiration are taken as lasting.
    if (!t.ok())
      return Fail(errorf("credential_process output has a malformed Expiration %q", exp));
    out.expiration = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
  }
  return out;
}

Result<TimedCredentials> credentialsFromProcess(const Context& ctx, std::string_view commandLine) {
  auto argv = splitCommandLine(commandLine);
  if (!argv.ok()) return Fail(errorf("credential_process: %w", argv.error()));
  auto out = runForOutput(ctx, *argv);
  if (!out.ok()) return Fail(errorf("credential_process: %w", out.error()));
  return parseProcessCredentials(*out);
}

}  // namespace tarnwick::storage::s3
