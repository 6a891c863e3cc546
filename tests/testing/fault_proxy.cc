/*
 * Stands between an HTTP client and a server on loopback and spoils chosen exchanges. An acceptor
 * thread gives each connection a thread of its own, where serve() reads one request head, asks the
 * plan for a fault, and then either answers by itself or relays both ways. Rewriting the head to
 * ask for "Connection: close" makes the end of the server's stream mark the end of the answer. mu_
 * guards the session list and the recorded request lines, while stopping_ and the wake pipe bring
 * the threads to an end.
 */
#include "testing/fault_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tarnwick::testing {

namespace {

// How long one wait for a socket lasts before the relay checks whether it is stopping.
constexpr int kPollMillis = 100;
// A silent socket for this long ends the connection.
constexpr int kIdleLimitMillis = 30000;

// Port 0 is used by the constructor to let the kernel choose a free port.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Closes with a reset instead of an orderly end.
void resetClose(int fd) {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// False means that the proxy is stopping, that poll failed, or that 30000 / 100 = 300 rounds
// passed in silence.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
  for (int waited = 0; waited < kIdleLimitMillis && !stopping.load(); waited += kPollMillis) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMillis);
    // Also true for a hang-up or socket error; the recv that follows then reports it.
    if (rc > 0) return true;
    if (rc < 0) return false;
  }
  return false;
}

// Reads what is there (waiting for something); 0 at the end or on failure.
size_t readSome(int fd, char* buf, size_t n, const std::atomic<bool>& stopping) {
  // End of stream, error, timeout and stopping all give 0, so callers treat each of them as the
  // end of input.
  if (!waitReadable(fd, stopping)) return 0;
  ssize_t k = ::recv(fd, buf, n, 0);
  return k > 0 ? static_cast<size_t>(k) : 0;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return instead of a SIGPIPE, which would end the test process.
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of a header in a request or response head ("" when absent).
std::string headerValue(const std::string& head, const std::string& name) {
  // The search runs on a lower-case copy of the same length, so its offsets fit the original and
  // the value keeps its case. The leading line break in the pattern stops a match in the middle of
  // a line.
  std::string l = lower(head);
  size_t at = l.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return "";
  // Skips the line break (2), the name and the colon (1): for Content-Length, 17 bytes past the
  // match.
  size_t start = at + 3 + name.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

// The head with every Connection header replaced by "Connection: close".
std::string closingHead(const std::string& head) {
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    // rfind with position 0 matches at the start of the line alone, which makes this a prefix
    // test. Blank lines are dropped because the return statement writes the one that ends the
    // head.
    if (!line.empty() && lower(line).rfind("connection:", 0) != 0) out += line + "\r\n";
    pos = end + 2;
  }
  return out + "Connection: close\r\n\r\n";
}

const char* reason(int status) {
  switch (status) {
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

const char* faultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kReset:
      return "reset";
    case Fault::k500:
      return "500";
    case Fault::k503:
      return "503";
    case Fault::k429:
      return "429";
    case Fault::kTruncate:
      return "truncate";
    case Fault::kSlow:
      return "slow";
    case Fault::kFlipByte:
      return "flip byte";
  }
  return "?";
}

int portOfURL(const std::string& url) {
  size_t colon = url.find(':', url.find("://") + 3);
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

FaultProxy::FaultProxy(int upstreamPort, Plan plan)
    : upstreamPort_(upstreamPort), plan_(std::move(plan)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 64);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port the kernel picked, read back by getsockname.
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  // Started last, because the thread uses the listener, the pipe and the plan. The socket is
  // already listening, so clients can connect as soon as the constructor returns.
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // Set before the wake byte is written, so that sessions waiting in poll see it within about 100
  // ms.
  stopping_ = true;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // The acceptor must be gone before the sessions are collected, or it could add another one
  // afterwards.
  acceptor_ = std::jthread();  // joins
  std::vector<std::jthread> sessions;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The threads are moved out under the lock and joined outside it: a session takes mu_ to
    // record its request line, so joining with the lock held could deadlock.
    sessions.swap(sessions_);
  }
  sessions.clear();  // joins
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FaultProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FaultProxy::requestLines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

void FaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The wake pipe is looked at before the listener, so a connection still queued at shutdown is
    // not accepted.
    if (p[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    // Finished sessions stay in the list until the destructor joins them.
    sessions_.emplace_back([this, client] { serve(client); });
  }
}

void FaultProxy::serve(int client) {
  // The request head, and whatever of the body came with it.
  std::string in;
  char buf[64 * 1024];
  size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    size_t n = readSome(client, buf, sizeof buf, stopping_);
    if (n == 0) {
      ::close(client);
      return;
    }
    in.append(buf, n);
  }
  // Keeps the line break of the last header but not the blank line, the form that headerValue()
  // and closingHead() rely on. With headEnd at 20, head has 22 bytes and the body starts at 24.
  std::string head = in.substr(0, headEnd + 2);
  std::string rest = in.substr(headEnd + 4);
  int number = requests_++;
  {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(head.substr(0, head.find("\r\n")));
  }
  // The plan runs on the session's thread without mu_ held, so calls for different connections can
  // overlap. An empty plan passes everything through.
  Fault fault = plan_ ? plan_(number, head) : Fault::kNone;
  if (fault != Fault::kNone) ++faults_;
  // A missing header gives "", which atoll turns into 0.
  int64_t length = std::atoll(headerValue(head, "Content-Length").c_str());
  bool chunked = lower(headerValue(head, "Transfer-Encoding")) == "chunked";

  if (fault == Fault::kReset) {
    // Part of the body, then a reset.
    int64_t want = std::min<int64_t>(length / 2, 64 * 1024);
    // Waits for half the body, at most 65536 bytes: a length of 1000 gives 500. The reset thus
    // reaches a client that is still sending.
    while (static_cast<int64_t>(rest.size()) < want) {
      size_t n = readSome(client, buf, sizeof buf, stopping_);
      if (n == 0) break;
      rest.append(buf, n);
    }
    resetClose(client);
    return;
  }
  if (fault == Fault::k500 || fault == Fault::k503 || fault == Fault::k429) {
    // The whole request, then the answer.
    for (;;) {
      // The request is read to its end before answering, since closing a socket with unread data
      // can cause a reset that costs the client the answer.
      bool whole = chunked ? rest.find("0\r\n\r\n") != std::string::npos
                           : static_cast<int64_t>(rest.size()) >= length;
      if (whole) break;
      size_t n = readSome(client, buf, sizeof buf, stopping_);
      if (n == 0) break;
      if (chunked) {
        rest.append(buf, n);
        // The end marker is 5 bytes long, so the last 16 are enough to find one split between two
        // reads, while memory use stays small.
        if (rest.size() > 16) rest.erase(0, rest.size() - 16);
      } else {
        // Only the size matters here, so the bytes read are counted and not kept.
        rest.resize(rest.size() + n);
      }
    }
    int status = fault == Fault::k500 ? 500 : fault == Fault::k503 ? 503 : 429;
    // The answer carries its error code twice, in the XML body and in the x-ms-error-code header,
    // so clients of either style can read it.
    std::string code = fault == Fault::k500 ? "InternalError" : "SlowDown";
    std::string azureCode = fault == Fault::k500 ? "InternalError" : "ServerBusy";
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                       "</Code><Message>injected fault</Message></Error>";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                         "\r\nContent-Type: application/xml\r\nx-ms-error-code: " + azureCode +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n";
    if (status != 500) answer += "Retry-After: 1\r\n";
    answer += "\r\n" + body;
    sendAll(client, answer.data(), answer.size());
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return;
  }

  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(upstreamPort_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    // An unreachable peer shows up at the client as a reset, not as an HTTP error.
    resetClose(client);
    return;
  }
  // kFlipByte: the body byte at flipAt reaches the peer with its lowest bit inverted.
  int64_t flipAt = fault == Fault::kFlipByte && length > 0 ? length / 2 : -1;
  int64_t bodyPassed = 0;  // bytes of the request body passed to the peer
  auto damage = [&](char* data, size_t n) {
    // Tests whether flipAt falls in this piece. With length 10 flipAt is 5: if 4 bytes came with
    // the head, they pass unchanged, and the next piece has its byte at index 1 flipped.
    if (flipAt >= bodyPassed && flipAt < bodyPassed + static_cast<int64_t>(n))
      data[flipAt - bodyPassed] ^= 1;
    bodyPassed += static_cast<int64_t>(n);
  };
  // Must run before the first send, so that body bytes read along with the head are counted and
  // can be damaged too.
  damage(rest.data(), rest.size());
  std::string out = closingHead(head) + rest;
  if (!sendAll(upstream, out.data(), out.size())) {
    ::close(upstream);
    resetClose(client);
    return;
  }
  // Both ways until the peer ends its answer.
  std::string answerHead;  // until the end of the answer's head is seen
  bool headSeen = false;
  int64_t bodySent = 0;     // bytes of the answer's body passed on
  int64_t truncateAt = -1;  // for kTruncate: the body bytes passed before the reset
  bool clientOpen = true;
  for (int idle = 0; idle < kIdleLimitMillis && !stopping_;) {
    pollfd p[2] = {{upstream, POLLIN, 0}, {client, static_cast<short>(clientOpen ? POLLIN : 0), 0}};
    int rc = ::poll(p, 2, kPollMillis);
    if (rc < 0) break;
    if (rc == 0) {
      // Only rounds without activity on either socket add up; any event sets the count back to 0.
      idle += kPollMillis;
      continue;
    }
    idle = 0;
    if (clientOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        // The client has finished sending, which is passed on as a half-close; the answer can
        // still come back.
        clientOpen = false;
        ::shutdown(upstream, SHUT_WR);
      } else if (damage(buf, static_cast<size_t>(n));
                 !sendAll(upstream, buf, static_cast<size_t>(n))) {
        break;
      }
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
    // The peer has ended its answer, so the client gets an orderly end here, unlike at the foot of
    // the function.
    if (n <= 0) {
      ::close(upstream);
      ::shutdown(client, SHUT_WR);
      ::close(client);
      return;
    }
    const char* data = buf;
    size_t size = static_cast<size_t>(n);
    if (!headSeen) {
      size_t before = answerHead.size();
      answerHead.append(data, size);
      size_t end = answerHead.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!sendAll(client, data, size)) break;
        continue;
      }
      headSeen = true;
      // The part of this read that still belongs to the head: with 100 bytes seen before and the
      // head ending at 120, it is 20. The rest is body.
      size_t headBytes = end + 4 - before;
      if (!sendAll(client, data, headBytes)) break;
      data += headBytes;
      size -= headBytes;
      int64_t answerLength = std::atoll(headerValue(answerHead, "Content-Length").c_str());
      // Half the announced body: 1000 gives 500. A length of 1, 0 or none gives 0.
      truncateAt = answerLength > 1 ? answerLength / 2 : 0;
      if (fault == Fault::kTruncate && truncateAt == 0) {
        // Nothing to cut short: the head is all the answer has, so it is cut instead.
        break;
      }
    }
    if (fault == Fault::kTruncate) {
      // Stops exactly at the cut: with truncateAt 500, 400 bytes sent and 300 at hand, 100 go out
      // and the loop ends.
      size_t k =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), truncateAt - bodySent));
      sendAll(client, data, k);
      bodySent += static_cast<int64_t>(k);
      if (bodySent >= truncateAt) break;
      continue;
    }
    if (fault == Fault::kSlow) {
      // Small pieces with pauses, for the first part of the body; the peer waits.
      while (size > 0) {
        size_t k = std::min<size_t>(size, 1024);
        if (!sendAll(client, data, k)) break;
        data += k;
        size -= k;
        bodySent += static_cast<int64_t>(k);
        // With full pieces of 1024 bytes there are 31 pauses before 32768 is reached, about 155 ms
        // in all.
        if (bodySent < 32 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      continue;
    }
    if (!sendAll(client, data, size)) break;
  }
  ::close(upstream);
  // Reached by leaving the loop early, through a cut, a failed send, the idle limit or stopping;
  // the reset keeps a partial answer from looking complete.
  resetClose(client);
}

}  // namespace tarnwick::testing
