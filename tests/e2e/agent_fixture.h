// The set-up the end-to-end tests of one agent against an in-process platform simulator
// share: a temporary folder with the agent's var/ folder and storage root/, the simulator
// (device "robot-1", tokens "dev-token" and "site-token"), the agent's command line against them
// and an environment that unsets every option variable the test does not give, so that the
// machine's environment cannot change what a test sees. A started agent_ is stopped before
// the simulator.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform_simulator/simulator.h"
#include "testing/background_process.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tarnwick::e2e {

// The current environment without the agent's option variables, plus extra.
inline std::map<std::string, std::string> agentEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  for (const char* k :
       {"TARNWICK_SITE_TOKEN", "SITE_TOKEN", "TARNWICK_DEVICE_TOKEN", "TARNWICK_DEVICE_TOKEN_FILE",
        "TARNWICK_SITE_TOKEN_FILE", "CREDENTIALS_DIRECTORY", "HELP", "VERSION", "PORT", "VARDIR",
        "STORAGE_ROOT", "PRIMARY_SITE_MODE", "WATCH_MODE", "DISABLE_SERVER", "LISTEN_ADDRESS",
        "DATABASE_CONNECTION_STRING", "RECORDING_STORAGE_PROVIDER", "INBOX_STORAGE_PROVIDER"}) {
    env[k] = "";
  }
  for (auto& [k, v] : extra)
    env[k] = v;
  return env;
}

class AgentFixture : public ::testing::Test {
 protected:
  static inline const std::string kAgent = testing::builtProgram("src/runtime/tarnwick-agent");

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "var");
    std::filesystem::create_directories(dir_ / "root");
    platform_sim::SimulatorConfig cfg;
    cfg.deviceToken = "dev-token";
    cfg.siteToken = "site-token";
    cfg.deviceName = "robot-1";
    sim_ = std::make_unique<platform_sim::Simulator>(cfg);
    ASSERT_GT(sim_->start(0), 0);
  }
  void TearDown() override {
    if (agent_) agent_->stop();
    if (sim_) sim_->stop();
  }

  // The agent against the simulator with its var folder and storage root, hosted, without
  // the metrics server; then extra.
  std::vector<std::string> agentArgs(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {kAgent,
                                  "--tarnwick-api-url",
                                  sim_->baseURL(),
                                  "--vardir",
                                  (dir_ / "var").string(),
                                  "--storage-root",
                                  (dir_ / "root").string(),
                                  "--disable-prometheus",
                                  "--primary-site-mode",
                                  "hosted"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  testing::TempDir tmp_{"agent-e2e"};
  std::filesystem::path dir_ = tmp_.path();
  std::unique_ptr<platform_sim::Simulator> sim_;
  std::unique_ptr<testing::BackgroundProcess> agent_;
};

}  // namespace tarnwick::e2e
