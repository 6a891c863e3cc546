// Recordings built to exhaust the agent, registered over the local API of the real binary:
// a 33 KB file whose summary chunk inflates to 1 GiB is refused with a clear answer, eight
// at once leave the agent's peak memory close to idle, and the agent keeps serving.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

// The process's peak resident memory (VmHWM) in KiB; 0 when it cannot be read.
long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class HostileRecordingsTest : public e2e::AgentFixture {
 protected:
  // Starts the agent and waits for its liveness answer.
  void startAgent() {
    port_ = testing::freePort();
    agent_ = testing::BackgroundProcess::start(
        agentArgs({"--port", std::to_string(port_)}),
        e2e::agentEnv({{"TARNWICK_DEVICE_TOKEN", "dev-token"}}), (dir_ / "agent.out").string(),
        (dir_ / "agent.log").string());
    httplib::Client cli("127.0.0.1", port_);
    ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(cli.Get("/v1/liveness")); },
                                    std::chrono::seconds(30)))
        << agent_->err();
  }

  int port_ = 0;
};

TEST_F(HostileRecordingsTest, ConcurrentZstdBombsAreRefusedAndMemoryStaysNearIdle) {
  constexpr int kBombs = 8;
  const fs::path bomb =
      fs::path(TARNWICK_SOURCE_DIR_DEFAULT) / "fuzz/summary/seeds/mcap_summary_zstd_bomb";
  for (int i = 0; i < kBombs; ++i)
    fs::copy_file(bomb, dir_ / "root" / sprintf("bomb%d.mcap", i));
  startAgent();
  const long idle = peakResidentKiB(agent_->pid());
  ASSERT_GT(idle, 0);

  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> bodies;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kBombs; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60, 0);
        auto r =
            c.Post("/v1/recordings", sprintf("{\"path\":\"bomb%d.mcap\"}", i), "application/json");
        std::lock_guard lock(mu);
        statuses[r ? r->status : -1]++;
        if (r) bodies.push_back(r->body);
      });
    }
  }
  EXPECT_EQ(statuses[400], kBombs);
  for (const std::string& body : bodies) {
    EXPECT_NE(body.find("chunk declares 1073741824 bytes uncompressed"), std::string::npos) << body;
  }
  httplib::Client cli("127.0.0.1", port_);
  auto live = cli.Get("/v1/liveness");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  const long peak = peakResidentKiB(agent_->pid());
  std::printf("agent VmHWM idle %ld KiB, after %d bombs %ld KiB (+%ld KiB)\n", idle, kBombs, peak,
              peak - idle);
  EXPECT_LT(peak - idle, 64 * 1024) << "peak resident memory rose by more than 64 MiB";
  auto list = cli.Get("/v1/recordings");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[]\n");
}

}  // namespace
}  // namespace tarnwick
