// Who this agent reports as when it runs with a device token: the one fact ingestion (a
// recording's device name) and submission (the device of auto-import requests) share.
#pragma once

#include <string>

namespace tarnwick::controller {

// This device's name and ID as the platform reports them.
struct DeviceInfo {
  std::string Name;
  std::string ID;
};

}  // namespace tarnwick::controller
