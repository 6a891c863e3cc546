// The agent binary against clients that are slow, many or large: liveness keeps answering
// while slow clients trickle headers in, a flood of held connections costs a bounded
// number of descriptors, beyond which connections are refused, and is closed within the
// idle time, and oversized or deeply nested bodies leave bounded log lines. Also where the
// API listens and how tokens are given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/agent_fixture.h"
#include "platform_simulator/simulator.h"
#include "testing/background_process.h"
#include "testing/eventually.h"
#include "testing/subprocess.h"
#include "util/format.h"
#include "util/hash.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::agentEnv;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<nlohmann::json> logLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    auto line = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (line.is_object()) out.push_back(std::move(line));
    pos = nl + 1;
  }
  return out;
}

// A raw TCP connection to the agent, closed when it goes.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool connected() const { return connected_; }
  bool send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // True once the server has closed the connection (end of stream or reset), after
  // reading any answer it sent.
  bool closedByServer(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
      received_.append(buf, static_cast<size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN);
  }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(sprintf("/proc/%d/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class HostileClientsTest : public e2e::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    port_ = testing::freePort();
  }

  // Starts the agent (its descriptors readable by the test: core dumps allowed) and waits
  // for liveness.
  void startAgent(std::vector<std::string> extra = {},
                  std::map<std::string, std::string> env = {
                      {"TARNWICK_DEVICE_TOKEN", "dev-token"}}) {
    std::vector<std::string> a = agentArgs({"--allow-core-dumps", "--port", std::to_string(port_)});
    a.insert(a.end(), extra.begin(), extra.end());
    agent_ = testing::BackgroundProcess::start(a, agentEnv(env), (dir_ / "agent.out").string(),
                                               (dir_ / "agent.log").string());
    httplib::Client cli("127.0.0.1", port_);
    ASSERT_TRUE(testing::eventually(
        [&] { return static_cast<bool>(cli.Get("/v1/liveness")) || !agent_->running(); },
        seconds(30)));
    ASSERT_TRUE(agent_->running()) << agent_->err();
  }

  // The longest a liveness probe took during the given time, probing every 100 ms;
  // a failed probe counts as the whole period.
  milliseconds worstLiveness(milliseconds during) {
    milliseconds worst{0};
    auto end = Clock::now() + during;
    while (Clock::now() < end) {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_connection_timeout(5, 0);
      cli.set_read_timeout(5, 0);
      auto t0 = Clock::now();
      auto res = cli.Get("/v1/liveness");
      auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
      if (!res || res->status != 200) took = during;
      worst = std::max(worst, took);
      std::this_thread::sleep_for(milliseconds(100));
    }
    return worst;
  }

  int port_ = 0;
};

TEST_F(HostileClientsTest, SlowClientsNeitherStarveLivenessNorHoldPastTheDeadline) {
  startAgent();
  constexpr int kSlow = 40;
  std::atomic<int> cut{0};
  std::atomic<int> cutLate{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, i] {
      RawConn c(port_);
      if (!c.connected() || !c.send("GET /v1/liveness HTTP/1.1\r\n")) return;
      auto t0 = Clock::now();
      for (int line = 0; !stop; ++line) {
        if (c.closedByServer(seconds(1)) || !c.send(sprintf("X-Slow-%d: %d\r\n", i, line))) {
          ++cut;
          // The whole request was due within 10 s of its first byte.
          if (Clock::now() - t0 > seconds(13)) ++cutLate;
          return;
        }
      }
    });
  }
  // Liveness answers promptly while the slow clients hold their connections.
  EXPECT_LT(worstLiveness(seconds(8)).count(), 1000);
  ASSERT_TRUE(testing::eventually([&] { return cut == kSlow; }, seconds(20)));
  stop = true;
  slow.clear();
  EXPECT_EQ(cutLate, 0);
}

// A held connection costs the agent a descriptor and a small buffer, no thread: it holds
// up to 4,096 at once (when its descriptor limit allows, as here), refuses the ones beyond
// with a 503 at once, closes them all within the idle time, and keeps answering liveness
// at once while 1,000 are held, half of them trickling a request in.
TEST_F(HostileClientsTest, AFloodOfHeldConnectionsIsBoundedAndClosedWithinTheIdleTime) {
  constexpr size_t kBound = 4096;
  constexpr size_t kBeyond = 100;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The test's connections, and the agent's bound with the descriptors it keeps for the rest.
  if (files.rlim_cur < kBound + 1024 + 256) GTEST_SKIP() << "needs 5,376 descriptors";
  startAgent();
  size_t idle = openDescriptors(agent_->pid());
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < kBound + kBeyond; ++i)
    conns.push_back(std::make_unique<RawConn>(port_));
  // Give the agent a moment to accept what it will; then count.
  size_t peak = 0;
  testing::eventually(
      [&] {
        peak = std::max(peak, openDescriptors(agent_->pid()));
        return false;
      },
      milliseconds(1500), milliseconds(100));
  EXPECT_LE(peak, idle + kBound + 16);
  EXPECT_GE(peak, idle + kBound - 16);
  // Every held connection is closed by the agent within the idle time (5 s) and slack; the
  // ones beyond the bound were refused with a 503.
  auto t0 = Clock::now();
  size_t closed = 0;
  size_t refused = 0;
  for (auto& c : conns) {
    auto left = seconds(9) - (Clock::now() - t0);
    if (c->closedByServer(std::chrono::duration_cast<milliseconds>(
            std::max(left, std::chrono::duration_cast<decltype(left)>(milliseconds(1)))))) {
      ++closed;
    }
    if (c->received().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) ++refused;
  }
  EXPECT_EQ(closed, conns.size());
  // The last ones to come, unless a held connection had already gone for idleness.
  EXPECT_LE(refused, kBeyond);
  EXPECT_GE(refused, kBeyond - 10);
  conns.clear();
  EXPECT_TRUE(
      testing::eventually([&] { return openDescriptors(agent_->pid()) <= idle + 2; }, seconds(5)))
      << openDescriptors(agent_->pid()) << " open, " << idle << " when idle";

  // 500 silent connections and 500 that send half a request, a header line a second.
  for (int i = 0; i < 1000; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    if (i % 2 == 1) {
      ASSERT_TRUE(conns.back()->send("GET /v1/liveness HTTP/1.1\r\n"));
    }
  }
  int probes = 0;
  int answered = 0;
  milliseconds worst{0};
  auto nextLine = Clock::now() + seconds(1);
  for (auto end = Clock::now() + seconds(3); Clock::now() < end; ++probes) {
    if (Clock::now() >= nextLine) {
      for (size_t i = 1; i < conns.size(); i += 2)
        conns[i]->send("X-Slow: 1\r\n");
      nextLine += seconds(1);
    }
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(5, 0);
    auto p0 = Clock::now();
    auto res = cli.Get("/v1/liveness");
    worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - p0));
    if (res && res->status == 200) ++answered;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(answered, probes);
  EXPECT_LT(worst, seconds(1));
  conns.clear();
  httplib::Client cli("127.0.0.1", port_);
  auto res = cli.Get("/v1/liveness");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HostileClientsTest, LargeAndDeeplyNestedBodiesLeaveBoundedLogLines) {
  startAgent();
  httplib::Client cli("127.0.0.1", port_);
  std::string large = "{\"path\":\"" + std::string(600 * 1024, 'a') + "\"}";
  auto r1 = cli.Post("/v1/recordings", large, "application/json");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 400);
  std::string deep(1 << 20, '[');
  auto r2 = cli.Post("/v1/recordings", deep, "application/json");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 400);
  EXPECT_EQ(r2->body, "{\"message\":\"failed to decode request: json: nesting depth exceeds 32\"}");
  auto over = cli.Post("/v1/recordings", std::string((1 << 20) + 1, '['), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  std::string log = agent_->err();
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    EXPECT_LE(nl - pos, 64u * 1024u);
    pos = nl + 1;
  }
  int requests = 0;
  for (const auto& line : logLines(log)) {
    if (line.value("message", "") != "new request" || !line.contains("params")) continue;
    ++requests;
    ASSERT_TRUE(line["params"].is_string()) << line.dump().substr(0, 200);
    EXPECT_NE(line["params"].get<std::string>().find("(cut, "), std::string::npos);
  }
  EXPECT_EQ(requests, 2);
}

TEST_F(HostileClientsTest, ListensOnTheGivenAddress) {
  startAgent({"--listen-address", "127.0.0.1"});
  bool serving = false;
  for (const auto& line : logLines(agent_->err())) {
    serving |= line.value("message", "") == sprintf("serving at 127.0.0.1:%d", port_);
  }
  EXPECT_TRUE(serving) << agent_->err();
}

TEST_F(HostileClientsTest, TokensFromFilesAndAWarningForTheCommandLine) {
  std::ofstream(dir_ / "token") << "dev-token\n";
  fs::create_directories(dir_ / "creds");
  std::ofstream(dir_ / "creds/tarnwick_device_token") << "dev-token";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool warns;
  };
  const Case cases[] = {
      {"command line", {"--tarnwick-device-token", "dev-token"}, {}, true},
      {"file option", {}, {{"TARNWICK_DEVICE_TOKEN_FILE", (dir_ / "token").string()}}, false},
      {"systemd credential", {}, {{"CREDENTIALS_DIRECTORY", (dir_ / "creds").string()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAgent(c.args, c.env);
    int warnings = 0;
    for (const auto& line : logLines(agent_->err())) {
      if (line.value("severity", "") == "WARN" &&
          line.value("message", "").find("tarnwick_device_token was given on the command line") !=
              std::string::npos) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0) << agent_->err();
    agent_->stop();
    agent_.reset();
  }
  auto missing = testing::runProgram(
      {kAgent, "--tarnwick-api-url", sim_->baseURL(), "--vardir", (dir_ / "var").string(),
       "--disable-prometheus", "--tarnwick-device-token-file", (dir_ / "nope").string()},
      agentEnv({}));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("failed to read tarnwick_device_token_file: open "), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace tarnwick
