// The one mapping from the options (config::VantreoConfig, declared by the option table) to
// the settings of each component that takes them: the stores, the platform client, each
// part of the controller and the loops. Nothing else copies an option into a component's
// settings; start-up reads the rest of the options at their own steps (runtime/agent.h) and
// adds what no option gives (the database handle, the stores, the client, the identity).
//
// Besides the options, the settings for tests only (docs/operator-guide.md) are read here
// from the environment: TARNWICK_TEST_PLATFORM_DEADLINE_MS, TARNWICK_TEST_MAX_RESPONSE_BYTES
// and TARNWICK_TEST_SUBMISSION_MAX_BYTES.
#pragma once

#include <cstdint>
#include <string>

#include "config/vantreo_config.h"
#include "controller/controller.h"
#include "platform/client.h"
#include "runtime/loops.h"
#include "storage/load.h"

namespace tarnwick::runtime {

struct AgentSettings {
  storage::ObjectStoreSettings stores;
  platform::ClientOptions client;
  controller::ControllerSettings controller;
  LoopIntervals loops;
  int64_t reconciliationSeconds = 0;  // watch mode's reconciliation loop
};

// root: the absolute storage root, or empty.
AgentSettings settingsFromOptions(const config::VantreoConfig& cfg, const std::string& root);

}  // namespace tarnwick::runtime
