// A platform simulator started in process on a free loopback port, and clients built
// against it whose retry pauses are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/client.h"
#include "platform_simulator/simulator.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform {

inline constexpr char kSiteToken[] = "site-SECRET-7f3a";
inline constexpr char kDeviceToken[] = "device-SECRET-91c2";
inline constexpr char kVersion[] = "1.2.0";

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_sim::SimulatorConfig config;
    config.siteToken = kSiteToken;
    config.deviceToken = kDeviceToken;
    config.dataDir = simData_.path().string();
    sim_ = std::make_unique<platform_sim::Simulator>(config);
    ASSERT_GT(sim_->start(0), 0);
  }
  void TearDown() override { sim_->stop(); }

  ClientOptions options() {
    ClientOptions o;
    o.retryPause = [this](const Context&, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      return true;
    };
    return o;
  }

  std::shared_ptr<const Client> deviceClient() {
    return NewConsoleClient("DeviceAgent", sim_->baseURL(), kVersion, kDeviceToken, options());
  }
  std::shared_ptr<const Client> siteClient() {
    return NewConsoleClient("SiteController", sim_->baseURL(), kVersion, kSiteToken, options());
  }

  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  // Requests the API received, admin requests aside.
  std::vector<platform_sim::ReceivedRequest> apiRequests() const { return sim_->requests(); }

  tarnwick::testing::TempDir simData_{"platform-sim"};
  std::unique_ptr<platform_sim::Simulator> sim_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;  // guarded by mu_
};

}  // namespace tarnwick::platform
