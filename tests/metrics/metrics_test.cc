/*
 * Exercises the metric types, the agent's metric set, its text exposition and the HTTP server that
 * hands that text out. Tests of the text render it with exposition() or gatherText() and, where
 * they need values, read it back through samples(), which maps each series to its number; the
 * histogram tests read snapshot() directly. Checks on exact counts build their own metric objects,
 * so they start from zero whatever ran before them. The server tests start real servers on ports
 * the system picks and talk to them over sockets or an HTTP client.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "metrics/server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/net.h"
#include "util/version.h"

namespace tarnwick::metrics {
namespace {

// Sample lines of an exposition, by series text (name plus labels).
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps a label value that itself contains spaces inside the
    // series text. The line "recordings_indexed 1" gives the key recordings_indexed and the value
    // 1.
    size_t sp = line.rfind(' ');
    // emplace() leaves an existing key alone and returns false in second, which is how a series
    // written twice is reported; the first value stays in the map.
    EXPECT_TRUE(out.emplace(line.substr(0, sp), std::stod(line.substr(sp + 1))).second)
        << "duplicate series " << line;
  }
  return out;
}

// An empty part is dropped together with its underscore, so no name starts with an underscore or
// doubles one in the middle.
TEST(MetricsTest, NamesFollowNamespaceAndSubsystem) {
  EXPECT_EQ(buildFQName("agent", "", "recordings_indexed"), "agent_recordings_indexed");
  EXPECT_EQ(buildFQName("", "", "recordings_indexed"), "recordings_indexed");
  EXPECT_EQ(buildFQName("a", "b", "c"), "a_b_c");
  EXPECT_EQ(buildFQName("", "b", "c"), "b_c");
  AgentMetrics m("agent", "");
  EXPECT_EQ(m.recordings_indexed.name(), "agent_recordings_indexed");
}

TEST(MetricsTest, BucketFamilies) {
  auto lin = linearBuckets(5, 5, 120);
  ASSERT_EQ(lin.size(), 120u);
  EXPECT_EQ(lin.front(), 5);
  // The last of 120 bounds is 5 + 119 * 5 = 600; the count is a number of bounds, not an upper
  // limit.
  EXPECT_EQ(lin.back(), 600);
  auto ex = exponentialBuckets(20, 1.5, 20);
  ASSERT_EQ(ex.size(), 20u);
  // 20 * 1.5^3 = 67.5 has an exact binary form, so comparing doubles with EXPECT_EQ holds here.
  EXPECT_EQ(ex[3], 67.5);
}

TEST(MetricsTest, ExpositionIsConsistent) {
  AgentMetrics m("", "");
  m.recordings_indexed.inc();
  m.recordings_gigabytes.add(2);
  m.recordings_gigabytes.add(2);
  // The three values pick different buckets: 20 sits exactly on a bound, 25 falls between 20 and
  // 30, and 1e9 lies above both. Cumulative counts therefore read 1 at 20, 2 at 30 and 3 at +Inf.
  m.recording_index_ms.Observe(25);
  m.recording_index_ms.Observe(20);
  m.recording_index_ms.Observe(1e9);
  std::string text = m.exposition();
  auto s = samples(text);
  EXPECT_EQ(s["recordings_indexed"], 1);
  EXPECT_EQ(s["recordings_gigabytes"], 4);
  EXPECT_EQ(s["imports_gigabytes"], 0) << "exported though never updated";
  EXPECT_EQ(s["recording_upload_ms_count"], 0);
  EXPECT_EQ(s["recording_index_ms_bucket{le=\"20\"}"], 1) << "upper bounds are inclusive";
  EXPECT_EQ(s["recording_index_ms_bucket{le=\"30\"}"], 2);
  EXPECT_EQ(s["recording_index_ms_bucket{le=\"+Inf\"}"], 3);
  EXPECT_EQ(s["recording_index_ms_count"], 3);
  EXPECT_NE(text.find("# HELP recordings_imported Number of recordings imported to the velmora\n"
                      "# TYPE recordings_imported counter\n"),
            std::string::npos);
  // Buckets are cumulative and end at +Inf equal to _count.
  for (const Histogram* h : {&m.recording_index_ms, &m.import_time_seconds}) {
    auto snap = h->snapshot();
    // Starts at 1 because each count is compared with the one before it.
    for (size_t i = 1; i < snap.cumulativeCounts.size(); ++i) {
      EXPECT_GE(snap.cumulativeCounts[i], snap.cumulativeCounts[i - 1]);
    }
    EXPECT_EQ(snap.cumulativeCounts.back(), snap.count);
  }
}

// Four writers add 10000 observations each while a reader takes snapshots. Inside any snapshot the
// last bucket must equal the count, so a snapshot may not catch an observation half recorded.
TEST(MetricsTest, ConcurrentObservationsAreAllCounted) {
  Histogram h("h", "help", exponentialBuckets(20, 1.5, 20));
  Counter c("c", "help");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        h.Observe(i % 100);
        c.inc();
      }
    });
  }
  std::jthread reader([&] {
    for (int i = 0; i < 100; ++i) {
      auto snap = h.snapshot();
      EXPECT_EQ(snap.cumulativeCounts.back(), snap.count);
    }
  });
  // Destroying a jthread joins it, and the lambdas take no stop token, so they run to their end.
  // The totals below are exact only because all writers have finished here.
  threads.clear();
  reader.join();
  EXPECT_EQ(h.snapshot().count, 40000u);
  EXPECT_EQ(c.value(), 40000);
}

TEST(MetricsTest, TimerObservesWholeMilliseconds) {
  Histogram h("h", "help", exponentialBuckets(20, 1.5, 20));
  Timer t = NewTimerMillis(h);
  t.Finish();
  auto snap = h.snapshot();
  EXPECT_EQ(snap.count, 1u);
  EXPECT_EQ(snap.sum, 0) << "well under a millisecond rounds down to 0";
}

TEST(MetricsTest, BuildInfoNamesTheProjectVersion) {
  AgentMetrics m("agent", "");
  std::string text = m.exposition();
  // The search text spans two lines, so it also requires the sample to follow its TYPE line
  // directly.
  EXPECT_NE(text.find("# TYPE agent_build_info gauge\nagent_build_info{version=\"" +
                      std::string(tarnwick::kAgentVersion) + "\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, ProcessMetricsArePresent) {
  auto s = samples(gatherText());
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(s.count(name)) << name;
  }
  EXPECT_GT(s["process_resident_memory_bytes"], 0);
  // The value is Unix time in seconds, and 1.6e9 falls in September 2020; a start time counted
  // from boot would be far smaller.
  EXPECT_GT(s["process_start_time_seconds"], 1.6e9);
}

TEST(MetricsTest, PromtoolFindsNoParseError) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (scripts/setup.sh installs it)";
  }
  agent().recording_stat_ms.Observe(3);
  tarnwick::testing::TempDir dir;
  std::string path = dir.file("exposition.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << gatherText();
  int rc = std::system(("promtool check metrics < " + path + " >/dev/null 2>&1").c_str());
  // WEXITSTATUS has a meaning only for a process that exited by itself, so this comes first.
  ASSERT_TRUE(WIFEXITED(rc));
  // 0: clean; 3: naming findings only (counters without _total and the like). 1: parse error.
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << WEXITSTATUS(rc);
}

TEST(PrometheusServerTest, ServesMetricsAndRefusesOtherPaths) {
  PrometheusServer srv;
  // Port 0 lets the system choose a free port, and start() returns the one chosen, so parallel
  // runs do not collide.
  auto port = srv.start(Context::background(), "127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  httplib::Client cli("127.0.0.1", *port);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("# TYPE recordings_indexed counter"), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Type").find("version=0.0.4"), std::string::npos);
  auto post = cli.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto other = cli.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(PrometheusServerTest, SlowClientsDoNotHoldScrapesBack) {
  PrometheusServer srv;
  auto port = srv.start(Context::background(), "127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::vector<int> slow;
  // Each client sends a request line but not the blank line that ends the headers, so the server
  // is left waiting for the rest of 40 requests.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_GT(::send(fd, "GET /metrics HTTP/1.1\r\n", 24, MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  // The slow clients hold their connections until the 10 s request deadline: a scrape
  // queued behind them would get no answer within this client's 5 s.
  httplib::Client cli("127.0.0.1", *port);
  cli.set_read_timeout(5, 0);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (int fd : slow)
    ::close(fd);
}

TEST(PrometheusServerTest, PortInUseIsLoggedOnceAndReturns) {
  PrometheusServer holder;
  auto port = holder.start(Context::background(), "0.0.0.0", 0);
  ASSERT_TRUE(port.ok());
  // The capture begins after the holder has started, so the lines counted below come from the
  // second server alone.
  tarnwick::testing::LogCapture logs;
  // Must return by itself when the port is taken; if it blocked, the test would never reach its
  // checks.
  StartPrometheusServer(Context::background(), *port);
  std::vector<std::string> lines = logs.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Serving prometheus metrics at :" + std::to_string(*port) + "/metrics"),
            std::string::npos);
  EXPECT_NE(lines[1].find("\"Metrics server shut down: listen tcp :" + std::to_string(*port) +
                          ": bind: address already in use\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("\"severity\":\"ERROR\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::metrics
